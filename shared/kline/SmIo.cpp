/*
 * Hands the K-line machine's login result to one session machine. selectSession maps (protocol,
 * transport) through a table. Sm::wanted applies that map only while the K-line machine has its
 * session open and the login succeeded, and Idle moves into the matching SessionState on an
 * EvIterate when a factory exists. A SessionState builds and starts its session machine on entry,
 * ticks it on each EvIterate, and returns to Idle once the wanted selection changes or a tick
 * throws. protocolId and transportId point into the K-line machine's loginResult, so zeroing
 * *protocolId is how this side ends a session. Clearing the served connection's registered flag,
 * last in the state's destructor, is what lets the K-line machine leave its session state.
 */
#include "shared/kline/SmIo.h"

#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/KlineSession.h"
#include "shared/kline/SmKkl.h"

#include <boost/statechart/transition.hpp>

#include <exception>

namespace SmIo {

namespace {

// One row of the dispatch table; transport -1 matches any transport, so only the Obd2 rows tell
// the transports apart.
struct SelectionRow {
    int32_t protocol;
    int32_t transport; // -1: any
    Selection selection;
};

// Which session each login result runs; anything else keeps the dispatcher idle.
const SelectionRow kSelection[] = {
    {Device::Protocol::Kwp1281, -1, Selection::Kwp1281},
    {Device::Protocol::Kwp2000, -1, Selection::Kwp2000},
    {Device::Protocol::Obd2, Device::TransportProtocol::Kwp2000, Selection::Obd2Kwp2000},
    {Device::Protocol::Obd2, Device::TransportProtocol::Iso9141, Selection::Obd2Iso9141},
};

// Empty factory returned for None and any unlisted selection, so callers can test the returned
// factory instead of handling a missing reference.
const SessionFactory kNoFactory;

} // namespace

// Returns the first matching row in table order. Example: (Obd2, Iso9141) fails the first three
// rows and yields Obd2Iso9141; Obd2 with any other transport, or an unlisted protocol, yields
// None.
Selection selectSession(int32_t protocol, int32_t transport) {
    for (const SelectionRow& row : kSelection) {
        if (row.protocol == protocol && (row.transport == -1 || row.transport == transport)) return row.selection;
    }
    return Selection::None;
}

Sm::Sm(SmKkl::Sm* machine) : Sm(machine, nullptr) {}

// A null factory set falls back to the process-wide systemSessionFactories().
Sm::Sm(SmKkl::Sm* machine, std::shared_ptr<const SessionFactories> f)
    : kline(machine),
      protocolId(&machine->loginResult.params.protocol),
      transportId(&machine->loginResult.params.transport),
      factories(f ? std::move(f) : systemSessionFactories()) {}

Selection Sm::wanted() const {
    // A running or failed login may already carry ids; only a logged-in result in a session
    // state of the K-line machine starts a session.
    if (!kline->sessionOpen() || kline->loginResult.state != Device::LoginState::LoggedIn) return Selection::None;
    return selectSession(*protocolId, *transportId);
}

// Kwp2000 and Obd2Kwp2000 share the kwp2000 factory; they still run in different states, and only
// Which decides whether EvCloseDiagnoseSession is taken.
const SessionFactory& Sm::factoryFor(Selection s) const {
    switch (s) {
    case Selection::Kwp1281: return factories->kwp1281;
    case Selection::Kwp2000:
    case Selection::Obd2Kwp2000: return factories->kwp2000;
    case Selection::Obd2Iso9141: return factories->iso9141;
    default: return kNoFactory;
    }
}

// The failure line is written when there is no I/O layer, or when the I/O layer reports a line as
// due for this message; the session is ended in either case.
void Sm::endFailedSession(const char* what, SessionMachine* session) {
    if (!kline->io() || kline->io()->failureLineDue(what))
        logPrintf(kline->logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: EXCEPTION SESSION: (%s)", kline->connName(), what);
    endSessionUnder(session);
}

void Sm::endSessionUnder(SessionMachine* session) {
    // The session is over whatever the notices do: best effort, protocol 0 in any case.
    if (session)
        Plugin::withoutLogLine([&] { session->settleRequest(); });
    *protocolId = 0;
    // The host may have dropped the connection already.
    Plugin::withoutLogLine([&] { kline->hardware()->loggedOut(kline->connectionId); });
}

Idle::Idle(my_context ctx) : my_base(ctx) {
    // A nonzero protocol on entry means a session may be wanted at once, so an EvIterate is queued
    // to check it now instead of waiting for the next outside tick.
    if (*context<Sm>().protocolId != 0) post_event(EvIterate());
}

sc::result Idle::react(const EvIterate&) {
    Sm& m = context<Sm>();
    const Selection s = m.wanted();
    // A selection whose factory was not built keeps the dispatcher idle, so no state is entered
    // that could not create its session.
    if (s == Selection::None || !m.factoryFor(s)) return discard_event();
    switch (s) {
    case Selection::Kwp1281: return transit<Kwp1281>();
    case Selection::Kwp2000: return transit<Kwp2000>();
    case Selection::Obd2Iso9141: return transit<Obd2_Iso9141>();
    case Selection::Obd2Kwp2000: return transit<Obd2_Kwp2000>();
    default: return discard_event();
    }
}

template <class Derived, Selection Which>
SessionState<Derived, Which>::SessionState(typename base_type::my_context ctx) : base_type(ctx) {
    Sm& m = this->template context<Sm>();
    // The connection is captured at entry, so the destructor can still clear its registered flag
    // after the K-line machine has dropped it.
    served = m.kline->connection;
    // If creation or start throws, the session is ended as failed with no machine to notify.
    // session stays null, so the EvIterate posted below sends the state back to Idle.
    Plugin::guarded([&] {
        session = m.factoryFor(Which)(m.kline);
        if (session) session->start();
    }, [&](const char* what) {
        session.reset();
        m.endFailedSession(what, nullptr);
    });
    // True only when a machine was made and started without throwing.
    m.sessionRunning.store(session != nullptr);
    // The first tick is queued at once, so the new session runs within the same dispatch as its
    // entry.
    this->post_event(EvIterate());
}

template <class Derived, Selection Which>
SessionState<Derived, Which>::~SessionState() {
    Sm& m = this->template context<Sm>();
    // Left while the ids still name the session (the dispatcher stops under it): it ends here, so
    // the host hears of it.
    if (session && selectSession(*m.protocolId, *m.transportId) == Which) m.endSessionUnder(session.get());
    // Errors from stop are only logged, because the destructor must still free the machine and
    // clear both flags.
    Plugin::guarded([&] {
        if (session) session->stop();
    }, [&](const char* what) {
        if (!m.kline->io() || m.kline->io()->failureLineDue(what))
            logPrintf(m.kline->logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: EXCEPTION SESSION: (%s)", m.kline->connName(), what);
    });
    // The machine is freed before registered is cleared below, so the K-line machine sees the
    // session as gone only when no session code is left to use the port.
    session.reset();
    m.sessionRunning.store(false);
    // The session is over: the K-line machine may leave its session state now.
    if (!served) served = m.kline->connection;
    // Clearing registered is what DiagnoseSession's EvIterate waits for before it returns the
    // K-line machine to Connected; with no connection at all, nothing is cleared.
    if (served) served->registered.store(0);
}

template <class Derived, Selection Which>
sc::result SessionState<Derived, Which>::react(const EvIterate&) {
    Sm& m = this->template context<Sm>();
    // Leaves as soon as the login result stops naming this state (protocol zeroed, K-line session
    // closed or a different selection); the destructor then ends the session if the ids still name
    // it.
    if (!session || m.wanted() != Which) return this->template transit<Idle>();
    if (!served) served = m.kline->connection;
    // A throwing tick ends the session as failed and leads to Idle; endFailedSession has already
    // zeroed the protocol, so the destructor does not end the session a second time.
    return Plugin::guardedReaction<Idle>(*this, [&]() -> sc::result {
        session->tick();
        return this->discard_event();
    }, [&](const char* what) { m.endFailedSession(what, session.get()); });
}

template <class Derived, Selection Which>
sc::result SessionState<Derived, Which>::react(const EvCloseDiagnoseSession&) {
    // Only the ISO 9141 session takes a close request; every other session state discards it.
    if (Which != Selection::Obd2Iso9141) return this->discard_event();
    Sm& m = this->template context<Sm>();
    if (!session || m.wanted() != Which) return this->template transit<Idle>();
    // requestClose only sets a flag on the session; the session ends later through its own ticks.
    session->requestClose();
    return this->discard_event();
}

// Explicit instantiations, since the member definitions of the template are in this file and not
// in the header.
template struct SessionState<Kwp1281, Selection::Kwp1281>;
template struct SessionState<Kwp2000, Selection::Kwp2000>;
template struct SessionState<Obd2_Iso9141, Selection::Obd2Iso9141>;
template struct SessionState<Obd2_Kwp2000, Selection::Obd2Kwp2000>;

// Built once, on the first call, from sessionMachineFactories and shared by every dispatcher
// constructed without factories; a function-local static is initialised once even when callers run
// concurrently.
std::shared_ptr<const SessionFactories> systemSessionFactories() {
    static const std::shared_ptr<const SessionFactories> factories =
        std::make_shared<SessionFactories>(sessionMachineFactories());
    return factories;
}

} // namespace SmIo
