#pragma once
// A USB CAN adapter behind the host's port object (FTDI device or COM port). It speaks a byte-framed
// command protocol in which every command carries a CRC-8; the device polls it for received CAN
// frames on every iterate, writes the frames the CAN stack and the host queued, and carries
// diagnostic logins over CAN channel 1 through the CAN manager. K-line logins are refused.
#include "shared/adapters/DeviceBase.h"
#include "shared/can/CanManager.h"
#include "shared/framework/Timeout.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Sorvik : public DeviceMachine::DeviceBase<Sorvik> {
public:
    Sorvik(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option);

    bool scan() override;

    struct States;
    struct Disconnected;
    struct Detected;
    struct Connected;
    class Sm;

    // One reply of the adapter, cut from the bytes read: what execHwCmd hands its callers.
    struct Reply {
        enum class Kind { None, Short, Framed, BadCrc };
        Kind kind = Kind::None;
        std::string bytes;   // the reply as cut (empty when none came)
        std::string surplus; // bytes that came after a framed reply's CRC
    };
    // Cuts what the adapter sent so far: None while incomplete. Short replies (00, 95, 'S'/'R'
    // answers) are whole reads; a framed reply ends at its CRC byte, which must match.
    static Reply cutReply(const std::string& bytes);

    // The received CAN frames of a reply, and what was wrong with the others.
    struct Records {
        std::vector<Plugin::CanPacket> frames;
        std::string error; // empty when every record parsed
        bool ended = false; // a record ran past the reply: the records end there
    };
    // The CAN records of a 0x40 reply (cut, CRC checked): 11-bit ids, at most 8 data bytes each. A
    // record with a length over 8 or id bits over 7 is skipped by its own length; the records after
    // it are kept.
    static Records parseRecords(const std::string& reply);
};

namespace sorvik_detail {
namespace sc = boost::statechart;
namespace mpl = boost::mpl;
} // namespace sorvik_detail

// The states in the base's roles; the adapter has no update state.
struct Sorvik::States {
    using Machine = Sorvik::Sm;
    using Disconnected = Sorvik::Disconnected;
    using Detected = Sorvik::Detected;
    using UpdateRequired = DeviceMachine::None;
    using Connected = Sorvik::Connected;
};

class Sorvik::Sm : public DeviceMachine::Machine<Sorvik::States> {
public:
    Sm(Sorvik* device, zelq::ComPort* port);

    // Members after the pattern's.
    int32_t foundBaud = 0;
    Timeout portRetryDelay;
    std::unique_ptr<Can::Manager> manager; // CAN channel 1
    // The last reply came but was dropped (wrong CRC): the adapter answered, its content is lost.
    bool lastReplyDropped = false;
    // The port failed in the last exchange (its write refused, or a read failed): the cause, else
    // null. Such an exchange ends at once: the adapter is gone, waiting for it says nothing.
    const char* portFailure = nullptr;
    // Restarted whenever bytes come from the adapter: a poll is unanswered only once this shows the
    // poll's wait, so a reply read just before does not make a loss of a failure that came after.
    Stopwatch lastHeard;
    // Why the adapter is lost, once iterateConnected answered false.
    std::string lostWhy;

    static constexpr int32_t kChannel = 1;
    static constexpr int32_t kReadChunk = 4096;

    // Hooks.
    // The probe of EvScan in Disconnected: at the fast rate first where the adapter kind has one.
    bool findHardware() override;
    void setCanFilter(const std::set<int32_t>&) override {} // no filter is sent to this adapter

    std::string execHwCmd(const std::string& command, int timeoutMs);
    static uint8_t crc8(const std::string& bytes);
    bool probeAt(int baud);
    static bool echoDetected(const std::string& reply) { return reply == std::string(1, char(0x95)); }
    bool checkPort();
    std::string readPort();
    void processRxMessage(const std::string& reply);
    void processRxCanFrames(const std::string& reply);
    void drainBusQueue();
    void txConfirmation(const Plugin::CanPacket& frame, int32_t packetId);

    // Reactions.
    bool open();
    void onLogin(const EvLogin& ev);
    // False when the adapter is lost (the caller leaves Connected).
    bool iterateConnected();
    // Connected is left: a login still waiting for its result is answered failed, and every
    // connection is given up (each gets its loggedOut).
    void failPendingLogin();
    void giveUpConnections();
    // A connection of the CAN stack is up under that id.
    bool holdsConnection(int32_t connectionId) const;

    // "Sorvik (<connection>): EXCEPTION ITERATE: (<what>)": the poll or the adapter's set-up failed.
    void logIterateException(const char* what) const;
};

struct Sorvik::Disconnected : sorvik_detail::sc::state<Sorvik::Disconnected, Sorvik::Sm>,
                              DeviceMachine::Plays<Sorvik::States, DeviceMachine::Role::Disconnected> {
    typedef sorvik_detail::mpl::list<sorvik_detail::sc::custom_reaction<EvScan>,
                                     sorvik_detail::sc::custom_reaction<EvLogin>,
                                     sorvik_detail::sc::custom_reaction<EvLogout>>
        reactions;
    explicit Disconnected(my_context ctx);
    sorvik_detail::sc::result react(const EvScan&);
    sorvik_detail::sc::result react(const EvLogin&);
    sorvik_detail::sc::result react(const EvLogout&);
};

struct Sorvik::Detected : sorvik_detail::sc::state<Sorvik::Detected, Sorvik::Sm>,
                          DeviceMachine::Plays<Sorvik::States, DeviceMachine::Role::Detected> {
    typedef sorvik_detail::mpl::list<sorvik_detail::sc::custom_reaction<EvScan>,
                                     sorvik_detail::sc::custom_reaction<EvOpen>,
                                     sorvik_detail::sc::custom_reaction<EvLogin>,
                                     sorvik_detail::sc::custom_reaction<EvLogout>>
        reactions;
    explicit Detected(my_context ctx);
    sorvik_detail::sc::result react(const EvScan&);
    sorvik_detail::sc::result react(const EvOpen&);
    sorvik_detail::sc::result react(const EvLogin&);
    sorvik_detail::sc::result react(const EvLogout&);
};

struct Sorvik::Connected : sorvik_detail::sc::state<Sorvik::Connected, Sorvik::Sm>,
                           DeviceMachine::Plays<Sorvik::States, DeviceMachine::Role::Connected> {
    typedef sorvik_detail::mpl::list<sorvik_detail::sc::custom_reaction<EvLogin>,
                                     sorvik_detail::sc::custom_reaction<EvLogout>,
                                     sorvik_detail::sc::custom_reaction<EvIterate>>
        reactions;
    explicit Connected(my_context ctx);
    ~Connected();
    sorvik_detail::sc::result react(const EvLogin&);
    sorvik_detail::sc::result react(const EvLogout&);
    sorvik_detail::sc::result react(const EvIterate&);
};
