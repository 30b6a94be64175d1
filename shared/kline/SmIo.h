#pragma once
// The protocol dispatcher on the K-line I/O thread: while the K-line machine's login result names
// a session protocol it creates the matching session machine, gives it every tick and destroys it
// as soon as the ids no longer name it.
#include "shared/kline/SessionMachine.h"

#include <boost/mpl/list.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace Plugin {
struct ConnectionInfo;
}

namespace SmIo {

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

struct EvIterate : sc::event<EvIterate> {};
struct EvCloseDiagnoseSession : sc::event<EvCloseDiagnoseSession> {};

// The session state that a login result's (protocol, transport) names.
enum class Selection { None, Kwp1281, Kwp2000, Obd2Iso9141, Obd2Kwp2000 };
Selection selectSession(int32_t protocol, int32_t transport);

// The system's own session machines (empty entries until they are built in).
std::shared_ptr<const SessionFactories> systemSessionFactories();

struct Idle;

class Sm : public sc::state_machine<Sm, Idle> {
public:
    explicit Sm(SmKkl::Sm* machine);
    Sm(SmKkl::Sm* machine, std::shared_ptr<const SessionFactories> factories);

    // What the current login result names, or None while no session may run (the K-line
    // machine is not in a session state, or the result is not a successful login).
    Selection wanted() const;
    const SessionFactory& factoryFor(Selection s) const;
    // Ends a session whose machine failed (null: none could be made): logged, then as below.
    void endFailedSession(const char* what, SessionMachine* session);
    // Ends a session under its machine (failed, or the dispatcher stops): the request it serves
    // gets its notice, then protocol 0 and the connection's loggedOut.
    void endSessionUnder(SessionMachine* session);

    SmKkl::Sm* kline;
    int32_t* protocolId;  // of the K-line machine's login result
    int32_t* transportId; // likewise
    std::shared_ptr<const SessionFactories> factories;
    std::atomic<bool> sessionRunning{false}; // for observers on other threads
};

struct Idle : sc::state<Idle, Sm> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit Idle(my_context ctx);
    sc::result react(const EvIterate&);
};

// A state that owns one session machine from entry to exit.
template <class Derived, Selection Which>
struct SessionState : sc::state<Derived, Sm> {
    typedef sc::state<Derived, Sm> base_type;
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvCloseDiagnoseSession>> reactions;
    explicit SessionState(typename base_type::my_context ctx);
    ~SessionState();
    sc::result react(const EvIterate&);
    sc::result react(const EvCloseDiagnoseSession&);

    std::unique_ptr<SessionMachine> session;
    // The connection the session served; its registered flag is cleared when the session is gone.
    boost::shared_ptr<Plugin::ConnectionInfo> served;
};

struct Kwp1281 : SessionState<Kwp1281, Selection::Kwp1281> {
    using SessionState::SessionState;
};
struct Kwp2000 : SessionState<Kwp2000, Selection::Kwp2000> {
    using SessionState::SessionState;
};
struct Obd2_Iso9141 : SessionState<Obd2_Iso9141, Selection::Obd2Iso9141> {
    using SessionState::SessionState;
};
struct Obd2_Kwp2000 : SessionState<Obd2_Kwp2000, Selection::Obd2Kwp2000> {
    using SessionState::SessionState;
};

} // namespace SmIo
