#include "shared/can/SmTp16.h"

#include "platform/Time.h"
#include "shared/can/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/Kwp2000Packet.h"

#include <boost/any.hpp>
#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>

#include <map>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

namespace SmTp16 {
namespace {

constexpr int32_t kDelayMs = 170;
constexpr int32_t kDelayAfterAnswerMs = 1000;
constexpr int kMaxDelayRestarts = 3;
constexpr int32_t kSetupAnswerMs = 99;
constexpr int32_t kParametersAnswerMs = 1000;
constexpr int32_t kParametersDelayMs = 3;
constexpr int32_t kParametersRepeatMs = 100;
constexpr int32_t kHoldMs = 1000;
constexpr int32_t kTxPauseMs = 100;
constexpr int32_t kLogoutMs = 1000;
constexpr int32_t kAckMs = 110;
constexpr int32_t kMaxAckExpiries = 3;
constexpr int32_t kFirstFramePauseMs = 60;
constexpr int32_t kRxTimeoutMs = 500;
constexpr int32_t kResponsePendingMs = 5000;
constexpr int32_t kMaxAddressSends = 3;
constexpr int32_t kMaxKeyByteAnswers = 2;
// Sends of one KWP1281 block when the ECU keeps sending its previous block instead of an answer.
constexpr int32_t kMaxBlockSends = 3;
// "Not ready" answers that take no frame, for one request.
constexpr int32_t kMaxResends = 4;
// The longest message the channel carries: a KWP2000 frame with a length byte (4 + 255 + 1); a
// KWP1281 block is at most 256.
constexpr size_t kMaxMessage = 260;
constexpr uint8_t kKwp1281End = 0x06;
constexpr uint8_t kKwp2000Stop = 0x82;
constexpr uint8_t kTesterAddress = 0xF1;
constexpr int32_t kCanBaudrate = 500000;

const std::map<int32_t, TableEntry> kTable = {
    {0x01, {0x01, 0x200, 0x7A0, 0x10}}, {0x02, {0x02, 0x200, 0x7A0, 0x1A}}, {0x03, {0x03, 0x200, 0x7A0, 0x28}},
    {0x04, {0x13, 0x200, 0x7A0, 0x04}}, {0x05, {0x11, 0x2D0, 0x711, 0xC4}}, {0x06, {0x15, 0x2D0, 0x715, 0xA5}},
    {0x07, {0x3F, 0x2D0, 0x71F, 0x63}}, {0x08, {0x0C, 0x2D0, 0x70C, 0x98}}, {0x09, {0x19, 0x2D0, 0x719, 0xA4}},
    {0x0D, {0x04, 0x2D0, 0x704, 0xB0}}, {0x10, {0x1D, 0x200, 0x7A0, 0x45}}, {0x11, {0x15, 0x200, 0x7A0, 0x11}},
    {0x13, {0x0B, 0x200, 0x7A0, 0x29}}, {0x15, {0x05, 0x200, 0x7A0, 0x58}}, {0x16, {0x0A, 0x2D0, 0x70A, 0x30}},
    {0x17, {0x07, 0x200, 0x7A0, 0x61}}, {0x18, {0x32, 0x2D0, 0x7E2, 0x99}}, {0x19, {0x0B, 0x2D0, 0x70B, 0x40}},
    {0x1C, {0x34, 0x2D0, 0x7E4, 0x69}}, {0x21, {0x16, 0x200, 0x7A0, 0x12}}, {0x22, {0x0A, 0x200, 0x7A0, 0x1C}},
    {0x23, {0x0D, 0x200, 0x7A0, 0x2A}}, {0x26, {0x10, 0x2D0, 0x710, 0xA0}}, {0x27, {0x3E, 0x2D0, 0x7EE, 0x64}},
    {0x28, {0x1E, 0x2D0, 0x71E, 0x9A}}, {0x2D, {0x31, 0x2D0, 0x7E1, 0x92}}, {0x32, {0x08, 0x200, 0x7A0, 0x18}},
    {0x34, {0x04, 0x200, 0x7A0, 0x38}}, {0x36, {0x06, 0x2D0, 0x706, 0xA1}}, {0x37, {0x3B, 0x2D0, 0x7EB, 0x62}},
    {0x38, {0x07, 0x2D0, 0x707, 0xAF}}, {0x3C, {0x1C, 0x200, 0x7A0, 0x6B}}, {0x44, {0x09, 0x200, 0x7A0, 0x31}},
    {0x46, {0x01, 0x2D0, 0x701, 0xA2}}, {0x47, {0x33, 0x2D0, 0x7E3, 0x81}}, {0x55, {0x06, 0x200, 0x7A0, 0x70}},
    {0x56, {0x39, 0x2D0, 0x7E9, 0x80}}, {0x57, {0x37, 0x2D0, 0x7E7, 0x82}}, {0x5C, {0x1A, 0x200, 0x7A0, 0x6C}},
    {0x65, {0x09, 0x2D0, 0x709, 0x3A}}, {0x66, {0x16, 0x2D0, 0x716, 0xA3}}, {0x67, {0x3C, 0x2D0, 0x7EC, 0x83}},
    {0x68, {0x12, 0x2D0, 0x712, 0xA6}}, {0x69, {0x14, 0x2D0, 0x714, 0x41}}, {0x6C, {0x3E, 0x2D0, 0x7EE, 0x6A}},
    {0x6D, {0x1D, 0x2D0, 0x71D, 0xB2}}, {0x6E, {0x38, 0x2D0, 0x7E8, 0x68}}, {0x71, {0x0E, 0x200, 0x7A0, 0x43}},
    {0x75, {0x35, 0x2D0, 0x7E5, 0x90}}, {0x76, {0x0D, 0x2D0, 0x70D, 0x60}}, {0x77, {0x3A, 0x2D0, 0x7EA, 0x91}},
    {0x78, {0x05, 0x2D0, 0x705, 0xA7}}, {0x7D, {0x2E, 0x200, 0x7A0, 0x9B}}, {0x7E, {0x48, 0x200, 0x7A0, 0x10}},
    {0x7F, {0x4E, 0x200, 0x7A0, 0x8C}}};

} // namespace

using Tp::byte1;
using Tp::kSilenceMs;
constexpr int32_t kBlockDueMs = 2 * kSilenceMs;
using Tp::restartTimeout;

Tp::ChannelRegistry& registry() {
    static Tp::ChannelRegistry r(kMaxConnected);
    return r;
}

std::optional<TableEntry> tableEntry(int32_t address) {
    auto it = kTable.find(address);
    if (it == kTable.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> kwp1281Block(const std::string& data, uint8_t counter) {
    if (data.size() > 253)
        return std::nullopt;
    std::string block;
    block += char(data.size() + 2);
    block += char(counter);
    block += data;
    block += char(0x03);
    return block;
}

std::optional<Kwp1281Block> parseKwp1281Block(const std::string& block) {
    if (block.size() < 3 || size_t(uint8_t(block[0])) + 1 != block.size() || uint8_t(block.back()) != 0x03)
        return std::nullopt;
    return Kwp1281Block{uint8_t(block[1]), block.substr(2, block.size() - 3)};
}

std::vector<std::string> cutMessage(const std::string& message) {
    std::vector<std::string> frames;
    if (message.size() <= 7) {
        frames.push_back(byte1(0x30) + message);
        return frames;
    }
    for (size_t at = 0; at < message.size(); at += 7)
        frames.push_back(byte1(0x00) + message.substr(at, 7));
    return frames;
}

// ---------------------------------------------------------------------------------------------
// Login

// How TP 1.6 logs in (Tp's login states, shared/can/ChannelLogin.h); SmTp20's rules name the same
// things its own way.
struct LoginRules {
    using Machine = Sm;
    using ConnectedState = Connected;
    // The ECU may set the channel up first: its set-up answers are waited for before our request.
    using FirstStep = DelayChannelSetup;

    // The ECU's entry of the TP 1.6 table: logical address, set-up id, base of our id.
    static std::optional<TableEntry> ecu(int32_t address) { return tableEntry(address); }
    static uint8_t takeEcu(Sm& m, const TableEntry& entry) {
        m.entry = entry;
        m.loginRequested = true;
        return entry.logical;
    }
    // One channel at most: while it is up, a login fails before any frame.
    static constexpr bool kRefusedWhileFull = true;

    // The set-up request names the id we transmit on; the answer names the one the ECU transmits on.
    static constexpr const char* kOwnIdName = "own";
    static int32_t& ownId(Sm& m) { return m.ownId; }
    static Tp::IdRange ownIdRange(const Sm& m) { return {m.entry.ownIdBase, 0x7FE}; }
    static Plugin::CanPacket setupRequest(const Sm& m) {
        return Plugin::CanPacket(m.entry.setupId, std::string{char(m.entry.logical), char(0xC0), char(m.ownId & 0xFF)},
                                 0);
    }
    static void takeSetupAnswer(Sm& m, int32_t rxId) { m.takeRxId(rxId); }
    // Any further set-up answer delays the parameters request again.
    static bool repeatsSetupAnswer(const Sm&, int32_t) { return true; }

    static constexpr Tp::LoginTimes kTimes{kSetupAnswerMs, kParametersAnswerMs, kParametersDelayMs,
                                           kParametersRepeatMs};
    // A parameters answer is exactly six bytes.
    static constexpr Tp::Fit kParametersFit = Tp::Fit::Exactly;
    // An A8 during the negotiation is not looked at.
    static constexpr bool kDisconnectRetries = false;
    static constexpr int32_t kMaxTries = kMaxLoginTries;
};

struct Disconnected : sc::state<Disconnected, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>>;

    explicit Disconnected(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        Can::logged(m, "Disconnected", [&] {
            m.stateCode_ = Can::StateCode::Disconnected;
            m.releaseConnection();
            // Logical address, set-up answer id and receive id stay: a retry needs them.
            m.setRxIds({});
        });
    }

    sc::result react(const EvLogin& ev) { return Tp::acceptLogin<LoginRules>(*this, ev); }

    // A channel lost before its session opened is tried again.
    sc::result react(const EvIterate&) {
        Sm& m = outermost_context();
        if (!m.loginRequested || m.result_.state == Device::LoginState::LoggedIn)
            return discard_event();
        return transit<LoginRetry>();
    }
};

struct DelayChannelSetup : sc::state<DelayChannelSetup, LoggingIn> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>>;

    Timeout delay;
    int restarts = 0;

    explicit DelayChannelSetup(my_context ctx) : my_base(ctx) { delay.start(kDelayMs); }

    sc::result react(const EvIterate&) {
        return Can::guarded<LoginFailed>(*this, "DelayChannelSetup", [&]() -> sc::result {
            Sm& m = outermost_context();
            if (m.loginBlocked())
                return transit<LoginFailed>();
            while (!m.rxQueue.empty()) {
                const Plugin::CanPacket frame = m.rxQueue.front();
                m.rxQueue.pop_front();
                const auto id = m.setupAnswer(frame);
                if (!id)
                    continue;
                m.takeRxId(*id);
                m.claim();
                // Answers keep coming: the wait is stretched a bounded number of times.
                if (restarts++ < kMaxDelayRestarts)
                    restartTimeout(delay, kDelayAfterAnswerMs);
            }
            if (m.loginTries == 0 && !delay.isExpired())
                return discard_event();
            post_event(EvIterate());
            return transit<ChannelSetup>();
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Connected

struct Connected : Tp::ConnectedChannel<Connected, Sm, Idle> {
    using reactions = mpl::list<sc::custom_reaction<EvLogout>, sc::transition<EvFault, Disconnected>>;

    Timeout hold;
    uint8_t blockCounter = 0;
    Timeout logoutTimer;
    std::string lastAcked;
    Plugin::CanPacket lastAck;
    int32_t addressSends = 0;
    int32_t keyByteAnswers = 0;
    int32_t stage = 0;
    // What the message on the channel is: the host hears of its own requests and their answers only,
    // not of the session opening nor of the logout's end request.
    enum class Sent { Opening, Request, EndRequest } sent = Sent::Opening;
    std::string request;      // the host's request on its way, unwrapped, to tell its answer by
    // Data frames the ECU sent before our request was on the wire: a message they begin cannot answer it.
    int32_t earlyDataFrames = 0;
    // KWP1281 alternates: after the login and after each of our blocks the ECU's block is due, and no
    // block of ours goes out before it came or the wait for it ran out.
    bool ecuTurn = false;
    Timeout turnWait;
    // Our block's answer may come late, while the channel lives; but an ECU that keeps the channel
    // alive with other blocks cannot hold our turn for ever. Twice the silence: a channel that goes
    // silent closes first, so only such an ECU meets this wait.
    Timeout blockDue;
    int32_t resends = 0;   // "not ready" answers that took no frame of the request on its way
    // KWP1281 counts every block: the counter of our block in flight, of the ECU's last block taken
    // and of a block of the ECU's we stopped waiting for tell an answer from a stale block. The
    // ECU's last block as it came (a copy of it answers nothing), and our block as sent, which goes
    // out again when the ECU sends its previous block instead of an answer.
    std::optional<uint8_t> sentCounter;
    std::optional<uint8_t> previousCounter;
    std::optional<uint8_t> lostCounter;
    std::string lastBlock;
    int32_t blockSends = 0;

    void giveEcuTheTurn() {
        ecuTurn = true;
        restartTimeout(turnWait, kRxTimeoutMs);
        restartTimeout(blockDue, kBlockDueMs);
    }

    // The ECU's block did not come: it may still come late, and our next block counts on past it, as
    // the ECU does when only its block was lost.
    void turnLost() {
        ecuTurn = false;
        if (!sentCounter)
            return;
        lostCounter = uint8_t(*sentCounter + 1);
        blockCounter = *lostCounter;
        previousCounter.reset();
        sentCounter.reset();
    }

    // An ECU block taken: our next block counts on from it.
    void takeEcuBlock(uint8_t counter) {
        blockCounter = counter;
        previousCounter = counter;
        lostCounter.reset();
        sentCounter.reset();
    }

    explicit Connected(my_context ctx) : ConnectedChannel(ctx) {
        Sm& m = outermost_context();
        m.stateCode_ = Can::StateCode::Connected;
        silence.setDuration(kSilenceMs);
        txPause.setDuration(kTxPauseMs);
        rxWatch.start();
        hold.setDuration(kHoldMs);
        LoginCommandResult& r = m.result_;
        r.params.bus = BusId(BusId::Can, m.channel);
        r.params.address = m.address;
        r.connectionParameter = m.entry.logical;
        r.baudrate = kCanBaudrate;
        r.sessionNumber = 4;
    }

    sc::result react(const EvLogout&) {
        return Can::guarded<Disconnected>(*this, "logout", [&]() -> sc::result {
            Sm& m = outermost_context();
            if (logoutTimer.isStarted())
                return discard_event();
            logoutTimer.start(kLogoutMs);
            if (m.connectionId_ != -1)
                m.hardware->writeConnection(m.connectionId_, byte1(m.kwp1281() ? kKwp1281End : kKwp2000Stop));
            return discard_event();
        });
    }

    // The session is open: the connection is registered and reported once.
    void completeLogin() {
        Sm& m = outermost_context();
        m.result_.state = Device::LoginState::LoggedIn;
        connection = m.registerConnection();
        stage = 2;
        // A KWP1281 ECU speaks first: its identification follows the login.
        if (m.kwp1281())
            giveEcuTheTurn();
    }

    // 55 and two key bytes: the protocol of the session is known.
    void takeKeyBytes(const std::string& msg) {
        Sm& m = outermost_context();
        LoginCommandResult& r = m.result_;
        r.keyByte1 = uint8_t(msg[1]);
        r.keyByte2 = uint8_t(msg[2]);
        int32_t protocol = 0;
        int32_t transport = 0;
        keyBytesToProtocol(r.keyByte1, r.keyByte2, uint8_t(m.address), protocol, transport);
        r.params.protocol = protocol;
        r.params.transport = protocol == Device::Protocol::Kwp1281 ? Device::TransportProtocol::Tp16Kwp1281
                                                                    : Device::TransportProtocol::Tp16Kwp2000;
        stage = 1;
    }
};

struct Idle : sc::state<Idle, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>>;

    explicit Idle(my_context ctx) : my_base(ctx) {
        Connected& c = context<Connected>();
        if (c.connection)
            c.connection->sessionFlag = 1;
        // Only the reception right after our request can meet frames sent before it.
        c.earlyDataFrames = 0;
        outermost_context().returnPutBack();
    }
    ~Idle() {
        Connected& c = context<Connected>();
        if (c.connection)
            c.connection->sessionFlag = 0;
    }

    // Something TxConnection will take: never enter it to frame nothing.
    bool somethingToSend() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (!c.frames.empty() || c.logoutTimer.isStarted())
            return true;
        if (!c.connection)
            return false;
        if (m.kwp1281() && c.connection->confirmed)
            return c.connection->urgentRequests->size() > 0;
        return c.connection->hasRequest();
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "Idle", [&]() -> sc::result {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            if (c.silence.isExpired()) {
                c.logSilence(c.waitingFor());
                return transit<Disconnected>();
            }
            if (c.logoutTimer.isExpired()) {
                if (c.unanswered)
                    c.logRequestEnd("CAN-Lib: TP16: logout: request %d ends without its answer", int(*c.unanswered));
                return transit<Logout>();
            }
            if (c.stage != 2) {
                if (c.addressSends > kMaxAddressSends || c.keyByteAnswers > kMaxKeyByteAnswers)
                    return transit<LoginFailed>();
                return transit<TxConnection>();
            }
            if (!m.canLog.capped()) {
                m.reportLog();
                m.canLog.capIfDue();
            }
            while (auto frame = c.readChannelFrame()) {
                if (Tp::kindOf(frame->data) != Tp::FrameKind::Data) {
                    continue;
                }
                if (!c.lastAcked.empty() && frame->data == c.lastAcked) {
                    c.txQueue.push_back(CanTxEntry{c.lastAck, m.t3});
                    continue;
                }
                m.rxQueue.push_front(*frame);
                break;
            }
            // A request whose wait is over ends before anything else is received: an ECU that
            // keeps sending cannot hold it.
            if (c.responsePending && c.pendingDeadline.isExpired()) {
                c.logRequestEnd("CAN-Lib: TP16: response pending: no response within %d ms", kResponsePendingMs);
                c.responsePending = false;
            }
            // Our block's answer is told by its counter, not by the clock: it is awaited while the
            // channel lives. Only the identification after the login, and the turn the logout's end
            // request waits for, have a wait of their own.
            if (c.ecuTurn && c.turnWait.isExpired() && (!c.sentCounter || c.logoutTimer.isStarted())) {
                c.logRequestEnd("CAN-Lib: TP16: KWP1281: no block from the ECU within %d ms", kRxTimeoutMs);
                c.turnLost();
            } else if (c.ecuTurn && c.sentCounter && c.blockDue.isExpired()) {
                c.logRequestEnd("CAN-Lib: TP16: KWP1281: request %d: no block in turn from the ECU within %d ms",
                                c.connection ? int(c.connection->currentRequestId) : -1, kBlockDueMs);
                c.turnLost();
            }
            const bool mayGoOn =
                (!c.txPause.isRunning() && !c.hold.isRunning() && !c.responsePending) || c.logoutTimer.isStarted();
            // A request ends once all of it went out (an ECU that was not ready gets the rest later).
            if (mayGoOn && !c.ecuTurn && c.inFlight && c.frames.empty()) {
                c.inFlight = false;
                if (c.unanswered)
                    c.logRequestEnd(c.logoutTimer.isStarted() ? "CAN-Lib: TP16: logout: request %d ends without its answer"
                                                              : "CAN-Lib: TP16: request %d ends without an answer",
                                    int(*c.unanswered));
                if (!m.kwp1281())
                    m.responseComplete(c.connection->currentRequestId);
                // KWP1281 keeps the report from the host, not from this machine.
                c.connection->confirmed = 0;
            }
            if (c.disconnectReceived) {
                c.logEcuDisconnect(c.waitingFor());
                return transit<Disconnected>();
            }
            if (!m.rxQueue.empty())
                return transit<RxConnection>();
            if (c.ecuTurn) {
                c.sendOne();
                return discard_event();
            }
            if (mayGoOn && somethingToSend())
                return transit<TxConnection>();
            c.sendOne();
            return discard_event();
        });
    }
};

struct TxConnection : sc::state<TxConnection, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>>;

    size_t nextFrame = 0;
    bool ackWanted = false;
    bool acknowledged = false;
    bool notReady = false;
    bool readyFlagFalse = false;
    int32_t expectedAck = 0;   // the sequence the ECU's acknowledgement of the block names
    Timeout ackTimer;
    Plugin::CanPacket lastFrameSent;
    int32_t ackExpiries = 0;
    bool firstFrame = true;
    bool confirmedNone = true;   // the ECU's last "not ready" confirmed no frame

    explicit TxConnection(my_context ctx) : my_base(ctx) {
        const bool ok = Can::guardedEntry(*this, "TxConnection", [&] {
            Connected& c = context<Connected>();
            ackTimer.setDuration(kAckMs);
            if (c.frames.empty()) {
                c.txSeq = 0;
                chooseMessage();
            }
            sendBlock();
        });
        if (ok)
            post_event(EvIterate());
    }

    void chooseMessage() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        std::string data;
        bool frame = true;
        if (c.stage == 0) {
            data = byte1(addParityBit(m.address, true));
            c.addressSends += 1;
            frame = false;
            c.sent = Connected::Sent::Opening;
        } else if (c.stage == 1) {
            data = byte1(uint8_t(~m.result_.keyByte2));
            c.keyByteAnswers += 1;
            frame = false;
            c.sent = Connected::Sent::Opening;
        } else if (c.logoutTimer.isStarted()) {
            data = byte1(m.kwp1281() ? kKwp1281End : kKwp2000Stop);
            c.sent = Connected::Sent::EndRequest;
        } else {
            Device::Packet packet;
            const bool urgentOnly = m.kwp1281() && c.connection->confirmed;
            if (!(urgentOnly ? c.connection->popUrgentRequest(packet) : c.connection->popRequest(packet)))
                return;
            const auto request = boost::any_cast<Device::Parameter::Data::ConnectionPacket>(packet.data);
            c.connection->currentRequestId = packet.id;
            c.inFlight = true;
            c.awaitAnswerTo(packet.id);
            c.resends = 0;
            c.blockSends = 0;
            // KWP1281 requests end without a notice from this machine.
            if (!m.kwp1281())
                m.oweCompletion(packet.id);
            c.sent = Connected::Sent::Request;
            c.request = request.data;
            data = request.data;
        }
        if (frame && !wrap(data))
            return;
        if (m.kwp1281() && c.stage == 2)
            c.lastBlock = data;
        c.message = data;
        c.frames = cutMessage(c.message);
        // The host's confirmation carries the request as framed for the session.
        if (c.sent == Connected::Sent::Request)
            m.confirmation.begin(m.connectionId_, c.connection->currentRequestId, c.message);
    }

