/*
 * Runs one KWP1281 session over the K-line, either as the tester or as the emulator. In this
 * exchange each byte of a block is answered by the other side with its complement, except the
 * block end byte. Idle chooses the next step on every EvIterate. It reads while the answer timer
 * runs or an ECU byte is waiting, writes once the gap has passed, and closes the session when the
 * activity timer expires. ReadLength, ReadCounter, ReadData and ReadEnd take one block in byte by
 * byte, and ReadEnd hands it to the host. WriteMsg and WriteBlock send the host's next request, or
 * the in-flight one again. All of these states share the block counters, the in-flight request and
 * the three timers kept on Sm.
 */
#include "shared/kline/SmKwp1281.h"

#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/kline/KklIo.h"
#include "shared/framework/ComPort.h"

#include "platform/Time.h"

#include <boost/statechart/transition.hpp>

#include <exception>

namespace SmKwp1281 {

namespace {
// Restarted on every received block; while it runs Idle writes nothing, so the tester pauses at
// least this long after an ECU block.
constexpr int kGapMs = 40;
// Restarted when a block is written; while it runs Idle keeps reading, and once it runs out the
// request in flight is forgotten.
constexpr int kAnswerMs = 1400;
// Any byte read or written restarts it; if it expires, Idle closes the session.
constexpr int kActivityMs = 1400;
constexpr int kSlowByteTimeMs = 30;  // above it the ECU's bytes and complements come later
// Line noise cleared after a missing or wrong byte, or a wrong end byte.
constexpr int kMissingByteNoiseMs = 20;
// Line noise cleared before each write retry.
constexpr int kRetryNoiseMs = 70;
// Limits both the write attempts of one block in WriteBlock and the sends of one request that the
// ECU keeps answering with its previous block.
constexpr int kAttempts = 3;
// The whole read of a repeated ECU block must fit in this; each complement then waits
// kRecoveryDelayMs, and the block is written again after kRecoveryPauseMs.
constexpr int kRecoveryLimitMs = 200;
constexpr int kRecoveryDelayMs = 2;
constexpr int kRecoveryPauseMs = 40;
constexpr int kMinimumLength = 3; // counter, title, end byte
// 253: the length byte counts data plus two, so 253 + 2 = 255 still fits a byte.
constexpr int kMaximumData = 255 - 2;
constexpr uint8_t kTitleAck = 0x09;
constexpr uint8_t kTitleEnd = 0x06;

uint8_t complement(uint8_t b) { return uint8_t(~b); }
// Blocks titled kTitleAck log at Trace, everything else (empty data too) at Notice.
LogPriority trafficPriority(const std::string& data) {
    return !data.empty() && uint8_t(data[0]) == kTitleAck ? LogPriority::Trace : LogPriority::Notice;
}
} // namespace

Sm::Sm(const SessionLink& link) : KlineSession(link) { setUp(); }

// Derives the timing from the byte time. For example, byteTimeMs 10 gives noiseTimeMs 50 and
// leaves readMarginMs and complementWaitMs as they were. byteTimeMs 35 is above 30, so it gives
// readMarginMs 120, complementWaitMs 140 and noiseTimeMs 300. Only at 3840 baud is kBlockEnd3840
// taken as a block end.
void Sm::setUp() {
    endByte7FAllowed = loginBaudrate() == 3840;
    noiseTimeMs = byteTimeMs() + 40;
    if (byteTimeMs() > kSlowByteTimeMs) {
        readMarginMs = 120;
        complementWaitMs = 140;
        noiseTimeMs = 300;
    }
    // The emulator only arms gap and answer, so its first Idle tick finds both stopped and goes to
    // write. The tester starts both timers, so its first ticks read for up to kAnswerMs before
    // anything is written.
    if (emulator()) {
        gap.setDuration(kGapMs);
        answer.setDuration(kAnswerMs);
    } else {
        gap.start(kGapMs);
        answer.start(kAnswerMs);
    }
    activity.start(kActivityMs);
}

// terminate() leaves the active states while the members of Sm that their reactions use still
// exist.
Sm::~Sm() { terminate(); }

// Waits up to byteWaitMs; only a byte actually read counts as activity.
bool Sm::readEcuByte(uint8_t& byte) {
    if (!port().readByte(&byte, byteWaitMs(), nullptr))
        return false;
    activity.restart();
    return true;
}

// Restarting answer after the noise is cleared makes Idle read again for a full answer window, so
// the block the ECU sends next can be taken in.
void Sm::complementWriteFailed() {
    io().clearLineNoise(byteTimeMs() + 40);
    answer.restart();
}

// Restarting answer first sends Idle back to ReadMsg, ready for the block the ECU repeats when it
// gets no complement.
void Sm::byteMissing() {
    answer.restart();
    io().clearLineNoise(kMissingByteNoiseMs);
}

// peekByte leaves the byte in place for ReadLength. The emulator never reads unasked.
bool Sm::ecuBlockWaiting() {
    uint8_t b = 0;
    return !emulator() && port().peekByte(&b);
}

void Sm::logException(const char* what) {
    if (!io().failureLineDue(what)) return; // the device names its lost adapter
    logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: EXCEPTION KWP1281: (%s)",
              connectionName(), what);
}

