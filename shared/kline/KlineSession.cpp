/*
 * Gives the K-line session machines a common host side. KlineSession reads everything through a
 * SessionLink of pointers into the K-line machine, so each call sees the current connection,
 * status and ids. FrameSession adds the gap, response and activity timers and the
 * response-complete bookkeeping. A request taken from the queue is held until requestWritten makes
 * it current and owes its notice; dropHeldRequest does the same for one given up unwritten.
 * completeRequest or settleRequest then pays that notice once through hardware().responseComplete.
 * It also logs write failures, drops ECU bytes that answer nothing, and closes the session by
 * settling the request before ending it.
 */
#include "shared/kline/KlineSession.h"

#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/KklIo.h"
#include "shared/framework/ComPort.h"

#include <array>

KlineSession::KlineSession(const SessionLink& link) : link_(link) {}

bool KlineSession::emulator() const { return *link_.status == Device::HardwareStatus::EmulatorReady; }

bool KlineSession::hasConnection() const {
    // The && chain short-circuits, so registered is read only once the shared pointer is known to
    // be non-null.
    return *link_.connectionId != -1 && *link_.connection && (*link_.connection)->registered != 0;
}

bool KlineSession::writeByte(uint8_t byte, bool expectEcho, int delayMs) const {
    const char c = char(byte);
    // The link's write takes a pointer to one byte; c lives on the stack for the duration of the
    // call.
    return link_.writeByte(&c, expectEcho, delayMs);
}

double KlineSession::now() const { return link_.hardware->now(); }

const char* KlineSession::connectionName() const { return link_.hardware->hardwareInfo.connectionName.c_str(); }

const char* KlineSession::portName() const { return link_.hardware->hardwareInfo.portName.c_str(); }

const char* KlineSession::portObjectName() const { return link_.port->portName().c_str(); }

bool KlineSession::popRequest(int32_t& id, std::string& data) {
    Device::Packet packet;
    // connection() dereferences the shared pointer unchecked, so a connection record must be held
    // before this is called.
    if (!connection().popRequest(packet))
        return false;
    id = packet.id;
    // A request that carries no connection packet has no bytes to send.
    const auto* request = boost::any_cast<Device::Parameter::Data::ConnectionPacket>(&packet.data);
    data = request ? request->data : std::string();
    return true;
}

bool KlineSession::hasRequest() const { return connection().hasRequest(); }

void KlineSession::markRequestWritten(int32_t id) {
    Plugin::ConnectionInfo& c = connection();
    // The id is set before requestSent stamps the send time, so both belong to the same request.
    c.currentRequestId = id;
    c.requestSent(now());
    c.sessionFlag = 0;
}

void KlineSession::endSession() {
    // endSession can be reached from closeDiagnoseSession and from elsewhere; the flag keeps the
    // protocol-id reset and the logged-out packet to one time per session object.
    if (ended_)
        return;
    ended_ = true;
    *link_.protocolId = 0;
    hardware().loggedOut(connectionId());
}

void KlineSession::adapterMessage(uint8_t direction, const std::string& bytes, const std::string& note) {
    hardware().logAdapterMsgEcuSession(connectionId(), direction, bytes, note);
}

namespace {
// kActivityMs and the emulator start wait feed the timers in the constructor, the two byte waits
// feed readChunk, and kWriteAttempts caps writeFailed.
constexpr int kActivityMs = 5000;
constexpr int kResponseAtStartEmulatorMs = 5000;
constexpr double kFirstByteMs = 10;
constexpr double kInterByteMs = 100;
constexpr double kInterByteEmulatorMs = 10;
constexpr int kWriteAttempts = 3;

// A request as log lines name it: its first bytes, enough for the service and the identifier its
// answers repeat; longer ones end in "..".
std::string requestHead(const std::string& request) {
    constexpr size_t kShown = 6;
    if (request.empty())
        return "-";
    // For example, a 7-byte request shows its first 6 bytes in hex followed by " ..", and a 3-byte
    // request shows all 3 with no suffix.
    return toHex(request.substr(0, kShown)) + (request.size() > kShown ? " .." : "");
}
} // namespace

