/*
 * Speaks ISO-TP over standard CAN identifiers 0x700 to 0x7FF, either to one ECU address or to the
 * functional address. onFrame files arriving frames in rxQueue, and each EvIterate drives the
 * current state. LoggingIn writes a probe and keeps the identifiers that answer it as responders,
 * and LoginRetry probes again after silence. Connected holds the send queue and request data
 * shared by Idle, TxConnection and RxConnection: TxConnection segments a host request and sends it
 * under flow control, and RxConnection reassembles each responder's answer for the hardware. Both
 * leave completion notices owed in completeOwedByTx or completeOwedByRx for Idle to deliver;
 * Registry is one process-wide table of identifiers per address.
 */
#include "shared/can/SmIsoTp.h"

#include "shared/can/Guarded.h"
#include "shared/can/IsoTpFrame.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"

#include <boost/any.hpp>
#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/deferral.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>

#include <cstdio>
#include <iterator>
#include <optional>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

namespace SmIsoTp {
namespace {

// Login timing: the physical probe goes out 150 ms after LoggingIn starts and the functional one
// at once. A retry follows 499 ms of silence after the probe, and a functional login collects
// responders for the full 800 ms window.
constexpr int32_t kProbeDelayMs = 150;
constexpr int32_t kProbeAnswerMs = 499;
constexpr int32_t kAnswerWindowMs = 800;
// Connected timing: a blocked send waits 1000 ms for flow control, and a reception waits 1000 ms
// for an answer to start or go on. Once a responder has answered, the others get 200 ms, and 6000
// ms follow a response-pending answer; our flow-control frames are paced 10 ms apart and
// functional requests 200 ms apart.
constexpr int32_t kFlowControlWaitMs = 1000;
constexpr int32_t kReceptionMs = 1000;
constexpr int32_t kAfterAnswerMs = 200;
constexpr int32_t kResponsePendingMs = 6000;
constexpr int32_t kFlowControlPauseMs = 10;
constexpr int32_t kFunctionalGapMs = 200;
// A request is transmitted at most three times; Connected::txTry counts the transmissions.
constexpr int kMaxTransmissions = 3;
// Flow-control WAIT frames one transmission of a message accepts (the standard's N_WFTmax); the next
// one abandons it. Each is due within the 1000 ms flow-control wait, so five hold a message about as
// long as the stack waits after a response-pending answer (6000 ms), the longest an ECU may otherwise
// put the tester off.
constexpr int kMaxFlowControlWaits = 5;
// Codes written into the login result: protocol 4 on the functional address and 5 otherwise.
constexpr int32_t kProtocolObd2 = 4;
constexpr int32_t kProtocolUds = 5;
constexpr int32_t kTransportIsoTp = 5;
constexpr int32_t kCanBaudrate = 500000;

// Only standard frames with identifiers 0x700 to 0x7FF take part in this transport.
bool inIsoTpRange(const Plugin::CanPacket& f) { return !f.extended && f.canId >= 0x700 && f.canId <= 0x7FF; }

} // namespace

// ---------------------------------------------------------------------------------------------
// Registry

Registry& Registry::instance() {
    static Registry registry;
    return registry;
}

// Fills both maps from the first identifier pair of each address and skips negative halves. The
// transmit map is the guard: once it holds an entry, later calls return at once, but a table with
// no transmit ids is read again on every call.
void Registry::fillOnce(const Plugin::Hardware& hardware) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!txIdByAddress_.empty())
        return;
    for (const auto& [address, entry] : hardware.canIdTable) {
        if (entry.ids.empty())
            continue;
        const auto& [tx, rx] = entry.ids.front();
        if (rx >= 0)
            rxIdByAddress_.emplace(address, rx);
        if (tx >= 0)
            txIdByAddress_.emplace(address, tx);
    }
}

// Both lookups hold the mutex and give nothing for an unknown address.
std::optional<int32_t> Registry::txIdFor(int32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = txIdByAddress_.find(address);
    return it == txIdByAddress_.end() ? std::nullopt : std::optional<int32_t>(it->second);
}

std::optional<int32_t> Registry::rxIdFor(int32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rxIdByAddress_.find(address);
    return it == rxIdByAddress_.end() ? std::nullopt : std::optional<int32_t>(it->second);
}

// Emptying both maps makes the next fillOnce read the hardware table again.
void Registry::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    txIdByAddress_.clear();
    rxIdByAddress_.clear();
    resetCountLocked();
}

// ---------------------------------------------------------------------------------------------
// States

