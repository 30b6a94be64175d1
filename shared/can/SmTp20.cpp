#include "shared/can/SmTp20.h"

#include "platform/Time.h"
#include "shared/can/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"

#include <boost/any.hpp>
#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/deferral.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>

#include <cstdarg>
#include <cstdio>
#include <map>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

namespace SmTp20 {
namespace {

constexpr int32_t kSetupAnswerMs = 99;
constexpr int32_t kParametersAnswerMs = 1000;
constexpr int32_t kParametersDelayMs = 5;
constexpr int32_t kParametersRepeatMs = 100;
constexpr int32_t kChannelTestMs = 1000;
constexpr int32_t kMaxChannelTests = 5;
constexpr double kKeepAliveAfterMs = 948.6;
constexpr int32_t kAckMs = 110;
constexpr int32_t kMaxRetransmissions = 2;
constexpr int32_t kNotReadyPauseMs = 100;
constexpr int32_t kResendPauseMs = 650;
constexpr int32_t kAnswerPauseMs = 250;
constexpr int32_t kParameterRepeatMs = 600;
constexpr int32_t kFirstFramePauseMs = 10;
constexpr int32_t kMaxRepeats = 4;
constexpr size_t kMaxRetransmitStore = 16;
// Bounds of waits the ECU could otherwise stretch for ever.
constexpr int32_t kResponsePendingMs = 5000;
constexpr int32_t kRxProgressMs = 1500;
constexpr int32_t kMaxRetransmitRequests = 2;
constexpr int32_t kProtocolKwp2000 = 3;
constexpr int32_t kTransportTp20 = 2;
constexpr int32_t kCanBaudrate = 500000;

const std::map<int32_t, uint8_t> kAddressTable = {
    {0x01, 0x01}, {0x02, 0x02}, {0x03, 0x03}, {0x04, 0x13}, {0x05, 0x31}, {0x06, 0x35}, {0x07, 0x3F},
    {0x08, 0x2C}, {0x09, 0x20}, {0x0D, 0x24}, {0x0E, 0x58}, {0x0F, 0x4F}, {0x10, 0x1D}, {0x11, 0x15},
    {0x13, 0x0B}, {0x14, 0x0C}, {0x15, 0x05}, {0x16, 0x2A}, {0x17, 0x07}, {0x18, 0x2F}, {0x19, 0x1F},
    {0x1B, 0x1E}, {0x1C, 0x40}, {0x1D, 0x2B}, {0x1E, 0x50}, {0x1F, 0x5F}, {0x20, 0x16}, {0x21, 0x16},
    {0x22, 0x0A}, {0x23, 0x0D}, {0x25, 0x14}, {0x26, 0x30}, {0x27, 0x3E}, {0x28, 0x45}, {0x29, 0x38},
    {0x2E, 0x54}, {0x2F, 0x4C}, {0x30, 0x3B}, {0x31, 0x01}, {0x32, 0x18}, {0x34, 0x04}, {0x36, 0x26},
    {0x37, 0x5B}, {0x38, 0x27}, {0x39, 0x39}, {0x3C, 0x1C}, {0x3D, 0x3A}, {0x3E, 0x62}, {0x42, 0x22},
    {0x44, 0x09}, {0x46, 0x21}, {0x47, 0x53}, {0x48, 0x37}, {0x4B, 0x39}, {0x4C, 0x08}, {0x4E, 0x5D},
    {0x4F, 0x28}, {0x52, 0x23}, {0x53, 0x19}, {0x55, 0x06}, {0x56, 0x52}, {0x57, 0x57}, {0x59, 0x41},
    {0x5B, 0x44}, {0x5C, 0x1A}, {0x5D, 0x4B}, {0x5E, 0x5E}, {0x5F, 0x4D}, {0x61, 0x33}, {0x62, 0x24},
    {0x63, 0x46}, {0x65, 0x29}, {0x66, 0x36}, {0x67, 0x5C}, {0x68, 0x32}, {0x69, 0x43}, {0x6B, 0x17},
    {0x6C, 0x49}, {0x6D, 0x34}, {0x6E, 0x3D}, {0x6F, 0x3C}, {0x71, 0x0E}, {0x72, 0x25}, {0x73, 0x47},
    {0x74, 0x1B}, {0x75, 0x55}, {0x76, 0x2D}, {0x77, 0x5A}, {0x78, 0x25}, {0x7D, 0x2E}, {0x7E, 0x48},
    {0x7F, 0x4E}};

// Payloads of a request: the length word and 5 bytes, then 7 bytes a frame.
std::vector<std::string> cutMessage(const std::string& message) {
    std::vector<std::string> frames;
    if (message.empty())
        return frames;
    std::string first;
    first += char((message.size() >> 8) & 0x7F);
    first += char(message.size() & 0xFF);
    first += message.substr(0, 5);
    frames.push_back(first);
    for (size_t at = 5; at < message.size(); at += 7)
        frames.push_back(message.substr(at, 7));
    return frames;
}

} // namespace

using Tp::byte1;
using Tp::kSilenceMs;
using Tp::restartTimeout;

Tp::ChannelRegistry& registry() {
    static Tp::ChannelRegistry r(kMaxConnected);
    return r;
}

std::optional<uint8_t> logicalAddress(int32_t address) {
    auto it = kAddressTable.find(address);
    if (it == kAddressTable.end())
        return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Login

// How TP 2.0 logs in (Tp's login states, shared/can/ChannelLogin.h); SmTp16's rules name the same
// things its own way.
struct LoginRules {
    using Machine = Sm;
    using ConnectedState = Connected;
    // The set-up request goes out at once.
    using FirstStep = ChannelSetup;

    // The ECU's logical address, from the address table.
    static std::optional<uint8_t> ecu(int32_t address) { return logicalAddress(address); }
    static uint8_t takeEcu(Sm& m, uint8_t logical) {
        m.logical = logical;
        return logical;
    }
    // With every channel up, a login still sends its set-up request and fails on its first step.
    static constexpr bool kRefusedWhileFull = false;

    // The set-up request names the id we receive on; the answer names the one we transmit on.
    static constexpr const char* kOwnIdName = "receive";
    static int32_t& ownId(Sm& m) { return m.rxId; }
    static Tp::IdRange ownIdRange(const Sm&) { return {kFirstRxId, kLastRxId}; }
    static Plugin::CanPacket setupRequest(const Sm& m) {
        return Plugin::CanPacket(
            kSetupId, std::string{char(m.logical), char(0xC0), 0x00, 0x10, char(m.rxId & 0xFF), char(m.rxId >> 8), 0x01},
            0);
    }
    static void takeSetupAnswer(Sm& m, int32_t txId) {
        if (m.txId != txId) {
            // A retry may be answered with another transmit id: the old one is given back.
            m.ids.release(m.txId);
            m.txId = txId;
        }
        m.ids.take(m.txId);
    }
    // Only an answer naming the transmit id already taken delays the parameters request again.
    static bool repeatsSetupAnswer(const Sm& m, int32_t txId) { return txId == m.txId; }

    static constexpr Tp::LoginTimes kTimes{kSetupAnswerMs, kParametersAnswerMs, kParametersDelayMs,
                                           kParametersRepeatMs};
    // A parameters answer may carry more than its six bytes.
    static constexpr Tp::Fit kParametersFit = Tp::Fit::AtLeast;
    // The ECU refusing the channel with A8 is tried again.
    static constexpr bool kDisconnectRetries = true;
    static constexpr int32_t kMaxTries = kMaxLoginTries;
};

struct Disconnected : sc::state<Disconnected, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvLogin>>;

    explicit Disconnected(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        Can::logged(m, "Disconnected", [&] {
            m.stateCode_ = Can::StateCode::Disconnected;
            m.releaseConnection();
            m.logical = 0;
            m.setupAnswerId = 0;
            m.setRxIds({});
        });
    }

    sc::result react(const EvLogin& ev) { return Tp::acceptLogin<LoginRules>(*this, ev); }
};

// ---------------------------------------------------------------------------------------------
// Connected

struct Connected : Tp::ConnectedChannel<Connected, Sm, Idle> {
    using reactions = mpl::list<sc::transition<EvFault, Disconnected>>;

