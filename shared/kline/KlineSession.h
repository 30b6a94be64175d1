#pragma once
// What the K-line session machines (KWP1281, KWP2000, ISO 9141) share: the live members of the
// K-line machine they serve, and the host-side steps every session takes the same way.
#include "shared/framework/Guarded.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Timeout.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

class Logger;
class KklIo;
namespace Plugin {
class Hardware;
struct ConnectionInfo;
}
namespace zelq {
class ComPort;
}
namespace SmKkl {
class Sm;
}
namespace SmIo {
struct SessionFactories;
}

// Pointers into the K-line machine's members: the login and the machine's states write them, a
// session reads them on every tick, so it never works on a stale copy.
struct SessionLink {
    Plugin::Hardware* hardware = nullptr;
    zelq::ComPort* port = nullptr;
    Logger* logger = nullptr;
    KklIo* io = nullptr;
    int32_t* protocolId = nullptr;          // of the login result; 0 ends the session
    const int32_t* loginBaudrate = nullptr; // established baud rate of the login result
    const int* connectionId = nullptr;      // -1: none
    const boost::shared_ptr<Plugin::ConnectionInfo>* connection = nullptr;
    const std::atomic<int32_t>* status = nullptr; // device status word; 6 = emulator
    const int* byteTimeMs = nullptr;        // one byte at the session's baud rate, ms
    // The K-line machine's byte write: the port's write with echo check unless the device turned
    // the write echo off.
    std::function<bool(const char* byte, bool expectEcho, int delayMs)> writeByte;

    static SessionLink of(SmKkl::Sm* kline);
};

class KlineSession {
public:
    explicit KlineSession(const SessionLink& link);
    virtual ~KlineSession() = default;

    bool emulator() const;
    // A connection is held and registered: only then does a session act.
    bool hasConnection() const;
    // A connection record is held, registered or not.
    bool hasConnectionRecord() const { return *link_.connection != nullptr; }
    Plugin::ConnectionInfo& connection() const { return **link_.connection; }
    int connectionId() const { return *link_.connectionId; }
    Plugin::Hardware& hardware() const { return *link_.hardware; }
    zelq::ComPort& port() const { return *link_.port; }
    KklIo& io() const { return *link_.io; }
    Logger* logger() const { return link_.logger; }
    int byteTimeMs() const { return *link_.byteTimeMs; }
    int32_t loginBaudrate() const { return *link_.loginBaudrate; }
    bool writeByte(uint8_t byte, bool expectEcho, int delayMs) const;
    double now() const;                 // device clock, ms since the host started
    const char* connectionName() const; // "%s" of the traffic lines
    const char* portName() const;       // "%s" of the state lines
    const char* portObjectName() const; // "%s" of the constructor and destructor lines

    // Takes the next request, urgent queue first; false when both queues are empty.
    bool popRequest(int32_t& id, std::string& data);
    bool hasRequest() const;
    // After a request went out: current request id, request time, session flag cleared.
    void markRequestWritten(int32_t id);
    // Ends the session once: protocol id 0, then the logged-out packet.
    void endSession();
    bool sessionEnded() const { return ended_; }
    // The request being served ends without an answer (the session ends under it): its one
    // response-complete notice. KWP1281 sends none at all.
    virtual void settleRequest() {}
    void adapterMessage(uint8_t direction, const std::string& bytes, const std::string& note);

private:
    SessionLink link_;
    bool ended_ = false;
};

// KWP2000 and ISO 9141 frame sessions: the same timers, the same request write and the same
// response-complete bookkeeping; they differ in framing and in how they read.
class FrameSession : public KlineSession {
public:
    // Logs the machine's construction and starts the timers: the gap (not in emulator mode, where
    // the tester speaks first and the response timeout runs instead) and the activity timeout.
    FrameSession(const SessionLink& link, const char* protocolTag, const char* machineName, int gapAtStartMs);
    ~FrameSession();