struct Disconnected : sc::state<Disconnected, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvLogin>>;

    // Entry releases the connection, forgets txId and the responders and empties the receive
    // filter, so each login starts from no identifiers.
    explicit Disconnected(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        Can::logged(m, "Disconnected", [&] {
            m.release();
            m.stateCode_ = Can::StateCode::Disconnected;
            m.setRxIds({});
        });
    }

    // On the functional address, requests go to kFunctionalTxId and answers are accepted from the
    // registry's receive ids for the addresses 0x01, 0x11 and 0x02, whichever exist. A physical
    // address needs a registered transmit id or the login fails; its receive id is added when
    // known, and LoggingIn adds any other identifier that answers the probe.
    sc::result react(const EvLogin& ev) {
        return Can::guarded<LoginFailed>(*this, "login", [&]() -> sc::result {
            Sm& m = outermost_context();
            m.takeLogin(ev);
            Registry& registry = Registry::instance();
            if (m.address == kFunctionalAddress) {
                m.txId = kFunctionalTxId;
                std::set<int32_t> ids;
                for (int32_t a : {0x01, 0x11, 0x02})
                    if (auto rx = registry.rxIdFor(a))
                        ids.insert(*rx);
                m.setRxIds(ids);
                *m.filterChanged = 1;
            } else {
                auto tx = registry.txIdFor(m.address);
                if (!tx)
                    return transit<LoginFailed>();
                m.txId = *tx;
                if (auto rx = registry.rxIdFor(m.address)) {
                    m.addRxId(*rx);
                    *m.filterChanged = 1;
                }
            }
            // refuseLogin is told whether the address fits in one byte and a transmit id was
            // found; when it returns true, the login ends as failed.
            if (m.refuseLogin(ev.params, m.address <= 255 && m.txId != -1))
                return transit<LoginFailed>();
            return transit<LoggingIn>();
        });
    }
};

struct LoggingIn : sc::state<LoggingIn, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::transition<EvFault, LoginFailed>>;

    // probeDelay holds the probe back. answerWindow bounds how long a functional login collects
    // responders. answerTimeout, started when the probe is written, detects an ECU that stays
    // silent.
    Timeout probeDelay;
    Timeout answerWindow;
    Timeout answerTimeout;

    explicit LoggingIn(my_context ctx) : my_base(ctx) {
        Can::guardedEntry(*this, "LoggingIn", [&] {
            Sm& m = outermost_context();
            m.stateCode_ = Can::StateCode::LoggingIn;
            const bool functional = m.address == kFunctionalAddress;
            // The probe and its expected answer differ between the functional address and a
            // physical one; the probe is padded into one frame sent to txId.
            const std::string probe = functional ? std::string{0x02, 0x01, 0x00} : std::string{0x02, 0x10, 0x03};
            m.expectedAnswer = functional ? std::string{0x41, 0x00} : std::string{0x50, 0x03};
            m.probeFrame = Plugin::CanPacket(m.txId, IsoTp::pad(probe), 0);
            probeDelay.start(functional ? 0 : kProbeDelayMs);
            answerWindow.start(kAnswerWindowMs);
        });
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<LoginFailed>(*this, "LoggingIn", [&]() -> sc::result {
            Sm& m = outermost_context();
            if (m.loginBlocked())
                return transit<LoginFailed>();
            // The probe is written once the delay has run out, and the silence timer starts then.
            if (probeDelay.isExpired()) {
                probeDelay.stop();
                m.write(m.probeFrame);
                answerTimeout.start(kProbeAnswerMs);
            }
            // Silence means there is still no responder when answerTimeout runs out; any frame
            // taken while the answer window runs restarts that timer below.
            if (answerTimeout.isExpired() && m.responders.empty())
                return transit<LoginRetry>();
            while (!m.rxQueue.empty()) {
                const Plugin::CanPacket frame = m.rxQueue.front();
                m.rxQueue.pop_front();
                // A frame is an answer only when its data holds the expected bytes starting at its
                // second byte; a match at index 0 or later does not count. Each such sender
                // becomes a responder, and on a physical address its identifier joins the receive
                // filter.
                if (frame.data.find(m.expectedAnswer) == 1) {
                    m.responders.insert(frame.canId);
                    if (m.address != kFunctionalAddress && !m.rxIds_.count(frame.canId))
                        m.addRxId(frame.canId);
                }
                // Before the probe is out there is no answer to wait for: traffic then must not
                // count as a silent ECU.
                if (answerWindow.isRunning() && answerTimeout.isStarted())
                    answerTimeout.restart();
            }
            // A physical login completes with the first responder; a functional one waits until
            // answerWindow has expired, so every ECU that answers within 800 ms is kept.
            // takeConnectedPlace can still turn the connection down.
            const bool ready = !m.responders.empty() &&
                               (m.address != kFunctionalAddress || answerWindow.isExpired());
            if (!ready)
                return discard_event();
            if (!m.takeConnectedPlace())
                return transit<LoginFailed>();
            return transit<Connected>();
        });
    }
};

