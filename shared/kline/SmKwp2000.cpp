/*
 * Runs the KWP2000 session as a state machine, with Idle choosing on each tick whether to read,
 * write or close. ReadMsg reads a chunk into receiveBuffer and cuts it into frames with cutFrame.
 * It hands each frame meant for the tester, or every frame in emulator mode, to the host through
 * deliver. WriteMsg takes one queued request, builds a frame from the connection's address and
 * writes it with its echo. The states share receiveBuffer, lastRequestByte and the session's gap,
 * response and activity timers, and ReadMsg and WriteMsg post EvIterate on entry so that they act
 * at once.
 */
#include "shared/kline/SmKwp2000.h"

#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/KklIo.h"
#include "shared/framework/ComPort.h"

#include <boost/statechart/transition.hpp>

#include <array>
#include <exception>

namespace SmKwp2000 {

namespace {
constexpr int kGapAtStartMs = 55;
constexpr int kGapAfterNegativeMs = 200;
// The answer wait after a request; in emulator mode it is zero, and a response-pending answer
// extends it to kResponsePendingMs.
constexpr int kResponseMs = 1500;
constexpr int kResponseEmulatorMs = 0;
constexpr int kResponsePendingMs = 8000;
constexpr int kReadMax = 1024;
constexpr int kInterByteWriteMs = 5;
constexpr uint8_t kNegativeAnswer = 0x7F;
constexpr uint8_t kResponsePending = 0x78;
constexpr uint8_t kStopCommunication = 0x82;
constexpr uint8_t kStopCommunicationOk = 0xC2;

// Matches exactly three data bytes of the form negative answer, service, 0x78, for example 7F 22
// 78.
bool isResponsePending(const uint8_t* d, int n) { return n == 3 && d[0] == kNegativeAnswer && d[2] == kResponsePending; }
} // namespace

// Nothing leaves the buffer until a whole frame is there. For example, if the header gives 8 bytes
// and only 6 have arrived, NeedMore comes back and all 6 stay in the buffer. A frame with a bad
// checksum is still erased, so the next cut starts after it.
FrameCut cutFrame(std::string& buffer) {
    FrameCut cut;
    if (buffer.size() < 4)
        return cut;
    // The first four bytes hold the format, the addresses and the length byte when there is one.
    Kwp2000Packet head(buffer.substr(0, 4));
    const size_t total = size_t(head.size());
    if (buffer.size() < total)
        return cut;
    cut.bytes = buffer.substr(0, total);
    buffer.erase(0, total);
    cut.result = cut.frame.setBytes(cut.bytes) ? FrameCut::Frame : FrameCut::BadChecksum;
    return cut;
}

// The 55 ms start gap goes to the session base together with the protocol and logger names.
Sm::Sm(const SessionLink& link) : FrameSession(link, "KWP2000", "SmKwp2000", kGapAtStartMs) {}

// The states go before the session base logs the destruction.
Sm::~Sm() { terminate(); }

// The checks go in order: with no session or connection, nothing happens; then the activity
// timeout; then the choice between reading and writing.
sc::result Idle::react(const EvIterate&) {
    Sm& m = outermost_context();
    return stayingOnException(*this, [&]() -> sc::result {
        if (m.sessionEnded() || !m.hasConnection())
            return discard_event();
        // The activity timeout closes the session only while no answer is awaited, so a slow
        // answer is not cut off.
        if (m.activity.isExpired() && !m.response.isRunning()) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP2000: (Idle: activity.isExpired -> closeDiagnoseSession)", m.portName());
            m.closeDiagnoseSession();
            return discard_event();
        }
        // The emulator reads until a request is queued and no response timer runs, and only then
        // writes.
        if (m.emulator()) {
            // Urgent requests count too: a lone urgent answer must not wait for a normal one.
            if (!m.hasRequest() || m.response.isRunning())
                return transit<ReadMsg>();
            return transit<WriteMsg>();
        }
        if (m.response.isRunning())
            return transit<ReadMsg>();
        // The tester reads while an answer is awaited and otherwise writes only when the session
        // base allows it.
        if (!m.idleMayWrite())
            return discard_event();
        return transit<WriteMsg>();
    });
}