    Timeout answerPause;
    size_t nextFrame = 0;   // kept across visits, so a paused message resumes where it stopped
    std::deque<Plugin::CanPacket> retransmitStore;
    bool repeat = false;
    int32_t repeatCount = 0;
    int32_t resends = 0;   // whole-message resends the ECU asked for (RS flag)
    Timeout channelTestTimeout;
    Timeout parameterRepeat;
    bool resynchronise = false;
    // The request went through and its answer is awaited: only then is a message filed, under it.
    // (answerWait, started by a message that answered something else, bounds it in Idle, which
    // keeps the channel alive meanwhile.)
    bool awaitingAnswer = false;

    void stopAwaiting() {
        awaitingAnswer = false;
        answerWait.stop();
    }

    // A logout the host asks for while its request is under way ends that request: said once.
    void logoutUnderRequest(const EvLogout&) {
        if (unanswered)
            logRequestEnd("CAN-Lib: TP20: logout: request %d ends without its answer", int(*unanswered));
    }

    explicit Connected(my_context ctx) : ConnectedChannel(ctx) {
        Can::guardedEntry(*this, "Connected", [&] {
            Sm& m = outermost_context();
            m.stateCode_ = Can::StateCode::Connected;
            silence.setDuration(kSilenceMs);
            rxWatch.start();
            channelTestTimeout.setDuration(kChannelTestMs);
            LoginCommandResult& r = m.result_;
            r.params.bus = BusId(BusId::Can, m.channel);
            r.params.protocol = kProtocolKwp2000;
            r.params.transport = kTransportTp20;
            r.sessionNumber = 4;
            r.params.address = m.address;
            r.connectionParameter = m.logical;
            r.state = Device::LoginState::LoggedIn;
            r.baudrate = kCanBaudrate;
            connection = m.registerConnection();
        });
    }