    Timeout gap;      // no new request while it runs
    Timeout response; // an answer is awaited while it runs
    Timeout activity; // the session ends when it expires
    bool responseCompleteOwed = false;
    int32_t heldRequestId = -1; // taken from the queue, not written yet (its writes are being retried)
    bool stopRequested = false; // KWP2000 stop flag, ISO 9141 close request
    int32_t exchangeCount = 0;
    std::string currentRequest; // the request last written, whose answers are awaited
    bool currentWritten = false; // the request owed its notice went out (not one given up unwritten)
    int32_t responseWaitMs = 0;  // the wait in force for its answer
    std::string pendingAnswer;   // its last response-pending answer (7F xx 78), empty: none

    const char* tag() const { return tag_; }
    // One read of what the ECU sent: at most 10 ms for the first byte, then until no byte came for
    // more than 100 ms (10 ms in emulator mode). The count read.
    int readChunk(char* buffer, int max);
    // The idle steps after the protocol's own checks. True: go on to write the next request.
    bool idleMayWrite();
    // A request was taken: until it is written, it is the one the session serves.
    void holdRequest(int32_t id) { heldRequestId = id; }
    // The held request is given up unwritten (it cannot be framed, its writes failed): it becomes
    // the current request, owed its response-complete notice.
    void dropHeldRequest();
    void settleRequest() override;
    // The response-complete notice of the request served; when its wait ran out without an
    // answer, one log line says so first.
    void completeRequest();
    // A response-pending answer to the request served: the wait goes on for waitMs from now.
    void responsePending(const std::string& answer, int32_t waitMs);
    // An answer to the request served came: the wait ends.
    void answerCame();
    // Bookkeeping and host notices after a request went out.
    void requestWritten(int32_t id, const std::string& request, const std::string& confirmed, int32_t address,
                        const std::string& frame, int32_t responseMs);
    // Logs a failed write; true when that was the last attempt (and the request is given up, which
    // is logged too), else the line noise is cleared.
    bool writeFailed(const std::string& frame, const std::string& request, const std::string& note, int attempts);
    void logException(const char* what);
    // Logs and ends the session; the request being served gets its response-complete first.
    void closeDiagnoseSession();
    // Whether an answer's data belongs under the request last written: by its service id, where
    // the protocol has one. In emulator mode every frame is the tester's request and is taken.
    bool answersCurrentRequest(const std::string& data) const;
    // A frame or message that answers no request being served: a late answer to a request that has
    // ended, or one nobody asked for. One log line; nothing goes to the host, and no timeout of the
    // session changes for it.
    void dropUnanswered(const std::string& data, const std::string& bytes);
    // Just before a request is written: whatever the ECU sent since the last request ended (a late
    // answer, a second ECU's) is read off the line and dropped with one log line, so that it is not
    // taken for the new request's echo or answer. Not in emulator mode.
    void dropLateBytes();
    // Data of frames going to the host from the first 20 exchanges is also an adapter message.
    bool adapterMessagesOn() const { return exchangeCount <= 20; }

private:
    const char* tag_;
    const char* machineName_;
};

// Log priority of a request or answer: tester-present traffic is kept quiet.
inline LogPriority trafficPriority(const std::string& data) {
    const bool testerPresent = !data.empty() && (uint8_t(data[0]) == 0x3E || uint8_t(data[0]) == 0x7E);
    return testerPresent ? LogPriority::Trace : LogPriority::Notice;
}

// A session reaction that throws: the session's exception line, the diagnose session is closed
// (`Close` posted) and the machine goes back to `Idle`.
template <class Idle, class Close, class State, class Body>
boost::statechart::result closingOnException(State& state, Body&& body) {
    return Plugin::guardedReaction<Idle>(state, std::forward<Body>(body), [&](const char* what) {
        state.outermost_context().logException(what);
        state.post_event(Close());
    });
}

// The same in Idle, which is the safe state already: the exception line, and the machine stays.
template <class State, class Body>
boost::statechart::result stayingOnException(State& state, Body&& body) {
    return Plugin::guardedReaction<Plugin::StayInState>(
        state, std::forward<Body>(body), [&](const char* what) { state.outermost_context().logException(what); });
}

// The dispatcher's factories for the three session machines, bound to the K-line machine.
SmIo::SessionFactories sessionMachineFactories();