struct LoginRetry : sc::state<LoginRetry, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::transition<EvFault, LoginFailed>>;

    // Each entry counts one silent probe and posts EvIterate, so the decision below runs at once.
    explicit LoginRetry(my_context ctx) : my_base(ctx) {
        outermost_context().tryCount += 1;
        post_event(EvIterate());
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<LoginFailed>(*this, "LoginRetry", [&]() -> sc::result {
            // The login fails on the entry that brings tryCount to 2 and probes again for any
            // other count; counting from 0, that allows one retry after the first silent probe.
            if (outermost_context().tryCount != 2)
                return transit<LoggingIn>();
            return transit<LoginFailed>();
        });
    }
};

struct LoginFailed : sc::state<LoginFailed, Sm> {
    // Marks the login failed and empties the receive filter; this state has no reactions, so
    // events are ignored here.
    explicit LoginFailed(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        m.markLoginFailed();
        m.setRxIds({});
    }
};

struct Connected : sc::state<Connected, Sm, Idle> {
    using reactions = mpl::list<sc::transition<EvFault, Disconnected>>;

    // Shared by the inner states: txTry counts transmissions of the current request, frames holds
    // its segments and requestTxId where they go. txQueue holds frames waiting for their pause,
    // and the two stopwatches time that pause from the last frame written and the last responder
    // frame taken.
    int32_t txTry = 0;
    int32_t requestTxId = 0;
    std::vector<std::string> frames;
    Device::Parameter::Data::ConnectionPacket currentRequest;
    std::deque<CanTxEntry> txQueue;
    Stopwatch lastSent;
    Stopwatch lastResponder;
    // functionalGap restarts when the last frame of a functional request is queued and keeps Idle
    // from starting the next request for 200 ms.
    Timeout functionalGap;
    boost::shared_ptr<Plugin::ConnectionInfo> connectionInfo;
    // fcStmin is the separation time put into our own flow-control frames: 10 on the functional
    // address, 0 otherwise.
    uint8_t fcStmin = 0;
    // A request was sent and waits for its answer; false in Idle, so what arrives there answers nothing.
    bool requestInFlight = false;

    // Entry claims the connection by writing IsoTp into the shared transportCode, fills the login
    // result the host sees and registers the connection whose request queue Idle and TxConnection
    // read.
    explicit Connected(my_context ctx) : my_base(ctx) {
        Can::guardedEntry(*this, "Connected", [&] {
            Sm& m = outermost_context();
            m.stateCode_ = Can::StateCode::Connected;
            m.completeOwedByTx = false;
            m.completeOwedByRx = false;
            functionalGap.setDuration(kFunctionalGapMs);
            lastResponder.start();
            *m.transportCode = Can::TransportCode::IsoTp;
            const bool functional = m.address == kFunctionalAddress;
            LoginCommandResult& r = m.result_;
            r.params.bus = BusId(BusId::Can, m.channel);
            r.params.protocol = functional ? kProtocolObd2 : kProtocolUds;
            r.params.transport = kTransportIsoTp;
            r.params.address = m.address;
            r.sessionNumber = 4;
            r.state = Device::LoginState::LoggedIn;
            r.baudrate = kCanBaudrate;
            connectionInfo = m.registerConnection();
            fcStmin = functional ? 10 : 0;
        });
    }

    // Leaving Connected, whether by logout, EvFault or stop, gives back the place taken by
    // takeConnectedPlace.
    ~Connected() { outermost_context().giveConnectedPlace(); }

    // At most one frame per call, once its pause has passed since the last frame written and since
    // the last responder frame taken.
    void sendQueuedFrame() {
        if (txQueue.empty() || !Tp::pausePassed(txQueue.front(), lastSent, lastResponder))
            return;
        CanTxEntry entry = std::move(txQueue.front());
        txQueue.pop_front();
        outermost_context().write(entry.frame, std::move(entry.outcome));
        lastSent.start();
    }

    // The next frame from a responder; frames from other identifiers are dropped on the way.
    bool takeResponderFrame(Plugin::CanPacket& out) {
        Sm& m = outermost_context();
        // Frames from non-responders are consumed and lost; each frame taken restarts
        // lastResponder, which paces our next frame.
        while (!m.rxQueue.empty()) {
            Plugin::CanPacket frame = m.rxQueue.front();
            m.rxQueue.pop_front();
            if (!m.responders.count(frame.canId))
                continue;
            lastResponder.start();
            out = std::move(frame);
            return true;
        }
        return false;
    }