sc::result Idle::react(const EvCloseDiagnoseSession&) {
    Sm& m = outermost_context();
    return stayingOnException(*this, [&]() -> sc::result {
        // Guards against closing a session that has already ended.
        if (!m.sessionEnded())
            m.closeDiagnoseSession();
        return discard_event();
    });
}

ReadMsg::ReadMsg(my_context ctx) : my_base(ctx) { post_event(EvIterate()); }

sc::result ReadMsg::react(const EvIterate&) {
    Sm& m = outermost_context();
    // The buffer keeps what was cut so far; the next read after a failure goes on from there.
    return Plugin::withoutLogLine<Idle>(*this, [&]() -> sc::result {
        std::array<char, kReadMax> chunk;
        const int n = m.readChunk(chunk.data(), kReadMax);
        // When the read returns nothing or fails, the machine goes back to Idle, which reads again
        // on a later tick while an answer is still awaited.
        if (n <= 0)
            return transit<Idle>();
        m.io().markActivity();
        m.receiveBuffer.append(chunk.data(), size_t(n));
        // Cuts every complete frame from the buffer in one pass; a partial frame stays there for
        // the next read.
        for (;;) {
            FrameCut cut = cutFrame(m.receiveBuffer);
            if (cut.result == FrameCut::NeedMore)
                return transit<Idle>();
            // The tester's own request (its echo) and frames for other testers are not ours.
            if (!m.emulator() && cut.frame.target() != Sm::kTesterAddress)
                continue;
            if (cut.result == FrameCut::BadChecksum) {
                if (m.io().repeats.admit("KWP2000: [PC &lt;- ECU] (Read Error: Checksum)"))
                    logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                              "KKL-Lib %s: KWP2000: [PC &lt;- ECU] (Read Error: Checksum) %s", m.connectionName(),
                              toHex(cut.bytes).c_str());
                continue;
            }
            // deliver returns false after the ECU accepts a stop, and the posted close event then
            // ends the session from Idle.
            if (!deliver(cut.frame, cut.bytes)) {
                post_event(EvCloseDiagnoseSession());
                return transit<Idle>();
            }
        }
    });
}

bool ReadMsg::deliver(Kwp2000Packet& frame, const std::string& bytes) {
    Sm& m = outermost_context();
    const uint8_t* d = frame.data();
    const int n = frame.dataLength();
    // A frame without data still counts as activity but reaches neither the host nor the timers.
    if (n == 0) {
        m.activity.restart();
        if (m.io().repeats.admit("KWP2000: [PC &lt;- ECU] (Read Error: No UserData)"))
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: KWP2000: [PC &lt;- ECU] (Read Error: No UserData)", m.portName());
        return true;
    }
    const std::string data(reinterpret_cast<const char*>(d), size_t(n));
    // A late answer to a request that has ended, or one to another identifier, is not the answer
    // to the one now served: neither waits nor timers follow from it.
    if (!m.answersCurrentRequest(data)) {
        m.dropUnanswered(data, bytes);
        return true;
    }
    m.activity.restart();
    m.hardware().dataFromConnection(m.connectionId(), data, frame.source());
    m.answerCame();
    if (m.emulator())
        m.connection().parameter = frame.target();

    const LogPriority priority = trafficPriority(data);
    // Either a negative answer to 0x82 (three bytes, 7F 82 xx) or any answer after a 0x82 request
    // marks the stop. No traffic line is logged for it.
    if ((n == 3 && d[0] == kNegativeAnswer && d[1] == kStopCommunication) || m.lastRequestByte == kStopCommunication) {
        m.stopRequested = true;
    } else {
        LogColour colour = LogColour::Received;
        if (d[0] == kNegativeAnswer) {
            colour = LogColour::Error;
            // A response-pending answer stretches the wait to 8000 ms. Any other negative answer
            // holds the next write back for 200 ms.
            if (isResponsePending(d, n))
                m.responsePending(data, kResponsePendingMs);
            else
                m.gap.start(kGapAfterNegativeMs);
        }
        if (m.adapterMessagesOn())
            m.adapterMessage(1, bytes, std::string());
        logPrintf(m.logger(), LogType::Device, priority, colour, "KKL-Lib %s: KWP2000: [PC &lt;- ECU] %s",
                  m.connectionName(), toHex(bytes).c_str());
    }
    // A positive stop answer, 0xC2, makes deliver return false so that the session closes.
    if (d[0] == kStopCommunicationOk) {
        logPrintf(m.logger(), LogType::Device, LogPriority::Data, LogColour::Green,
                  "KKL-Lib %s: SmKwp2000 -> stopCommunication", m.portName());
        return false;
    }
    return true;
}

