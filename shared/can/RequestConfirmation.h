#pragma once
// The one transmit confirmation of a host request on a CAN transport.
//
// A transport's frames go out through the device's bus queue; the device writes them and says for
// each whether it went out (Plugin::Hardware::canPacketWritten), and each frame of a request carries
// a watch that hears it. A request is confirmed once: when the last frame of its first try whose
// frames were all written has gone out, or when the ECU acknowledged it (TP 2.0, TP 1.6). A try with
// a frame the adapter could not write confirms nothing. A request that ends unconfirmed after such a
// failure says so in one line.
#include "shared/framework/CanPacket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Plugin {
class Hardware;
}

namespace Can {

class RequestConfirmation {
public:
    // `logName` names the transport in the log line ("ISO-TP").
    RequestConfirmation(Plugin::Hardware* hardware, const char* logName);
    ~RequestConfirmation();
    RequestConfirmation(const RequestConfirmation&) = delete;
    RequestConfirmation& operator=(const RequestConfirmation&) = delete;

    // A request taken for the connection, confirmed with `data` (as the host sees it) and the
    // request's own id. `endsAtConfirmation`: nothing follows its frames (a UDS 3E 80), so a failed
    // write of its last frame ends it; any other ends with the transport's end line or end(). The
    // request before it is over.
    void begin(int32_t connectionId, int32_t requestId, const std::string& data, bool endsAtConfirmation = false);
    // A new transmission of the request starts.
    void newTry();
    // The watch of one frame of the current try; `last` for the frame whose write completes it.
    Plugin::CanWriteOutcome watch(bool last);
    // The ECU acknowledged the request: confirmed, unless it was already.
    void confirm();
    // The request has ended (its responseComplete, or the connection under it): outcomes still to
    // come confirm nothing.
    void end();

    bool confirmed() const;
    // A frame of the request in hand could not be written.
    bool writeFailed() const;
    // The request in hand is ending unconfirmed after a failed write: its one line names that cause,
    // in place of the line the transport would give its end. True when it was so (and said).
    bool sayUnwritten();
    // As sayUnwritten, for a transport's own line that the cause joins ("; request 7 ..."): the
    // text for it, empty when the request was not so.
    std::string takeUnwrittenText();

    struct Request;
    struct Try;

private:
    Plugin::Hardware* hardware_;
    const char* logName_;
    std::shared_ptr<Request> request_;
    std::shared_ptr<Try> try_;
};

} // namespace Can
