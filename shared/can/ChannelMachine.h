#pragma once
// The machine plumbing the two dynamic-channel transports (TP 2.0 and TP 1.6) share: what a channel
// accepts from the bus in each state, the ids it holds, the parameters answer, the failed login, the
// connected channel (its queue, reading, sending and closing) and the Logout state.
#include "shared/can/Guarded.h"
#include "shared/can/TpChannel.h"
#include "shared/can/TransportMachine.h"
#include "platform/Time.h"
#include "shared/framework/Hex.h"

#include <boost/mpl/list.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace Tp {

inline std::string byte1(uint8_t b) { return std::string(1, char(b)); }

inline void restartTimeout(Timeout& t, int32_t ms) {
    t.stop();
    t.start(ms);
}

// A connected channel without a frame of its own for this long is gone.
constexpr int32_t kSilenceMs = 1500;

// The ECU answers a set-up request on this id plus its logical address (one byte).
constexpr int32_t kSetupAnswerBase = 0x200;
constexpr int32_t kSetupAnswerLast = kSetupAnswerBase + 0xFF;

template <class Machine, class InitialState>
class ChannelMachine : public Can::TransportMachine<Machine, InitialState> {
    using Base = Can::TransportMachine<Machine, InitialState>;

public:
    ChannelMachine(const TransportContext& context, const char* logName, int32_t ownCode, ChannelRegistry& registry)
        : Base(context, logName, ownCode, registry), ids(registry) {}

    // Terminates the machine, then gives back a held connection and every id taken.
    void stop() override {
        Base::stop();
        ids.releaseAll();
    }

    // Disconnected hears set-up answers only; a login hears them and its own channel (and logs
    // everything); a connected channel hears only itself.
    void onFrame(const Plugin::CanPacket& frame) override {
        if (!isChannelFrame(frame))
            return;
        const bool setupRange = frame.canId >= kSetupAnswerBase && frame.canId <= kSetupAnswerLast;
        switch (this->stateCode_) {
        case Can::StateCode::Disconnected:
            if (!setupRange)
                return;
            this->record(frame);
            break;
        case Can::StateCode::LoggingIn:
            this->record(frame);
            if (!setupRange && frame.canId != rxId)
                return;
            break;
        case Can::StateCode::Connected:
            if (frame.canId != rxId)
                return;
            this->record(frame);
            break;
        default:
            return;
        }
        this->queueReceived(frame);
    }

    // Block size and T3 of the ECU's parameters answer, and a connected place; false when the
    // channel cannot be used.
    bool takeParameters(const ChannelParameters& answer) {
        const int blockSize = answer.blockFrames();
        if (blockSize <= 0) {
            // A block of no frames lets nothing out: the channel is useless.
            logPrintf(this->hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                      "CAN-Lib: %s: ECU block size %02x lets no frame out", this->logName(),
                      unsigned(answer.blockSize));
            return false;
        }
        ecuBlockSize = int8_t(std::min(blockSize, kMaxBlockSize));
        t3 = decodeTimingByte(answer.t3);
        return this->takeConnectedPlace();
    }

    // A parameters answer that cannot be read is dropped, and said so.
    void logRefusedParameters(const std::string& data, const std::string& why) {
        if (!this->repeats.admit("parameters answer dropped"))
            return;
        logPrintf(this->hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                  "CAN-Lib: %s: parameters answer %s dropped: %s", this->logName(), toHex(data).c_str(), why.c_str());
    }

    // Entry of LoginFailed; the CAN log goes to the host when this transport had claimed the line.
    void enterLoginFailed() {
        Can::logged(*this, "LoginFailed", [&] {
            this->markLoginFailed();
            if (this->claimedByUs() && !this->canLog.capped())
                this->reportLog();
            this->setRxIds({});
        });
    }

    // Frames a state set aside go back to the front of the queue, in their order.
    void returnPutBack() {
        while (!putBack.empty()) {
            this->rxQueue.push_front(std::move(putBack.back()));
            putBack.pop_back();
        }
    }

