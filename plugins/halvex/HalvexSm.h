#pragma once
// The machine of the multi-mode interface: finds the interface by its reserved rates and mode
// strings, then moves by itself between its CAN mode (ASCII-CAN driver), its K-line mode (K-line
// machine on the plain port) and its OBD mode (AT-command driver), following the host's logins
// and bus traffic.
#include "plugins/halvex/Halvex.h"
#include "shared/adapters/DeviceBase.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

// What the interface's line carries: reserved rates of its personalities, its mode strings.
namespace HalvexLine {
enum Rate : int32_t { ModeA = 549921, Kline = 549922, ModeC = 549923, ProbeModeA = 549925, ProbeModeC = 549927 };
extern const char* const kModeStringA; // "\r$!MODE=A!$\r"
extern const char* const kModeStringC; // "\r$!MODE=C!$\r"
constexpr int32_t kObdAddress = 0x33;
// Longest version text taken from the "n" answer.
constexpr size_t kMaxVersionText = 64;
} // namespace HalvexLine

// The states below are nested in the device class; these aliases keep their declarations short.
namespace sc = boost::statechart;
namespace mpl = boost::mpl;

namespace Vantry {
class Sm;
}
namespace Pindor {
class Sm;
}

// The states in the base's roles; the modes inside Connected are the interface's own.
struct Halvex::States {
    using Machine = Halvex::Sm;
    using Disconnected = Halvex::Disconnected;
    using Detected = Halvex::Detected;
    using UpdateRequired = Halvex::UpdateRequired;
    using Connected = Halvex::Connected;
};

class Halvex::Sm : public DeviceMachine::Machine<Halvex::States> {
public:
    Sm(Plugin::HardwareSerial* device, zelq::ComPort* port, const IoThreadOptions& klineIo = IoThreadOptions());
    ~Sm() override;

    // Machine members after the pattern's.
    std::string receiveBuffer;
    uint8_t canFirmware = 0;
    uint8_t modeA = 0;
    uint8_t xp = 0;
    uint8_t tarnel = 0;
    IoThreadOptions klineIo; // how a K-line mode runs its I/O thread (tests step it by hand)
    // A K-line login runs inside the host's login call; cancelLogin reads this from any thread.
    std::atomic<bool> klineLoginRunning{false};
    std::unique_ptr<Vantry::Sm> obdDriver; // AT-command driver, as long as the machine
    std::unique_ptr<Pindor::Sm> canDriver; // ASCII-CAN driver, while in CanMode

    // Hooks.
    // The probe of EvScan in Disconnected.
    bool findHardware() override;
    void setCanFilter(const std::set<int32_t>& ids) override;
    // A K-line login runs inside the host's login call, and the host may cancel it from another
    // thread: the cancel only raises the flag that login polls. The CAN and OBD modes have nothing
    // to cancel, so no cancel touches the machine.
    void cancelLogin() override;

    // Personality switches; false (after the exception line and a posted EvClose) when the port
    // refused.
    bool setUpKklMode();
    bool setUpCanMode();
    bool setUpObd2Mode();

    DeviceMachine::KlineOptions klineOptions() const;
    // What the version answer to "n\r" says: the text between "n" and the first CR, printable
    // characters only, bounded; empty when the answer is not one.
    static std::string parseVersionAnswer(const std::string& answer);

    // Answers every login the CAN driver still holds (its queued results, a CAN login in the
    // manager), then stops and deletes it.
    void dropCanDriver();
    // Stops the OBD driver; a login it was running or whose result waits is answered.
    void stopObdDriver();
    // The OBD driver runs a login, or its result has not been taken yet.
    bool obdLoginBusy() const;
    // The CAN driver has a login in its manager or results not yet written.
    bool canLoginBusy() const;

private:
    bool probeModeString(int32_t rate, const char* expected);
    // The line at a personality's rate, given time to settle, the Tarnel's line errors cleared
    // where asked, then `then`; false as for the switches above.
    bool switchLine(int32_t rate, bool clearErrors, const std::function<void()>& then = nullptr);
};

// Outside Connected no connection lives: a logout there is answered at once.
struct Halvex::Disconnected : sc::state<Halvex::Disconnected, Halvex::Sm>,
                              DeviceMachine::Plays<Halvex::States, DeviceMachine::Role::Disconnected> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>>
        reactions;
    explicit Disconnected(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvLogin&);
    sc::result react(const EvLogout&);
};

struct Halvex::Detected : sc::state<Halvex::Detected, Halvex::Sm>,
                          DeviceMachine::Plays<Halvex::States, DeviceMachine::Role::Detected> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvOpen>, sc::custom_reaction<EvLogin>,
                      sc::custom_reaction<EvLogout>>
        reactions;
    explicit Detected(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvOpen&);
    sc::result react(const EvLogin&);
    sc::result react(const EvLogout&);
};

struct Halvex::UpdateRequired : sc::state<Halvex::UpdateRequired, Halvex::Sm>,
                                DeviceMachine::Plays<Halvex::States, DeviceMachine::Role::UpdateRequired> {
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>>
        reactions;
    explicit UpdateRequired(my_context ctx);
    void exit();
    sc::result react(const EvIterate&);
    sc::result react(const EvLogin&);
    sc::result react(const EvLogout&);
};

struct Halvex::Connected : sc::state<Halvex::Connected, Halvex::Sm, Halvex::CanMode>,
                           DeviceMachine::Plays<Halvex::States, DeviceMachine::Role::Connected> {
    typedef mpl::list<sc::custom_reaction<EvClose>, sc::custom_reaction<EvScan>> reactions;
    explicit Connected(my_context ctx);
    sc::result react(const EvClose&);
    sc::result react(const EvScan&);
};

struct Halvex::CanMode : sc::state<Halvex::CanMode, Halvex::Connected> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>, sc::custom_reaction<EvIterate>>
        reactions;
    // Without CAN firmware the interface has no mode C: the entry switches nothing and hands on to
    // KklMode at once.
    explicit CanMode(my_context ctx);
    void exit();
    sc::result react(const EvLogin&);
    sc::result react(const EvLogout&);
    sc::result react(const EvIterate&);
    bool ready = false; // the switch worked and the driver runs
};

struct Halvex::KklMode : sc::state<Halvex::KklMode, Halvex::Connected> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>, sc::custom_reaction<EvIterate>, sc::custom_reaction<EvClose>, sc::custom_reaction<EvScan>>
        reactions;
    explicit KklMode(my_context ctx);
    sc::result react(const EvLogin&);
    sc::result react(const EvLogout&);
    sc::result react(const EvIterate&);
    sc::result react(const EvClose&);
    sc::result react(const EvScan&);
    void kklLogin(const EvLogin& ev);

    bool ready = false;
    DeviceMachine::KlineMode kline;
};

struct Halvex::Obd2Mode : sc::state<Halvex::Obd2Mode, Halvex::Connected> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>, sc::custom_reaction<EvIterate>>
        reactions;
    explicit Obd2Mode(my_context ctx);
    void exit();
    sc::result react(const EvLogin&);
    sc::result react(const EvLogout&);
    sc::result react(const EvIterate&);
    bool ready = false;
};