WriteMsg::WriteMsg(my_context ctx) : my_base(ctx) {
    // Leftover partial bytes are cleared so that they cannot be joined to the answer to this
    // request.
    outermost_context().receiveBuffer.clear();
    post_event(EvIterate());
}

sc::result WriteMsg::react(const EvIterate&) {
    Sm& m = outermost_context();
    std::string frameBytes;
    return closingOnException<Idle, EvCloseDiagnoseSession>(*this, [&]() -> sc::result {
        // held keeps the same request across the retries that later ticks make after a failed
        // write; attempts counts those retries.
        if (!held) {
            if (!m.popRequest(requestId, request) || request.empty())
                return transit<Idle>();
            held = true;
            m.holdRequest(requestId);
            m.dropLateBytes();
            // The request is released as done, so the host does not wait for an answer that cannot
            // come.
            if (request.size() > size_t(Kwp2000Packet::kMaxData)) {
                // No frame can carry it; the host still hears that the request is done.
                logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                          "KKL-Lib %s: KWP2000: [PC -> ECU] (Write Error: %d data bytes do not fit a frame) %s",
                          m.connectionName(), int(request.size()), toHex(request.substr(0, 16)).c_str());
                m.dropHeldRequest();
                return transit<Idle>();
            }
        }
        ++attempts;
        Plugin::ConnectionInfo& c = m.connection();
        const bool obd = c.protocol == Device::Protocol::Obd2;
        Kwp2000Packet frame;
        // In emulator mode the roles swap: the frame comes from the connection's address, goes to
        // the tester and carries a length byte.
        if (m.emulator()) {
            frame.setSource(uint8_t(c.parameter));
            frame.setTarget(Sm::kTesterAddress);
            frame.setLengthByte();
        } else {
            frame.setTarget(uint8_t(c.parameter));
            frame.setSource(Sm::kTesterAddress);
        }
        if (obd)
            frame.setFunctionalAddressing();
        frame.setData(request);
        frameBytes = frame.bytes();

        // The write checks the echo of each byte and leaves 5 ms between bytes. writeFailed
        // decides from the attempt count whether the session closes or the next tick tries again.
        if (!m.io().writeEchoed(frameBytes, kInterByteWriteMs)) {
            if (m.writeFailed(frameBytes, request, std::string(), attempts)) {
                post_event(EvCloseDiagnoseSession());
                return transit<Idle>();
            }
            return discard_event();
        }
        m.requestWritten(requestId, request, request, frame.source(), frameBytes,
                         m.emulator() ? kResponseEmulatorMs : kResponseMs);
        // deliver reads this byte to recognise an answer to a stop request.
        m.lastRequestByte = uint8_t(request[0]);
        // An emulator that has just sent a lone 0xC2 closes its own side of the session.
        if (m.emulator() && request.size() == 1 && uint8_t(request[0]) == kStopCommunicationOk) {
            post_event(EvCloseDiagnoseSession());
            return transit<Idle>();
        }
        // Stops the gap timer, which a negative answer may have started.
        m.gap.stop();
        return transit<Idle>();
    });
}

} // namespace SmKwp2000
