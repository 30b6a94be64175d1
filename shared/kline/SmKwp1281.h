#pragma once
// KWP1281 session on the K-line. Blocks go byte by byte: the receiver answers every byte but the
// block end with its complement before the sender goes on. The machine writes the host's requests
// as blocks and hands the ECU's blocks to the host; it sends nothing of its own accord. Ticked once
// per millisecond by the protocol dispatcher on the K-line I/O thread. In emulator mode the same
// dialogue runs from the ECU side.
#include "shared/framework/Protocol.h"
#include "shared/kline/KlineSession.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <string>

namespace SmKwp1281 {

namespace sc = boost::statechart;

struct EvIterate : sc::event<EvIterate> {};
struct EvCloseDiagnoseSession : sc::event<EvCloseDiagnoseSession> {};

constexpr uint8_t kBlockEnd = 0x03;
constexpr uint8_t kBlockEnd3840 = 0x7F;

struct Idle;
struct ReadMsg;
struct ReadLength;
struct WriteMsg;
struct WriteBlock;

class Sm : public sc::state_machine<Sm, Idle>, public KlineSession {
public:
    explicit Sm(SmKkl::Sm* kline);
    explicit Sm(const SessionLink& link);
    ~Sm();

    bool endByte7FAllowed = false; // sessions at 3840 baud may end a block with 0x7F
    double readMarginMs = 60;      // added to the byte time: wait for each byte of an ECU block
    double complementWaitMs = 100; // wait for the ECU's complement of each byte written
    int noiseTimeMs = 0;           // line-noise clearing after a failed write
    int blockCounter = -1;         // expected in the next ECU block, used in the next one written
    int byteDelayMs = 1;           // before each written byte but a block's first, and each complement
    int lastLength = 0;            // length byte of the last ECU block
    int previousCounter = -1;      // counter of the last ECU block, -1: none yet
    // The tester's block whose answer is awaited: from its write to the ECU block that answers it.
    // A block that comes while none is in flight answers no request.
    bool requestInFlight = false;
    bool requestWritten = false;   // any block of the tester went out in this session
    int32_t inFlightId = -1;
    std::string inFlightRequest;
    int sends = 0;                 // how often the block in flight went out
    bool sendAgain = false;        // the ECU repeated its previous block: the block in flight goes out again
    Timeout gap;                   // no block is written while it runs
    Timeout answer;                // an ECU block is awaited while it runs
    Timeout activity;              // the session ends when it expires

    double byteWaitMs() const { return byteTimeMs() + readMarginMs; }
    // Reads one byte within the byte wait; a byte restarts the activity timeout.
    bool readEcuByte(uint8_t& byte);
    // After a complement could not be written, and the block is abandoned.
    void complementWriteFailed();
    // After an ECU byte did not come: the block is read again from its length byte.
    void byteMissing();
    // A block of the ECU began while none was awaited (normal mode): the byte is on the line.
    bool ecuBlockWaiting();
    void logException(const char* what);

private:
    void setUp();
};

struct Idle : sc::simple_state<Idle, Sm> {
    typedef boost::mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvCloseDiagnoseSession>> reactions;
    sc::result react(const EvIterate&);
    sc::result react(const EvCloseDiagnoseSession&);
    void closeDiagnoseSession();
};

// The block being received.
struct ReadMsg : sc::simple_state<ReadMsg, Sm, ReadLength> {
    std::string data; // title and data bytes so far
    int length = 0;   // L: the bytes after the length byte, end byte included
    int repeats03 = 0;
    int repeatsFC = 0;
    uint8_t counter = 0;
    Kwp1281Turn turn = Kwp1281Turn::InTurn; // its counter against the one expected

    // Counts consecutive 0x03 and 0xFC bytes: an ECU stuck on them sends no block.
    void count(uint8_t byte);
    bool repeating() const { return repeats03 >= 5 || repeatsFC >= 5; }
};

struct ReadLength : sc::state<ReadLength, ReadMsg> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit ReadLength(my_context ctx);
    sc::result react(const EvIterate&);
};

struct ReadCounter : sc::state<ReadCounter, ReadMsg> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit ReadCounter(my_context ctx);
    sc::result react(const EvIterate&);
};

struct ReadData : sc::state<ReadData, ReadMsg> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit ReadData(my_context ctx);
    sc::result react(const EvIterate&);
};

struct ReadEnd : sc::state<ReadEnd, ReadMsg> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit ReadEnd(my_context ctx);
    sc::result react(const EvIterate&);

private:
    // Files the block under the request it answers, under none, or drops it; false: dropped.
    bool deliver();
};

// The block being written; popped and built on entry.
struct WriteMsg : sc::state<WriteMsg, Sm, WriteBlock> {
    explicit WriteMsg(my_context ctx);

    // Length, counter, data, 0x03. Empty when the data is empty or does not fit the length byte.
    static std::string buildBlock(const std::string& data, int counter);

    std::string block;
    int32_t requestId = -1;
    std::string request;
    int attempts = 0;
    bool tooLong = false; // the request could not become a block
    bool again = false;   // the block in flight once more, after the ECU repeated its previous block
    bool givenUp = false; // the ECU repeated its previous block each time: the session ends
};

struct WriteBlock : sc::state<WriteBlock, WriteMsg> {
    typedef sc::custom_reaction<EvIterate> reactions;
    explicit WriteBlock(my_context ctx);
    sc::result react(const EvIterate&);

private:
    // Retry after a failed byte, or end the session after the third attempt.
    sc::result writeError(size_t failedIndex);
    // The ECU repeats its last block (its length byte came instead of our complement): answer that
    // block and take its counter. False when the block did not come in full.
    bool recoverRepeatedBlock(uint8_t lengthByte);
    bool entryFailed_ = false;
    std::string entryError_;
};

} // namespace SmKwp1281