    bool silenceExpired() { return silence.isExpired(); }

    // Only data frames can be asked for again.
    void onWritten(const Plugin::CanPacket& frame) {
        if (Tp::kindOf(frame.data) != Tp::FrameKind::Data)
            return;
        retransmitStore.push_back(frame);
        if (retransmitStore.size() > kMaxRetransmitStore)
            retransmitStore.pop_front();
    }
};

// The host's logout, taken by the inner states that hear it.
using LogoutTransition = sc::transition<EvLogout, Logout, Connected, &Connected::logoutUnderRequest>;

struct Idle : sc::state<Idle, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, LogoutTransition>;

    bool goReceive = false;

    explicit Idle(my_context ctx) : my_base(ctx) { outermost_context().returnPutBack(); }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "Idle", [&]() -> sc::result {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            if (c.silenceExpired()) {
                c.logSilence(c.waitingFor());
                return transit<Disconnected>();
            }
            if (!m.canLog.capped()) {
                m.reportLog();
                m.canLog.capIfDue();
            }
            c.readFrames([&](const Plugin::CanPacket& frame) {
                const auto data = Tp::parseDataFrame(frame.data);
                if (!data || c.dropBroken(data.value()))
                    return false;
                if (c.takeRepeat(data.value())) {
                    if (data->ackWanted())
                        c.txPause.stop();
                    return false;
                }
                m.rxQueue.push_front(frame);
                goReceive = true;
                return true;
            });
            // A request whose wait is over ends before anything else is received: an ECU that
            // keeps sending cannot hold it.
            if (c.responsePending && c.pendingDeadline.isExpired()) {
                c.logRequestEnd("CAN-Lib: TP20: response pending: no response within %d ms", kResponsePendingMs);
                c.responsePending = false;
                c.stopAwaiting();
            }
            if (c.awaitingAnswer && c.answerWait.isExpired()) {
                c.logRequestEnd("CAN-Lib: TP20: no answer to request %d within %d ms",
                                int(c.connection->currentRequestId), kRxProgressMs);
                c.stopAwaiting();
            }
            const bool mayGoOn = !c.txPause.isRunning() && !c.answerPause.isRunning() && !c.responsePending &&
                                 !c.answerWait.isRunning();
            if (mayGoOn && m.requestDone) {
                m.requestDone = false;
                if (!c.repeat) {
                    if (c.unanswered)
                        c.logRequestEnd("CAN-Lib: TP20: request %d ends without an answer", int(*c.unanswered));
                    m.responseComplete(c.connection->currentRequestId);
                }
            }
            if (c.disconnectReceived) {
                c.logEcuDisconnect(c.waitingFor());
                return transit<Disconnected>();
            }
            if (goReceive)
                return transit<RxConnection>();
            // Urgent requests count too: they are the ones taken first.
            if (mayGoOn && (c.repeat || !c.frames.empty() || c.connection->hasRequest()))
                return transit<TxConnection>();
            c.sendOne();
            if (c.txQueue.empty() && c.rxWatch.elapsedMs() >= kKeepAliveAfterMs)
                return transit<KeepAlive>();
            return discard_event();
        });
    }
};

