#pragma once
// ISO 9141 session on the K-line: writes the host's requests as ISO 9141-2 OBD messages and hands
// every message the ECUs answer to the host. Ticked once per millisecond by the protocol dispatcher
// on the K-line I/O thread. In emulator mode the PC plays the ECU.
#include "shared/kline/Iso9141Packet.h"
#include "shared/kline/KlineSession.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <string>
#include <vector>

namespace SmIso9141 {

namespace sc = boost::statechart;

struct EvIterate : sc::event<EvIterate> {};
struct EvCloseDiagnoseSession : sc::event<EvCloseDiagnoseSession> {};

// Cuts one read into messages: each further message starts at the next 48 6B that begins at least
// five bytes after the start of the current one; the last runs to the end of the chunk.
std::vector<std::string> splitMessages(const std::string& chunk);

// One received message, or what is wrong with it.
struct ReceivedMessage {
    bool ok = false;
    Iso9141Packet packet;
    std::string error; // "message of 3 bytes, at least 5 needed", "checksum 12, computed 34"
};
ReceivedMessage parseMessage(const std::string& bytes);

struct Idle;

class Sm : public sc::state_machine<Sm, Idle>, public FrameSession {
public:
    explicit Sm(SmKkl::Sm* kline);
    explicit Sm(const SessionLink& link);
    ~Sm();

    // Host logout: no further request is written; the session ends at the next activity expiry.
    void requestClose() { stopRequested = true; }
    bool closeRequested() const { return stopRequested; }
};

struct Idle : sc::simple_state<Idle, Sm> {
    typedef boost::mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvCloseDiagnoseSession>> reactions;
    sc::result react(const EvIterate&);
    sc::result react(const EvCloseDiagnoseSession&);
    void closeDiagnoseSession();
};

struct ReadMsg : sc::state<ReadMsg, Sm> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit ReadMsg(my_context ctx);
    sc::result react(const EvIterate&);
};

struct WriteMsg : sc::state<WriteMsg, Sm> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit WriteMsg(my_context ctx);
    sc::result react(const EvIterate&);

    int attempts = 0;
    bool held = false; // a request was taken
    int32_t requestId = -1;
    std::string request;
};

} // namespace SmIso9141
