#pragma once
// The Dornik machine: the device-machine pattern's states; Connected holds CanMode (command mode,
// the CAN stack fed by the adapter's JSON events), KklMode (the K-line machine on the plain line
// at 9600) and KklModeWithHwLogin (command mode, for firmware meant to log in on the K-line itself).
#include "plugins/dornik/Dornik.h"
#include "plugins/dornik/DornikLink.h"
#include "shared/adapters/CableDeviceStates.h"
#include "shared/adapters/CableModes.h"
#include "shared/can/CanManager.h"
#include "shared/framework/FirmwareImage.h"
#include "shared/framework/Timeout.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

// Dornik's states by the roles the shared templates give them.
struct Dornik::States {
    using Machine = Dornik::Sm;
    using Disconnected = Dornik::Disconnected;
    using Detected = Dornik::Detected; // Dornik's own: its keep-alive and firmware checks
    using UpdateRequired = Dornik::UpdateRequired;
    using Connected = Dornik::Connected;
    using InitialMode = Dornik::CanMode;
    using CanMode = Dornik::CanMode;
    using KklMode = Dornik::KklMode;
};

struct Dornik::Sm : DeviceMachine::Machine<Dornik::States>, DeviceMachine::KlineLine {
    static constexpr int32_t kCommandBaud = 12345678;
    static constexpr int32_t kKlineBaud = 9600;
    static constexpr double kKeepAliveIdleMs = 1000;
    static constexpr int kKeepAliveMs = 500;
    static constexpr int kDetectedKeepAliveEvery = 500;
    static constexpr int kObjectsPerTick = 64;
    static constexpr uint32_t kKabFrom = 2000000;     // above: "kab 1" after "ama"
    static constexpr uint32_t kHwLoginFrom = 2000999; // above: the adapter logs in on the K-line

    Sm(Dornik* device, zelq::ComPort* port, const IoThreadOptions& ioOptions);
    ~Sm() override;

    // Members after the pattern's.
    uint8_t reattach = 0;     // a bootloader was flashed: the adapter must be plugged in anew
    int deviceKind = 0;       // 1 to 5 once the adapter information came
    int bootloaderMode = 0;   // an adapter information said "bootloader"; cleared by Disconnected only
    dornik::Link link;
    std::unique_ptr<Can::Manager> canManager;
    uint8_t hardwareLogin = 0;
    uint8_t kab = 0;
    FirmwareImage pendingImage;
    int chipIndex = 0;
    int64_t bootloaderShm = 1;
    int64_t firmwareShm = 1;
    IoThreadOptions ioOptions;
    std::string firmwareFolder; // where the description files lie: the plug-in's own folder
    // A filter the CAN stack asked for while the line was the K-line's: sent at the next CanMode entry.
    std::optional<std::set<int>> pendingFilter;

    // Shared by every machine of the process: Detected's keep-alive goes out every 500th iterate.
    static std::atomic<uint32_t> detectedIterations;

    // The probe: "ai" in command mode; false at once while the reattach flag is set.
    bool findHardware() override;
    void setCommandMode();
    void setKklMode();
    bool switchToApplication();
    // "amb", then true only when the adapter information read right after it says "bootloader".
    bool switchToBootloader();
    // "ai": the adapter information into the device; true when it came with success. bootloader
    // (when given) tells whether this answer itself reported "mode" "bootloader".
    bool updateAdapterInfo(bool* saysBootloader = nullptr);
    FirmwareImage lookupFirmware();
    FirmwareImage parseFirmwareImage(const dornik::Json& object) const;
    bool flashFirmware();
    bool waitFirmwareBlockRequest(int timeoutMs, int* block);

    // In command mode at once, else at the next CanMode entry.
    void setCanFilter(const std::set<int32_t>& ids) override;
    void transmitCanFrames();
    void confirmCanTransmit(const Plugin::CanPacket& frame, int32_t packetId);
    void receiveCan(const Plugin::CanPacket& frame);
    // Every whole object waiting on the port, events handed on; a bounded number per call.
    void readEvents();
    bool inCommandMode() const;

    // Hooks of the shared states.
    void onDisconnected() override;
    DeviceMachine::KlineOptions klineOptions() const override;
};

struct Dornik::Disconnected : DeviceMachine::CableDisconnected<Dornik::Disconnected, Dornik::States> {
    using CableDisconnected::CableDisconnected;
};

struct Dornik::Detected : sc::state<Dornik::Detected, Dornik::Sm>,
                          DeviceMachine::Plays<Dornik::States, DeviceMachine::Role::Detected> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvOpen>, sc::custom_reaction<EvIterate>,
                      sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>>
        reactions;
    explicit Detected(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvOpen&);
    sc::result react(const EvIterate&);
    sc::result react(const EvLogin&);
    sc::result react(const EvLogout&);
};

// Left only through its keep-alive.
struct Dornik::UpdateRequired : DeviceMachine::CableUpdateRequired<Dornik::UpdateRequired, Dornik::States> {
    using CableUpdateRequired::CableUpdateRequired;
    sc::result tick() override;
};

struct Dornik::Connected : DeviceMachine::CableConnected<Dornik::Connected, Dornik::States> {
    using CableConnected::CableConnected;
};

struct Dornik::CanMode : DeviceMachine::CableCanMode<Dornik::CanMode, Dornik::States> {
    explicit CanMode(my_context ctx);
    sc::result tick() override;
    // Firmware that logs in on the K-line itself has a K-line mode of its own.
    sc::result enterKline(const EvLogin& ev) override;
};

struct Dornik::KklMode : DeviceMachine::CableKlineMode<Dornik::KklMode, Dornik::States> {
    explicit KklMode(my_context ctx);
};

struct Dornik::KklModeWithHwLogin : sc::state<Dornik::KklModeWithHwLogin, Dornik::Connected, Dornik::KklIdle> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvClose>> reactions;
    explicit KklModeWithHwLogin(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvClose&);

    DeviceMachine::KlineMode kline;
};

struct Dornik::KklIdle : sc::state<Dornik::KklIdle, Dornik::KklModeWithHwLogin> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>> reactions;
    explicit KklIdle(my_context ctx) : my_base(ctx) {}
    sc::result react(const EvLogin&);
    sc::result react(const EvIterate&);
};

// The adapter has no command for a K-line login of its own: the login is answered failed here.
struct Dornik::KklHwLogin : sc::state<Dornik::KklHwLogin, Dornik::KklModeWithHwLogin> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>> reactions;
    explicit KklHwLogin(my_context ctx);
    sc::result react(const EvLogin&);
    sc::result react(const EvIterate&);

    Timeout timeout;
    LoginParams params;
};