struct KeepAlive : sc::state<KeepAlive, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::deferral<EvLogout>>;

    int32_t testsSent = 1;

    explicit KeepAlive(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        c.rxWatch.reset();
        c.queue(byte1(Tp::kChannelTest), m.t3);
        restartTimeout(c.channelTestTimeout, kChannelTestMs);
        outermost_context().returnPutBack();
        post_event(EvIterate());
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "KeepAlive", [&]() -> sc::result {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            c.sendOne();
            bool answered = false;
            c.readFrames([&](const Plugin::CanPacket& frame) {
                answered = Tp::kindOf(frame.data) == Tp::FrameKind::ParametersAnswer;
                if (!answered)
                    m.putBack.push_back(frame);
                return answered;
            });
            if (c.disconnectReceived) {
                c.logEcuDisconnect("during a channel test");
                return transit<Disconnected>();
            }
            if (answered)
                return transit<Idle>();
            if (c.channelTestTimeout.isExpired()) {
                if (testsSent >= kMaxChannelTests) {
                    c.logChannelEnd(std::to_string(kMaxChannelTests) + " channel tests unanswered: channel closed");
                    return transit<Disconnected>();
                }
                c.queue(byte1(Tp::kChannelTest), m.t3);
                restartTimeout(c.channelTestTimeout, kChannelTestMs);
                testsSent += 1;
            }
            return discard_event();
        });
    }
};