    // The request in the session's framing; false (logged) when it has none.
    bool wrap(std::string& data) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const int32_t protocol = m.result_.params.protocol;
        if (protocol == Device::Protocol::Kwp1281) {
            const auto block = kwp1281Block(data, uint8_t(c.blockCounter + 1));
            if (!block) {
                c.logRequestEnd("CAN-Lib: TP16: request of %d bytes not sent (a KWP1281 block carries 253)",
                                int(data.size()));
                return false;
            }
            data = *block;
        } else if (protocol == Device::Protocol::Kwp2000) {
            if (data.empty() || data.size() > size_t(Kwp2000Packet::kMaxData)) {
                c.logRequestEnd("CAN-Lib: TP16: request of %d bytes not sent (a KWP2000 frame carries 1 to 255)",
                                int(data.size()));
                return false;
            }
            Kwp2000Packet packet;
            packet.setTarget(m.entry.kwp2000Target);
            packet.setSource(kTesterAddress);
            packet.setData(data);
            data = packet.bytes();
        } else if (data.empty()) {
            c.logRequestEnd("CAN-Lib: TP16: request of 0 bytes not sent");
            return false;
        }
        return true;
    }

    void sendBlock() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (c.frames.empty())
            return;
        const size_t blockEnd = std::min(c.frames.size(), nextFrame + size_t(m.ecuBlockSize));
        // A block is a try of its own: the ECU's acknowledgement vouches for the blocks before it.
        const bool request = c.stage == 2 && c.connection && c.sent == Connected::Sent::Request;
        if (request)
            m.confirmation.newTry();
        for (; nextFrame < blockEnd; ++nextFrame) {
            std::string f = c.frames[nextFrame];
            if (uint8_t(f[0]) == 0x00) {
                // A piece of a long message: the last asks for nothing and ends it, a block's last asks.
                const bool lastOfMessage = nextFrame + 1 == c.frames.size();
                const bool lastOfBlock = nextFrame + 1 == blockEnd;
                f = Tp::dataFrame(Tp::dataOp(lastOfBlock && !lastOfMessage, lastOfMessage), c.txSeq, f.substr(1));
                c.txSeq = (c.txSeq + 1) & 0xF;
            }
            ackWanted = Tp::parseDataFrame(f)->ackWanted();
            // The message's last frame wants no acknowledgement: once it is written, the request is out.
            const bool last = nextFrame + 1 == c.frames.size() && !ackWanted;
            c.queue(f, firstFrame ? kFirstFramePauseMs : m.t3,
                    request ? m.confirmation.watch(last) : Plugin::CanWriteOutcome());
            firstFrame = false;
            lastFrameSent = c.txQueue.back().frame;
        }
        expectedAck = c.txSeq & 0xF;
    }

    bool allQueued() const { return nextFrame >= context<Connected>().frames.size(); }

    void clearMessage() {
        Connected& c = context<Connected>();
        c.frames.clear();
        c.message.clear();
        nextFrame = 0;
    }

    // The ECU acknowledged the request.
    void confirm() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (c.stage == 2 && c.connection && c.sent == Connected::Sent::Request)
            m.confirmation.confirm();
    }

    // Our message is on the wire: what the ECU sent before it was already on its way (set aside
    // while we sent, and, when the ECU did not acknowledge our last frame, still queued), and with
    // KWP1281 the turn is the ECU's.
    void messageOut(bool queuedFramesToo) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        int32_t early = 0;
        const auto count = [&](const std::deque<Plugin::CanPacket>& frames) {
            for (const auto& f : frames)
                early += Tp::kindOf(f.data) == Tp::FrameKind::Data ? 1 : 0;
        };
        count(m.putBack);
        if (queuedFramesToo)
            count(m.rxQueue);
        c.earlyDataFrames = early;
        // The end block gets no answer: the session is over.
        if (c.stage == 2 && m.kwp1281() && c.sent != Connected::Sent::EndRequest && c.lastBlock.size() > 1) {
            c.sentCounter = uint8_t(c.lastBlock[1]);
            c.blockSends += 1;
            c.giveEcuTheTurn();
        }
    }

    // True to stop reading.
    bool handle(const Plugin::CanPacket& frame) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const std::string& d = frame.data;
        const Tp::FrameKind kind = Tp::kindOf(d);
        if (kind == Tp::FrameKind::Ack || kind == Tp::FrameKind::NotReady) {
            const auto ack = Tp::parseAck(d);
            if (ack && ack->ready && ack->sequence == expectedAck) {
                acknowledged = true;
                return true;
            }
            if (ack && !ack->ready) {
                notReadyAt(ack->sequence);
                return true;
            }
            if (!ack) {
                // Longer than an acknowledgement: one starting 9 still says not ready; one whose first
                // byte is the expected acknowledgement is passed over.
                if (kind == Tp::FrameKind::NotReady) {
                    notReady = true;
                    return false;
                }
                if (Tp::parseAck(d.substr(0, 1))->sequence == expectedAck)
                    return false;
            }
        }
        if (!c.lastAcked.empty() && d == c.lastAcked)
            return false;
        m.putBack.push_back(frame);
        return false;
    }

    // The ECU is not ready and expects sequence n next: the frames it confirmed are removed and the
    // message goes on from n later.
    void notReadyAt(int32_t n) {
        Connected& c = context<Connected>();
        c.logLine(LogColour::Info, "CAN-Lib: RS-Flag: false");
        acknowledged = true;
        int32_t p = c.txSeq;
        if ((p & 0xF) != n) {
            int32_t d2 = ((p - 1) & 0xF) - n;
            if (d2 < 0)
                d2 += 16;
            p = p - 1 - d2;
        }
        // The ECU cannot have confirmed more frames than went out.
        p = std::max<int32_t>(0, std::min<int32_t>(p, int32_t(std::min(nextFrame, c.frames.size()))));
        if (p > 0) {
            c.frames.erase(c.frames.begin(), c.frames.begin() + p);
            c.logLine(LogColour::Info,
                      "CAN-Lib: RS-Flag: false: gesendete und durch Empfangene SN best\xE4tigte Nachrichten "
                      "entfernt");
        }
        c.txSeq = p;
        nextFrame = 0;
        readyFlagFalse = true;
        confirmedNone = p == 0;
    }

    // The ECU was not ready: the rest of the message goes out later. One that says so again and
    // again without taking a frame cannot hold the request: after kMaxResends it is dropped (false).
    bool resendAllowed() {
        Connected& c = context<Connected>();
        if (!confirmedNone || ++c.resends <= kMaxResends)
            return true;
        c.logRequestEnd("CAN-Lib: TP16: request dropped after %d resends", kMaxResends);
        clearMessage();
        return false;
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "TxConnection", [&]() -> sc::result {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            if (c.frames.empty())
                return transit<Idle>();
            if (c.silence.isExpired()) {
                c.logSilence("while a request went out");
                return transit<Disconnected>();
            }
            c.sendOne();
            if (c.sendStarved()) {
                if (c.unanswered)
                    c.logRequestEnd("CAN-Lib: TP16: request dropped: the ECU left no gap to send it for %d ms",
                                    kSilenceMs);
                clearMessage();
                c.txQueue.clear();
                return transit<Idle>();
            }
            if (c.txQueue.empty() && !ackTimer.isStarted())
                ackTimer.restart();
            if (!ackWanted) {
                // The frame must have left before it counts as sent.
                if (!c.txQueue.empty() || !allQueued())
                    return discard_event();
                // Its confirmation comes from the device's write (the frame's watch).
                clearMessage();
                if (c.stage == 1 && m.kwp1281()) {
                    c.completeLogin();
                    return transit<Idle>();
                }
                messageOut(true);
                return transit<RxConnection>();
            }
            c.readFrames([&](const Plugin::CanPacket& frame) { return handle(frame); });
            if (c.disconnectReceived) {
                c.logEcuDisconnect("while a request went out");
                return transit<Disconnected>();
            }
            if (acknowledged) {
                if (readyFlagFalse) {
                    if (!resendAllowed())
                        return transit<Idle>();
                    restartTimeout(c.txPause, kTxPauseMs);
                    return transit<Idle>();
                }
                if (allQueued()) {
                    confirm();
                    clearMessage();
                    messageOut(false);
                    return transit<RxConnection>();
                }
                acknowledged = false;
                ackTimer.setDuration(kAckMs);
                sendBlock();
                return discard_event();
            }
            if (ackTimer.isExpired()) {
                if (++ackExpiries >= kMaxAckExpiries) {
                    c.logChannelEnd("no acknowledgement after " + std::to_string(kMaxAckExpiries - 1) +
                                    " repeats of the last frame: channel closed");
                    return transit<Logout>();
                }
                c.txQueue.push_back(CanTxEntry{lastFrameSent, m.t3});
                restartTimeout(ackTimer, kAckMs);
            }
            if (notReady) {
                resendAllowed();
                return transit<Idle>();
            }
            return discard_event();
        });
    }
};

