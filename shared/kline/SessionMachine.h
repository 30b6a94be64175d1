#pragma once
// What the K-line protocol dispatcher (SmIo::Sm, on the I/O thread) needs of a session machine.
//
// The session machines are SmKwp1281::Sm, SmKwp2000::Sm and SmIso9141::Sm, each a Boost.Statechart
// machine in its own header (shared/kline/SmKwp1281.h, SmKwp2000.h, SmIso9141.h) with:
//   - explicit Sm(SmKkl::Sm* kline): the K-line machine is the only argument; it gives the hardware,
//     the port, the line-level layer (KklIo), the logger, the status word (6 = emulator), and the
//     session members loginResult, connectionId, connection and byteTimeMs (see SmKkl.h);
//   - initiate() / terminate() (from sc::state_machine), and the events EvIterate and
//     EvCloseDiagnoseSession in the machine's own namespace;
//   - SmIso9141::Sm only: void requestClose(), which sets its close request (host logout).
//
// How a session runs and ends:
//   - The dispatcher creates the machine when the K-line machine's login result is in state 3 and
//     its (protocol, transport) names the session, initiates it, and gives it one EvIterate per tick.
//   - Every tick runs with the K-line machine's session lock held (SmKkl::Sm::sessionMutex()), so
//     the members above are stable during a tick. A tick must not wait beyond the machine's own
//     bounded reads; it must never throw (the dispatcher catches anything that escapes, logs it and
//     ends the session as below).
//   - A session ends by setting the protocol id of kline->loginResult to 0 and sending
//     Plugin::Hardware::loggedOut for kline->connectionId. On its next tick the dispatcher sees the
//     ids no longer naming the session, terminates and destroys the machine, and then clears the
//     connection's registered flag, which lets the K-line machine leave DiagnoseSession.
//   - A session can also end under the dispatcher: its tick threw, or the dispatcher stops while it
//     runs (the I/O thread ends with the K-line machine, or the host's exit flag is set). Then the
//     dispatcher has the machine settle the request it serves (settleRequest: its response-complete
//     notice, where the protocol has one), sets the protocol id to 0 and sends loggedOut, once.
#include <functional>
#include <memory>

namespace SmKkl {
class Sm;
}

namespace SmIo {

// One running session as the dispatcher sees it.
class SessionMachine {
public:
    virtual ~SessionMachine() = default;
    virtual void start() = 0;      // initiate: the machine enters its Idle state
    virtual void tick() = 0;       // process the machine's own EvIterate once
    virtual void requestClose() {} // ISO 9141 logout; the other sessions end through queued requests
    virtual void settleRequest() {} // the session ends under the request it serves: its notice
    virtual void stop() = 0;       // terminate, so exit actions run before destruction
};

// How the dispatcher creates each kind of session machine; an empty entry runs no session.
using SessionFactory = std::function<std::unique_ptr<SessionMachine>(SmKkl::Sm*)>;
struct SessionFactories {
    SessionFactory kwp1281;
    SessionFactory kwp2000; // also OBD2 over KWP2000
    SessionFactory iso9141; // OBD2 over ISO 9141
};

// Adapts a statechart session machine to the dispatcher.
template <class Machine, class IterateEvent>
class StatechartSession : public SessionMachine {
public:
    explicit StatechartSession(SmKkl::Sm* kline) : machine_(kline) {}
    ~StatechartSession() override { machine_.terminate(); }
    void start() override { machine_.initiate(); }
    void tick() override { machine_.process_event(IterateEvent()); }
    void settleRequest() override { machine_.settleRequest(); }
    void stop() override { machine_.terminate(); }
    Machine& machine() { return machine_; }

private:
    Machine machine_;
};

// Adds requestClose for machines that have one (SmIso9141::Sm).
template <class Machine, class IterateEvent>
class ClosableStatechartSession : public StatechartSession<Machine, IterateEvent> {
public:
    using StatechartSession<Machine, IterateEvent>::StatechartSession;
    void requestClose() override { this->machine().requestClose(); }
};

} // namespace SmIo
