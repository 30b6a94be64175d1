/*
 * Runs one ISO 9141 session as a three-state machine driven by EvIterate ticks. Idle decides on
 * each tick whether to close, read or write. ReadMsg takes one chunk from the port and passes
 * valid answers to the host, and WriteMsg sends one queued request with an echo check. Both post
 * an EvIterate on entry and always return to Idle, so one outside tick runs Idle's decision
 * followed by one read or write. The FrameSession timers (activity, gap, response) carry state
 * between the states: a write restarts activity and stops the gap, and a read that brings an
 * answer restarts activity and starts the gap.
 */
#include "shared/kline/SmIso9141.h"

#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/kline/KklIo.h"
#include "shared/framework/ComPort.h"

#include <boost/statechart/transition.hpp>

#include <array>
#include <cstdio>
#include <exception>

namespace SmIso9141 {

namespace {
constexpr int kGapAtStartMs = 100;
constexpr int kGapAfterChunkMs = 75;
constexpr int kResponseMs = 300;
// Shorter wait for an answer, used when the PC plays the ECU.
constexpr int kResponseEmulatorMs = 50;
// Size of the stack buffer for one ReadMsg pass; a longer burst is read over several passes.
constexpr int kReadMax = 4096;
constexpr int kInterByteWriteMs = 5;
constexpr size_t kMinimumMessage = 5; // header, address, one payload byte, checksum
constexpr uint8_t kTesterAddress = 0xF1;
constexpr uint8_t kEmulatedEcuAddress = 0x00;
// Searched for with an explicit length of 2, so only these two bytes count and not the array's
// terminating null.
const char kResponseHeader[] = "\x48\x6B";
} // namespace

// Example: a 12-byte chunk with the pattern at offsets 0, 3 and 7 gives bytes 0–6 and 7–11. The
// match at 3 is skipped because the search starts five bytes past the current start, and once
// fewer than six bytes remain they form one message. An empty chunk gives no messages.
std::vector<std::string> splitMessages(const std::string& chunk) {
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < chunk.size()) {
        const size_t next = start + kMinimumMessage < chunk.size() ? chunk.find(kResponseHeader, start + kMinimumMessage, 2)
                                                                     : std::string::npos;
        const size_t end = next == std::string::npos ? chunk.size() : next;
        messages.push_back(chunk.substr(start, end - start));
        start = end;
    }
    return messages;
}

// Rejects fewer than kMinimumMessage bytes before building a packet, then compares the packet's
// computed checksum with the last byte; the error text is cut to fit the 80-byte buffer.
ReceivedMessage parseMessage(const std::string& bytes) {
    ReceivedMessage m;
    char why[80];
    if (bytes.size() < kMinimumMessage) {
        std::snprintf(why, sizeof why, "message of %d bytes, at least %d needed", int(bytes.size()),
                      int(kMinimumMessage));
        m.error = why;
        return m;
    }
    m.packet = Iso9141Packet(bytes);
    const uint8_t stored = uint8_t(bytes.back());
    if (m.packet.checksum() != stored) {
        std::snprintf(why, sizeof why, "checksum %02x, computed %02x", stored, m.packet.checksum());
        m.error = why;
        return m;
    }
    m.ok = true;
    return m;
}

// The base gets the protocol name, the log name and the gap to keep at session start.
Sm::Sm(const SessionLink& link) : FrameSession(link, "ISO9141", "SmIso9141", kGapAtStartMs) {}

// The states go before the session base logs the destruction.
Sm::~Sm() { terminate(); }

// Reports the close on the adapter-message channel, then has the session base end the diagnose
// session.
void Idle::closeDiagnoseSession() {
    Sm& m = outermost_context();
    m.adapterMessage(0, std::string(), "closeDiagnoseSession");
    m.closeDiagnoseSession();
}

sc::result Idle::react(const EvIterate&) {
    Sm& m = outermost_context();
    return stayingOnException(*this, [&]() -> sc::result {
        // Once the session has ended or its connection is gone, ticks do nothing.
        if (m.sessionEnded() || !m.hasConnection())
            return discard_event();
        // When no exchange has happened within the activity time, the session is closed from here.
        if (m.activity.isExpired()) {
            m.adapterMessage(0, std::string(), "activity.isExpired");
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: ISO9141: (Idle: activity.isExpired -> closeDiagnoseSession)", m.portName());
            closeDiagnoseSession();
            return discard_event();
        }
        // While an answer is awaited, reading comes before any new write.
        if (m.response.isRunning())
            return transit<ReadMsg>();
        // In emulator mode every tick either writes a pending request or reads; idleMayWrite is
        // not consulted.
        if (m.emulator()) {
            // Urgent requests count too: a lone urgent answer must not wait for a normal one.
            return m.hasRequest() ? transit<WriteMsg>() : transit<ReadMsg>();
        }
        if (!m.idleMayWrite())
            return discard_event();
        return transit<WriteMsg>();
    });
}

sc::result Idle::react(const EvCloseDiagnoseSession&) {
    Sm& m = outermost_context();
    return stayingOnException(*this, [&]() -> sc::result {
        // A close after the session has ended is ignored, so a repeated EvCloseDiagnoseSession
        // does not close twice.
        if (!m.sessionEnded())
            closeDiagnoseSession();
        return discard_event();
    });
}

