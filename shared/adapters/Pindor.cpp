/*
 * Drives a serial CAN adapter that speaks line commands through a Boost.Statechart machine:
 * Disconnected probes the port at two baud rates for a version answer, Detected reads the
 * adapter's info, and Connected opens the bus and then, on each iterate, reads lines, hands
 * received frames to the device and the CAN manager, writes queued frames and checks liveness.
 * Commands go through execCommand, which keeps the unasked lines that arrive around a command in
 * keptLines, but only while Connected. Refused logins are queued in pendingResults, and a CAN
 * login in flight is tracked by pendingRequestId until it is settled. A lost adapter is noted once
 * in loss, which sends the machine to Disconnected.
 */
#include "shared/adapters/Pindor.h"

#include "platform/Time.h"
#include "shared/adapters/CanDeviceMode.h"
#include "shared/can/SmCanConnection.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/ComPort.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

namespace Pindor {

const char* const kCmdVersion = "V";
const char* const kCmdInfo = "I";
const char* const kCmdInfo2 = "i";
const char* const kCmdClose = "C";
const char* const kCmdBitrate500k = "S6";
const char* const kCmdOpen = "O";
// Sent only by raiseSerialRate, and only to an adapter whose info line contains
// kSerialRateAdapter; its answer decides whether the port follows to kRaisedBaud.
const char* const kCmdSerialRate250k = "u5";

namespace {

// parseVersion compares whole version answers against these strings to choose the variant and, for
// the three filter variants, the device name.
const char* const kVersionPlain = "V1011";
const char* const kVersionQorvd = "V1061";
const char* const kVersionQorve = "V2521";
const char* const kVersionDxm1 = "V1420";
const char* const kNameQorvd = "QORVD CAN Mode";
const char* const kNameQorve = "QORVE XCAN Mode";
const char* const kNameDxm1 = "DXM1 CAN Mode";
const char* const kSerialRateAdapter = "QORVE";
// findHardware treats a failure text that contains this as a refused baud rate and does not log
// it.
const char* const kBaudRefusal = "cannot set baudrate";

constexpr int32_t kChannel = 1;
// Received frames with this id get an extra data-level log line in processRxLine; nothing else
// treats them apart.
constexpr int32_t kDiagnosticResponseId = 0x7E8;
// readLines reads at most this many bytes per call, so a larger backlog is taken over several
// calls.
constexpr size_t kReadChunk = 4096;

// The two buses a login in Connected may name; any other bus is refused before the CAN stack is
// asked.
const BusId kCanBus(BusId::Can, kChannel);
const BusId kAnyBus(BusId::Any, -1);

// "<where>->exception <what>": a step of the machine that failed.
void logFailure(Sm& m, const char* where, const char* what) {
    m.logLine(LogPriority::Always, LogColour::Error, "%s->exception %s", where, logText(what).c_str());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// States

namespace {
// Outside Connected no connection lives (leaving it gave them up): a logout is answered at once.
void answerLogout(Sm& m, const EvLogout& ev) { m.device->loggedOut(ev.connectionId); }
} // namespace

struct Disconnected : sc::state<Disconnected, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvScan>, sc::transition<EvConnected, Connected>,
                                sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>>;

    // Entering with reconnectFlag set goes straight back to Connected through the posted
    // EvConnected and leaves the status and the line alone. Otherwise exchange both sets
    // Disconnected and returns the status held before, and that status decides whether an owned
    // line is released.
    explicit Disconnected(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        m.loss.disarm();
        m.keepLines = false;
        m.keptLines.clear();
        if (m.reconnectFlag) {
            m.foundFlag = 1;
            post_event(EvConnected());
        } else {
            const int32_t was = m.statusWord->exchange(Device::HardwareStatus::Disconnected);
            m.foundFlag = 0;
            if (m.ownsLine && DeviceMachine::inService(was))
                DeviceMachine::releaseLine(m.port);
        }
    }

    // A scan reclaims an owned line first and gives up if it cannot. reinitialise refuses while
    // its back-off runs, so no probe happens then, and the second baud rate is tried only when the
    // first finds no version. A failed scan hands the line back and re-enters Disconnected, which
    // runs its constructor again.
    sc::result react(const EvScan&) {
        Sm& m = outermost_context();
        if (m.ownsLine && !DeviceMachine::reclaimLine(m.port))
            return transit<Disconnected>();
        if (m.reinitialise() && (m.findHardware(kProbeBaud1) || m.findHardware(kProbeBaud2)))
            return transit<Detected>();
        if (m.ownsLine)
            DeviceMachine::releaseLine(m.port);
        return transit<Disconnected>();
    }

    sc::result react(const EvLogin& ev) {
        // A login before Connected is refused at once with BusNotServed and goes into
        // pendingResults; no CAN stack is involved.
        outermost_context().queueLoginResult(ev.params, ev.requestId, Device::FailureReason::BusNotServed);
        return discard_event();
    }

    sc::result react(const EvLogout& ev) {
        answerLogout(outermost_context(), ev);
        return discard_event();
    }
};

struct Detected : sc::state<Detected, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvOpen>,
                                sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>,
                                sc::transition<EvFault, Disconnected>>;