FrameSession::FrameSession(const SessionLink& link, const char* protocolTag, const char* machineName,
                           int gapAtStartMs)
    : KlineSession(link), tag_(protocolTag), machineName_(machineName) {
    logPrintf(logger(), LogType::Device, LogPriority::Trace, LogColour::Aqua, "KKL-Lib %s: %s -> CONSTRUCTOR",
              portObjectName(), machineName_);
    // In emulator mode the gap only gets its duration and is not started, so the first request is
    // not held back; the response timer runs for 5000 ms instead. On a real line the gap runs for
    // gapAtStartMs before any write.
    if (emulator()) {
        gap.setDuration(gapAtStartMs);
        response.start(kResponseAtStartEmulatorMs);
    } else {
        gap.start(gapAtStartMs);
    }
    activity.start(kActivityMs);
}

FrameSession::~FrameSession() {
    logPrintf(logger(), LogType::Device, LogPriority::Trace, LogColour::Aqua, "KKL-Lib %s: %s -> DESTRUCTOR",
              portObjectName(), machineName_);
}

int FrameSession::readChunk(char* buffer, int max) {
    return port().readBytes(buffer, max, kFirstByteMs, emulator() ? kInterByteEmulatorMs : kInterByteMs, true, 1);
}

bool FrameSession::idleMayWrite() {
    // While the gap runs, both the owed notice and the next write wait.
    if (gap.isRunning())
        return false;
    // The notice for the last request goes out even when no further request may be written.
    if (responseCompleteOwed)
        completeRequest();
    return !stopRequested;
}

void FrameSession::dropHeldRequest() {
    // Without the record check, connection() below would dereference a null pointer.
    if (heldRequestId == -1 || !hasConnectionRecord())
        return;
    // The held id becomes the current request id, so the notice that completeRequest sends names
    // it. Clearing currentWritten keeps the no-answer log line from firing for a request that
    // never went out.
    connection().currentRequestId = heldRequestId;
    heldRequestId = -1;
    responseCompleteOwed = true;
    currentWritten = false;
}

void FrameSession::settleRequest() {
    // A held request is converted first, so that it too receives the one notice paid below.
    dropHeldRequest();
    // An emulated ECU's answers get no notice.
    if (responseCompleteOwed && !sessionEnded() && !emulator() && hasConnectionRecord())
        completeRequest();
    // The flag is cleared even when the notice was skipped (session ended, emulator, no record),
    // so no later call can send a second one.
    responseCompleteOwed = false;
}

void FrameSession::completeRequest() {
    // Cleared first, so each owed notice is paid exactly once, whichever caller gets here.
    responseCompleteOwed = false;
    // Stopped when an answer came; expired when the wait ran out without one. The host sees the
    // latter as a failure, so the log says why.
    if (currentWritten && response.isExpired()) {
        currentWritten = false;
        if (pendingAnswer.empty())
            logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: %s: (Idle: no answer to %s within %d ms -> responseComplete)", connectionName(),
                      tag_, requestHead(currentRequest).c_str(), int(responseWaitMs));
        else
            logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: %s: (Idle: no answer to %s within %d ms after response pending %s -> "
                      "responseComplete)",
                      connectionName(), tag_, requestHead(currentRequest).c_str(), int(responseWaitMs),
                      toHex(pendingAnswer).c_str());
    }
    hardware().responseComplete(connection().currentRequestId, connectionId());
}

void FrameSession::responsePending(const std::string& answer, int32_t waitMs) {
    // Stopping and restarting measures the wait from now. For example, a pending answer at 300 ms
    // with waitMs 5000 moves the deadline to 5300 ms, whatever the first wait was.
    response.stop();
    response.start(waitMs);
    // Kept so that the no-answer log line names the latest wait and the last pending answer.
    responseWaitMs = waitMs;
    pendingAnswer = answer;
}

void FrameSession::answerCame() {
    response.stop();
    pendingAnswer.clear();
}

