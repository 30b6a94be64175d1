#pragma once
// AT-command OBD interpreter adapters on a serial port (COM, FTDI or Bluetooth). The shared
// AT-command driver does all adapter work; this device, on the shared device base, adds a device
// machine after the shared pattern, with one mode (OBD) that accepts logins only for the address 0x33.
#include "shared/adapters/DeviceBase.h"
#include "shared/adapters/Vantry.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <memory>
#include <set>

class VantryComport : public DeviceMachine::DeviceBase<VantryComport> {
public:
    VantryComport(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
                  const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option);

    bool scan() override;

    struct States;
    struct Sm;
    struct Disconnected;
    struct Detected;
    struct UpdateRequired;
    struct Connected;
    struct Obd2Mode;
};

namespace sc = boost::statechart;

// The states in the base's roles; the OBD mode inside Connected is the device's own.
struct VantryComport::States {
    using Machine = VantryComport::Sm;
    using Disconnected = VantryComport::Disconnected;
    using Detected = VantryComport::Detected;
    using UpdateRequired = VantryComport::UpdateRequired;
    using Connected = VantryComport::Connected;
};

struct VantryComport::Sm : DeviceMachine::Machine<VantryComport::States> {
    Sm(VantryComport* device, zelq::ComPort* port);
    ~Sm() override;

    // Hooks.
    // The probe of EvScan in Disconnected: the driver's own scan.
    bool findHardware() override;
    void setCanFilter(const std::set<int32_t>&) override {} // no CAN bus of its own
    // Raises the driver's flag while it logs in (the OBD mode's login runs inside one host call, and
    // the host may cancel it from another thread: nothing else is touched).
    void cancelLogin() override;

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
struct VantryComport::Disconnected : sc::state<Disconnected, VantryComport::Sm>,
                                     DeviceMachine::Plays<VantryComport::States, DeviceMachine::Role::Disconnected> {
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

struct VantryComport::Detected : sc::state<Detected, VantryComport::Sm>,
                                 DeviceMachine::Plays<VantryComport::States, DeviceMachine::Role::Detected> {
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

struct VantryComport::UpdateRequired : sc::state<UpdateRequired, VantryComport::Sm>,
                                       DeviceMachine::Plays<VantryComport::States, DeviceMachine::Role::UpdateRequired> {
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

struct VantryComport::Connected : sc::state<Connected, VantryComport::Sm, VantryComport::Obd2Mode>,
                                  DeviceMachine::Plays<VantryComport::States, DeviceMachine::Role::Connected> {
    typedef boost::mpl::list<sc::custom_reaction<DeviceMachine::Events::EvClose>,
                             sc::custom_reaction<DeviceMachine::Events::EvScan>>
        reactions;
    explicit Connected(my_context ctx);
    sc::result react(const DeviceMachine::Events::EvClose&);
    sc::result react(const DeviceMachine::Events::EvScan&);
};

struct VantryComport::Obd2Mode : sc::state<Obd2Mode, VantryComport::Connected> {
    typedef boost::mpl::list<sc::custom_reaction<DeviceMachine::Events::EvLogin>,
                             sc::custom_reaction<DeviceMachine::Events::EvLogout>,
                             sc::custom_reaction<DeviceMachine::Events::EvIterate>>
        reactions;
    explicit Obd2Mode(my_context ctx);
    void exit();
    sc::result react(const DeviceMachine::Events::EvLogin&);
    sc::result react(const DeviceMachine::Events::EvLogout&);
    sc::result react(const DeviceMachine::Events::EvIterate&);
};