    // A failing info query posts EvFault, which this state turns into a move to Disconnected after
    // the constructor returns.
    explicit Detected(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        m.loss.disarm();
        *m.statusWord = Device::HardwareStatus::Detected;
        m.foundFlag = 1;
        Plugin::guarded([&] { m.queryAdapterInfo(); }, [&](const char* what) {
            logFailure(m, "Detected", what);
            post_event(EvFault());
        });
    }

    sc::result react(const EvScan&) {
        // The scan is posted again and taken by Disconnected after the transition, so a scan from
        // Detected probes the port afresh.
        post_event(EvScan());
        return transit<Disconnected>();
    }

    sc::result react(const EvOpen&) {
        Sm& m = outermost_context();
        // A refused rate and any other failure read alike.
        return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
            // The result of reinitialise is not looked at, so a running back-off does not stop the
            // open; the port is set to baudRate, the rate the successful probe left.
            m.reinitialise();
            if (m.port)
                m.port->setBaudrate(m.baudRate);
            return transit<Connected>();
        }, [&](const char* what) { logFailure(m, "open", what); });
    }

    sc::result react(const EvLogin& ev) {
        outermost_context().queueLoginResult(ev.params, ev.requestId, Device::FailureReason::BusNotServed);
        return discard_event();
    }

    sc::result react(const EvLogout& ev) {
        answerLogout(outermost_context(), ev);
        return discard_event();
    }
};

struct Connected : sc::state<Connected, Sm> {
    using reactions = mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvLogin>,
                                sc::custom_reaction<EvLogout>, sc::transition<EvFault, Disconnected>>;

    // Entry runs the whole opening sequence: close the channel, set the bus rate, load the
    // acceptance filter for Filter11, open, then maybe raise the serial rate. Any exception posts
    // EvFault, so the machine ends in Disconnected right after entry. loss is armed before the
    // commands, so a failed write during them already counts as a loss.
    explicit Connected(my_context ctx) : my_base(ctx) {
        Sm& m = outermost_context();
        // The counter restarts, so the first keep-alive check comes on the 256th iterate after
        // entry.
        m.iterateCounter = 0;
        // Cleared so that the next entry to Disconnected stays there instead of posting
        // EvConnected.
        m.reconnectFlag = 0;
        m.pendingRequestId = -1;
        *m.statusWord = Device::HardwareStatus::Alive;
        // From here until leaving, execCommand keeps unasked lines for later processing; in other
        // states they are dropped.
        m.keepLines = true;
        m.loss.arm();
        if (!m.activity.isRunning())
            m.activity.start();
        Plugin::guarded([&] {
            m.runCommand(kCmdClose);
            m.runCommand(kCmdBitrate500k);
            if (m.adapterVariant == Variant::Filter11) {
                // What the open connections want, so they keep receiving over a reconnect.
                m.setAcceptanceFilter(m.canManager->currentFilter());
                // Lines kept while the filter commands ran are handled before the open command is
                // sent.
                m.processKeptLines();
            }
            m.runCommand(kCmdOpen);
            m.logLine(LogPriority::Data, LogColour::Received, "alive");
            *m.statusWord = Device::HardwareStatus::Alive;
            m.raiseSerialRate();
            m.processKeptLines();
        }, [&](const char* what) {
            logFailure(m, "Connected", what);
            post_event(EvFault());
        });
    }