ReadMsg::ReadMsg(my_context ctx) : my_base(ctx) { post_event(EvIterate()); }

sc::result ReadMsg::react(const EvIterate&) {
    Sm& m = outermost_context();
    Plugin::guarded([&] {
        std::array<char, kReadMax> chunk;
        const int n = m.readChunk(chunk.data(), kReadMax);
        // A read of zero or fewer bytes leaves activity and all timers as they are.
        if (n > 0) {
            // Any received bytes count as bus activity for the I/O layer, even when none of them
            // parse.
            m.io().markActivity();
            // A chunk of nothing but answers to other requests (late ones, or a second ECU's to a
            // request that has ended) changes no timer: the wait for this request's own answer
            // goes on.
            bool onlyLate = true;
            for (const std::string& bytes : splitMessages(std::string(chunk.data(), size_t(n)))) {
                const ReceivedMessage message = parseMessage(bytes);
                // A broken message counts as a reply to this request, so the timers are restarted;
                // its log line is rate-limited through repeats.
                if (!message.ok) {
                    onlyLate = false;
                    if (m.io().repeats.admit("ISO9141: [PC &lt;- ECU] (Read Error)"))
                        logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                                  "KKL-Lib %s: ISO9141: [PC &lt;- ECU] (Read Error: %s) %s", m.connectionName(),
                                  message.error.c_str(), toHex(bytes).c_str());
                    continue;
                }
                // A valid message that does not answer the pending request goes to dropUnanswered
                // and leaves onlyLate set.
                if (!m.answersCurrentRequest(message.packet.data())) {
                    m.dropUnanswered(message.packet.data(), bytes);
                    continue;
                }
                onlyLate = false;
                // The answer's data and address go to the host under this session's connection id.
                m.hardware().dataFromConnection(m.connectionId(), message.packet.data(), message.packet.address());
                if (m.adapterMessagesOn())
                    m.adapterMessage(1, bytes, std::string());
                logPrintf(m.logger(), LogType::Device, LogPriority::Notice, LogColour::Received,
                          "KKL-Lib %s: ISO9141: [PC &lt;- ECU] %s", m.connectionName(),
                          toHex(message.packet.data()).c_str());
            }
            // Example: a chunk with one late answer and one message with a bad checksum clears
            // onlyLate through the bad one, so the gap starts, activity restarts and answerCame
            // runs.
            if (!onlyLate) {
                m.gap.start(kGapAfterChunkMs);
                m.activity.restart();
                m.answerCame();
            }
        }
    }, [&](const char* what) { m.logException(what); });
    // A read that throws is logged and the state still returns to Idle, so the port is tried again
    // on the next tick.
    return transit<Idle>();
}

WriteMsg::WriteMsg(my_context ctx) : my_base(ctx) { post_event(EvIterate()); }

sc::result WriteMsg::react(const EvIterate&) {
    Sm& m = outermost_context();
    // A write that throws is reported on the adapter channel and queues a close, which Idle
    // handles after guardedReaction has moved there.
    const auto closing = [&](const char* what) {
        m.adapterMessage(0, std::string(), std::string("Exception (WriteMsg): ") + what);
        m.logException(what);
        post_event(EvCloseDiagnoseSession());
    };
    return Plugin::guardedReaction<Idle>(*this, [&]() -> sc::result {
        // A request is taken once and kept across retries. A failed write that is not final stays
        // in WriteMsg with the same request, and the next tick writes it again with attempts one
        // higher.
        if (!held) {
            // An empty request is taken from the queue and dropped without being written.
            if (!m.popRequest(requestId, request) || request.empty())
                return transit<Idle>();
            held = true;
            // holdRequest and dropLateBytes run once per request, before its first write, and not
            // on retries.
            m.holdRequest(requestId);
            m.dropLateBytes();
        }
        ++attempts;
        Iso9141Packet message;
        // Header flag and address follow the role: the tester address outside emulator mode, the
        // emulated ECU address inside it.
        message.setHeader(!m.emulator(), false);
        message.setAddress(m.emulator() ? kEmulatedEcuAddress : kTesterAddress, false);
        message.setData(request, true);
        const std::string& bytes = message.bytes();

        if (!m.io().writeEchoed(bytes, kInterByteWriteMs)) {
            // writeFailed decides from the attempt count whether to give up. Giving up closes the
            // session through Idle; otherwise the next tick retries.
            if (m.writeFailed(bytes, request, "Write Error", attempts)) {
                post_event(EvCloseDiagnoseSession());
                return transit<Idle>();
            }
            return discard_event();
        }
        // requestWritten gets the time to wait for the answer: kResponseMs as tester,
        // kResponseEmulatorMs as emulator.
        m.requestWritten(requestId, request, message.data(), message.address(), bytes,
                         m.emulator() ? kResponseEmulatorMs : kResponseMs);
        m.activity.restart();
        m.gap.stop();
        return transit<Idle>();
    }, closing);
}

} // namespace SmIso9141