void Idle::closeDiagnoseSession() {
    Sm& m = outermost_context();
    logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
              "KKL-Lib %s: KWP1281: (Idle: closeDiagnoseSession)", m.portName());
    m.endSession();
}

// The order of the checks matters: an expired activity timer closes the session, a running answer
// timer keeps reading, and an expired one drops the in-flight flag. Only after that is the gap
// waited out and a waiting ECU byte read before anything is written.
sc::result Idle::react(const EvIterate&) {
    Sm& m = outermost_context();
    return stayingOnException(*this, [&]() -> sc::result {
        if (m.sessionEnded() || !m.hasConnection())
            return discard_event();
        if (m.activity.isExpired()) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP1281: (Idle: activity.isExpired -> closeDiagnoseSession)", m.portName());
            closeDiagnoseSession();
            return discard_event();
        }
        if (m.answer.isRunning())
            return transit<ReadMsg>();
        // The wait ran out: nothing the ECU sends later answers that block.
        m.requestInFlight = false;
        if (m.gap.isRunning())
            return discard_event();
        if (m.ecuBlockWaiting())
            return transit<ReadMsg>();
        return transit<WriteMsg>();
    });
}

// Closes only once; later close events are discarded.
sc::result Idle::react(const EvCloseDiagnoseSession&) {
    Sm& m = outermost_context();
    return stayingOnException(*this, [&]() -> sc::result {
        if (!m.sessionEnded())
            closeDiagnoseSession();
        return discard_event();
    });
}

// Counts runs of consecutive 0x03 and 0xFC bytes, and any other byte resets its run. For example,
// 03 03 FC leaves repeats03 at 0 and repeatsFC at 1.
void ReadMsg::count(uint8_t byte) {
    repeats03 = byte == 0x03 ? repeats03 + 1 : 0;
    repeatsFC = byte == 0xFC ? repeatsFC + 1 : 0;
}

// The posted event makes the byte be read right after entry, in the same dispatch, without waiting
// for the next tick.
ReadLength::ReadLength(my_context ctx) : my_base(ctx) { post_event(EvIterate()); }

sc::result ReadLength::react(const EvIterate&) {
    Sm& m = outermost_context();
    ReadMsg& block = context<ReadMsg>();
    return closingOnException<Idle, EvCloseDiagnoseSession>(*this, [&]() -> sc::result {
        uint8_t b = 0;
        if (!m.readEcuByte(b))
            return transit<Idle>(); // the running answer timeout brings the machine back
        block.count(b);
        if (b < kMinimumLength) {
            // No block is that short: not answering it makes the ECU send again.
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: (ReadLength -> 0x%02x < 3)", m.connectionName(), b);
            m.byteMissing();
            return transit<Idle>();
        }
        // The complement is sent only after the length is checked, so a length below three goes
        // unanswered.
        if (!m.writeByte(complement(b), true, m.byteDelayMs)) {
            m.complementWriteFailed();
            return transit<Idle>();
        }
        m.activity.restart();
        block.length = b;
        // lastLength lets WriteBlock recognise the ECU starting this block over instead of
        // complementing the tester's length byte.
        m.lastLength = b;
        return transit<ReadCounter>();
    });
}