    // Leaving drops the kept lines unprocessed, then answers the pending CAN login before the
    // connections are given up.
    ~Connected() {
        Sm& m = outermost_context();
        m.keepLines = false;
        m.keptLines.clear();
        // Leaving must not throw; the login stays unanswered only if even queueing failed.
        Plugin::withoutLogLine([&] {
            answerPendingLogin(m);
            // Nothing iterates the connections outside Connected: each ends now with its loggedOut.
            DeviceMachine::giveUpCanConnections(*m.device, m.canManager, kChannel);
        });
    }

    // The CAN login still pending when the adapter is lost gets its one answer now. A connection
    // machine still logging in is failed, so it cannot report a late success after a reconnect.
    static void answerPendingLogin(Sm& m) {
        const int32_t id = m.pendingRequestId;
        if (id == -1)
            return;
        m.pendingRequestId = -1;
        if (auto saved = m.canManager->savedLoginResult(id)) {
            if (saved->state != Device::LoginState::LoggedIn)
                m.pendingResults.push_back({*saved, id});
            return;
        }
        for (const auto& connection : m.canManager->connectionList()) {
            if (connection->requestId != id)
                continue;
            if (connection->stateCode() == Can::StateCode::Connected)
                return; // its transport has reported the success
            if (connection->stateCode() == Can::StateCode::LoggingIn)
                connection->process_event(SmCanConnection::EvFault());
        }
        m.queueLoginResult(m.pendingLogin, id, Device::FailureReason::BusNotServed);
    }

    // A pending CAN login ends with the result the manager saved (a failure is handed on; a success
    // the CAN stack has reported itself), or as soon as its connection is up: the manager saves only
    // every 128th tick, and until then another login would be refused as running.
    static void settlePendingLogin(Sm& m) {
        const int32_t id = m.pendingRequestId;
        if (id == -1)
            return;
        if (auto saved = m.canManager->savedLoginResult(id)) {
            if (saved->state != Device::LoginState::LoggedIn)
                m.pendingResults.push_back({*saved, id});
            m.pendingRequestId = -1;
            return;
        }
        for (const auto& connection : m.canManager->connectionList())
            if (connection->requestId == id && connection->stateCode() == Can::StateCode::Connected)
                m.pendingRequestId = -1;
    }

