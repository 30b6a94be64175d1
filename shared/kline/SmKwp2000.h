#pragma once
// KWP2000 session on the K-line: writes the host's requests as KWP2000 frames, cuts what the ECU
// sends into frames and hands their data to the host. Ticked once per millisecond by the protocol
// dispatcher on the K-line I/O thread. In emulator mode the PC plays the ECU.
#include "shared/kline/KlineSession.h"
#include "shared/kline/Kwp2000Packet.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <string>

namespace SmKwp2000 {

namespace sc = boost::statechart;

struct EvIterate : sc::event<EvIterate> {};
struct EvCloseDiagnoseSession : sc::event<EvCloseDiagnoseSession> {};

// One frame cut off the front of the receive buffer.
struct FrameCut {
    enum Result { NeedMore, Frame, BadChecksum } result = NeedMore;
    Kwp2000Packet frame;
    std::string bytes;
};
// Cuts the first frame off the buffer when all its bytes are there; the frame's length comes from
// its first four bytes. A frame whose checksum does not match is cut off all the same.
FrameCut cutFrame(std::string& buffer);

struct Idle;

class Sm : public sc::state_machine<Sm, Idle>, public FrameSession {
public:
    explicit Sm(SmKkl::Sm* kline);
    explicit Sm(const SessionLink& link);
    ~Sm();

    static constexpr uint8_t kTesterAddress = 0xF1;

    std::string receiveBuffer; // bytes not yet cut into frames
    uint8_t lastRequestByte = 0;
};

struct Idle : sc::simple_state<Idle, Sm> {
    typedef boost::mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvCloseDiagnoseSession>> reactions;
    sc::result react(const EvIterate&);
    sc::result react(const EvCloseDiagnoseSession&);
};

struct ReadMsg : sc::state<ReadMsg, Sm> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit ReadMsg(my_context ctx);
    sc::result react(const EvIterate&);

private:
    // Hands one frame taken from the buffer to the host. False: the session is closing.
    bool deliver(Kwp2000Packet& frame, const std::string& bytes);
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

} // namespace SmKwp2000