ReadCounter::ReadCounter(my_context ctx) : my_base(ctx) { post_event(EvIterate()); }

// Classifies the counter against blockCounter and previousCounter. A Behind counter leaves
// blockCounter unchanged, so ReadEnd does not advance it either.
sc::result ReadCounter::react(const EvIterate&) {
    Sm& m = outermost_context();
    ReadMsg& block = context<ReadMsg>();
    return closingOnException<Idle, EvCloseDiagnoseSession>(*this, [&]() -> sc::result {
        uint8_t b = 0;
        if (!m.readEcuByte(b)) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: (ReadCounter -> not received)", m.connectionName());
            m.byteMissing();
            return transit<Idle>();
        }
        block.count(b);
        if (!m.writeByte(complement(b), true, m.byteDelayMs)) {
            m.complementWriteFailed();
            return transit<Idle>();
        }
        block.counter = b;
        block.turn = kwp1281Turn(m.blockCounter, m.previousCounter, b);
        // The emulator plays the ECU and follows the tester's counter, whichever way it went.
        if (block.turn == Kwp1281Turn::Behind && m.emulator())
            block.turn = Kwp1281Turn::Jump;
        // The ECU's previous block again is told apart when it is complete; a jump is taken as it is.
        if (block.turn == Kwp1281Turn::Jump || (block.turn == Kwp1281Turn::Previous && m.emulator()))
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP1281: (Read: Blockcounter Error -> soll:%02x; ist:%02x)", m.connectionName(),
                      m.blockCounter, b);
        // An old block moves no counter: the block due still is.
        if (block.turn != Kwp1281Turn::Behind)
            m.blockCounter = b;
        return transit<ReadData>();
    });
}

ReadData::ReadData(my_context ctx) : my_base(ctx) { post_event(EvIterate()); }

// Each tick reads one data byte and answers it. The block holds length - 2 data bytes (title
// included), so a length of 3 carries only the title and goes to ReadEnd after one byte.
sc::result ReadData::react(const EvIterate&) {
    Sm& m = outermost_context();
    ReadMsg& block = context<ReadMsg>();
    return closingOnException<Idle, EvCloseDiagnoseSession>(*this, [&]() -> sc::result {
        uint8_t b = 0;
        if (!m.readEcuByte(b)) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: (ReadData at %d during char read -> %s)", m.connectionName(),
                      int(block.data.size()), toHex(block.data).c_str());
            m.byteMissing();
            return transit<Idle>();
        }
        block.count(b);
        // When repeating() reports that the ECU is repeating bytes, the block is abandoned without
        // a complement and the answer window is reopened.
        if (block.repeating()) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: (ReadData at %d during repeatCheck -> %s)", m.connectionName(),
                      int(block.data.size()), toHex(block.data).c_str());
            m.byteMissing();
            return transit<Idle>();
        }
        if (!m.writeByte(complement(b), true, m.byteDelayMs)) {
            m.complementWriteFailed();
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: (ReadData at %d during inv char write -> %s)", m.connectionName(),
                      int(block.data.size()), toHex(block.data).c_str());
            return transit<Idle>();
        }
        block.data.push_back(char(b));
        if (int(block.data.size()) == block.length - 2)
            return transit<ReadEnd>();
        // Stays here, and the next data byte is read on the next EvIterate.
        return discard_event();
    });
}

ReadEnd::ReadEnd(my_context ctx) : my_base(ctx) { post_event(EvIterate()); }

