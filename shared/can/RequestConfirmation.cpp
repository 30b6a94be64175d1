/*
 * Tracks whether one host request's frames went out and sends the host a single transmit
 * confirmation for it. begin creates a shared Request and a Try, and watch gives each frame a
 * callback holding both, so a callback that runs after a newer try or request only touches the
 * objects it was made for. A written last frame of a try with no failed write confirms the request
 * once. A failed write marks both the try and the request. end and the destructor set the request
 * over, after which its callbacks return at once.
 */
#include "shared/can/RequestConfirmation.h"

#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/PacketType.h"

namespace Can {

namespace {
// Only the first 16 request bytes go into the log line; longer requests get " ..." after them.
constexpr size_t kLoggedRequestBytes = 16;
}

struct RequestConfirmation::Request {
    Plugin::Hardware* hardware;
    const char* logName;
    int32_t connectionId;
    int32_t requestId;
    std::string data;
    bool endsAtConfirmation;
    bool confirmed = false;
    bool writeFailed = false;
    bool over = false;

    void confirm() {
        // Confirms at most once, and never after the request is over.
        if (confirmed || over)
            return;
        confirmed = true;
        const auto connection = hardware->findConnection(connectionId);
        // With the connection gone, `confirmed` still stays set, so no later frame or ECU
        // acknowledgement tries again.
        if (!connection)
            return;
        connection->requestSent(hardware->now());
        connection->confirmed = 1;
        // The request's own id: the connection may be serving the next one by the time a frame is out.
        hardware->writeConnectionResponse(requestId, Device::PacketType::transmitConfirmationConnection,
                                          connectionId, data, -1);
    }

    // Unwritten means a write failed, nothing confirmed the request, and its line has not been
    // given yet.
    bool unwritten() const { return !over && !confirmed && writeFailed; }

    // "request 7 (22 f1 90) not sent: ..."; the request is over.
    std::string takeText() {
        // Setting over here makes the line come out at most once, whether through say or
        // takeUnwrittenText.
        over = true;
        const bool cut = data.size() > kLoggedRequestBytes;
        return "request " + std::to_string(requestId) + " (" + toHex(data.substr(0, kLoggedRequestBytes)) +
               (cut ? " ..." : "") + ") not sent: the adapter could not write its frames";
    }

    void say() {
        logPrintf(hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error, "CAN-Lib: %s: %s", logName,
                  takeText().c_str());
    }

    void finish() {
        if (unwritten())
            say();
        over = true;
    }
};

struct RequestConfirmation::Try {
    // Set by any failed frame write of this try; it keeps the try's last frame from confirming.
    bool failed = false;
};

RequestConfirmation::RequestConfirmation(Plugin::Hardware* hardware, const char* logName)
    : hardware_(hardware), logName_(logName) {}

RequestConfirmation::~RequestConfirmation() {
    // The machine is gone: frames still in the bus queue answer to nobody.
    if (request_)
        request_->over = true;
}

void RequestConfirmation::begin(int32_t connectionId, int32_t requestId, const std::string& data,
                                bool endsAtConfirmation) {
    // The previous request ends first, so it can still say its unwritten line before it is
    // replaced.
    end();
    request_ =
        std::make_shared<Request>(Request{hardware_, logName_, connectionId, requestId, data, endsAtConfirmation});
    try_ = std::make_shared<Try>();
}

void RequestConfirmation::newTry() {
    // A fresh Try clears the failed mark for the new transmission, while watches already handed
    // out keep the old Try.
    if (request_)
        try_ = std::make_shared<Try>();
}

Plugin::CanWriteOutcome RequestConfirmation::watch(bool last) {
    if (!request_)
        return Plugin::CanWriteOutcome();
    // The callback holds copies of the shared pointers, so it stays valid after begin or newTry
    // replace them or this object is destroyed.
    std::shared_ptr<Request> request = request_;
    std::shared_ptr<Try> attempt = try_;
    return [request, attempt, last](bool written) {
        if (request->over)
            return;
        // Called from the device's write path: a failure here must not reach the device.
        Plugin::guarded(
            [&] {
                if (!written) {
                    attempt->failed = true;
                    request->writeFailed = true;
                    // Only a request with nothing after its frames ends here; any other waits for
                    // end() or the transport's end line.
                    if (last && request->endsAtConfirmation)
                        request->finish();
                    return;
                }
                // A later try whose frames were all written still confirms, even though
                // request->writeFailed stays set.
                if (last && !attempt->failed)
                    request->confirm();
            },
            [&](const char* what) {
                logPrintf(request->hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                          "CAN-Lib: %s: exception in transmit confirmation: %s", request->logName, what);
            });
    };
}

void RequestConfirmation::confirm() {
    if (request_)
        request_->confirm();
}

void RequestConfirmation::end() {
    if (request_)
        request_->finish();
}

bool RequestConfirmation::confirmed() const { return request_ && request_->confirmed; }

bool RequestConfirmation::writeFailed() const { return request_ && request_->writeFailed; }

bool RequestConfirmation::sayUnwritten() {
    if (!request_ || !request_->unwritten())
        return false;
    request_->say();
    return true;
}

std::string RequestConfirmation::takeUnwrittenText() {
    if (!request_ || !request_->unwritten())
        return std::string();
    return request_->takeText();
}

} // namespace Can