    // One tick settles the pending login, handles kept lines and then the lines just read, runs
    // the CAN stack, writes queued frames and, on every 256th tick, checks liveness.
    sc::result react(const EvIterate&) {
        Sm& m = outermost_context();
        return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
            if (m.loss.lost())
                return transit<Disconnected>(); // named while no event ran (a filter set by the stack)
            m.iterateCounter += 1;
            settlePendingLogin(m);
            m.processKeptLines();
            for (const std::string& line : m.readLines())
                m.processRxLine(line);
            // Checked after each step that can note a loss, so a loss seen while reading ends the
            // tick before the CAN stack runs or anything is written.
            if (m.loss.lost())
                return transit<Disconnected>();
            m.canManager->iterate();
            m.transmit();
            if (m.loss.lost())
                return transit<Disconnected>();
            // With the counter at 256, 512 and so on, a keep-alive version command is sent only if
            // no whole line has arrived for longer than kKeepAliveIdleMs.
            if ((m.iterateCounter & 0xFF) == 0 && m.activity.elapsedMs() > kKeepAliveIdleMs) {
                // Also compared after the command, because lines the command kept as unasked count
                // as life even though they leave the answer empty.
                const uint64_t before = m.linesReceived;
                const auto answer = m.execCommand(kCmdVersion, kCommandWaitMs);
                if (m.loss.lost())
                    return transit<Disconnected>();
                if (answer.empty() && m.linesReceived == before) {
                    // noteLoss is not used here, so no EvFault is posted; the transition below
                    // leaves Connected directly.
                    m.loss.note();
                    m.logLine(LogPriority::Always, LogColour::Error, "adapter lost (%s)",
                              DeviceMachine::noAnswerWithin("the keep-alive", kCommandWaitMs).c_str());
                    return transit<Disconnected>();
                }
            }
            return discard_event();
        }, [&](const char* what) {
            // An exception during a tick is logged under the connection name rather than the port
            // name that logLine uses.
            const std::string& name = m.device->hardwareInfo.connectionName;
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Pindor (%s): EXCEPTION ITERATE: (%s)", logText(name).c_str(), logText(what).c_str());
        });
    }

    sc::result react(const EvLogin& ev) {
        Sm& m = outermost_context();
        return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
            const LoginParams& p = ev.params;
            // The bus first: a K-line login is refused as such, whatever runs on the CAN side.
            if (p.bus != kAnyBus && p.bus != kCanBus) {
                m.queueLoginResult(p, ev.requestId, Device::FailureReason::BusRefused);
                return discard_event();
            }
            settlePendingLogin(m);
            if (m.canManager->isConnected(p.address)) {
                m.queueLoginResult(p, ev.requestId, Device::FailureReason::AddressAlreadyConnected);
                return discard_event();
            }
            // Only one CAN login runs at a time, whether the manager still runs it or its request
            // id has not been settled yet.
            if (m.canManager->isLoggingIn() || m.pendingRequestId != -1) {
                m.queueLoginResult(p, ev.requestId, Device::FailureReason::LoginRunning);
                return discard_event();
            }
            m.pendingLogin = p;
            // Recorded before the login is handed to the manager, so if login throws, the failure
            // handler below can clear it.
            m.pendingRequestId = ev.requestId;
            m.canManager->login(p, ev.requestId);
            // An iterate is posted so the manager works on the login right after this reaction
            // instead of waiting for the host's next tick.
            post_event(EvIterate());
            return discard_event();
        }, [&](const char* what) {
            logFailure(m, "login", what);
            // The pending id is cleared only if it belongs to this request, so an earlier pending
            // login is left untouched.
            if (m.pendingRequestId == ev.requestId)
                m.pendingRequestId = -1;
            m.queueLoginResult(ev.params, ev.requestId, Device::FailureReason::BusNotServed);
        });
    }

    sc::result react(const EvLogout& ev) {
        Sm& m = outermost_context();
        // A logout for an id that no connection holds is answered at once, as it is outside
        // Connected.
        if (!DeviceMachine::holdsCanConnection(*m.canManager, ev.connectionId)) {
            answerLogout(m, ev); // an id no connection holds: nothing to end
            return discard_event();
        }
        return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
            m.canManager->logout(ev.connectionId);
            // An iterate is posted so the manager carries on with the logout straight away.
            post_event(EvIterate());
            return discard_event();
        }, [&](const char* what) { logFailure(m, "logout", what); });
    }
};

// ---------------------------------------------------------------------------------------------
// Machine

namespace {
// Throws invalid_argument on a null device, so a constructed Sm always has one.
Plugin::Hardware* required(Plugin::Hardware* device) {
    if (!device)
        throw std::invalid_argument("Pindor::Sm needs its device");
    return device;
}
} // namespace

