#pragma once
// The login of the two dynamic-channel transports (TP 2.0 and TP 1.6), written once: Disconnected's
// answer to a login, LoggingIn, the channel set-up, the parameter negotiation, the retry and the
// failed login. Each transport names these states after its rules (`SmTp20::LoginRules`,
// `SmTp16::LoginRules`), which say every way its login differs from the other's:
// - `Machine`, its `ConnectedState` and `FirstStep`, the first inner state of LoggingIn;
// - the ECU addresses it reaches: `ecu(address)` (empty where it has none) and `takeEcu(machine,
//   entry)`, which keeps what the login needs of the entry and gives its logical address;
// - `kRefusedWhileFull`: a login while every connected place is taken fails before any frame;
// - the id our set-up request names: `ownId(machine)` (kept for the machine's life), the range a
//   free one is taken from (`ownIdRange`) and its name in the log (`kOwnIdName`);
// - `setupRequest(machine)`, the set-up request frame;
// - `takeSetupAnswer(machine, id)`: the id the ECU's set-up answer named;
// - `repeatsSetupAnswer(machine, id)`: a further set-up answer during the negotiation that restarts
//   the delay before the parameters request;
// - `kTimes`, the waits of the login; `kParametersFit`, how long the parameters answer must be;
// - `kDisconnectRetries`: an A8 during the negotiation starts the login again;
// - `kMaxTries`, the channel set-ups one login may try.
#include "shared/can/ChannelMachine.h"
#include "shared/can/Guarded.h"
#include "shared/can/TpFrame.h"
#include "shared/framework/Logger.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/result.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>

#include <set>

namespace Tp {

struct LoginTimes {
    int32_t setupAnswerMs;        // wait for the set-up answer of one try
    int32_t parametersAnswerMs;   // the whole parameter negotiation
    int32_t parametersDelayMs;    // from the set-up answer to the first parameters request
    int32_t parametersRepeatMs;   // between parameters requests
};

struct IdRange {
    int32_t first;
    int32_t last;
};

template <class Rules>
struct LoggingIn;
template <class Rules>
struct ChannelSetup;
template <class Rules>
struct ConnectionSetup;
template <class Rules>
struct LoginRetry;
template <class Rules>
struct LoginFailed;

// Disconnected's answer to a login: the bus and address checks, then the ECU's set-up answers are
// listened for.
template <class Rules, class State>
boost::statechart::result acceptLogin(State& state, const Can::EvLogin& ev) {
    return Can::guarded<LoginFailed<Rules>>(state, "login", [&]() -> boost::statechart::result {
        typename Rules::Machine& m = state.outermost_context();
        m.takeLogin(ev);
        const auto ecu = Rules::ecu(ev.params.address);
        if (m.refuseLogin(ev.params, ecu.has_value()))
            return state.template transit<LoginFailed<Rules>>();
        m.setupAnswerId = kSetupAnswerBase + Rules::takeEcu(m, *ecu);
        m.setRxIds({m.setupAnswerId});
        if (Rules::kRefusedWhileFull && m.placesFull())
            return state.template transit<LoginFailed<Rules>>();
        return state.template transit<LoggingIn<Rules>>();
    });
}

// The first inner state is given as a list: the library then need not look into it (a state
// template that is not complete yet) before LoggingIn is.
template <class Rules>
struct LoggingIn : boost::statechart::state<LoggingIn<Rules>, typename Rules::Machine,
                                            boost::mpl::list<typename Rules::FirstStep>> {
    using Base =
        boost::statechart::state<LoggingIn<Rules>, typename Rules::Machine, boost::mpl::list<typename Rules::FirstStep>>;
    using reactions = boost::mpl::list<boost::statechart::custom_reaction<Can::EvIterate>,
                                       boost::statechart::transition<Can::EvFault, LoginFailed<Rules>>>;

    explicit LoggingIn(typename Base::my_context ctx) : Base(ctx) {
        this->outermost_context().stateCode_ = Can::StateCode::LoggingIn;
    }

    boost::statechart::result react(const Can::EvIterate&) { return this->discard_event(); }
};

// Our set-up request on the broadcast id, until the ECU answers for our id or the try runs out.
template <class Rules>
struct ChannelSetup : boost::statechart::state<ChannelSetup<Rules>, LoggingIn<Rules>> {
    using Base = boost::statechart::state<ChannelSetup<Rules>, LoggingIn<Rules>>;
    using reactions = boost::mpl::list<boost::statechart::custom_reaction<Can::EvIterate>>;

    Timeout answerTimeout;
    bool noId = false;

    explicit ChannelSetup(typename Base::my_context ctx) : Base(ctx) {
        Can::guardedEntry(*this, "ChannelSetup", [&] {
            typename Rules::Machine& m = this->outermost_context();
            int32_t& own = Rules::ownId(m);
            const IdRange range = Rules::ownIdRange(m);
            if (own == 0) {
                if (auto id = m.ids.allocate(range.first, range.last))
                    own = *id;
            } else {
                m.ids.take(own);
            }
            if (own == 0) {
                noId = true;
                logPrintf(m.hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                          "CAN-Lib: %s: no free %s id in %03x..%03x", m.logName(), Rules::kOwnIdName,
                          unsigned(range.first), unsigned(range.last));
                this->post_event(Can::EvIterate());
                return;
            }
            // A retry must hear set-up answers again: a filtering device passes only these ids.
            if (m.rxIds_ != std::set<int32_t>{m.setupAnswerId})
                m.setRxIds({m.setupAnswerId});
            m.setupRequest = Rules::setupRequest(m);
            m.write(m.setupRequest);
            answerTimeout.start(Rules::kTimes.setupAnswerMs);
        });
    }