struct RxConnection : sc::state<RxConnection, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>>;

    std::string message;
    int32_t acks = 0;
    int32_t accepted = 0;
    bool endOfMessage = false;
    bool startedEarly = false;   // its first frame was on its way before our request
    bool overflow = false;       // longer than any message the channel carries
    Timeout rxTimeout;

    explicit RxConnection(my_context ctx) : my_base(ctx) {
        Connected& c = context<Connected>();
        // Every message counts from 0; frames of an earlier one can no longer be told apart by sequence.
        c.rx.restart(0);
        outermost_context().returnPutBack();
        // After a message that answered something else the request waits only what is left of its
        // wait for its own answer to begin.
        if (c.answerWait.isRunning())
            rxTimeout.start(int32_t(c.answerWait.durationMs() - c.answerWait.elapsedMs()) + 1);
        else
            rxTimeout.start(kRxTimeoutMs);
        post_event(EvIterate());
    }

    // A request of the host's is on its way and waits for its answer.
    bool requestWaits() {
        Connected& c = context<Connected>();
        return c.stage == 2 && c.connection && c.inFlight && c.sent == Connected::Sent::Request && c.unanswered &&
               !c.responsePending;
    }

    // The message ends here without its end: what came of it is dropped, and a request waiting for
    // it ends with one line that says why.
    void givenUp(const char* why) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const int size = int(message.size());
        message.clear();
        // A KWP1281 block that did not begin is the ECU's lost turn: Idle says so.
        if (m.kwp1281() && accepted == 0)
            return;
        // A KWP1281 block that broke off is still owed: the ECU sends it again, whole, and it
        // answers our block in flight when it comes.
        if (m.kwp1281() && c.stage == 2 && c.ecuTurn && c.sentCounter) {
            c.logLine(LogColour::Error, "CAN-Lib: TP16: KWP1281: block broke off: %s, %d bytes dropped; request %d "
                      "waits for its block", why, size, c.connection ? int(c.connection->currentRequestId) : -1);
            return;
        }
        // The ECU's block came, broken: the turn is ours.
        if (accepted > 0)
            c.ecuTurn = false;
        if (requestWaits()) {
            if (accepted == 0)
                c.logRequestEnd("CAN-Lib: TP16: no answer to request %d within %d ms", int(*c.unanswered),
                                kRxTimeoutMs);
            else
                c.logRequestEnd("CAN-Lib: TP16: answer to request %d broke off: %s, %d bytes dropped",
                                int(*c.unanswered), why, size);
        } else if (accepted > 0 && c.stage == 2) {
            c.logLine(LogColour::Error, "CAN-Lib: TP16: message broke off: %s, %d bytes dropped", why, size);
        }
    }

    // Where an ending meets this state.
    const char* where() const { return accepted > 0 ? "in the middle of an answer" : "while an answer was due"; }

    // One data frame of the message. Frames the ECU sends again (it missed our acknowledgement and
    // its T1 ran out, or we asked it to resend from a sequence) are acknowledged when they ask for it
    // and not appended; reception goes on until the end of the message.
    void receive(const Tp::DataFrame& frame, const std::string& raw) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const auto step = c.rx.take(frame);
        const bool early = c.earlyDataFrames > 0;
        if (early)
            c.earlyDataFrames -= 1;
        if (step.verdict == Tp::Reception::Verdict::InSequence) {
            if (accepted == 0)
                startedEarly = early;
            // The wait bounds the silence between frames: a long answer that keeps coming is whole.
            restartTimeout(rxTimeout, kRxTimeoutMs);
            if (c.ecuTurn)
                restartTimeout(c.turnWait, kRxTimeoutMs);
            m.canLog.countDataFrame();
            endOfMessage = frame.last();
            // A lone 30 is the ECU holding the line.
            if (frame.op == Tp::DataOp::Last && frame.sequence == 0 && frame.payload.empty())
                restartTimeout(c.hold, kHoldMs);
            else
                c.hold.stop();
            message += frame.payload;
            accepted += 1;
            overflow = message.size() > kMaxMessage;
        }
        if (step.ackSequence >= 0) {
            c.lastAcked = raw;
            c.lastAck = c.queueAck(step.ackSequence);
            acks += 1;
        } else {
            c.lastAcked.clear();
            if (c.hold.isRunning())
                c.queue(byte1(0x30), m.t3);
        }
    }

    // A message that is no block or frame of the session is dropped with one line; a request waiting
    // for it ends with that line.
    void refused(const char* what) {
        Connected& c = context<Connected>();
        if (requestWaits())
            c.logRequestEnd("CAN-Lib: TP16: %s not delivered: %s", what, toHex(message).c_str());
        else if (outermost_context().repeats.admit("message not delivered"))
            c.logLine(LogColour::Error, "CAN-Lib: TP16: %s not delivered: %s", what, toHex(message).c_str());
    }

    // The session's payload of a complete message; empty when it is not one.
    std::optional<std::string> unwrap() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const int32_t protocol = m.result_.params.protocol;
        if (c.stage != 2)
            return message;
        if (protocol == Device::Protocol::Kwp1281) {
            const auto block = parseKwp1281Block(message);
            if (!block) {
                refused("KWP1281 block");
                return std::nullopt;
            }
            return block->payload;
        }
        if (protocol == Device::Protocol::Kwp2000) {
            Kwp2000Packet packet;
            const bool ok = packet.setBytes(message) && packet.size() == int32_t(message.size());
            if (!ok) {
                refused("KWP2000 frame");
                return std::nullopt;
            }
            return std::string(reinterpret_cast<const char*>(packet.data()), size_t(packet.dataLength()));
        }
        return message;
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "RxConnection", [&]() -> sc::result {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            if (c.silence.isExpired()) {
                c.logSilence(where());
                return transit<Disconnected>();
            }
            c.sendOne();
            c.readDataFrames([&](const Tp::DataFrame& frame, const std::string& raw) {
                receive(frame, raw);
                return endOfMessage || overflow;
            });
            if (overflow) {
                givenUp(("longer than " + std::to_string(kMaxMessage) + " bytes").c_str());
                return transit<Idle>();
            }
            if (!endOfMessage) {
                if (c.disconnectReceived) {
                    c.logEcuDisconnect(where());
                    return transit<Disconnected>();
                }
                if (!rxTimeout.isExpired())
                    return discard_event();
                givenUp(("no frame for " + std::to_string(kRxTimeoutMs) + " ms").c_str());
                return transit<Idle>();
            }
            if (message.empty()) {
                if (!c.disconnectReceived)
                    return transit<Idle>();
                c.logEcuDisconnect(where());
                return transit<Disconnected>();
            }
            if (c.stage == 0) {
                if (message.size() == 3 && uint8_t(message[0]) == 0x55)
                    c.takeKeyBytes(message);
                return transit<Idle>();
            }
            if (c.stage == 1) {
                // KWP2000: the ECU's first message opens the session; it is not delivered.
                if (!m.kwp1281())
                    c.completeLogin();
                return transit<Idle>();
            }
            if (m.kwp1281()) {
                const auto block = parseKwp1281Block(message);
                // A block that cannot be read came all the same: the turn is ours.
                if (!block) {
                    refused("KWP1281 block");
                    c.turnLost();
                }
                if (c.disconnectReceived) {
                    c.logEcuDisconnect(where());
                    return transit<Disconnected>();
                }
                return block ? takeBlock(*block) : transit<Idle>();
            }
            const auto payload = unwrap();
            if (c.disconnectReceived) {
                c.logEcuDisconnect(where());
                return transit<Disconnected>();
            }
            if (!payload)
                return transit<Idle>();
            return deliverAnswer(*payload);
        });
    }

    // KWP1281 alternates: the block the ECU sends in its turn, begun after our block was on the wire,
    // is the next one the host hears, under the connection's current request (before any request,
    // the identification after the login), when its counter follows ours. Any other block is filed
    // under none, with one line. What follows the logout's end request belongs to the logout.
    sc::result takeBlock(const Kwp1281Block& block) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        if (c.sent == Connected::Sent::EndRequest) {
            c.ecuTurn = false;
            return transit<Idle>();
        }
        if (!c.ecuTurn || startedEarly)
            return unaskedBlock(block);
        if (c.sentCounter) {
            const uint8_t sent = *c.sentCounter;
            const int request = c.connection ? int(c.connection->currentRequestId) : -1;
            switch (kwp1281Turn(uint8_t(sent + 1), c.previousCounter ? *c.previousCounter : -1, block.counter)) {
            case Kwp1281Turn::First:
            case Kwp1281Turn::InTurn:
                break;
            case Kwp1281Turn::Jump:
                c.logLine(LogColour::Error, "CAN-Lib: TP16: KWP1281: block counter %02x, %02x expected",
                          unsigned(block.counter), unsigned(uint8_t(sent + 1)));
                break;
            case Kwp1281Turn::Previous:
                return previousBlockAgain(block, request);
            case Kwp1281Turn::Behind:
                // Never the answer: our block waits on for its own. Two races the K-line cannot have,
                // as its blocks never cross, are named: a block the ECU sent before ours reached it
                // carries our own counter, and one we stopped waiting for the counter it would have had.
                if (block.counter == sent)
                    logUnfiledBlock(block, "it was sent before request " + std::to_string(request) +
                                               "'s block reached the ECU");
                else if (c.lostCounter && block.counter == *c.lostCounter)
                    logUnfiledBlock(block, "it came after its wait; request " + std::to_string(request) +
                                               " waits for its own");
                else
                    logUnfiledBlock(block, "request " + std::to_string(request) + " waits for its own");
                if (c.lostCounter && block.counter == *c.lostCounter)
                    c.lostCounter.reset();
                return transit<Idle>();
            }
        }
        c.takeEcuBlock(block.counter);
        if (c.connection)
            m.hardware->dataFromConnection(m.connectionId_, block.payload, -1);
        c.ecuTurn = false;
        c.answerCame();
        return transit<Idle>();
    }

    // A block while none of ours waits for one, or begun before ours was on the wire: filed under
    // no request. An ACK block is the ECU keeping the session; its counter counts, so our next block
    // counts on from it.
    sc::result unaskedBlock(const Kwp1281Block& block) {
        Connected& c = context<Connected>();
        const bool copy = isCopy(block);
        const bool late = c.lostCounter && block.counter == *c.lostCounter;
        std::string why = late ? "it came after its wait" : "no request is in flight";
        if (c.ecuTurn && c.unanswered)
            why = "it was sent before request " + std::to_string(*c.unanswered) + "'s block reached the ECU";
        logUnfiledBlock(block, why);
        // Only on our turn does the ECU's counter move ours: our block in flight already has its own.
        // A block older than the ECU's last moves nothing.
        const Kwp1281Turn turn = kwp1281Turn(uint8_t(c.blockCounter + 1), c.previousCounter ? *c.previousCounter : -1,
                                             block.counter);
        if (!c.ecuTurn && !copy && (late || turn == Kwp1281Turn::InTurn || turn == Kwp1281Turn::Jump))
            c.takeEcuBlock(block.counter);
        return transit<Idle>();
    }

    // The ECU's last block again, by its counter.
    bool isCopy(const Kwp1281Block& block) const {
        const Connected& c = context<Connected>();
        return c.previousCounter && kwp1281Turn(uint8_t(c.blockCounter + 1), *c.previousCounter, block.counter) ==
                                        Kwp1281Turn::Previous;
    }

    // Behind the block due (our block in flight's answer, or on our turn the ECU's next), by its counter.
    bool isOld(const Kwp1281Block& block) const {
        const Connected& c = context<Connected>();
        const uint8_t due = c.sentCounter ? uint8_t(*c.sentCounter + 1) : uint8_t(c.blockCounter + 1);
        return kwp1281Turn(due, c.previousCounter ? *c.previousCounter : -1, block.counter) == Kwp1281Turn::Behind;
    }

    // The one line of a block filed under no request.
    void logUnfiledBlock(const Kwp1281Block& block, const std::string& why) {
        Connected& c = context<Connected>();
        if (!outermost_context().repeats.admit("KWP1281: block filed under no request"))
            return;
        if (isCopy(block))
            c.logLine(LogColour::Error, "CAN-Lib: TP16: KWP1281: block %s (counter %02x) is a copy of the ECU's last "
                      "block: dropped", toHex(message).c_str(), unsigned(block.counter));
        else if (block.payload == byte1(0x09))
            c.logLine(LogColour::Info, "CAN-Lib: TP16: KWP1281: ACK block (counter %02x) filed under no request: %s "
                      "(the ECU keeps the session)", unsigned(block.counter), why.c_str());
        else if (isOld(block))
            c.logLine(LogColour::Error, "CAN-Lib: TP16: KWP1281: block %s (counter %02x) is older than the block due: "
                      "dropped (%s)", toHex(message).c_str(), unsigned(block.counter), why.c_str());
        else
            c.logLine(LogColour::Error, "CAN-Lib: TP16: KWP1281: block %s (counter %02x) filed under no request: %s",
                      toHex(message).c_str(), unsigned(block.counter), why.c_str());
    }

    // The ECU sent its previous block again: it did not take ours, which goes out again; when that
    // does not help, the request ends with that cause.
    sc::result previousBlockAgain(const Kwp1281Block& block, int request) {
        Connected& c = context<Connected>();
        c.ecuTurn = false;
        if (c.blockSends < kMaxBlockSends && !c.lastBlock.empty()) {
            c.logLine(LogColour::Error, "CAN-Lib: TP16: KWP1281: the ECU sent its previous block again (counter "
                      "%02x): request %d's block goes out again", unsigned(block.counter), request);
            c.message = c.lastBlock;
            c.frames = cutMessage(c.message);
            c.txSeq = 0;
            c.sentCounter.reset();
            return transit<Idle>();
        }
        c.sentCounter.reset();
        c.logRequestEnd("CAN-Lib: TP16: KWP1281: the ECU sent its previous block again (counter %02x) after %d "
                        "sends of request %d's block: the request ends without its answer",
                        unsigned(block.counter), int(c.blockSends), request);
        return transit<Idle>();
    }

    // An answer goes to the request on its way when it answers it; anything else (late, unasked, or
    // begun before the request went out) is dropped with one line, and the request waits on.
    sc::result deliverAnswer(const std::string& payload) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const bool stop = Tp::isSingleByte(payload, Tp::kStopSessionAnswer);
        const bool pending = c.connection && c.inFlight && c.sent == Connected::Sent::Request;
        const bool answers =
            pending && !startedEarly &&
            answersRequest(m.result_.params.protocol, m.result_.params.transport, c.request, payload);
        if (answers) {
            m.hardware->dataFromConnectionWithId(c.connection->currentRequestId, m.connectionId_, payload, -1);
            c.responsePending = payload.size() == 3 && uint8_t(payload[0]) == 0x7F && uint8_t(payload[2]) == 0x78;
            if (c.responsePending) {
                // Its own wait governs now, not the one a stray message started.
                restartTimeout(c.pendingDeadline, kResponsePendingMs);
                c.answerWait.stop();
            } else {
                c.answerCame();
            }
        }
        if (stop) {
            // Asked for by the host's 82 or the logout's; otherwise the ECU ends the session itself.
            if (!answers && c.sent != Connected::Sent::EndRequest)
                c.logChannelEnd("the ECU ended the session (C2): channel closed");
            c.ecuLogout = true;
            return transit<Logout>();
        }
        if (answers || c.sent == Connected::Sent::EndRequest)
            return transit<Idle>();
        if (pending)
            m.logUnfiled(payload, c.connection->currentRequestId, c.request);
        else
            m.logUnfiled(payload, std::nullopt, std::string());
        if (!pending)
            return transit<Idle>();
        // The request waits on for its own answer, for a while: the first such message starts the
        // wait, later ones do not restart it (a "pending" answer has its own).
        if (c.responsePending)
            return transit<Idle>();
        if (!c.answerWait.isStarted())
            c.answerWait.start(kRxTimeoutMs);
        if (c.answerWait.isExpired()) {
            c.logRequestEnd("CAN-Lib: TP16: no answer to request %d within %d ms", int(c.connection->currentRequestId),
                            kRxTimeoutMs);
            return transit<Idle>();
        }
        return transit<RxConnection>();
    }
};

struct Logout : Tp::LogoutState<Logout, Connected, Disconnected> {
    using LogoutState::LogoutState;
};

// ---------------------------------------------------------------------------------------------
// Machine

Sm::Sm(const TransportContext& context)
    : ChannelMachine(context, "TP16", Can::TransportCode::Tp16, registry()) {}

Sm::~Sm() { stop(); }

void Sm::start() { initiate(); }

std::optional<int32_t> Sm::setupAnswer(const Plugin::CanPacket& frame) const {
    if (frame.canId != setupAnswerId)
        return std::nullopt;
    const auto answer = Tp::parseTp16SetupAnswer(frame.data);
    if (!answer)
        return std::nullopt;
    return answer.value();
}

void Sm::takeRxId(int32_t id) {
    if (id == rxId)
        return;
    if (rxId != 0 && rxId != ownId)
        ids.release(rxId);
    rxId = id;
    ids.take(rxId);
}

} // namespace SmTp16