// The CAN manager is created for kChannel here; portName_ is read once as the prefix of every log
// line and stays empty without a port.
Sm::Sm(Plugin::Hardware* dev, zelq::ComPort* p)
    : device(required(dev)),
      logger(dev->logger),
      statusWord(&dev->status),
      exitFlag(dev->exitFlag),
      port(p),
      canManager(new Can::Manager(dev, kChannel)) {
    if (port)
        portName_ = logText(port->portName());
}

Sm::~Sm() {
    // Exit actions run while the manager still exists.
    terminate();
    repeats.flushAll();
}

void Sm::start() { initiate(); }
void Sm::stop() { terminate(); }
void Sm::scan() { process_event(EvScan()); }
void Sm::open() { process_event(EvOpen()); }
void Sm::login(const LoginParams& params, int32_t requestId) { process_event(EvLogin(params, requestId)); }
void Sm::logout(int32_t connectionId) { process_event(EvLogout(connectionId)); }
void Sm::iterate() {
    process_event(EvIterate());
    // repeats.flush runs after each tick's event, whatever state handled it.
    repeats.flush();
}
bool Sm::isConnected() const { return state_downcast<const Connected*>() != nullptr; }

void Sm::logLine(LogPriority priority, LogColour colour, const char* format, ...) {
    // The logger's filter is asked before formatting, so a line that would not pass costs no
    // vsnprintf; text longer than the 1600-byte buffer is cut short.
    if (!logger || !logger->passes(LogType::Device, priority))
        return;
    char text[1600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logPrintf(logger, LogType::Device, priority, colour, "Pindor (%s): %s", portName_.c_str(), text);
}

// While the back-off timer runs, this returns false without touching the port. Otherwise it
// restarts the activity timer and resets break and RTS; a failure logs and starts a back-off of
// kBackOffMs, so scans skip probing until it expires.
bool Sm::reinitialise() {
    if (backOff.isRunning())
        return false;
    return Plugin::guarded([&] {
        activity.start();
        if (port) {
            port->clearBreak();
            port->setRts(true);
        }
    }, [&](const char* what) {
        logFailure(*this, "reinitialise", what);
        backOff.setDuration(kBackOffMs);
        backOff.start(kBackOffMs);
    });
}

bool Sm::findHardware(int baud) {
    // The exit flag or a missing port ends the probe without an attempt.
    if (exitFlag && exitFlag->load() != 0)
        return false;
    if (!port)
        return false;
    // A refused rate only means no adapter answers at it: no line for that.
    return Plugin::guardedOr([&] {
        // Set before the attempt, so after a success baudRate holds the rate that worked, which
        // EvOpen in Detected applies again.
        baudRate = baud;
        port->setBaudrate(baud);
        port->purge();
        // A bare carriage return is written and, after 10 ms, purged together with whatever came
        // back, and the line cutter is emptied, so only lines after the version command reach
        // parseVersion.
        port->writeBytes("\r", 1);
        platform::sleepMs(10);
        port->purge();
        receiveBuffer.clear();
        return parseVersion(execCommand(kCmdVersion, kProbeWaitMs));
    }, [&](const char* what) {
        if (std::string(what).find(kBaudRefusal) == std::string::npos)
            logFailure(*this, "findHardware", what);
        return false;
    });
}

// The first line that versionOf accepts decides, and true is returned even for a version that
// matches none of the known ones, which leaves adapterVariant as it was. A plain USB id wins over
// any version, and the device name is set only for the three filter variants.
bool Sm::parseVersion(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const auto version = versionOf(line);
        if (!version)
            continue;
        Device::HardwareInfo& info = device->hardwareInfo;
        info.firmwareVersion = *version;
        if (info.usbId == kUsbIdPlain || *version == kVersionPlain) {
            adapterVariant = Variant::Plain;
        } else if (*version == kVersionQorvd) {
            adapterVariant = Variant::Filter11;
            info.deviceName = kNameQorvd;
        } else if (*version == kVersionQorve) {
            adapterVariant = Variant::Filter29;
            info.deviceName = kNameQorve;
        } else if (*version == kVersionDxm1) {
            adapterVariant = Variant::Filter29;
            info.deviceName = kNameDxm1;
        }
        // The manager is always in filter mode; the variant decides what the filter commands look like.
        return true;
    }
    return false;
}

