/*
 * Runs one ECU connection over three CAN transports built by a TransportFactory. A login goes to
 * ISO-TP, TP 2.0 and TP 1.6 together, and each EvIterate drives all three. The first one found
 * connected, checked in that order, is adopted, and from then on only it is iterated. The
 * transports share the machine's transportCode and filterChanged through TransportContext
 * pointers, so a transport that writes transportCode claims the connection and winner() returns
 * it. The states keep stateCode_ and result up to date for callers; start() must come before the
 * event methods, and the destructor ends the machine before it stops the transports.
 */
#include "shared/can/SmCanConnection.h"

#include "shared/can/Guarded.h"
#include "shared/can/SmIsoTp.h"
#include "shared/can/SmTp16.h"
#include "shared/can/SmTp20.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Logger.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

namespace Can {

// Each slot of the default factory builds that transport's own machine from the shared context;
// Sm's constructor uses this factory when no other is passed.
TransportFactory TransportFactory::standard() {
    TransportFactory f;
    f.isoTp = [](const TransportContext& c) { return std::make_unique<SmIsoTp::Sm>(c); };
    f.tp20 = [](const TransportContext& c) { return std::make_unique<SmTp20::Sm>(c); };
    f.tp16 = [](const TransportContext& c) { return std::make_unique<SmTp16::Sm>(c); };
    return f;
}

// A transport whose every login fails at once: it keeps the request's parameters, sets the bus to
// CAN on this context's channel and ignores the request id.
void AbsentTransport::login(const LoginParams& params, int32_t) {
    result_ = LoginCommandResult(params);
    result_.params.bus = BusId(BusId::Can, context_.channel);
    result_.state = Device::LoginState::Failed;
    state_ = StateCode::LoginFailed;
}

} // namespace Can

namespace SmCanConnection {
struct Disconnected : sc::state<Disconnected, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvLogin>>;

    // Clearing transportCode on entry makes winner() return null until a transport claims a new
    // connection.
    explicit Disconnected(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        m.stateCode_ = Can::StateCode::Disconnected;
        m.transportCode = Can::TransportCode::None;
    }

    // A login on a bus this channel does not serve never reaches the transports; refused tells
    // LoginFailed to keep the BusRefused result set here instead of copying one from a transport.
    sc::result react(const EvLogin& ev) {
        return Can::guarded<LoginFailed>(*this, "login", [&]() -> sc::result {
            Sm& m = outermost_context();
            // Kept before the bus test, so a refused login is still saved under its request id.
            m.request = ev.params;
            m.requestId = ev.requestId;
            if (!Can::servesBus(ev.params.bus, m.channel)) {
                m.refused = true;
                m.result = LoginCommandResult(ev.params);
                m.result.reason = Device::FailureReason::BusRefused;
                return transit<LoginFailed>();
            }
            return transit<LoggingIn>();
        });
    }
};

struct LoggingIn : sc::state<LoggingIn, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::transition<EvFault, LoginFailed>>;

    // All three transports start a login on the same request; transportCode is None while they
    // race, so none has claimed the connection yet.
    explicit LoggingIn(my_context ctx) : my_base(ctx) {
        Can::guardedEntry(*this, "LoggingIn", [&] {
            Sm& m = outermost_context();
            m.stateCode_ = Can::StateCode::LoggingIn;
            m.transportCode = Can::TransportCode::None;
            m.isoTpTransport().login(m.request, m.requestId);
            m.tp20Transport().login(m.request, m.requestId);
            m.tp16Transport().login(m.request, m.requestId);
        });
    }

    static bool failed(const Can::Transport& t) { return t.stateCode() == Can::StateCode::LoginFailed; }

    // Once a transport has claimed the connection through the shared transportCode, only its own
    // failure ends the login; before that, the login fails only when all three have failed. For
    // example, if TP 2.0 claims and then fails while ISO-TP still probes, the login fails.
    sc::result react(const EvIterate&) {
        return Can::guarded<LoginFailed>(*this, "LoggingIn", [&]() -> sc::result {
            Sm& m = outermost_context();
            Can::Transport& iso = m.isoTpTransport();
            Can::Transport& tp20 = m.tp20Transport();
            Can::Transport& tp16 = m.tp16Transport();
            iso.iterate();
            tp20.iterate();
            tp16.iterate();
            bool lost = false;
            switch (m.transportCode) {
            case Can::TransportCode::Tp20: lost = failed(tp20); break;
            case Can::TransportCode::Tp16: lost = failed(tp16); break;
            case Can::TransportCode::IsoTp: lost = failed(iso); break;
            default: lost = failed(iso) && failed(tp20) && failed(tp16); break;
            }
            if (lost)
                return transit<LoginFailed>();
            // With no loss, the first connected transport in the order ISO-TP, TP 2.0, TP 1.6 is
            // adopted; until one connects, the event is discarded.
            if (iso.isConnected())
                return transit<ConnectedIsoTp>();
            if (tp20.isConnected())
                return transit<ConnectedTp20>();
            if (tp16.isConnected())
                return transit<ConnectedTp16>();
            return discard_event();
        });
    }
};

struct LoginFailed : sc::state<LoginFailed, Sm> {
    explicit LoginFailed(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        m.stateCode_ = Can::StateCode::LoginFailed;
        // A refused login keeps the BusRefused result from Disconnected.
        if (m.refused)
            return;
        // The reason comes from the transport that had claimed the connection and then failed;
        // with none claimed, all failed and TP 2.0 speaks for them.
        const Can::Transport* source = m.winner();
        m.result = (source ? *source : m.tp20Transport()).result();
        // The bus is always the one requested, whatever the transport reported, and the state is
        // forced to Failed.
        m.result.params.bus = m.request.bus;
        m.result.state = Device::LoginState::Failed;
    }
};

