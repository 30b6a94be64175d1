#pragma once
// AT-command OBD interpreter adapters on a serial port (COM, FTDI or Bluetooth). The shared
// AT-command driver does all adapter work; this device adds the host's slots and a device machine
// after the shared pattern, with one mode (OBD) that accepts logins only for the address 0x33.
#include "shared/adapters/DeviceMachine.h"
#include "shared/adapters/Vantry.h"
#include "shared/framework/Hardware.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <memory>
#include <set>

class VantryComport : public Plugin::HardwareSerial {
public:
    VantryComport(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
                  const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    ~VantryComport() override;

    void login(const LoginParams& params, int32_t requestId) override;
    void cancelLogin(int32_t requestId) override;
    void logout(int32_t connectionId) override;
    void iterate() override;
    bool scan() override;
    bool open() override;
    void close() override;
    void setCanFilter(const std::set<int32_t>& canIds) override;

    struct Sm;
    struct Disconnected;
    struct Detected;
    struct UpdateRequired;
    struct Connected;
    struct Obd2Mode;

    Sm* machine() const { return machine_.get(); }

private:
    template <class Event>
    void deliver(const Event& ev);

    std::unique_ptr<Sm> machine_;
};

namespace sc = boost::statechart;

struct VantryComport::Sm : sc::state_machine<VantryComport::Sm, VantryComport::Disconnected>, DeviceMachine::Core {
    Sm(VantryComport* device, zelq::ComPort* port);
    ~Sm() override;

    // The AT-command driver: probes in Disconnected, rests stopped in Detected, runs from its
    // Connected state in the OBD mode and in UpdateRequired.
    std::unique_ptr<Vantry::Sm> driver;
    int stateCode = 0; // 0 Disconnected, 1 Detected, 4 Obd2Mode

    // Terminates the driver and initiates it again; with reconnect it goes straight to Connected.
    void restartDriver(bool reconnect);
    // Stops the driver; a login result it still holds is answered first.
    void stopDriver();
};

// Outside Connected no connection lives: a logout there is answered at once.
struct VantryComport::Disconnected : sc::state<Disconnected, VantryComport::Sm> {
    typedef boost::mpl::list<sc::custom_reaction<DeviceMachine::Events::EvScan>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogin>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogout>>
        reactions;
    explicit Disconnected(my_context ctx);
    void exit();
    sc::result react(const DeviceMachine::Events::EvScan&);
    sc::result react(const DeviceMachine::Events::EvLogin&);
    sc::result react(const DeviceMachine::Events::EvLogout&);
};

struct VantryComport::Detected : sc::state<Detected, VantryComport::Sm> {
    typedef boost::mpl::list<sc::custom_reaction<DeviceMachine::Events::EvScan>,
                             sc::custom_reaction<DeviceMachine::Events::EvOpen>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogin>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogout>>
        reactions;
    explicit Detected(my_context ctx);
    sc::result react(const DeviceMachine::Events::EvScan&);
    sc::result react(const DeviceMachine::Events::EvOpen&);
    sc::result react(const DeviceMachine::Events::EvLogin&);
    sc::result react(const DeviceMachine::Events::EvLogout&);
};

struct VantryComport::UpdateRequired : sc::state<UpdateRequired, VantryComport::Sm> {
    typedef boost::mpl::list<sc::custom_reaction<DeviceMachine::Events::EvIterate>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogin>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogout>>
        reactions;
    explicit UpdateRequired(my_context ctx);
    void exit();
    sc::result react(const DeviceMachine::Events::EvIterate&);
    sc::result react(const DeviceMachine::Events::EvLogin&);
    sc::result react(const DeviceMachine::Events::EvLogout&);
};

struct VantryComport::Connected : sc::state<Connected, VantryComport::Sm, VantryComport::Obd2Mode> {
    typedef boost::mpl::list<sc::custom_reaction<DeviceMachine::Events::EvClose>,
                             sc::custom_reaction<DeviceMachine::Events::EvScan>>
        reactions;
    explicit Connected(my_context ctx);
    sc::result react(const DeviceMachine::Events::EvClose&);
    sc::result react(const DeviceMachine::Events::EvScan&);
};

struct VantryComport::Obd2Mode : sc::state<Obd2Mode, VantryComport::Connected> {
    typedef boost::mpl::list<sc::custom_reaction<DeviceMachine::Events::EvLogin>,
                             sc::custom_reaction<DeviceMachine::Events::EvCancelLogin>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogout>,
                             sc::custom_reaction<DeviceMachine::Events::EvIterate>>
        reactions;
    explicit Obd2Mode(my_context ctx);
    void exit();
    sc::result react(const DeviceMachine::Events::EvLogin&);
    sc::result react(const DeviceMachine::Events::EvCancelLogin&);
    sc::result react(const DeviceMachine::Events::EvLogout&);
    sc::result react(const DeviceMachine::Events::EvIterate&);
};