void Sm::queryAdapterInfo() {
    for (const char* command : {kCmdInfo, kCmdInfo2}) {
        for (const std::string& line : execCommand(command, kCommandWaitMs)) {
            if (line.size() > 1) {
                adapterInfo = line;
                logLine(LogPriority::Data, LogColour::Info, "adapter %s", logText(line).c_str());
                return;
            }
        }
    }
}

std::vector<std::string> Sm::readLines() {
    std::vector<std::string> lines;
    if (!port)
        return lines;
    char buffer[kReadChunk];
    // After a loss the port is not read again; a negative read notes the loss, and an empty read
    // returns nothing.
    if (loss.lost())
        return lines;
    const int32_t n = port->readAvailable(reinterpret_cast<uint8_t*>(buffer), int32_t(kReadChunk));
    if (n < 0)
        noteLoss(DeviceMachine::kReadFailed);
    if (n <= 0)
        return lines;
    // Only whole lines come out of receiveBuffer; the rest of a partial line waits there for the
    // next read.
    receiveBuffer.feed(buffer, size_t(n), lines);
    noteDropped();
    if (!lines.empty()) {
        // Only whole lines are life: a stream without line ends is no adapter talking.
        activity.start();
        linesReceived += lines.size();
    }
    return lines;
}

// Logs and posts EvFault only when loss.note() accepts the loss. On false the caller may log its
// own error, as execCommand does for a failed write.
bool Sm::noteLoss(const char* why) {
    if (!loss.note())
        return false;
    logLine(LogPriority::Always, LogColour::Error, "adapter lost (%s)", why);
    post_event(EvFault());
    return true;
}

void Sm::noteDropped() {
    bool began = false;
    const size_t dropped = receiveBuffer.takeDropped(&began);
    static const std::string kind = "more than " + std::to_string(LineCutter::kMaxPending) + " characters without line end";
    // Logged only when takeDropped reports dropped characters and sets began; repeats.admit limits
    // how often this kind is logged.
    if (began && dropped > 0 && repeats.admit(kind.c_str()))
        logLine(LogPriority::Always, LogColour::Error,
                "more than %zu characters without line end: dropped up to the next line end", LineCutter::kMaxPending);
}

// Returns the lines that answer command. The result is empty when there is no command, no port or
// a loss, and also when the write fails or nothing answers within timeoutMs. It polls every 1 ms
// and returns with the first read batch that holds any answer line, so later lines of a longer
// answer arrive in a later read.
std::vector<std::string> Sm::execCommand(const std::string& command, int timeoutMs) {
    std::vector<std::string> answer;
    if (command.empty() || !port || loss.lost())
        return answer;
    auto keep = [this](std::string line) {
        if (!keepLines)
            return;
        // At kMaxKeptLines the oldest line is dropped before the push, so the queue never grows
        // past that size.
        if (keptLines.size() >= kMaxKeptLines) {
            keptLines.pop_front();
            static const std::string kind = "more than " + std::to_string(kMaxKeptLines) + " lines during a command";
            if (repeats.admit(kind.c_str()))
                logLine(LogPriority::Always, LogColour::Error, "more than %zu lines during a command: oldest dropped",
                        kMaxKeptLines);
        }
        keptLines.push_back(std::move(line));
    };
    // Whatever came before the command does not answer it.
    for (std::string& line : readLines())
        keep(std::move(line));

    Timeout timeout;
    timeout.start(timeoutMs);
    const std::string bytes = command + kCr;
    // A later single BEL line is reported against lastCommand in processRxLine.
    lastCommand = command;
    if (!port->writeBytes(bytes.data(), int32_t(bytes.size()))) {
        // Outside Connected (a probe) a dead port is no loss: it only finds nothing.
        if (!noteLoss(DeviceMachine::kWriteFailed))
            logLine(LogPriority::Always, LogColour::Error, "cannot write %s", logText(command).c_str());
        return answer;
    }
    for (;;) {
        for (std::string& line : readLines()) {
            if (isUnasked(classify(line)))
                keep(std::move(line));
            else
                answer.push_back(std::move(line));
        }
        if (!answer.empty() || timeout.isExpired())
            return answer;
        platform::sleepMs(1);
    }
}