struct TxConnection : sc::state<TxConnection, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, LogoutTransition>;

    int32_t expectedAck = 0;   // the sequence the ECU's acknowledgement of the block names
    bool acknowledged = false;
    bool notReady = false;
    bool readyFlagFalse = false;
    Timeout ackTimer;
    int32_t retransmissions = 0;
    int32_t retransmitStart = -1;
    int32_t retransmitRequests = 0;
    bool firstFrame = true;
    bool isRepetition = false;

    explicit TxConnection(my_context ctx) : my_base(ctx) {
        const bool ok = Can::guardedEntry(*this, "TxConnection", [&] {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            if (m.hardware->pic18f248Workaround && !c.parameterRepeat.isRunning()) {
                restartTimeout(c.parameterRepeat, kParameterRepeatMs);
                c.queueParametersAnswer();
            }
            ackTimer.setDuration(kAckMs);
            c.stopAwaiting();
            if (c.repeat) {
                isRepetition = true;
                c.inFlight = true;
                c.repeatCount += 1;
                cut(c.message);
            } else {
                c.repeatCount = 0;
                if (c.frames.empty())
                    takeRequest();
            }
            sendBlock();
        });
        if (ok)
            post_event(EvIterate());
    }

    ~TxConnection() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (c.frames.empty() && c.inFlight) {
            c.inFlight = false;
            m.requestDone = true;
        }
        c.repeat = false;
    }

    void cut(const std::string& message) {
        Connected& c = context<Connected>();
        c.frames = cutMessage(message);
        c.nextFrame = 0;
    }

    void takeRequest() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        Device::Packet packet;
        if (!c.connection->popRequest(packet))
            return;
        const auto request = boost::any_cast<Device::Parameter::Data::ConnectionPacket>(packet.data);
        c.connection->currentRequestId = packet.id;
        m.oweCompletion(packet.id);
        c.awaitAnswerTo(packet.id);
        m.confirmation.begin(m.connectionId_, packet.id, request.data);
        c.inFlight = true;
        c.resends = 0;
        c.message = request.data;
        if (c.message.empty() || c.message.size() > kMaxMessage) {
            // No length word can say this: the request is refused, and still completed.
            c.logRequestEnd("CAN-Lib: TP20: request of %d bytes not sent (1 to %d bytes fit)", int(c.message.size()),
                            int(kMaxMessage));
            c.frames.clear();
            return;
        }
        cut(c.message);
    }

    void sendBlock() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (c.frames.empty() || c.repeatCount > kMaxRepeats)
            return;
        const size_t blockEnd = std::min(c.frames.size(), c.nextFrame + size_t(m.ecuBlockSize));
        for (; c.nextFrame < blockEnd; ++c.nextFrame) {
            const bool lastOfMessage = c.nextFrame + 1 == c.frames.size();
            const bool lastOfBlock = c.nextFrame + 1 == blockEnd;
            // The ECU's acknowledgement confirms the request; the watch hears a frame not written.
            c.queue(Tp::dataFrame(Tp::dataOp(lastOfMessage || lastOfBlock, lastOfMessage), c.txSeq, c.frames[c.nextFrame]),
                    firstFrame ? kFirstFramePauseMs : m.t3, m.confirmation.watch(false));
            firstFrame = false;
            c.txSeq = (c.txSeq + 1) & 0xF;
        }
        expectedAck = c.txSeq & 0xF;
    }

    bool allQueued() const {
        const Connected& c = context<Connected>();
        return c.nextFrame >= c.frames.size();
    }

    // The first frame of a message: the sequence expected next (any, after a break), with its
    // length word.
    bool beginsMessage(const Tp::DataFrame& frame) const {
        const Connected& c = context<Connected>();
        return (c.resynchronise || frame.sequence == c.rx.expected()) && Tp::parseMessageStart(frame).ok();
    }

    // True to stop reading.
    bool handle(const Plugin::CanPacket& frame) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const std::string& d = frame.data;
        switch (Tp::kindOf(d)) {
        case Tp::FrameKind::Data: {
            const auto data = Tp::parseDataFrame(d);
            // The ECU repeating its last answer, or finishing one we broke off, is no answer to this
            // request.
            if (!data || c.dropBroken(data.value()) || c.takeRepeat(data.value()))
                return false;
            // Only a frame that can begin a message may stand for the acknowledgement: the middle of
            // another message (a late answer begun while we sent) is no answer to this request, and is
            // left for the reception, whose sequence check asks for what it missed.
            if (allQueued() && !data->payload.empty() && !beginsMessage(data.value())) {
                m.putBack.push_back(frame);
                return false;
            }
            if (allQueued() && !data->payload.empty()) {
                if (m.repeats.admit("TxConnection -> ack lost, RX MSG"))
                    c.logLine(LogColour::Error, "CAN-Lib: TxConnection -> ack lost, RX MSG: %s", toHex(d).c_str());
                m.putBack.push_back(frame);
                c.retransmitStore.clear();
                acknowledged = true;
                return true;
            }
            return false;
        }
        case Tp::FrameKind::Ack:
        case Tp::FrameKind::NotReady: {
            const auto ack = Tp::parseAck(d);
            if (!ack)
                return false;
            // The ECU heard this request: whatever it sends after is no frame of a message broken
            // off before.
            c.rx.endBreak();
            if (ack->sequence == expectedAck) {
                notReady = !ack->ready;
                acknowledged = true;
                c.retransmitStore.clear();
                return true;
            }
            if (ack->ready) {
                if (m.repeats.admit("ack -> retransmit request", LogPriority::Always, LogColour::Info))
                    c.logLine(LogColour::Info, "CAN-Lib: ack -> retransmit request %02x", unsigned(ack->sequence));
                // A peer that keeps asking must not hold the timer off for ever.
                if (retransmitRequests++ < kMaxRetransmitRequests)
                    restartTimeout(ackTimer, kAckMs);
                retransmitStart = ack->sequence;
                return false;
            }
            c.logLine(LogColour::Info, "CAN-Lib: RS-Flag: false, expAck %02x", unsigned(0xB0 | expectedAck));
            c.txSeq = ack->sequence;
            readyFlagFalse = true;
            return true;
        }
        default:
            return false;
        }
    }

    static int32_t sequenceOf(const Plugin::CanPacket& stored) {
        const auto data = Tp::parseDataFrame(stored.data);
        return data ? data->sequence : -1;
    }

    void retransmit() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        retransmissions += 1;
        if (c.retransmitStore.empty()) {
            c.logLine(LogColour::Info, "CAN-Lib: TP20 retransmit: retransmitQueue empty");
            return;
        }
        bool resent = false;
        if (retransmitStart == -1) {
            c.logLine(LogColour::Info, "CAN-Lib: TP20 retransmit: retransmitStartingMsgCtr invalid");
            for (const auto& f : c.retransmitStore)
                c.txQueue.push_back(CanTxEntry{f, m.t3});
            resent = true;
        } else {
            bool from = false;
            for (const auto& f : c.retransmitStore) {
                if (!from && sequenceOf(f) == retransmitStart)
                    from = true;
                if (from) {
                    c.txQueue.push_back(CanTxEntry{f, m.t3});
                    resent = true;
                }
            }
        }
        restartTimeout(ackTimer, kAckMs);
        if (resent)
            c.retransmitStore.clear();
        else
            c.logLine(LogColour::Info, "CAN-Lib: TP20 retransmit: startRetransmit==false");
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "TxConnection", [&]() -> sc::result {
            Connected& c = context<Connected>();
            if (c.repeatCount > kMaxRepeats) {
                c.logRequestEnd("CAN-Lib: TP20: request dropped after %d repetitions", kMaxRepeats);
                c.repeat = false;
                c.frames.clear();
                return transit<Idle>();
            }
            if (c.frames.empty())
                return transit<Idle>();
            if (c.silenceExpired()) {
                c.logSilence("while a request went out");
                return transit<Disconnected>();
            }
            c.sendOne();
            if (c.sendStarved()) {
                c.logRequestEnd("CAN-Lib: TP20: request dropped: the ECU left no gap to send it for %d ms",
                                kSilenceMs);
                c.repeat = false;
                c.frames.clear();
                c.txQueue.clear();
                return transit<Idle>();
            }
            if (c.txQueue.empty() && !ackTimer.isStarted())
                ackTimer.restart();
            c.readFrames([&](const Plugin::CanPacket& frame) { return handle(frame); });
            if (c.disconnectReceived) {
                c.logEcuDisconnect("while a request went out");
                return transit<Disconnected>();
            }
            if (readyFlagFalse) {
                if (++c.resends > kMaxRepeats) {
                    c.logRequestEnd("CAN-Lib: TP20: request dropped after %d resends", kMaxRepeats);
                    c.frames.clear();
                    return transit<Idle>();
                }
                restartTimeout(c.txPause, kResendPauseMs);
                c.nextFrame = 0;
                return transit<Idle>();
            }
            if (acknowledged) {
                if (allQueued()) {
                    if (notReady)
                        restartTimeout(c.txPause, kNotReadyPauseMs);
                    if (!isRepetition)
                        outermost_context().confirmation.confirm();
                    c.frames.clear();
                    c.awaitingAnswer = true;
                    return transit<RxConnection>();
                }
                if (notReady) {
                    restartTimeout(c.txPause, kNotReadyPauseMs);
                    return transit<Idle>();
                }
                acknowledged = false;
                ackTimer.setDuration(kAckMs);
                retransmitRequests = 0;
                sendBlock();
                return discard_event();
            }
            if (ackTimer.isExpired()) {
                if (retransmissions + 1 > kMaxRetransmissions) {
                    c.logChannelEnd("no acknowledgement after " + std::to_string(kMaxRetransmissions) +
                                    " retransmissions: channel closed");
                    return transit<Logout>();
                }
                retransmit();
            }
            return discard_event();
        });
    }
};