// Returns false when the block is not passed to the host (Behind, or Previous for the tester). The
// gap restarts even for dropped blocks.
bool ReadEnd::deliver() {
    Sm& m = outermost_context();
    const ReadMsg& block = context<ReadMsg>();
    m.gap.restart();
    if (block.turn == Kwp1281Turn::Behind) {
        // Behind the block due: a copy of an earlier block that came late, never the answer. The
        // request in flight waits on for its own block, within its answer timeout.
        if (m.io().repeats.admit("KWP1281: [PC &lt;- ECU] (An old block, dropped)"))
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP1281: [PC &lt;- ECU] (Block counter %02x is behind the %02x due: an old block, "
                      "dropped) %s",
                      m.connectionName(), unsigned(block.counter), unsigned(m.blockCounter),
                      toHex(block.data).c_str());
        return false;
    }
    // The next block's turn is judged against this counter.
    m.previousCounter = block.counter;
    m.answer.stop();
    m.connection().sessionFlag = 1;
    // The emulator passes on every block that is not Behind, Previous included, without in-flight
    // bookkeeping.
    if (m.emulator()) {
        m.hardware().dataFromConnection(m.connectionId(), block.data, -1);
        return true;
    }
    const bool inFlight = m.requestInFlight;
    m.requestInFlight = false;
    // With a request in flight, sendAgain makes the next WriteMsg repeat it instead of popping a
    // new one.
    if (block.turn == Kwp1281Turn::Previous) {
        // Not the answer to the block in flight: the ECU did not take it, so it goes out again. With
        // none in flight it is a copy.
        if (inFlight) {
            m.sendAgain = true;
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP1281: [PC &lt;- ECU] (The ECU's previous block again, not the answer to %s: "
                      "sending it again) %s",
                      m.connectionName(), toHex(m.inFlightRequest).c_str(), toHex(block.data).c_str());
        } else if (m.io().repeats.admit("KWP1281: [PC &lt;- ECU] (The ECU's previous block again, dropped)")) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP1281: [PC &lt;- ECU] (The ECU's previous block again, while no request is in "
                      "flight: dropped) %s",
                      m.connectionName(), toHex(block.data).c_str());
        }
        return false;
    }
    if (inFlight) {
        m.hardware().dataFromConnection(m.connectionId(), block.data, -1);
        return true;
    }
    // Answers no request of the host: filed under none. The first block after the login (the ECU's
    // identification) always comes so.
    m.hardware().dataFromConnectionWithId(-1, m.connectionId(), block.data, -1);
    // A talkative ECU is summed up.
    if (m.requestWritten && m.io().repeats.admit("KWP1281: [PC &lt;- ECU] (Block while no request is in flight)")) {
        const bool ack = !block.data.empty() && uint8_t(block.data[0]) == kTitleAck;
        logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                  ack ? "KKL-Lib %s: KWP1281: [PC &lt;- ECU] (ACK block while no request is in flight: the ECU keeps "
                        "the session, filed under no request) %s"
                      : "KKL-Lib %s: KWP1281: [PC &lt;- ECU] (Block while no request is in flight, filed under no "
                        "request) %s",
                  m.connectionName(), toHex(block.data).c_str());
    }
    return true;
}

// The counter advances before delivery, wrapping 0xFF to 0x00. For example, after reading counter
// 0x12 the tester's next block carries 0x13.
sc::result ReadEnd::react(const EvIterate&) {
    Sm& m = outermost_context();
    const std::string& data = context<ReadMsg>().data;
    return closingOnException<Idle, EvCloseDiagnoseSession>(*this, [&]() -> sc::result {
        uint8_t b = 0;
        if (!m.readEcuByte(b)) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: (ReadEnd -> BLOCK_END not received)", m.connectionName());
            m.byteMissing();
            return transit<Idle>();
        }
        if (context<ReadMsg>().turn != Kwp1281Turn::Behind)
            m.blockCounter = (m.blockCounter + 1) & 0xFF;
        // A dropped block skips the traffic log; Idle then keeps reading if answer still runs.
        if (!deliver())
            return transit<Idle>();
        // A wrong end byte does not take back the block already delivered; it only logs and clears
        // noise.
        if (b == kBlockEnd || (b == kBlockEnd3840 && m.endByte7FAllowed)) {
            logPrintf(m.logger(), LogType::Device, trafficPriority(data), LogColour::Received,
                      "KKL-Lib %s: KWP1281: [PC &lt;- ECU] %s", m.connectionName(), toHex(data).c_str());
        } else {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: (ReadEnd -> 0x%02x != BLOCK_END)", m.connectionName(), b);
            m.io().clearLineNoise(kMissingByteNoiseMs);
        }
        return transit<Idle>();
    });
}