void Sm::processKeptLines() {
    while (!keptLines.empty()) {
        // Each line is taken off the queue before it is processed.
        const std::string line = std::move(keptLines.front());
        keptLines.pop_front();
        processRxLine(line);
    }
}

void Sm::runCommand(const char* command) {
    // The answer lines are processed before the lines kept while the command ran, so a kept frame
    // is handled after the command's answer.
    for (const std::string& line : execCommand(command, kCommandWaitMs))
        processRxLine(line);
    processKeptLines();
}

void Sm::processRxLine(const std::string& line) {
    if (line.empty())
        return;
    // A single BEL line is logged against the last command sent.
    if (line.size() == 1 && line[0] == kBel && repeats.admit("Command Error", LogPriority::Data, LogColour::Received))
        logLine(LogPriority::Data, LogColour::Received, "Command Error %s", logText(lastCommand).c_str());
    // Only lines starting with t are parsed as frames; CR and z lines are passed over silently,
    // and anything else is logged as unknown.
    switch (line[0]) {
    case kCr:
    case 'z':
        return;
    case 't':
        break;
    default:
        if (repeats.admit("unknown msg->"))
            logLine(LogPriority::Always, LogColour::Error, "unknown msg-> %s", logText(line).c_str());
        return;
    }
    auto frame = parseFrameLine(line);
    if (!frame) {
        // Dropped alone: the next line in the buffer may be good.
        if (repeats.admit("RegExp(no Match): 11Bit-Msg->"))
            logLine(LogPriority::Always, LogColour::Error, "%s",
                    Plugin::refusalLine("RegExp(no Match): 11Bit-Msg-> " + logText(line), frame.error()).c_str());
        return;
    }
    // A parsed frame is stamped with the device clock and given first to the device as bus data,
    // then to the CAN manager.
    frame->time = device->now();
    device->dataFromBus(*frame, kChannel, -1);
    canManager->onReceive(*frame);
    if (frame->canId == kDiagnosticResponseId && logger && logger->passes(LogType::Device, LogPriority::Data))
        logLine(LogPriority::Data, LogColour::Received, "rxConfirmation &lt;- %s", frame->toString().c_str());
}

void Sm::raiseSerialRate() {
    // Only adapters whose info line contains kSerialRateAdapter are switched; an empty or error
    // answer leaves the port at its old rate.
    if (adapterInfo.find(kSerialRateAdapter) == std::string::npos || !port)
        return;
    // The adapter answers at the old rate and then switches.
    const auto answer = execCommand(kCmdSerialRate250k, kSerialRateWaitMs);
    if (answer.empty() || classify(answer.front()) == LineKind::Error)
        return;
    baudRate = kRaisedBaud;
    // After the switch, the port and the line cutter are emptied so no bytes read at the old rate
    // mix into lines at the new one.
    port->setBaudrate(kRaisedBaud);
    port->purge();
    receiveBuffer.clear();
}