    std::deque<Plugin::CanPacket> putBack;
    int32_t loginTries = 0;
    int32_t setupAnswerId = 0;
    int32_t rxId = 0;
    int8_t ecuBlockSize = 0;
    int32_t t3 = 0;
    Plugin::CanPacket parametersRequest;
    Plugin::CanPacket setupRequest;
    OwnedIds ids;
};

// The Connected state of a channel machine: what both transports keep while the channel is up, and
// the helpers every inner state uses on it. `Machine` names the id it transmits on
// (`transmitId()`) and its reading rules: `kAnswersChannelTests` (an A3 from the ECU is answered
// with our parameters and consumed) and `kAnyFrameIsTraffic` (every frame taken restarts the receive
// stopwatch, not only the channel's own). A derived state may watch what was written through
// `onWritten`.
template <class MostDerived, class Machine, class InnerInitial>
struct ConnectedChannel : boost::statechart::state<MostDerived, Machine, InnerInitial> {
    using Base = boost::statechart::state<MostDerived, Machine, InnerInitial>;

    explicit ConnectedChannel(typename Base::my_context ctx) : Base(ctx) {}

    // Leaving the channel gives its connected place back; when the ECU closed first, its A8 is
    // answered once T3 has passed on the wire both ways.
    ~ConnectedChannel() {
        Machine& m = this->outermost_context();
        m.giveConnectedPlace();
        Can::logged(m, "Connected exit", [&] {
            if (disconnectReceived && !disconnectConfirmed) {
                answerDisconnect();
                txQueue.clear();
            }
        });
    }

    // `outcome`: the watch of a request's frame (the machine's confirmation).
    void queue(const std::string& payload, int32_t pause, Plugin::CanWriteOutcome outcome = Plugin::CanWriteOutcome()) {
        txQueue.push_back(CanTxEntry{Plugin::CanPacket(this->outermost_context().transmitId(), payload, 0), pause,
                                     std::move(outcome)});
    }
    void queueFront(const std::string& payload, int32_t pause) {
        txQueue.push_front(CanTxEntry{Plugin::CanPacket(this->outermost_context().transmitId(), payload, 0), pause});
    }
    void queueParametersAnswer() { queueFront(ownParametersFrame(true), this->outermost_context().t3); }
    // An acknowledgement naming the sequence expected next; the frame queued is returned.
    const Plugin::CanPacket& queueAck(int sequence) {
        queue(ackFrame(true, sequence), this->outermost_context().t3);
        return txQueue.back().frame;
    }

    // A frame the ECU sends again (it missed our acknowledgement, or we asked it to resend) is
    // acknowledged once when it asks for it, and taken no further. True when it was one.
    bool takeRepeat(const DataFrame& frame) {
        if (rx.judge(frame) != Reception::Verdict::Repeat)
            return false;
        const auto step = rx.take(frame);
        if (step.ackSequence >= 0)
            queueAck(step.ackSequence);
        return true;
    }

    // A frame the ECU still sends of a message we broke off is dropped, unacknowledged; true when it
    // was one.
    bool dropBroken(const DataFrame& frame) {
        if (rx.judge(frame) != Reception::Verdict::Broken)
            return false;
        rx.take(frame);
        return true;
    }

    // The next frame of the channel for the state, after channel tests and disconnects are served.
    std::optional<Plugin::CanPacket> readChannelFrame() {
        Machine& m = this->outermost_context();
        while (!m.rxQueue.empty()) {
            Plugin::CanPacket frame = std::move(m.rxQueue.front());
            m.rxQueue.pop_front();
            if (Machine::kAnyFrameIsTraffic)
                rxWatch.start();
            if (frame.canId != m.rxId)
                continue;
            if (!Machine::kAnyFrameIsTraffic)
                rxWatch.start();
            restartTimeout(silence, kSilenceMs);
            const auto control = parseControl(frame.data);
            if (Machine::kAnswersChannelTests && control && control.value() == Control::ChannelTest) {
                queueParametersAnswer();
                continue;
            }
            if (control && control.value() == Control::Disconnect) {
                if (disconnectSent)
                    disconnectConfirmed = true;
                else
                    disconnectReceived = true;
                continue;
            }
            return frame;
        }
        return std::nullopt;
    }

