#pragma once
// ECUs behind the fake cable that follow a script, written from the wire protocols: a frame ECU
// (KWP2000, ISO 9141) that answers requests it hears, and a KWP1281 ECU that sends and receives
// blocks byte by byte with complements.
#include "tests/fixtures/FakeComPort.h"

#include <deque>
#include <string>
#include <vector>

namespace sessions_test {

// Answers each expected request, once the PC has written all of it, with the given bytes.
class FrameEcu : public fixtures::FakeComPort::Peer {
public:
    struct Answer {
        double delayMs; // after the request (or the answer before) has left the wire
        std::string bytes;
    };
    void expect(const std::string& request, std::vector<Answer> answers);
    void onEvent(fixtures::FakeComPort& port, const fixtures::FakeComPort::LineEvent& ev) override;

    std::vector<std::string> heard; // every request matched, in order

private:
    struct Exchange {
        std::string request;
        std::vector<Answer> answers;
    };
    std::deque<Exchange> script_;
    std::string written_;
};

class Kwp1281Ecu : public fixtures::FakeComPort::Peer {
public:
    enum Fault {
        None,
        WrongComplement, // at the fault index
        NoComplement,    // at the fault index: the ECU goes quiet
        RepeatLast       // instead of the first complement the ECU sends its last block again
    };
    // The ECU sends a block (length byte first, end byte last) delayMs after the step before.
    void send(const std::string& block, double delayMs = 5);
    // The ECU takes a block from the PC.
    void receive(Fault fault = None, int faultIndex = 0);
    // Starts the first step now (the first block after the login).
    void start(fixtures::FakeComPort& port);
    void onEvent(fixtures::FakeComPort& port, const fixtures::FakeComPort::LineEvent& ev) override;
    bool done() const { return steps_.empty(); }

    std::vector<std::string> received;  // blocks the PC wrote, in full
    std::vector<std::string> sentBlocks; // blocks the ECU finished sending
    double complementDelayMs = 1;
    int wrongAnswer = -1; // what WrongComplement answers; -1: the complement with its lowest bit flipped

private:
    struct Step {
        bool send;
        std::string block;
        double delayMs = 0;
        Fault fault = None;
        int faultIndex = 0;
    };
    void begin(fixtures::FakeComPort& port, int64_t atNs);
    void next(fixtures::FakeComPort& port, int64_t atNs);

    std::deque<Step> steps_;
    size_t index_ = 0; // next byte of the step
    std::string heard_;
    std::string last_;
};

} // namespace sessions_test