struct RxConnection : sc::state<RxConnection, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, LogoutTransition>;

    std::string message;
    int32_t declaredSize = 0;
    int32_t acceptedFrames = 0;
    bool lengthBit = false;
    bool endOfMessage = false;
    bool broke = false;
    bool malformed = false;
    Timeout progress;

    explicit RxConnection(my_context ctx) : my_base(ctx) {
        outermost_context().returnPutBack();
        progress.start(kRxProgressMs);
        post_event(EvIterate());
    }

    ~RxConnection() {
        if (!message.empty() && uint8_t(message[0]) == 0x5A)
            restartTimeout(context<Connected>().answerPause, kAnswerPauseMs);
    }

    void breakOff(int32_t declared, int32_t actual) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        m.write(Plugin::CanPacket(m.txId, byte1(Tp::kBreak), 0));
        m.hardware->flushBusQueue();
        // What the ECU still sends of this message is dropped up to its end.
        c.rx.breakOff();
        c.resynchronise = true;
        // Only a request whose answer this was is sent again: an unasked message is just dropped.
        c.repeat = c.awaitingAnswer;
        broke = true;
        c.logLine(LogColour::Error, "CAN-Lib: RxConnection:: break sent: exp. msg size=%d, act. msg size=%d", declared,
                  actual);
    }

    // One data frame of the answer. Frames the ECU sends again (it missed our acknowledgement and its
    // T1 ran out, or we asked it to resend from a sequence) are acknowledged when they ask for it and
    // not appended; reception goes on until the end of the message.
    void receive(const Tp::DataFrame& frame, const std::string& raw) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (c.dropBroken(frame))
            return;
        if (acceptedFrames == 0) {
            if (c.resynchronise && frame.sequence != c.rx.expected())
                c.rx.restart(frame.sequence);
            c.resynchronise = false;
        }
        const auto step = c.rx.take(frame);
        if (step.verdict == Tp::Reception::Verdict::InSequence) {
            m.canLog.countDataFrame();
            restartTimeout(progress, kRxProgressMs);
            endOfMessage = frame.last();
            if (acceptedFrames == 0) {
                const auto start = Tp::parseMessageStart(frame);
                if (start) {
                    declaredSize = start->declared;
                    lengthBit = start->lengthFlag;
                    message = start->bytes;
                } else {
                    // No room for a length word and a byte: nothing of this message can be trusted.
                    if (m.repeats.admit("RxConnection:: first frame too short"))
                        c.logLine(LogColour::Error, "CAN-Lib: RxConnection:: first frame too short: %s",
                                  toHex(raw).c_str());
                    malformed = true;
                }
            } else {
                message += frame.payload;
            }
            if (!malformed) {
                const int32_t size = int32_t(message.size());
                if (!endOfMessage && (size > int32_t(kMaxMessage) || (declaredSize != 0 && size > declaredSize)))
                    breakOff(declaredSize, size);
                else if (endOfMessage && declaredSize != 0 && size != declaredSize) {
                    c.repeat = c.awaitingAnswer;
                    malformed = !c.awaitingAnswer;
                    if (m.repeats.admit("RxConnection:: eom && msg.size()!=msgSize"))
                        c.logLine(LogColour::Error, "CAN-Lib: RxConnection:: eom && msg.size()!=msgSize data=%s",
                                  toHex(raw).c_str());
                }
            }
            acceptedFrames += 1;
        }
        // One acknowledgement for every frame that asks: a frame out of sequence gets the one still
        // expected, which asks the ECU to resend from there. The frame that broke the message gets
        // none: it would ask the ECU for more of it.
        if (step.ackSequence >= 0 && !broke)
            c.queueAck(step.ackSequence);
    }

    // Whether the message answers the request whose answer is awaited.
    bool answersPending() {
        const Connected& c = context<Connected>();
        const LoginParams& login = outermost_context().result_.params;
        return c.awaitingAnswer && answersRequest(login.protocol, login.transport, c.message, message);
    }

    void deliver() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (!c.repeat)
            m.hardware->dataFromConnectionWithId(c.connection->currentRequestId, m.connectionId_, message, -1);
        if (message.size() == 3 && uint8_t(message[0]) == 0x7F && uint8_t(message[2]) == 0x78) {
            c.responsePending = true;
            if (!lengthBit)
                c.logLine(LogColour::Error,
                          "CAN-Lib: RxConnection:: kwp2000Error->responsePending: TP20 rxPendingFlag not set ! (%s)",
                          toHex(message).c_str());
        } else {
            c.responsePending = lengthBit;
        }
        if (c.responsePending) {
            // The ECU answered "pending": its own wait governs, not the one a stray message started.
            restartTimeout(c.pendingDeadline, kResponsePendingMs);
            c.answerWait.stop();
        } else if (!c.repeat) {
            c.answerCame();
            c.stopAwaiting();
        }
    }

    // Where an ending meets this state.
    const char* where() const { return acceptedFrames > 0 ? "in the middle of an answer" : "while an answer was due"; }

    // No frame of the message for the whole wait: what came of it is dropped, and the request whose
    // answer it was to be ends with it.
    void givenUp() {
        Connected& c = context<Connected>();
        const int size = int(message.size());
        if (c.awaitingAnswer && c.unanswered) {
            if (acceptedFrames == 0)
                c.logRequestEnd("CAN-Lib: TP20: no answer to request %d within %d ms", int(*c.unanswered),
                                kRxProgressMs);
            else
                c.logRequestEnd("CAN-Lib: TP20: answer to request %d broke off: no frame for %d ms, %d bytes dropped",
                                int(*c.unanswered), kRxProgressMs, size);
        } else if (acceptedFrames > 0) {
            c.logLine(LogColour::Error, "CAN-Lib: TP20: message broke off: no frame for %d ms, %d bytes dropped",
                      kRxProgressMs, size);
        }
        message.clear();
        // The request's wait ran out: an answer coming after is no longer its answer.
        c.responsePending = false;
        c.stopAwaiting();
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "RxConnection", [&]() -> sc::result {
            Connected& c = context<Connected>();
            if (c.silenceExpired()) {
                c.logSilence(where());
                return transit<Disconnected>();
            }
            c.sendOne();
            c.readDataFrames([&](const Tp::DataFrame& frame, const std::string& raw) {
                receive(frame, raw);
                return endOfMessage || broke;
            });
            if (broke) {
                message.clear();
                return transit<Idle>();
            }
            if (!endOfMessage) {
                if (c.disconnectReceived) {
                    c.logEcuDisconnect(where());
                    return transit<Disconnected>();
                }
                if (progress.isExpired()) {
                    givenUp();
                    return transit<Idle>();
                }
                return discard_event();
            }
            if (malformed) {
                c.repeat = c.awaitingAnswer;
                message.clear();
            }
            if (!message.empty()) {
                if (declaredSize != 0 && int32_t(message.size()) > declaredSize)
                    message.resize(size_t(declaredSize));
                if (!c.repeat && !answersPending()) {
                    // Late, unasked, or another request's: filed under no request.
                    outermost_context().logUnfiled(
                        message,
                        c.awaitingAnswer ? std::optional<int32_t>(c.connection->currentRequestId) : std::nullopt,
                        c.message);
                    message.clear();
                    // The request still waiting keeps waiting for its own answer, for a while: the
                    // first such message starts the wait, later ones do not restart it (a "pending"
                    // answer has its own).
                    if (c.awaitingAnswer && !c.responsePending && !c.answerWait.isStarted())
                        c.answerWait.start(kRxProgressMs);
                    return transit<Idle>();
                }
                deliver();
            }
            if (c.disconnectReceived) {
                c.logEcuDisconnect(message.empty() || c.repeat ? where() : "after its answer");
                return transit<Disconnected>();
            }
            if (Tp::isSingleByte(message, Tp::kStopSessionAnswer)) {
                c.ecuLogout = true;
                return transit<Logout>();
            }
            return transit<Idle>();
        });
    }
};

struct Logout : Tp::LogoutState<Logout, Connected, Disconnected> {
    using LogoutState::LogoutState;
};

// ---------------------------------------------------------------------------------------------
// Machine

Sm::Sm(const TransportContext& context)
    : ChannelMachine(context, "TP20", Can::TransportCode::Tp20, registry()) {}

Sm::~Sm() { stop(); }

void Sm::start() { initiate(); }

std::optional<int32_t> Sm::setupAnswer(const Plugin::CanPacket& frame) const {
    if (frame.canId != setupAnswerId)
        return std::nullopt;
    const auto answer = Tp::parseSetupAnswer(frame.data);
    if (!answer || answer->testerRxId != rxId)
        return std::nullopt;
    return answer->testerTxId;
}

} // namespace SmTp20