    // Hands channel frames to `handle` until it says stop (true), none is left or the ECU closed.
    template <class Handle>
    void readFrames(Handle&& handle) {
        while (!disconnectReceived) {
            auto frame = readChannelFrame();
            if (!frame || handle(*frame))
                break;
        }
    }

    // As readFrames, for a state that takes data frames (`take(frame, raw bytes)`, true to stop):
    // other frames are set aside for a later state.
    template <class Take>
    void readDataFrames(Take&& take) {
        readFrames([&](const Plugin::CanPacket& frame) {
            const auto data = parseDataFrame(frame.data);
            if (!data) {
                this->outermost_context().putBack.push_back(frame);
                return false;
            }
            return take(data.value(), frame.data);
        });
    }

    // At most one frame per step, once its pause has passed.
    void sendOne() {
        Machine& m = this->outermost_context();
        if (txQueue.empty()) {
            txWaiting.reset();
            return;
        }
        if (!pausePassed(txQueue.front(), txWatch, rxWatch)) {
            // Our own pause is no hold-up; the ECU's traffic that keeps the frame back is.
            const bool ownPausePassed = !txWatch.isRunning() || txWatch.elapsedMs() >= txQueue.front().pause;
            if (ownPausePassed && !txWaiting.isRunning())
                txWaiting.start();
            return;
        }
        CanTxEntry entry = std::move(txQueue.front());
        txQueue.pop_front();
        const Plugin::CanPacket frame = entry.frame;
        m.write(frame, std::move(entry.outcome));
        static_cast<MostDerived&>(*this).onWritten(frame);
        txWatch.start();
        txWaiting.reset();
    }
    void onWritten(const Plugin::CanPacket&) {}

    // The pause counts from the ECU's last frame too: an ECU that never leaves a gap that long
    // keeps our next frame back. A request that the ECU's frames keep back for the silence time is
    // given up.
    bool sendStarved() const { return txWaiting.isRunning() && txWaiting.elapsedMs() >= kSilenceMs; }

    // One line of the transport's own, always shown.
    __attribute__((format(printf, 3, 4))) void logLine(LogColour colour, const char* format, ...) {
        char text[2000];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        logPrintf(this->outermost_context().hardware->logger, LogType::Can, LogPriority::Always, colour, "%s", text);
    }

    // A host request is on its way and its answer is still to come; the lines that end it name it.
    void awaitAnswerTo(int32_t requestId) {
        unanswered = requestId;
        answerWait.stop();
    }
    void answerCame() {
        unanswered.reset();
        answerWait.stop();
    }

    // The request whose answer is awaited ends without it: the one line that says why. The caller
    // ends it; a request with no answer to come (or one that had its line) says nothing more.
    __attribute__((format(printf, 2, 3))) void logRequestEnd(const char* format, ...) {
        char text[2000];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        unanswered.reset();
        answerWait.stop();
        // A request the adapter never wrote ends for that reason.
        if (this->outermost_context().confirmation.sayUnwritten())
            return;
        logPrintf(this->outermost_context().hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error, "%s",
                  text);
    }