// Returns empty for empty data or more than 253 bytes. For example, data 09 with counter 0x05
// gives 03 05 09 followed by kBlockEnd.
std::string WriteMsg::buildBlock(const std::string& data, int counter) {
    if (data.empty() || data.size() > size_t(kMaximumData))
        return std::string();
    std::string block;
    block.reserve(data.size() + 3);
    block.push_back(char(data.size() + 2));
    block.push_back(char(counter & 0xFF));
    block += data;
    block.push_back(char(kBlockEnd));
    return block;
}

// Either repeats the in-flight request with the current counter, or pops the next one. With
// nothing queued the block stays empty and WriteBlock returns to Idle.
WriteMsg::WriteMsg(my_context ctx) : my_base(ctx) {
    Sm& m = outermost_context();
    if (m.sendAgain) {
        m.sendAgain = false;
        if (m.sends >= kAttempts) {
            // The ECU keeps repeating its block: the request ends here, and the session with it.
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP1281: [PC -> ECU] (The ECU repeated its previous block %d times: %s given up "
                      "-> closeDiagnoseSession)",
                      m.connectionName(), m.sends, toHex(m.inFlightRequest).c_str());
            givenUp = true;
            return;
        }
        again = true;
        requestId = m.inFlightId;
        request = m.inFlightRequest;
    } else if (!m.popRequest(requestId, request)) {
        return;
    }
    block = buildBlock(request, m.blockCounter);
    // An oversized request is logged by WriteBlock and then dropped, with the block left empty.
    tooLong = block.empty() && !request.empty();
}

// Each entry, retries included, counts one attempt in WriteMsg, which outlives re-entry into
// WriteBlock. A failure while clearing noise is kept and rethrown in react, where
// closingOnException handles it.
WriteBlock::WriteBlock(my_context ctx) : my_base(ctx) {
    Sm& m = outermost_context();
    WriteMsg& w = context<WriteMsg>();
    ++w.attempts;
    if (w.attempts > 1) {
        logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: RECOVERY KWP1281: [PC -> ECU] (Write Retry %d) %s", m.connectionName(), w.attempts - 1,
                  toHex(w.block).c_str());
        Plugin::guarded([&] {
            m.io().clearLineNoise(kRetryNoiseMs);
        }, [&](const char* what) {
            entryFailed_ = true;
            entryError_ = what;
        });
    }
    post_event(EvIterate());
}

// Attempts 1 and 2 are retried; a failure on the third closes the session.
sc::result WriteBlock::writeError(size_t failedIndex) {
    Sm& m = outermost_context();
    WriteMsg& w = context<WriteMsg>();
    logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
              "KKL-Lib %s: KWP1281: [PC -> ECU] (Write Error) %s", m.connectionName(),
              toHex(w.block.substr(0, failedIndex + 1)).c_str());
    if (w.attempts < kAttempts)
        return transit<WriteBlock>();
    post_event(EvCloseDiagnoseSession());
    return transit<Idle>();
}

// The ECU answered the length byte with its own length, so it is resending its block. This code
// receives that block by complementing the length, the counter and the data, reading lengthByte
// bytes in all, the end byte last. The counter read first sets blockCounter and patches the
// tester's block. For example, with length 3 it writes ~03 and reads the counter, writes ~counter
// and reads the title, then writes ~title and reads the end byte.
bool WriteBlock::recoverRepeatedBlock(uint8_t lengthByte) {
    Sm& m = outermost_context();
    WriteMsg& w = context<WriteMsg>();
    Timeout limit;
    limit.start(kRecoveryLimitMs);
    uint8_t received = lengthByte;
    // Every byte of the repeated block but its end byte gets its complement; the end byte is read.
    for (int k = 0; k < lengthByte; ++k) {
        if (!limit.isRunning())
            return false;
        if (!m.writeByte(complement(received), true, kRecoveryDelayMs))
            m.complementWriteFailed();
        if (!m.readEcuByte(received))
            return false;
        if (k == 0) {
            m.blockCounter = (received + 1) & 0xFF;
            w.block[1] = char(m.blockCounter);
        }
    }
    return true;
}