    // Both owed flags are cleared before the notice goes out, so a request that both the send and
    // the reception owed is completed once.
    void responseComplete() {
        Sm& m = outermost_context();
        m.completeOwedByTx = false;
        m.completeOwedByRx = false;
        m.responseComplete(connectionInfo->currentRequestId);
    }
};

struct Idle : sc::state<Idle, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::transition<EvLogout, Disconnected>>;

    // Entry ends the previous request: the next TxConnection is a first transmission, and frames
    // arriving from now on answer nothing.
    explicit Idle(my_context ctx) : my_base(ctx) {
        context<Connected>().txTry = 0;
        context<Connected>().requestInFlight = false;
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "Idle", [&]() -> sc::result {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            // A completion owed by a finished reception goes out first and does not wait for the
            // functional gap.
            if (m.completeOwedByRx)
                c.responseComplete();
            m.reportLog();
            // Non-responder and empty frames are dropped. The first frame that could start a
            // message is put back at the front for RxConnection to process, even when no request
            // is in flight.
            while (!m.rxQueue.empty()) {
                Plugin::CanPacket frame = m.rxQueue.front();
                m.rxQueue.pop_front();
                if (!m.responders.count(frame.canId) || frame.data.empty())
                    continue;
                m.rxQueue.push_front(frame);
                return transit<RxConnection>();
            }
            // While a functional request's gap runs, neither a notice owed by a send nor a new
            // request is handled.
            if (!c.functionalGap.isRunning()) {
                if (m.completeOwedByTx)
                    c.responseComplete();
                // Urgent requests count too: they are served first.
                if (c.connectionInfo->hasRequest())
                    return transit<TxConnection>();
            }
            // Frames still queued, such as the tail of a request that expects no answer, keep
            // going out from here.
            c.sendQueuedFrame();
            return discard_event();
        });
    }
};