void FrameSession::requestWritten(int32_t id, const std::string& request, const std::string& confirmed,
                                  int32_t address, const std::string& frame, int32_t responseMs) {
    // Once written, the request is no longer held; it is the current one from here on.
    heldRequestId = -1;
    currentRequest = request;
    currentWritten = true;
    responseWaitMs = responseMs;
    pendingAnswer.clear();
    response.start(responseMs);
    markRequestWritten(id);
    responseCompleteOwed = true;
    // The count is raised before adapterMessagesOn is checked, so exchanges 1 through 20 produce
    // adapter messages and the 21st does not.
    ++exchangeCount;
    hardware().transmitConfirmationConnection(connectionId(), confirmed, address);
    if (adapterMessagesOn())
        adapterMessage(0, frame, std::string());
    logPrintf(logger(), LogType::Device, trafficPriority(request), LogColour::Sent, "KKL-Lib %s: %s: [PC -> ECU] %s",
              connectionName(), tag_, toHex(frame).c_str());
}

bool FrameSession::writeFailed(const std::string& frame, const std::string& request, const std::string& note,
                               int attempts) {
    // The frame and note go out as an adapter message before any decision, including when the
    // adapter is lost.
    adapterMessage(0, frame, note);
    // A lost adapter is no line trouble to try again: the session ends, and the device names it.
    if (!io().failureLineDue("write error"))
        return true;
    logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error,
              "KKL-Lib %s: %s: [PC -> ECU] Write Error ! %s", connectionName(), tag_, toHex(frame).c_str());
    // With kWriteAttempts at 3, attempts 1 and 2 clear line noise and return false for a retry;
    // attempt 3 returns true and the request is given up.
    if (attempts >= kWriteAttempts) {
        // The request ends here unwritten, and the session with it.
        logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: %s: [PC -> ECU] (Write Error: %s given up after %d attempts -> closeDiagnoseSession)",
                  connectionName(), tag_, requestHead(request).c_str(), attempts);
        return true;
    }
    io().clearLineNoise(200);
    return false;
}

void FrameSession::logException(const char* what) {
    if (!io().failureLineDue(what)) return; // the device names its lost adapter
    logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: EXCEPTION %s: (%s)",
              connectionName(), tag_, what);
}

void FrameSession::closeDiagnoseSession() {
    logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error,
              "KKL-Lib %s: %s: (Idle: closeDiagnoseSession)", portName(), tag_);
    stopRequested = false;
    // The host waits for the notice of its last request.
    settleRequest();
    // settleRequest skips the notice once sessionEnded() is true, so the session is ended only
    // after settling.
    endSession();
}

// The short-circuit accepts any data in emulator mode or without a record, so answersRequest is
// reached only when connection() has a record behind it.
bool FrameSession::answersCurrentRequest(const std::string& data) const {
    // The transport says what the ECUs speak underneath: OBD2 over the KWP2000 transport takes
    // KWP2000's rules too, over ISO 9141 OBD's alone.
    return emulator() || !hasConnectionRecord() ||
           answersRequest(connection().protocol, connection().transport, currentRequest, data);
}

void FrameSession::dropUnanswered(const std::string& data, const std::string& bytes) {
    // admit is keyed by a fixed text; when it refuses, the data is dropped without a log line.
    if (!io().repeats.admit("[PC &lt;- ECU] (Not an answer to the request, dropped)"))
        return;
    logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error,
              "KKL-Lib %s: %s: [PC &lt;- ECU] (Not an answer to %s, dropped) %s", connectionName(), tag_,
              requestHead(currentRequest).c_str(), toHex(bytes.empty() ? data : bytes).c_str());
}

void FrameSession::dropLateBytes() {
    if (emulator())
        return;
    // Only what is there already: the line is not waited on.
    constexpr int32_t kChunk = 256;
    constexpr size_t kMaxDropped = 4096;
    std::array<char, kChunk> chunk;
    std::string dropped;
    // Both waits are 0, so only bytes already buffered are read. The size check comes before each
    // read, so up to 4095 + 256 = 4351 bytes can be gathered.
    for (int32_t n; dropped.size() < kMaxDropped && (n = port().readBytes(chunk.data(), kChunk, 0, 0, false, 0)) > 0;)
        dropped.append(chunk.data(), size_t(n));
    if (dropped.empty())
        return;
    // Bytes found on the line count as activity for the I/O layer even though they are discarded.
    io().markActivity();
    if (io().repeats.admit("[PC &lt;- ECU] (After the last request ended, dropped)"))
        logPrintf(logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: %s: [PC &lt;- ECU] (After the last request ended, dropped) %s", connectionName(), tag_,
                  toHex(dropped).c_str());
}