// The first byte goes out without delay and every later one after byteDelayMs. Each byte except
// the end byte must come back as its complement within complementWaitMs.
sc::result WriteBlock::react(const EvIterate&) {
    Sm& m = outermost_context();
    WriteMsg& w = context<WriteMsg>();
    return closingOnException<Idle, EvCloseDiagnoseSession>(*this, [&]() -> sc::result {
        if (entryFailed_)
            throw std::runtime_error(entryError_);
        if (w.tooLong)
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ERROR KWP1281: [PC -> ECU] (%d data bytes do not fit a block) %s",
                      m.connectionName(), int(w.request.size()), toHex(w.request.substr(0, 16)).c_str());
        if (w.givenUp) {
            post_event(EvCloseDiagnoseSession());
            return transit<Idle>();
        }
        if (w.block.empty())
            return transit<Idle>();
        const std::string& block = w.block;
        for (size_t i = 0; i < block.size(); ++i) {
            const uint8_t c = uint8_t(block[i]);
            if (!m.writeByte(c, true, i == 0 ? 0 : m.byteDelayMs)) {
                logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                          "KKL-Lib %s: KWP1281: [PC -> ECU] (Write Error: writeChar IDX: %d, Char %02x)",
                          m.connectionName(), int(i), c);
                m.io().clearLineNoise(m.noiseTimeMs);
                return writeError(i);
            }
            m.activity.restart();
            if (i + 1 == block.size())
                break; // the block end gets no complement
            uint8_t answer = 0;
            if (!m.port().readByte(&answer, m.complementWaitMs, nullptr)) {
                logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                          "KKL-Lib %s: KWP1281: [PC -> ECU] (Write Error: readInvertedAnswer: IDX: %d, Char %02x, no "
                          "response)",
                          m.connectionName(), int(i), c);
                m.io().clearLineNoise(m.noiseTimeMs);
                return writeError(i);
            }
            m.activity.restart();
            if (answer == complement(c))
                continue;
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP1281: [PC -> ECU] (Write Error: readInvertedAnswer: IDX: %d, msg char:  %02x, "
                      "expected: %02x, received:  %02x)",
                      m.connectionName(), int(i), c, complement(c), answer);
            // Only a real block (three bytes at least) can be repeated.
            if (i == 0 && answer == m.lastLength && m.lastLength >= kMinimumLength) {
                if (!recoverRepeatedBlock(answer))
                    return writeError(i);
                // A recovered repeat still uses up the attempt; the third one closes the session.
                if (w.attempts >= kAttempts) {
                    post_event(EvCloseDiagnoseSession());
                    return transit<Idle>();
                }
                platform::sleepMs(kRecoveryPauseMs);
                return transit<WriteBlock>();
            }
            m.io().clearLineNoise(m.noiseTimeMs);
            return writeError(i);
        }

        // A repeat is not confirmed to the host again, and it keeps inFlightId.
        if (w.again) {
            // Confirmed when it first went out.
            ++m.sends;
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: RECOVERY KWP1281: [PC -> ECU] (Sent again %d) %s", m.connectionName(), m.sends - 1,
                      toHex(w.request).c_str());
        } else {
            m.markRequestWritten(w.requestId);
            m.hardware().transmitConfirmationConnection(m.connectionId(), w.request, -1);
            logPrintf(m.logger(), LogType::Device, trafficPriority(w.request), LogColour::Sent,
                      "KKL-Lib %s: KWP1281: [PC -> ECU] %s", m.connectionName(), toHex(w.request).c_str());
            // sends counts this request's transmissions, checked against kAttempts when the ECU
            // repeats its previous block.
            m.sends = 1;
            m.inFlightId = w.requestId;
            m.inFlightRequest = w.request;
        }
        // Only the tester waits for an answer; an emulator block answers nothing.
        m.requestInFlight = !m.emulator();
        m.requestWritten = true;
        // The ECU's reply must carry the next counter. Stopping gap and restarting answer makes
        // Idle read it.
        m.blockCounter = (m.blockCounter + 1) & 0xFF;
        m.gap.stop();
        m.answer.restart();
        // The request cannot be empty here, since an empty block already returned. An end title
        // closes the session once it has been written.
        if (uint8_t(w.request[0]) == kTitleEnd)
            post_event(EvCloseDiagnoseSession());
        return transit<Idle>();
    });
}

} // namespace SmKwp1281
