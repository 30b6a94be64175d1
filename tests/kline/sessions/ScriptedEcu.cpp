/*
 * Plays scripted ECUs on the far side of a FakeComPort. They react only to the PC's Write events
 * and feed their answers back with timestamps on the port's nanosecond timeline. FrameEcu compares
 * the bytes written so far with the front exchange of its script and queues that exchange's
 * answers back to back. Kwp1281Ecu walks a queue of send and receive steps, and next() pops a
 * finished step so that begin() can start the one after it.
 */
#include "tests/kline/sessions/ScriptedEcu.h"

#include "platform/Time.h"

namespace sessions_test {

using fixtures::FakeComPort;

namespace {
// Milliseconds to nanoseconds, truncated: 1.5 gives 1500000.
int64_t ms(double v) { return int64_t(v * 1e6); }
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

void FrameEcu::expect(const std::string& request, std::vector<Answer> answers) {
    script_.push_back({request, std::move(answers)});
}

void FrameEcu::onEvent(FakeComPort& port, const FakeComPort::LineEvent& ev) {
    if (ev.kind != FakeComPort::LineEvent::Write)
        return;
    written_ += ev.bytes;
    // Only the front exchange is tried, so requests must arrive in script order. Bytes before the
    // request are tolerated because only the tail is compared, and written_ keeps growing until a
    // match.
    if (script_.empty() || !endsWith(written_, script_.front().request))
        return;
    // The first answer is timed from when the last written byte has left the wire. A 3-byte write
    // at atNs with a 1 ms byte time puts it at atNs + 3 ms + its delay.
    int64_t t = ev.atNs + int64_t(ev.bytes.size()) * port.byteTimeNs();
    for (const Answer& a : script_.front().answers) {
        t += ms(a.delayMs);
        port.feed(a.bytes, t);
        t += int64_t(a.bytes.size()) * port.byteTimeNs();
    }
    heard.push_back(script_.front().request);
    script_.pop_front();
    written_.clear();
}

void Kwp1281Ecu::send(const std::string& block, double delayMs) {
    Step s;
    s.send = true;
    s.block = block;
    s.delayMs = delayMs;
    steps_.push_back(s);
}

void Kwp1281Ecu::receive(Fault fault, int faultIndex) {
    Step s;
    s.send = false;
    s.fault = fault;
    s.faultIndex = faultIndex;
    steps_.push_back(s);
}

void Kwp1281Ecu::start(FakeComPort& port) { begin(port, platform::performanceCounter()); }

// Resets the byte cursor. A send step's length byte goes out after its delay, while a receive step
// waits for the PC.
void Kwp1281Ecu::begin(FakeComPort& port, int64_t atNs) {
    index_ = 0;
    heard_.clear();
    if (steps_.empty() || !steps_.front().send)
        return;
    port.feed(steps_.front().block.substr(0, 1), atNs + ms(steps_.front().delayMs));
}

void Kwp1281Ecu::next(FakeComPort& port, int64_t atNs) {
    steps_.pop_front();
    begin(port, atNs);
}

void Kwp1281Ecu::onEvent(FakeComPort& port, const FakeComPort::LineEvent& ev) {
    if (ev.kind != FakeComPort::LineEvent::Write)
        return;
    for (size_t k = 0; k < ev.bytes.size(); ++k) {
        if (steps_.empty())
            return;
        Step& s = steps_.front();
        const uint8_t b = uint8_t(ev.bytes[k]);
        // Byte k of a write finishes on the wire (k+1) byte times after the write started.
        const int64_t onWire = ev.atNs + int64_t(k + 1) * port.byteTimeNs();
        const int64_t answerAt = onWire + ms(complementDelayMs);
        if (s.send) {
            if (b != uint8_t(~uint8_t(s.block[index_])))
                continue; // not the complement we wait for
            ++index_;
            // The PC sends no complement for the end byte, so the end byte is fed and the block
            // closed as soon as the byte before it is confirmed. The next step starts once the end
            // byte has left the wire.
            if (index_ + 1 == s.block.size()) {
                port.feed(s.block.substr(index_, 1), answerAt);
                sentBlocks.push_back(s.block);
                last_ = s.block;
                next(port, answerAt + port.byteTimeNs());
            } else {
                port.feed(s.block.substr(index_, 1), answerAt);
            }
            continue;
        }
        heard_.push_back(char(b));
        // heard_[0] is the length byte and counts the bytes after it. Length 3 completes at the
        // fourth byte, the end byte, which gets no complement.
        const size_t length = uint8_t(heard_[0]);
        if (heard_.size() == length + 1) {
            received.push_back(heard_);
            next(port, onWire);
            continue;
        }
        // The fault fires once, at the byte whose position in the block equals faultIndex. heard_
        // is cleared so the PC's retry is heard from its length byte. NoComplement falls through
        // to the continue and feeds nothing.
        if (s.fault != None && int(heard_.size()) - 1 == s.faultIndex) {
            const Fault fault = s.fault;
            s.fault = None;
            heard_.clear();
            if (fault == WrongComplement) {
                const uint8_t wrong = wrongAnswer >= 0 ? uint8_t(wrongAnswer) : uint8_t(uint8_t(~b) ^ 0x01);
                port.feed(std::string(1, char(wrong)), answerAt);
            } else if (fault == RepeatLast) {
                Step repeat;
                repeat.send = true;
                repeat.block = last_;
                // The repeated block goes in front of the receive step, which stays queued for the
                // PC's block after it.
                steps_.push_front(repeat);
                begin(port, answerAt);
            }
            continue;
        }
        port.feed(std::string(1, char(uint8_t(~b))), answerAt);
    }
}

} // namespace sessions_test