    boost::statechart::result react(const Can::EvIterate&) {
        return Can::guarded<LoginFailed<Rules>>(*this, "ChannelSetup", [&]() -> boost::statechart::result {
            typename Rules::Machine& m = this->outermost_context();
            if (noId || m.loginBlocked())
                return this->template transit<LoginFailed<Rules>>();
            if (answerTimeout.isExpired())
                return this->template transit<LoginRetry<Rules>>();
            while (!m.rxQueue.empty()) {
                const Plugin::CanPacket frame = m.rxQueue.front();
                m.rxQueue.pop_front();
                if (const auto id = m.setupAnswer(frame)) {
                    Rules::takeSetupAnswer(m, *id);
                    // From here on the channel hears only itself.
                    m.setRxIds({m.rxId});
                    return this->template transit<ConnectionSetup<Rules>>();
                }
            }
            return this->discard_event();
        });
    }
};

// The channel's parameters: our request after a short delay and then again until the ECU answers;
// the connection is claimed for this transport from here on.
template <class Rules>
struct ConnectionSetup : boost::statechart::state<ConnectionSetup<Rules>, LoggingIn<Rules>> {
    using Base = boost::statechart::state<ConnectionSetup<Rules>, LoggingIn<Rules>>;
    using reactions = boost::mpl::list<boost::statechart::custom_reaction<Can::EvIterate>>;

    Timeout answerTimeout;
    Timeout sendDelay;
    Timeout repeatTimer;

    explicit ConnectionSetup(typename Base::my_context ctx) : Base(ctx) {
        typename Rules::Machine& m = this->outermost_context();
        m.parametersRequest = Plugin::CanPacket(m.transmitId(), ownParametersFrame(false), 0);
        m.claim();
        answerTimeout.start(Rules::kTimes.parametersAnswerMs);
        sendDelay.start(Rules::kTimes.parametersDelayMs);
        repeatTimer.setDuration(Rules::kTimes.parametersRepeatMs);
    }

    boost::statechart::result react(const Can::EvIterate&) {
        return Can::guarded<LoginFailed<Rules>>(*this, "ConnectionSetup", [&]() -> boost::statechart::result {
            typename Rules::Machine& m = this->outermost_context();
            if (m.loginBlocked() || answerTimeout.isExpired())
                return this->template transit<LoginFailed<Rules>>();
            if (sendDelay.isExpired() || repeatTimer.isExpired()) {
                m.write(m.parametersRequest);
                restartTimeout(repeatTimer, Rules::kTimes.parametersRepeatMs);
                sendDelay.stop();
            }
            while (!m.rxQueue.empty()) {
                const Plugin::CanPacket frame = m.rxQueue.front();
                m.rxQueue.pop_front();
                const FrameKind kind = kindOf(frame.data);
                if (frame.canId == m.rxId && kind == FrameKind::ParametersAnswer) {
                    const auto answer = parseParameters(frame.data, Rules::kParametersFit);
                    if (answer)
                        return connect(answer.value());
                    m.logRefusedParameters(frame.data, answer.error());
                    continue;
                }
                if (Rules::kDisconnectRetries && frame.canId == m.rxId && kind == FrameKind::Disconnect)
                    return this->template transit<LoginRetry<Rules>>();
                const auto id = m.setupAnswer(frame);
                if (id && Rules::repeatsSetupAnswer(m, *id))
                    restartTimeout(sendDelay, Rules::kTimes.parametersDelayMs);
            }
            return this->discard_event();
        });
    }

    boost::statechart::result connect(const ChannelParameters& answer) {
        if (!this->outermost_context().takeParameters(answer))
            return this->template transit<LoginFailed<Rules>>();
        return this->template transit<typename Rules::ConnectedState>();
    }
};

// One more try from the channel set-up, while tries are left.
template <class Rules>
struct LoginRetry : boost::statechart::state<LoginRetry<Rules>, LoggingIn<Rules>> {
    using Base = boost::statechart::state<LoginRetry<Rules>, LoggingIn<Rules>>;
    using reactions = boost::mpl::list<boost::statechart::custom_reaction<Can::EvIterate>>;

    explicit LoginRetry(typename Base::my_context ctx) : Base(ctx) {
        this->outermost_context().loginTries += 1;
        this->post_event(Can::EvIterate());
    }

    boost::statechart::result react(const Can::EvIterate&) {
        if (this->outermost_context().loginTries >= Rules::kMaxTries)
            return this->template transit<LoginFailed<Rules>>();
        return this->template transit<LoggingIn<Rules>>();
    }
};

template <class Rules>
struct LoginFailed : boost::statechart::state<LoginFailed<Rules>, typename Rules::Machine> {
    using Base = boost::statechart::state<LoginFailed<Rules>, typename Rules::Machine>;

    explicit LoginFailed(typename Base::my_context ctx) : Base(ctx) { this->outermost_context().enterLoginFailed(); }
};

} // namespace Tp