// Outer state of a live connection; EvFault from any inner state ends it in Disconnected.
// LoggingIn targets the winner's inner state directly, so the default ConnectedTp20 would apply
// only to a transition aimed at Connected itself.
struct Connected : sc::state<Connected, Sm, ConnectedTp20> {
    using reactions = mpl::list<sc::transition<EvFault, Disconnected>>;

    explicit Connected(my_context ctx) : my_base(ctx) { outermost_context().stateCode_ = Can::StateCode::Connected; }

    // Entry of an inner state: take the winner's connection, mark the connection record.
    void adopt(int32_t code, Can::Transport& transport, uint8_t transportFlag) {
        Sm& m = outermost_context();
        m.transportCode = code;
        m.connectionId = transport.connectionId();
        m.result = transport.result();
        // The connection record is marked only when the hardware finds the connection id that the
        // transport reported.
        if (auto info = m.hardware->findConnection(m.connectionId))
            info->transportFlag = transportFlag;
    }
};

// The three inner states differ only in which transport they drive and how they mark the
// connection record.
template <class Derived>
struct ConnectedVia : sc::state<Derived, Connected> {
    using base = sc::state<Derived, Connected>;
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvLogout>>;
    using typename base::my_context;

    // Entry adopts the transport that Derived names and records its code, so winner() returns that
    // transport from now on.
    explicit ConnectedVia(my_context ctx) : base(ctx) {
        Can::guardedEntry(*this, "Connected", [&] {
            Can::Transport& t = Derived::transport(this->outermost_context());
            this->template context<Connected>().adopt(Derived::kCode, t, Derived::transportFlag(t));
        });
    }

    // Only the winner is driven now; the connection ends as soon as there is no winner or the
    // winner's own state code is no longer Connected.
    sc::result react(const EvIterate&) {
        return Can::guarded<Disconnected>(*this, "Connected", [&]() -> sc::result {
            Can::Transport* t = this->outermost_context().winner();
            if (t)
                t->iterate();
            if (!t || t->stateCode() != Can::StateCode::Connected)
                return this->template transit<Disconnected>();
            return this->discard_event();
        });
    }

    // Logout is passed to the winner and the machine stays here; Disconnected follows on a later
    // EvIterate, once the transport's state code has left Connected.
    sc::result react(const EvLogout&) {
        return Can::guarded<Disconnected>(*this, "logout", [&]() -> sc::result {
            if (Can::Transport* t = this->outermost_context().winner())
                t->logout();
            return this->discard_event();
        });
    }
};

struct ConnectedIsoTp : ConnectedVia<ConnectedIsoTp> {
    static constexpr int32_t kCode = Can::TransportCode::IsoTp;
    static Can::Transport& transport(Sm& m) { return m.isoTpTransport(); }
    // UDS connections are marked, OBD-2 ones not.
    static uint8_t transportFlag(const Can::Transport& t) { return t.result().params.protocol == 5 ? 1 : 0; }
    explicit ConnectedIsoTp(my_context ctx) : ConnectedVia(ctx) {}
};

struct ConnectedTp20 : ConnectedVia<ConnectedTp20> {
    static constexpr int32_t kCode = Can::TransportCode::Tp20;
    static Can::Transport& transport(Sm& m) { return m.tp20Transport(); }
    static uint8_t transportFlag(const Can::Transport&) { return 0; }
    explicit ConnectedTp20(my_context ctx) : ConnectedVia(ctx) {}
};

struct ConnectedTp16 : ConnectedVia<ConnectedTp16> {
    static constexpr int32_t kCode = Can::TransportCode::Tp16;
    static Can::Transport& transport(Sm& m) { return m.tp16Transport(); }
    static uint8_t transportFlag(const Can::Transport&) { return 1; }
    explicit ConnectedTp16(my_context ctx) : ConnectedVia(ctx) {}
};

// Each transport gets the same context, whose pointers to transportCode and filterChanged let it
// claim the connection and flag filter changes in this machine. They are created and started in
// the order ISO-TP, TP 2.0, TP 1.6.
Sm::Sm(Plugin::Hardware* hw, int32_t ch, const Can::TransportFactory& factory) : hardware(hw), channel(ch) {
    const TransportContext context{hardware, channel, &transportCode, &filterChanged};
    isoTp = factory.isoTp(context);
    isoTp->start();
    tp20 = factory.tp20(context);
    tp20->start();
    tp16 = factory.tp16(context);
    tp16->start();
}

// Terminating first runs the current state's exit while all three transports still exist; only
// then is each one stopped and destroyed.
Sm::~Sm() {
    terminate();
    for (auto* slot : {&isoTp, &tp20, &tp16}) {
        (*slot)->stop();
        slot->reset();
    }
}

// start() must precede the event methods; stop() ends the machine but leaves the transports
// running.
void Sm::start() { initiate(); }
void Sm::stop() { terminate(); }
void Sm::login(const LoginParams& params, int32_t id) { process_event(EvLogin(params, id)); }
void Sm::logout() { process_event(EvLogout()); }
void Sm::iterate() { process_event(EvIterate()); }

// Maps the shared transportCode to its transport; None or any other code gives null, which
// LoginFailed and the Connected states treat as no claimed connection.
Can::Transport* Sm::winner() const {
    switch (transportCode) {
    case Can::TransportCode::Tp20: return tp20.get();
    case Can::TransportCode::Tp16: return tp16.get();
    case Can::TransportCode::IsoTp: return isoTp.get();
    default: return nullptr;
    }
}

void Sm::logException(const char* where, const char* what) {
    logPrintf(hardware->logger, LogType::Device, LogPriority::Always, LogColour::Error,
              "CAN-Lib: connection: exception in %s: %s", where, what);
}

} // namespace SmCanConnection
