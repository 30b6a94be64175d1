#pragma once
// The machine plumbing the two dynamic-channel transports (TP 2.0 and TP 1.6) share: what a channel
// accepts from the bus in each state, the CAN log of its frames, the ids it holds, the parameters
// answer, the failed login, the closing of a channel the ECU closed first and the Logout state.
#include "shared/can/Guarded.h"
#include "shared/can/TpChannel.h"
#include "shared/can/TransportMachine.h"
#include "platform/Time.h"
#include "shared/framework/Hex.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>

namespace Tp {

inline std::string byte1(uint8_t b) { return std::string(1, char(b)); }

inline void restartTimeout(Timeout& t, int32_t ms) {
    t.stop();
    t.start(ms);
}

template <class Machine, class InitialState>
class ChannelMachine : public Can::TransportMachine<Machine, InitialState> {
    using Base = Can::TransportMachine<Machine, InitialState>;

public:
    ChannelMachine(const TransportContext& context, const char* logName, int32_t ownCode, ChannelRegistry& registry)
        : Base(context, logName, ownCode), ids(registry), registry_(registry) {}

    // Terminates the machine, then gives back a held connection and every id taken.
    void stop() override {
        this->terminate();
        try {
            releaseConnection();
        } catch (const std::exception& e) {
            this->logException("release", e.what());
        }
        ids.releaseAll();
    }

    // Disconnected hears set-up answers only; a login hears them and its own channel (and logs
    // everything); a connected channel hears only itself.
    void onFrame(const Plugin::CanPacket& frame) override {
        if (!isChannelFrame(frame))
            return;
        const bool setupRange = frame.canId >= 0x200 && frame.canId <= 0x2FF;
        switch (this->stateCode_) {
        case Can::StateCode::Disconnected:
            if (!setupRange)
                return;
            record(frame);
            break;
        case Can::StateCode::LoggingIn:
            record(frame);
            if (!setupRange && frame.canId != rxId)
                return;
            break;
        case Can::StateCode::Connected:
            if (frame.canId != rxId)
                return;
            record(frame);
            break;
        default:
            return;
        }
        this->queueReceived(frame);
    }

    void record(const Plugin::CanPacket& frame) {
        canLog.record(frame, this->connectionId_, this->hardware->now(), this->connectionCreated);
    }
    void reportLog() { canLog.report(*this->hardware, this->connectionId_, this->connectionCreated); }

    void write(const Plugin::CanPacket& frame) {
        this->hardware->writeCanPacket(this->channel, frame);
        record(frame);
    }

    void releaseConnection() {
        if (this->connectionId_ == -1)
            return;
        reportLog();
        this->hardware->loggedOut(this->connectionId_);
        this->connectionId_ = -1;
    }

    // The guard of every login step: no place left, or another transport claimed the connection.
    bool loginBlocked() const { return registry_.atLimit() || this->otherTransportClaimed(); }

    // Block size and T3 of the ECU's parameters answer, and a connected place; false when the
    // channel cannot be used.
    bool takeParameters(const ChannelParameters& answer) {
        const int blockSize = answer.blockFrames();
        if (blockSize <= 0) {
            // A block of no frames lets nothing out: the channel is useless.
            logPrintf(this->hardware->logger, 1, 4, 6, "CAN-Lib: %s: ECU block size %02x lets no frame out",
                      this->logName(), unsigned(answer.blockSize));
            return false;
        }
        ecuBlockSize = int8_t(std::min(blockSize, kMaxBlockSize));
        t3 = decodeTimingByte(answer.t3);
        // The place is taken here, so two logins that reach this point together cannot both pass.
        return registry_.claimConnected();
    }

    // A parameters answer that cannot be read is dropped, and said so.
    void logRefusedParameters(const std::string& data, const std::string& why) {
        logPrintf(this->hardware->logger, 1, 4, 6, "CAN-Lib: %s: parameters answer %s dropped: %s", this->logName(),
                  toHex(data).c_str(), why.c_str());
    }

    // Entry of LoginFailed; the CAN log goes to the host when this transport had claimed the line.
    void enterLoginFailed() {
        try {
            this->markLoginFailed();
            if (this->claimedByUs() && !canLog.capped())
                reportLog();
            this->setRxIds({});
        } catch (const std::exception& e) {
            this->logException("LoginFailed", e.what());
        }
    }

    // Frames a state set aside go back to the front of the queue, in their order.
    void returnPutBack() {
        while (!putBack.empty()) {
            this->rxQueue.push_front(std::move(putBack.back()));
            putBack.pop_back();
        }
    }

    // The ECU closed first: its A8 is answered on `id` once T3 has passed on the wire both ways.
    void answerDisconnect(int32_t id, const Stopwatch& txWatch, const Stopwatch& rxWatch) {
        for (int i = 0; i < kMaxExitSleeps; ++i) {
            const bool written = !txWatch.isRunning() || txWatch.elapsedMs() >= t3;
            const bool received = !rxWatch.isRunning() || rxWatch.elapsedMs() >= t3;
            if (written && received)
                break;
            platform::sleepMs(1);
        }
        write(Plugin::CanPacket(id, byte1(kDisconnect), 0));
    }

    std::deque<Plugin::CanPacket> putBack;
    int32_t loginTries = 0;
    int32_t setupAnswerId = 0;
    int32_t rxId = 0;
    int8_t ecuBlockSize = 0;
    int32_t t3 = 0;
    Plugin::CanPacket parametersRequest;
    Plugin::CanPacket setupRequest;
    CanLog canLog;
    OwnedIds ids;

private:
    static constexpr int kMaxExitSleeps = 100;
    ChannelRegistry& registry_;
};

// Closing the channel: our A8 (after a short pause when the ECU asked to stop), then the ECU's A8
// or a short wait. The Connected state offers the channel flags, `silence`, `queue`,
// `readChannelFrame` and `sendOne`.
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