struct TxConnection : sc::state<TxConnection, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::deferral<EvLogout>>;

    // sent counts the frames of this transmission queued so far. blockLimit is the count at which
    // sending stops for flow control, and is absent once the ECU allows the rest at once. stmin,
    // from the last flow control, is the pause for every later frame.
    int32_t sent = 0;
    std::optional<int32_t> blockLimit;
    int32_t stmin = -1;
    int32_t blockSize = -1;
    bool allQueued = false;
    // reportOnExit decides whether leaving this state owes the host a completion notice;
    // nothingTaken marks an entry that found no request.
    bool reportOnExit = true;
    bool nothingTaken = false;
    int waits = 0;   // flow-control WAIT frames of this transmission
    Timeout fcTimeout;

    // Entry counts one transmission. The first takes a request from the connection record; a later
    // one resends the same frames from the start after clearing what the last try left queued. The
    // first frame is then queued and EvIterate posted so sending starts at once; when guardedEntry
    // returns false, nothing is posted.
    explicit TxConnection(my_context ctx) : my_base(ctx) {
        const bool ok = Can::guardedEntry(*this, "TxConnection", [&] {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            c.txTry += 1;
            if (c.txTry == 1 && !takeRequest())
                nothingTaken = true;
            else if (c.txTry > 1 && c.txTry <= kMaxTransmissions)
                logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                          "CAN-Lib: ISO-TP: txTry: %d", c.txTry);
            // A new transmission starts clean: frames of the previous one never follow its first frame.
            if (c.txTry > 1) {
                c.txQueue.clear();
                m.confirmation.newTry();
            }
            fcTimeout.setDuration(kFlowControlWaitMs);
            if (!nothingTaken)
                queueNextFrame();
        });
        if (ok)
            post_event(EvIterate());
    }

    // Leaving with reportOnExit set owes a completion notice, which Idle delivers once no
    // functional gap runs.
    ~TxConnection() {
        if (reportOnExit)
            outermost_context().completeOwedByTx = true;
    }

    // Takes the next request (urgent first) and segments it. False when the queues turned out
    // empty: the request sent before must not go out again.
    bool takeRequest() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        c.frames.clear();
        Device::Packet packet;
        if (!c.connectionInfo->popRequest(packet))
            return false;
        c.currentRequest = boost::any_cast<Device::Parameter::Data::ConnectionPacket>(packet.data);
        c.connectionInfo->currentRequestId = packet.id;
        const std::string& data = c.currentRequest.data;
        const int32_t protocol = m.result_.params.protocol;
        // On address 1 under UDS, a first data byte of 0x0F or less sends to kFixedTxId. Otherwise
        // the request goes to txId unless reserved1 asks for kFixedTxId; a non-zero reserved2
        // means no answer is awaited, and it is set here when expectsNoAnswer says so.
        if (m.result_.params.address == 1 && protocol == kProtocolUds && !data.empty() &&
            uint8_t(data[0]) <= 0x0F) {
            c.requestTxId = kFixedTxId;
        } else {
            c.requestTxId = m.txId;
            if (expectsNoAnswer(protocol, data, c.currentRequest.reserved2))
                c.currentRequest.reserved2 = 1;
            if (c.currentRequest.reserved1 == 1)
                c.requestTxId = kFixedTxId;
        }
        // A request that expects no answer ends without a notice.
        const bool notice = c.currentRequest.reserved2 == 0;
        // Only a request with a notice owes a completion and counts as in flight; RxConnection
        // files answers only while requestInFlight is set.
        if (notice) {
            m.oweCompletion(packet.id);
            c.requestInFlight = true;
        }
        m.confirmation.begin(m.connectionId_, packet.id, data, !notice);
        // Oversized and empty requests are only logged here; segmenting still runs, and if it
        // gives no frames, react returns to Idle with the notice.
        if (data.size() > size_t(IsoTp::kMaxMessage))
            logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                      "CAN-Lib: ISO-TP: txSize>4095 (txSize=%d)", int(data.size()));
        else if (data.empty())
            logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                      "CAN-Lib: ISO-TP: empty request: not sent");
        c.frames = IsoTp::segment(data);
        return true;
    }

    void queueNextFrame() {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const int32_t total = int32_t(c.frames.size());
        // Nothing is queued once all three transmissions are used up.
        if (total == 0 || c.txTry > kMaxTransmissions)
            return;
        // A multi-frame message may send only its first frame before flow control, so blockLimit 1
        // blocks after it. A later flow control with block size 0 removes the limit, and one with
        // block size 2 sets it to sent + 2, e.g. 3 after the first frame. Each call queues at most
        // one frame.
        if (sent == 0 && !blockLimit && total > 1)
            blockLimit = 1;
        if (blockLimit && sent == *blockLimit)
            return;
        Plugin::CanPacket frame(c.requestTxId, IsoTp::pad(c.frames[size_t(sent)]), 0);
        sent += 1;
        // The host hears of the request once its last frame is out (written by the device).
        c.txQueue.push_back(CanTxEntry{frame, stmin > 0 ? stmin : 0, m.confirmation.watch(sent == total)});
        // With its last frame queued, a functional request also restarts the 200 ms gap that Idle
        // waits out.
        if (sent == total) {
            allQueued = true;
            if (m.address == kFunctionalAddress)
                c.functionalGap.restart();
        }
    }

    // True while blockLimit frames are queued and no flow control has lifted the limit.
    bool blocked() const { return blockLimit && sent == *blockLimit; }

    // The next flow-control frame from a responder. Its other frames stay queued for the reception:
    // a late answer to an earlier transmission of this request may be among them.
    bool takeFlowControlFrame(Plugin::CanPacket& out) {
        // One pass in place: frames of other senders are dropped, a responder's other frames close up
        // in their order, and what follows the flow-control frame stays untouched.
        auto& queue = outermost_context().rxQueue;
        const auto& responders = outermost_context().responders;
        auto kept = queue.begin();
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (!responders.count(it->canId))
                continue;
            if (IsoTp::frameType(it->data) == IsoTp::FrameType::FlowControl) {
                context<Connected>().lastResponder.start();
                out = std::move(*it);
                // Erasing from kept through the flow-control frame removes both the gap left by
                // dropped frames and the flow-control frame itself; for example [other, A, FC, B]
                // becomes [A, B].
                queue.erase(kept, std::next(it));
                return true;
            }
            if (kept != it)
                *kept = std::move(*it);
            ++kept;
        }
        queue.erase(kept, queue.end());
        return false;
    }

    // What a flow-control frame from a responder tells us; false when the send is to be abandoned.
    bool onFlowControl(const Plugin::CanPacket& frame) {
        Sm& m = outermost_context();
        const auto fc = IsoTp::parseFlowControl(frame.data);
        // A malformed flow-control frame is logged, rate-limited by repeats, and otherwise
        // ignored; the send keeps waiting under fcTimeout.
        if (!fc) {
            if (m.repeats.admit("flow control frame refused", LogPriority::Notice))
                logPrintf(m.hardware->logger, LogType::Can, LogPriority::Notice, LogColour::Error,
                          "CAN-Lib: ISO-TP: (%03x) %s", unsigned(frame.canId), fc.error().c_str());
            return true;
        }
        switch (fc->status) {
        case IsoTp::FlowStatus::Wait:
            // Each WAIT restarts the wait; without a bound an ECU could hold the request for ever.
            if (++waits > kMaxFlowControlWaits) {
                logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                          "CAN-Lib: ISO-TP: (%03x) flow control wait more than %d times: request of %d bytes not sent",
                          unsigned(frame.canId), kMaxFlowControlWaits,
                          int(context<Connected>().currentRequest.data.size()));
                return false;
            }
            // Each of the first five WAIT frames grants a fresh 1000 ms; the sixth abandons the
            // send.
            fcTimeout.stop();
            fcTimeout.start(kFlowControlWaitMs);
            return true;
        case IsoTp::FlowStatus::Overflow:
            logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                      "CAN-Lib: ISO-TP: (%03x) flow control overflow: request of %d bytes not sent",
                      unsigned(frame.canId), int(context<Connected>().currentRequest.data.size()));
            return false;
        case IsoTp::FlowStatus::ContinueToSend:
            break;
        }
        // Continue-to-send stores the block size and pause for the frames that follow, and stops
        // the timeout until the next block is out.
        blockSize = fc->blockSize;
        stmin = fc->stmin;
        if (blockSize != 0)
            blockLimit = sent + blockSize;
        else
            blockLimit.reset();
        fcTimeout.stop();
        return true;
    }

    // Order matters here: one frame goes out first. fcTimeout starts only when the queue is empty
    // while blocked, so the wait counts from the last frame written. A flow-control frame may then
    // lift the block, and only after that is the next frame queued.
    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "TxConnection", [&]() -> sc::result {
            Connected& c = context<Connected>();
            if (nothingTaken) {
                reportOnExit = false;
                return transit<Idle>();
            }
            // Nothing that can be sent, or no more tries: the host still gets its notice.
            if (c.frames.empty() || c.txTry > kMaxTransmissions)
                return transit<Idle>();
            // A request with no notice leaves as soon as its last frame is queued; its queued
            // frames still go out from Idle.
            const bool noAnswer = c.currentRequest.reserved2 != 0;
            if (noAnswer && allQueued) {
                reportOnExit = false;
                return transit<Idle>();
            }
            c.sendQueuedFrame();
            if (c.txQueue.empty() && blocked() && !fcTimeout.isStarted())
                fcTimeout.restart();
            if (blocked()) {
                Plugin::CanPacket frame;
                if (takeFlowControlFrame(frame) && !onFlowControl(frame))
                    return transit<Idle>();
            }
            if (!blocked()) {
                if (!allQueued)
                    queueNextFrame();
                if (allQueued) {
                    if (noAnswer) {
                        reportOnExit = false;
                        return transit<Idle>();
                    }
                    // After the last frame is queued, reception begins; frames still queued are
                    // sent from RxConnection.
                    return transit<RxConnection>();
                }
            }
            // Without flow control in time, entering TxConnection again starts the next
            // transmission, up to three. After the third, the request ends with its notice, plus a
            // log line unless sayUnwritten has already reported it.
            if (fcTimeout.isExpired()) {
                if (c.txTry < kMaxTransmissions)
                    return transit<TxConnection>();
                if (!outermost_context().confirmation.sayUnwritten())
                    logPrintf(outermost_context().hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                              "CAN-Lib: ISO-TP: no flow control within %d ms: request of %d bytes not sent "
                              "(transmission %d of %d)",
                              kFlowControlWaitMs, int(c.currentRequest.data.size()), c.txTry, kMaxTransmissions);
                return transit<Idle>();
            }
            return discard_event();
        });
    }
};