// Drains every frame the device has queued on kChannel. A frame that cannot be formatted is
// reported written with false and logged. Once the loss is noted, the write lambda fails, so the
// remaining frames fail without touching the port. Only a written frame gets a transmit
// confirmation.
void Sm::transmit() {
    if (!device)
        return;
    Plugin::CanPacket frame;
    int32_t packetId = -1;
    while (device->readCanPacket(kChannel, frame, packetId)) {
        formatFrameLine(frame, txLine_);
        if (!txLine_) {
            device->canPacketWritten(kChannel, false);
            logLine(LogPriority::Always, LogColour::Error, "frame (%03x) not sent: %s", unsigned(frame.canId),
                    txLine_.refusal.c_str());
            continue;
        }
        // Once the adapter is lost nothing more is written; each frame is still spoken for.
        if (!device->writeTakenCanPacket(
                kChannel, [&] { return port && !loss.lost() && port->writeString(txLine_.text); })) {
            noteLoss(DeviceMachine::kWriteFailed);
            continue;
        }
        txConfirmation(frame, packetId);
    }
}

// The confirmation carries the frame on kCanBus, the device clock's time and the packet id the
// frame was taken with.
void Sm::txConfirmation(const Plugin::CanPacket& frame, int packetId) {
    Device::Parameter::Data::BusPacket payload;
    payload.bus = kCanBus;
    payload.data = frame;
    payload.time = device->now();
    Device::Packet packet(Device::PacketType::transmitConfirmationBusPacket, payload);
    packet.id = packetId;
    device->writePluginResponse(packet);
    if (logger && logger->passes(LogType::Device, LogPriority::Data))
        logLine(LogPriority::Data, LogColour::Sent, "txConfirmation -> %s", frame.toString().c_str());
}

// The code keeps the bits that all ids share, and the mask marks them. For example, ids 0x100,
// 0x101 and 0x104 differ from 0x100 by 0x0, 0x1 and 0x4, so differing is 0x5, mask is 0xFFFFFFFA
// and code is 0x100. Filter29 then sends M00000100 and mfffffffa, while Filter11 sends M100 and
// m005, its mask inverted so that set bits mean any value. An empty set gives code 0 and an
// all-ones mask. Other variants get no commands.
void Sm::setAcceptanceFilter(const std::set<int32_t>& ids) {
    if (adapterVariant != Variant::Filter29 && adapterVariant != Variant::Filter11)
        return;
    uint32_t code = 0;
    uint32_t mask = 0xFFFFFFFFu;
    if (!ids.empty()) {
        const uint32_t first = uint32_t(*ids.begin());
        uint32_t differing = 0;
        for (int32_t id : ids)
            differing |= uint32_t(id) ^ first;
        mask = ~differing;
        code = first & mask;
    }
    char command[16];
    if (adapterVariant == Variant::Filter29) {
        std::snprintf(command, sizeof command, "M%08x", code);
        execCommand(command, kCommandWaitMs);
        std::snprintf(command, sizeof command, "m%08x", mask);
        execCommand(command, kCommandWaitMs);
    } else {
        std::snprintf(command, sizeof command, "M%03x", code);
        execCommand(command, kCommandWaitMs);
        std::snprintf(command, sizeof command, "m%03x", ~mask);
        execCommand(command, kCommandWaitMs);
    }
}

// Builds a failed login result for params with the given reason, every session field set to zero
// or -1, and queues it with the request id for the device to report.
void Sm::queueLoginResult(const LoginParams& params, int requestId, int reason) {
    LoginCommandResult result(params);
    result.sessionNumber = 0;
    result.state = Device::LoginState::Failed;
    result.reason = reason;
    result.baudrate = -1;
    result.connectionId = -1;
    result.connectionParameter = -1;
    result.loginFlag = 0;
    result.keyByte1 = 0;
    result.keyByte2 = 0;
    pendingResults.push_back({result, requestId});
}

} // namespace Pindor