    // The channel ends under the host, by the ECU's doing or its silence: one line names why, once
    // per connection, and the request it cuts off. A channel not yet the host's (TP 1.6 opens its
    // session first) ends without one: its login says how it ended.
    void logChannelEnd(const std::string& cause) {
        Machine& m = this->outermost_context();
        if (endLogged || m.connectionId_ == -1)
            return;
        endLogged = true;
        std::string line = std::string("CAN-Lib: ") + m.logName() + ": " + cause;
        const std::string unwritten = m.confirmation.takeUnwrittenText();
        if (!unwritten.empty())
            line += "; " + unwritten;
        else if (unanswered)
            line += "; request " + std::to_string(*unanswered) + " ends without its answer";
        unanswered.reset();
        logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error, "%s", line.c_str());
    }
    // `where` says what the channel was doing: "in the middle of an answer", "on the idle channel".
    void logEcuDisconnect(const char* where) { logChannelEnd(std::string("the ECU closed the channel (A8) ") + where); }
    void logSilence(const char* where) {
        logChannelEnd("no frame from the ECU for " + std::to_string(kSilenceMs) + " ms " + where + ": channel closed");
    }
    // Where an ending meets a channel that is waiting: for an answer, or for nothing.
    const char* waitingFor() const { return unanswered ? "while an answer was due" : "on the idle channel"; }

    Timeout silence;
    Stopwatch rxWatch;
    Stopwatch txWatch;
    Stopwatch txWaiting;   // since when the ECU's frames keep the frame at the front back
    boost::shared_ptr<Plugin::ConnectionInfo> connection;
    int32_t txSeq = 0;
    Reception rx;   // the sequence expected next and the frames the ECU may repeat
    std::deque<CanTxEntry> txQueue;
    bool disconnectSent = false;
    bool disconnectReceived = false;
    bool disconnectConfirmed = false;
    bool ecuLogout = false;
    bool responsePending = false;
    Timeout pendingDeadline;
    Timeout txPause;
    std::vector<std::string> frames;
    std::string message;
    bool inFlight = false;   // a host request is on its way and owes its end
    std::optional<int32_t> unanswered;   // the request whose answer is still to come
    // Started by the first message that answers something else while a request waits: the longest
    // the request then waits on. Later such messages do not restart it, so an ECU that keeps talking
    // cannot hold the request.
    Timeout answerWait;
    bool endLogged = false;   // the line that ends this channel is out

private:
    static constexpr int kMaxExitSleeps = 100;

    void answerDisconnect() {
        Machine& m = this->outermost_context();
        for (int i = 0; i < kMaxExitSleeps; ++i) {
            const bool written = !txWatch.isRunning() || txWatch.elapsedMs() >= m.t3;
            const bool received = !rxWatch.isRunning() || rxWatch.elapsedMs() >= m.t3;
            if (written && received)
                break;
            platform::sleepMs(1);
        }
        m.write(Plugin::CanPacket(m.transmitId(), byte1(kDisconnect), 0));
    }
};

// Closing the channel: our A8 (after a short pause when the ECU asked to stop), then the ECU's A8
// or a short wait.
template <class MostDerived, class ConnectedState, class SafeState>
struct LogoutState : boost::statechart::state<MostDerived, ConnectedState> {
    using Base = boost::statechart::state<MostDerived, ConnectedState>;
    using reactions = boost::mpl::list<boost::statechart::custom_reaction<Can::EvIterate>>;

    static constexpr int32_t kEcuLogoutDelayMs = 100;
    static constexpr int32_t kDisconnectWaitMs = 100;

    Timeout disconnectTimeout;
    Timeout ecuLogoutDelay;

    explicit LogoutState(typename Base::my_context ctx) : Base(ctx) {
        ConnectedState& c = this->template context<ConnectedState>();
        if (c.ecuLogout)
            ecuLogoutDelay.start(kEcuLogoutDelayMs);
        else if (!c.disconnectSent)
            c.queue(byte1(kDisconnect), this->outermost_context().t3);
        this->post_event(Can::EvIterate());
    }

    boost::statechart::result react(const Can::EvIterate&) {
        return Can::guarded<SafeState>(*this, "Logout", [&]() -> boost::statechart::result {
            ConnectedState& c = this->template context<ConnectedState>();
            if (c.silence.isExpired() || disconnectTimeout.isExpired())
                return this->template transit<SafeState>();
            if (ecuLogoutDelay.isExpired()) {
                ecuLogoutDelay.stop();
                if (!c.disconnectSent)
                    c.queue(byte1(kDisconnect), this->outermost_context().t3);
            }
            while (!c.disconnectConfirmed && !c.disconnectReceived && c.readChannelFrame()) {
            }
            c.sendOne();
            if (!c.disconnectSent && c.txQueue.empty() && (!c.ecuLogout || ecuLogoutDelay.isStopped())) {
                c.disconnectSent = true;
                disconnectTimeout.start(kDisconnectWaitMs);
            }
            if (c.disconnectConfirmed || c.disconnectReceived)
                return this->template transit<SafeState>();
            return this->discard_event();
        });
    }
};

} // namespace Tp