struct RxConnection : sc::state<RxConnection, Connected> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::deferral<EvLogout>>;

    // buffers reassembles one message per sender. finished holds the senders whose answer was
    // filed, and the reception is done when it equals the responders.
    std::map<int32_t, IsoTp::Reassembly> buffers;
    Timeout rxTimeout;
    std::set<int32_t> finished;
    std::optional<int32_t> pendingFrom;   // the last responder that said "response pending"

    explicit RxConnection(my_context ctx) : my_base(ctx) {
        rxTimeout.start(kReceptionMs);
        post_event(EvIterate());
    }

    // Hands a message to the hardware under the current request id and this connection, together
    // with the sender's identifier.
    void deliver(const std::string& message, int32_t canId) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        m.hardware->dataFromConnectionWithId(c.connectionInfo->currentRequestId, m.connectionId_, message, canId);
    }

    void peerError(int32_t canId, const std::string& what) {
        if (outermost_context().repeats.admit("frame of an answer refused", LogPriority::Notice))
            logPrintf(outermost_context().hardware->logger, LogType::Can, LogPriority::Notice, LogColour::Error,
                      "CAN-Lib: ISO-TP: (%03x) %s", unsigned(canId), what.c_str());
    }

    // A complete message from a responder. It is filed under the request in flight only when it
    // answers it (by its service id) and its sender has not answered it yet: a late answer to an
    // earlier transmission of the same request is its answer, and whatever comes after it, or
    // arrives with no request in flight, answers nothing and must not reach another request.
    void onMessage(const std::string& message, int32_t canId) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const int32_t protocol = m.result_.params.protocol;
        if (!c.requestInFlight || finished.count(canId) ||
            !answersRequest(m.filingProtocol(), c.currentRequest.data, message)) {
            char from[16];
            std::snprintf(from, sizeof from, "(%03x) ", unsigned(canId));
            m.logUnfiled(message,
                         c.requestInFlight ? std::optional<int32_t>(c.connectionInfo->currentRequestId) : std::nullopt,
                         c.currentRequest.data, from);
            return;
        }
        deliver(message, canId);
        // A UDS response-pending answer, three bytes with 0x7F first and 0x78 last, is delivered
        // but does not finish its sender; the wait grows to 6000 ms for the real answer.
        const bool pending = protocol == kProtocolUds && message.size() == 3 && uint8_t(message[0]) == 0x7F &&
                             uint8_t(message[2]) == 0x78;
        if (pending) {
            rxTimeout.start(kResponsePendingMs);
            pendingFrom = canId;
            return;
        }
        // Any other filed answer finishes its sender, and the remaining responders have 200 ms
        // more.
        finished.insert(canId);
        rxTimeout.start(kAfterAnswerMs);
    }

    // The reception ran out before every responder answered. A message cut off is data lost, so each
    // one is named; when nothing came at all, this is the request's end and one line names why.
    void logWhatIsMissing() {
        Sm& m = outermost_context();
        const Connected& c = context<Connected>();
        // Nothing can have come for a request the adapter never wrote: that is the cause.
        if (m.confirmation.sayUnwritten())
            return;
        const int32_t waited = rxTimeout.durationMs();
        bool named = false;
        // Each cut-off message is named, but with no sender finished, only the first is named
        // before returning. Naming any message, or any finished sender, suppresses the summary
        // line below.
        for (const auto& [id, buffer] : buffers) {
            if (!buffer.active() || finished.count(id))
                continue;
            logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                      "CAN-Lib: ISO-TP: (%03x) answer stopped at %d of %d bytes: no consecutive frame within %d ms "
                      "(transmission %d of %d)",
                      unsigned(id), int(buffer.data().size()), buffer.announced(), waited, c.txTry, kMaxTransmissions);
            named = true;
            if (finished.empty())
                return;
        }
        if (named || !finished.empty())
            return;
        if (pendingFrom)
            logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                      "CAN-Lib: ISO-TP: (%03x) response pending, then nothing within %d ms (transmission %d of %d)",
                      unsigned(*pendingFrom), waited, c.txTry, kMaxTransmissions);
        else
            logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                      "CAN-Lib: ISO-TP: no answer within %d ms (transmission %d of %d)", waited, c.txTry,
                      kMaxTransmissions);
    }

    // True while any sender is partway through a multi-frame message.
    bool receiving() const {
        for (const auto& [id, buffer] : buffers) {
            (void)id;
            if (buffer.active())
                return true;
        }
        return false;
    }

    void process(const Plugin::CanPacket& frame) {
        Sm& m = outermost_context();
        Connected& c = context<Connected>();
        const int32_t id = frame.canId;
        switch (IsoTp::frameType(frame.data)) {
        case IsoTp::FrameType::Single: {
            const auto sf = IsoTp::parseSingleFrame(frame.data);
            if (!sf) {
                peerError(id, sf.error());
                return;
            }
            buffers[id].clear();   // a single frame ends any message of that sender in progress
            onMessage(sf->payload, id);
            return;
        }
        case IsoTp::FrameType::Consecutive: {
            auto it = buffers.find(id);
            // A consecutive frame from a sender with no message begun by a first frame is ignored
            // without a log.
            if (it == buffers.end() || !it->second.active())
                return;
            const auto cf = IsoTp::parseConsecutiveFrame(frame.data);
            if (!cf) {
                peerError(id, cf.error());
                return;
            }
            switch (it->second.add(cf.value())) {
            case IsoTp::Reassembly::Step::Dropped:
                peerError(id, it->second.error());
                return;
            case IsoTp::Reassembly::Step::Complete: {
                const std::string message = it->second.data();
                it->second.clear();
                onMessage(message, id);
                return;
            }
            default:
                return;
            }
        }
        case IsoTp::FrameType::First: {
            const auto ff = IsoTp::parseFirstFrame(frame.data);
            if (!ff) {
                peerError(id, ff.error());
                return;
            }
            // A first frame restarts the 1000 ms wait and is answered with continue-to-send, block
            // size 0 and fcStmin. For a physical address the reply goes to txId; on the functional
            // address or without a txId, it goes to the table's transmit id paired with the
            // sender, else the sender minus 8 (0x7E8 gives 0x7E0).
            rxTimeout.start(kReceptionMs);
            buffers[id].begin(ff.value());
            int32_t target = m.txId;
            if (m.address == kFunctionalAddress || m.txId == -1) {
                auto t = m.txIdByRxId.find(id);
                target = t != m.txIdByRxId.end() ? t->second : id - 8;
            }
            const Plugin::CanPacket fc(target, IsoTp::flowControlFrame(IsoTp::FlowStatus::ContinueToSend, 0, c.fcStmin), 0);
            // Our flow control waits 10 ms in the shared queue, behind any frames already there.
            c.txQueue.push_back(CanTxEntry{fc, kFlowControlPauseMs});
            return;
        }
        default:
            return;
        }
    }

    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "RxConnection", [&]() -> sc::result {
            Sm& m = outermost_context();
            Connected& c = context<Connected>();
            c.sendQueuedFrame();
            Plugin::CanPacket frame;
            // Frames are taken only until every responder has finished; each one restarts the
            // reception timer, and empty frames are skipped. The second send lets a flow-control
            // frame queued here go out in the same iteration once its pause has passed.
            while (finished != m.responders && c.takeResponderFrame(frame)) {
                rxTimeout.restart();
                if (!frame.data.empty())
                    process(frame);
            }
            c.sendQueuedFrame();
            // The answer can only start once our request is out: frames still paced by STmin
            // must not count against the ECU.
            if (!c.txQueue.empty()) {
                rxTimeout.stop();
                rxTimeout.start(kReceptionMs);
            }
            // Frames with no request in flight: once their message is over (or stalled), back to
            // Idle; no request ends here.
            if (!c.requestInFlight) {
                if (receiving() && !rxTimeout.isExpired())
                    return discard_event();
                post_event(EvIterate());
                return transit<Idle>();
            }
            // The reception ends when every responder has finished or the timer runs out. With
            // nothing filed and transmissions left, the request is sent again; otherwise what is
            // missing is logged, the completion is owed to Idle, and the posted EvIterate takes it
            // there right away.
            const bool done = finished == m.responders;
            if (!done && !rxTimeout.isExpired())
                return discard_event();
            if (!done && finished.empty() && c.txTry < kMaxTransmissions)
                return transit<TxConnection>();
            if (!done)
                logWhatIsMissing();
            m.completeOwedByRx = true;
            post_event(EvIterate());
            return transit<Idle>();
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Machine

Sm::Sm(const TransportContext& context)
    : TransportMachine(context, "ISO-TP", Can::TransportCode::IsoTp, Registry::instance()) {
    // The shared registry is filled only once; txIdByRxId is this machine's own map from each
    // receive id to its transmit id, used to address flow control on the functional address.
    Registry::instance().fillOnce(*hardware);
    for (const auto& [address, entry] : hardware->canIdTable) {
        (void)address;
        if (entry.ids.empty())
            continue;
        const auto& [tx, rx] = entry.ids.front();
        if (tx >= 0 && rx >= 0)
            txIdByRxId.emplace(rx, tx);
    }
}

// Going through stop() logs a request still under way before the machine ends.
Sm::~Sm() {
    stop();
}

void Sm::start() { initiate(); }

void Sm::stop() {
    // The device ends the connection under a request: the host gets its notice without an answer.
    if (const Connected* c = state_cast<const Connected*>();
        c && c->requestInFlight && c->connectionInfo && !confirmation.sayUnwritten())
        logPrintf(hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                  "CAN-Lib: ISO-TP: connection closed by the device while request %d was under way",
                  int(c->connectionInfo->currentRequestId));
    TransportMachine::stop();
}

// Frames are taken only in Disconnected, LoggingIn and Connected. During a login every frame is
// recorded but only frames in the ISO-TP range are queued; in the other two states, out-of-range
// frames are neither recorded nor queued.
void Sm::onFrame(const Plugin::CanPacket& frame) {
    switch (stateCode_) {
    case Can::StateCode::Disconnected:
    case Can::StateCode::Connected:
        if (!inIsoTpRange(frame))
            return;
        record(frame);
        break;
    case Can::StateCode::LoggingIn:
        record(frame);
        if (!inIsoTpRange(frame))
            return;
        break;
    default:
        return;
    }
    queueReceived(frame);
}

void Sm::release() {
    releaseConnection();
    txId = -1;
    responders.clear();
}

// filterChanged is raised only for an identifier not already in the filter.
void Sm::addRxId(int32_t id) {
    if (rxIds_.insert(id).second)
        *filterChanged = 1;
}

} // namespace SmIsoTp
