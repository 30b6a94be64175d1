// plughost run PLUGIN.so [OPTIONS] [SCRIPT] (options in RunOptions.cpp, the port in RunPort.cpp)
// Creates the device and runs a script of host steps against it, one step a line, ticking iterate
// the way the host does and printing every packet the plug-in sends as one line. Standard input
// runs as it comes (each step once its line is complete), so a user can type at it and a program
// can feed it for a day; a script file is checked whole first. Nothing of either is kept past the
// step in progress. The steps are one table (steps() below): the line check, the runner and the
// usage text are made from it.
#include "host/Host.h"
#include "host/plughost/Commands.h"
#include "host/plughost/RunOptions.h"
#include "host/plughost/RunPort.h"
#include "host/plughost/RunWatch.h"
#include "host/plughost/ScriptInput.h"
#include "host/plughost/StopSignals.h"
#include "host/plughost/Words.h"
#include "platform/Time.h"
#include "shared/framework/CanPacket.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/ComPort.h"

#include <boost/any.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace plughost {

namespace {

using namespace Device::Parameter::Data;
namespace PT = Device::PacketType;

constexpr uint32_t kLoginTimeoutMs = 60000; // a K-line login with its retries takes seconds
constexpr size_t kMaxEchoedStep = 300;      // characters of a step shown before it runs
constexpr int32_t kMaxCanId = 0x1FFFFFFF;

// A number with its table's name beside it: "3 (logged in)"; the bare number when it has none.
std::string named(int32_t value, const std::string& name) {
    return name.empty() ? std::to_string(value) : std::to_string(value) + " (" + name + ")";
}

std::string loginStateName(int32_t state) {
    switch (state) {
    case Device::LoginState::InProgress: return "in progress";
    case Device::LoginState::LoggedIn: return "logged in";
    case Device::LoginState::Failed: return "failed";
    case Device::LoginState::Cancelled: return "cancelled";
    default: return std::string();
    }
}

std::string statusName(int32_t status) {
    namespace HS = Device::HardwareStatus;
    switch (status) {
    case HS::Constructed: return "constructed";
    case HS::Disconnected: return "disconnected";
    case HS::Detected: return "detected";
    case HS::PortOpen: return "port open";
    case HS::Alive: return "alive";
    case HS::EmulatorReady: return "emulator ready";
    default: return std::string();
    }
}

// Protocol and transport names from the framework's tables ("-" and "" are no names to show).
std::string shownName(const std::string& name) { return name == "-" ? std::string() : name; }

// The connection a packet speaks of; none for packets of no connection.
std::optional<int32_t> packetConnection(const Device::Packet& p) {
    if (const auto* c = boost::any_cast<ConnectionPacket>(&p.data)) return c->connectionId;
    if (const auto* a = boost::any_cast<LogAdapterMsg>(&p.data)) return a->connectionId;
    if (const auto* m = boost::any_cast<LogMsgCan>(&p.data)) return m->connectionId;
    if (const auto* id = boost::any_cast<int32_t>(&p.data))
        if (p.type == PT::loggedOut) return *id;
    return std::nullopt;
}

// How long a wait may go on: ms with nothing that keeps it alive. The step limit (send, frame,
// logout) is --step-timeout's and starts again with every packet keepsAlive takes; a request the
// stack keeps alive (an ECU that answers "response pending", a routine, an erase) is thus waited
// for as long as it lives, and one that goes silent still ends.
struct Limit {
    uint32_t ms;
    bool stepLimit;
    std::function<bool(const Device::Packet&)> keepsAlive;
};

class Runner;

// Tests watch what a run keeps (observeRunRecords).
std::function<void(size_t)>& keptObserverSlot() {
    static std::function<void(size_t)> observer;
    return observer;
}
const std::function<void(size_t)>& keptObserver() { return keptObserverSlot(); }


// What the device has sent so far, as the steps' waits read it, and no more: the marks of the one
// request, login or frame a step waits for (ids are never given twice, so a finished request's
// marks are never read again; kept, they would grow with every request of a day-long run), and the
// connections this run's logins gave. Recorded apart from how a packet is printed, so a change of
// the lines cannot change when a step is done.
struct Received {
    struct Connection {
        int32_t protocol = Device::Protocol::None;
        std::optional<double> loggedOutAt; // the stamp of its loggedOut
        bool logoutAsked = false;          // a logout went to the device: it is not asked twice
    };
    // The id the current step waits for (-1: none) and what has come for it.
    int32_t awaited = -1;
    bool awaitingLogin = false;
    bool loginAnswered = false, completed = false, answered = false, transmitted = false, confirmed = false;
    std::map<int32_t, Connection> connections; // given by this run's logins
    int32_t lastConnection = -1;               // of the last successful login
    bool loginFailed = false;

    void await(int32_t id, bool login = false) {
        awaited = id;
        awaitingLogin = login;
        loginAnswered = completed = answered = transmitted = confirmed = false;
    }
    // Records kept beyond the step in progress.
    size_t kept() const { return connections.size(); }
    bool given(int32_t connection) const { return connections.count(connection) > 0; }

    void record(const Device::Packet& p, double at) {
        if (const auto* id = boost::any_cast<int32_t>(&p.data)) {
            const auto c = connections.find(*id);
            if (p.type == PT::loggedOut && c != connections.end() && !c->second.loggedOutAt)
                c->second.loggedOutAt = at;
            return;
        }
        if (p.id != awaited || awaited < 0)
            return;
        if (const auto* r = boost::any_cast<LoginCommandResult>(&p.data)) {
            if (loginAnswered)
                return; // one answer per login: a second one gives nothing
            loginAnswered = true;
            if (r->state == Device::LoginState::LoggedIn) {
                lastConnection = r->connectionId;
                connections[r->connectionId] = Connection{r->params.protocol, std::nullopt};
            } else {
                loginFailed = true;
            }
        } else if (boost::any_cast<ConnectionPacket>(&p.data)) {
            if (p.type == PT::responseComplete) completed = true;
            if (p.type == PT::dataFromConnection) answered = true;
            if (p.type == PT::transmitConfirmationConnection) transmitted = true;
        } else if (boost::any_cast<BusPacket>(&p.data)) {
            if (p.type == PT::transmitConfirmationBusPacket) confirmed = true;
        }
    }
};

// One script step: the verbs that name it, its arguments, its help (lines after the first start
// with '\n'), the check of its words when the script is read (the refusal, empty when they are
// fine; none: nothing to check) and what it does when it runs. A new step is one row of steps().
struct StepVerb {
    std::vector<const char*> names;
    const char* args;
    size_t minArgs, maxArgs;
    const char* help;
    std::string (*check)(const std::vector<std::string>& words);
    bool (Runner::*run)(const std::vector<std::string>& words, std::string& failure);
};
const std::vector<StepVerb>& steps();
const StepVerb* findStep(const std::string& verb) {
    for (const StepVerb& s : steps())
        for (const char* name : s.names)
            if (verb == name) return &s;
    return nullptr;
}

// What a refused line offers instead: the step names, or the one step's form.
std::string unknownStep(const std::string& verb) {
    std::string names;
    for (const StepVerb& s : steps())
        for (const char* name : s.names) names += (names.empty() ? "" : ", ") + std::string(name);
    return "unknown step \"" + printable(verb) + "\"; steps: " + names + " (help shows their forms)";
}
std::string formOf(const StepVerb& step, const std::string& verb) {
    return *step.args ? verb + " " + step.args : verb + " takes none";
}

// A step's row of the help: its names, its form and what it does, at the help column.
constexpr size_t kStepHelpColumn = 30;
std::string stepRow(const StepVerb& step) {
    std::string synopsis = "  ";
    for (size_t i = 0; i < step.names.size(); ++i) synopsis += (i ? " | " : "") + std::string(step.names[i]);
    if (*step.args) synopsis += std::string(" ") + step.args;
    return usageRow(synopsis, step.help, kStepHelpColumn);
}

// The checks of the steps' words.
std::string numbersRefused(const std::vector<std::string>& w) {
    int32_t n = 0;
    for (size_t i = 1; i < w.size(); ++i)
        if (!parseNumber(w[i], n)) return "not a number: \"" + printable(w[i]) + "\"";
    return std::string();
}
std::string waitRefused(const std::vector<std::string>& w) {
    const std::string why = numbersRefused(w);
    int32_t n = 0;
    parseNumber(w[1], n);
    return !why.empty() || n >= 0 ? why : "a wait cannot be negative";
}
std::string connectionRefused(const std::vector<std::string>& w) {
    int32_t n = 0;
    return w[1] == "$" || parseNumber(w[1], n) ? std::string() : "not a connection: \"" + printable(w[1]) + "\"";
}
std::string sendRefused(const std::vector<std::string>& w) {
    const std::string why = connectionRefused(w);
    if (!why.empty()) return why;
    std::string bytes;
    if (!parseHexBytes(w, 2, bytes)) return "not hex bytes";
    if (bytes.size() > kMaxRequestBytes)
        return "a request carries at most " + std::to_string(kMaxRequestBytes) + " bytes, this one " +
               std::to_string(bytes.size());
    return std::string();
}
std::string helpRefused(const std::vector<std::string>& w) {
    return w.size() < 2 || findStep(w[1]) ? std::string() : unknownStep(w[1]);
}
std::string frameRefused(const std::vector<std::string>& w) {
    int32_t n = 0;
    if (!parseNumber(w[1], n) || n < 0 || n > kMaxCanId) return "not a CAN identifier: \"" + printable(w[1]) + "\"";
    std::string bytes;
    if (w.size() > 2 && !parseHexBytes(w, 2, bytes)) return "not hex bytes";
    if (bytes.size() > 8) return "a CAN frame carries at most 8 bytes";
    return std::string();
}

} // namespace

LineKind checkLine(const std::string& text, int line, Step& step, std::string& why) {
    step.line = line;
    step.words.clear();
    // Words apart by white space; a comment line is not split at all (a stream may hold many).
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (size_t at = 0; at < text.size();) {
        while (at < text.size() && space(text[at])) ++at;
        if (at == text.size()) break;
        if (step.words.empty() && text[at] == '#') return LineKind::Blank;
        const size_t start = at;
        while (at < text.size() && !space(text[at])) ++at;
        step.words.emplace_back(text, start, at - start);
    }
    if (step.words.empty()) return LineKind::Blank;
    const StepVerb* verb = findStep(step.words[0]);
    if (!verb) {
        why = unknownStep(step.words[0]);
        return LineKind::Refused;
    }
    const size_t args = step.words.size() - 1;
    if (args < verb->minArgs || args > verb->maxArgs) {
        why = "wrong number of arguments for " + step.words[0] + "; " + formOf(*verb, step.words[0]);
        return LineKind::Refused;
    }
    if (verb->check) {
        why = verb->check(step.words);
        if (!why.empty()) return LineKind::Refused;
    }
    return LineKind::Step;
}

bool checkScript(std::istream& in, const std::string& name, std::ostream& err) {
    std::string text, why;
    Step step;
    ScriptReader reader(in);
    while (reader.next(text)) {
        if (checkLine(text, reader.lineNumber(), step, why) == LineKind::Refused) {
            err << "plughost run: " << printable(name) << ":" << reader.lineNumber() << ": " << why << "\n";
            return false;
        }
    }
    if (!reader.error().empty()) {
        err << "plughost run: " << printable(name) << ":" << reader.lineNumber() << ": " << reader.error() << "\n";
        return false;
    }
    return true;
}

namespace {

class Runner {
public:
    // log is a file of the run's own (--log) or standard error; a file takes the run's own lines too.
    Runner(host::Host& host, std::ostream& out, std::ostream& log, bool logIsFile, uint32_t stepTimeoutMs,
           RunStreams streams)
        : host_(host), out_(out), log_(log), logIsFile_(logIsFile), stepTimeoutMs_(stepTimeoutMs),
          stdout_(&out == &std::cout), streams_(streams) {}

    // How the run takes a refused line or a failed step: at a terminal the session goes on after
    // either; with keepGoing a failed step is reported and the run goes on; otherwise the first
    // failed step ends the run, and a refused line ends it once the steps before it have run.
    struct Mode {
        bool terminal = false;
        bool keepGoing = false;
    };

    // Runs the steps as the reader hands their lines on, holding none but the one in progress.
    // 0 when every step ran and every login succeeded, 1 when a step failed or a login did not,
    // 2 when a line was refused (not at a terminal), 128 + the signal when SIGINT, SIGTERM or SIGHUP
    // ended the run (141 when standard output went, as SIGPIPE, 129 when its terminal did). At the
    // end of the input the run's connections are logged out and the device closed.
    int run(ScriptReader& reader, const std::string& scriptName, Mode mode) {
        std::string text, why;
        Step step;
        bool failed = false, refused = false;
        while (true) {
            if (stopSignal())
                return stop(scriptName, 0);
            if (!reader.next(text))
                break;
            const int line = reader.lineNumber();
            switch (checkLine(text, line, step, why)) {
            case LineKind::Blank:
                continue;
            case LineKind::Refused:
                refuse(scriptName, line, why);
                if (mode.terminal)
                    continue;
                refused = true;
                if (mode.keepGoing)
                    continue;
                return finish(scriptName, line, 2, "", false);
            case LineKind::Step:
                break;
            }
            std::string echo = "> ";
            for (size_t i = 0; i < step.words.size(); ++i) echo += (i ? " " : "") + step.words[i];
            say(printable(echo, kMaxEchoedStep));
            std::string failure;
            const bool ran = (this->*findStep(step.words[0])->run)(step.words, failure);
            if (stopSignal())
                return stop(scriptName, line);
            // A failed step that ends the run ends it as the end of the input does: its line, then
            // the connections logged out and the device closed.
            if (!ran && !mode.terminal && !mode.keepGoing)
                return finish(scriptName, line, 1, failure, true);
            if (!ran || !failure.empty()) {
                // A step that ran may still say something of it (a logout with nothing to log out).
                drain();
                say("plughost run: " + printable(scriptName) + ":" + std::to_string(line) + ": " + failure);
            }
            if (!ran)
                failed = true;
            if (keptObserver())
                keptObserver()(got_.kept());
        }
        // The input ends when its terminal hangs up too: that is an end from outside, not Ctrl-D.
        lookAtStreams();
        if (stopSignal())
            return stop(scriptName, 0);
        if (!reader.error().empty()) {
            refuse(scriptName, reader.lineNumber(), reader.error());
            return finish(scriptName, reader.lineNumber(), 2, "", false);
        }
        return finish(scriptName, 0, refused ? 2 : failed || got_.loginFailed ? 1 : 0,
                      scriptName == "stdin" ? "end of input" : "end of the script", false);
    }

    // Notes an end through the run's own streams (a reader or a terminal gone); from any thread.
    void lookAtStreams() const { plughost::lookAtStreams(streams_); }

    // Between lines of a stream: the device keeps running while its user types.
    void idle() {
        host_.iterate();
        drain();
    }

    // After the device is gone: whatever it sent on its way out.
    void drain() {
        for (const auto& packet : host_.takePackets()) {
            // Stamped when the device sent it, on the host-start clock the log lines use too.
            const double at = packet.time > 0 ? packet.time : nowMs();
            got_.record(packet, at);
            if (keepsAlive_ && keepsAlive_(packet)) {
                aliveHostMs_ = nowMs();
                aliveStamp_ = at;
            }
            print(packet, at);
        }
        awaitedLogin_.store(got_.awaitingLogin && !got_.loginAnswered ? got_.awaited : -1);
        printLog();
    }

    // The device's log entries so far, each line as it happens, whatever the output is: a run cut
    // short keeps all it printed. From the host's thread after each tick, and from the run's watch
    // while the host's thread is inside the device (a login that runs for seconds shows its lines
    // as they come).
    void printLog() {
        std::lock_guard<std::mutex> lock(outMutex_);
        const auto entries = host_.takeLogEntries();
        for (const auto& entry : entries) log_ << "log " << stamp(entry.time) << " " << printable(plainLogText(entry.text)) << "\n";
        if (!entries.empty())
            flushLog();
    }

    // The login whose result the run waits for (-1: none), for the watch to cancel from its thread.
    int32_t awaitedLogin() const { return awaitedLogin_.load(); }
    // Called once when writing the log fails (a full disk, /dev/full).
    void onLogFailure(std::function<void()> report) { logFailure_ = std::move(report); }

    // The steps, one handler each (their words were checked when the script was read). A handler
    // that fails says why in failure; one that succeeds may leave a line there too.
    bool deviceCall(const std::vector<std::string>& w, std::string&) {
        const std::string& verb = w[0];
        Plugin::Hardware& device = host_.device();
        if (verb == "close") {
            close();
            return true;
        }
        const bool ok = verb == "scan" ? host_.scan() : host_.open();
        deviceUsed_ = true;
        // Whatever open answered: a device may come into service after it returns.
        if (verb == "open") opened_ = true;
        drain();
        say(stamp(nowMs()) + " " + verb + " -> " + (ok ? "true" : "false") + " (status " + statusOf(device) + ")");
        return true;
    }

    bool wait(const std::vector<std::string>& w, std::string&) {
        const int32_t ms = number(w[1]);
        const double until = nowMs() + ms;
        // At least one tick, however late this thread runs: a wait always lets the device run.
        if (ms > 0) {
            do {
                tick();
            } while (nowMs() < until && !stopSignal());
        }
        drain();
        return true;
    }

    bool login(const std::vector<std::string>& w, std::string& failure) {
        LoginParams params;
        params.bus = BusId{number(w[1]), number(w[2])};
        params.address = number(w[3]);
        params.protocol = number(w[4]);
        params.transport = number(w[5]);
        if (w.size() > 6) params.baudrate = number(w[6]);
        const int32_t id = nextId_++;
        got_.await(id, true);
        awaitedLogin_.store(id); // a signal during the call cancels it
        host_.login(params, id);
        return waitFor([&] { return got_.loginAnswered; }, {kLoginTimeoutMs, false, {}},
                       "login result " + std::to_string(id), failure);
    }

    bool send(const std::vector<std::string>& w, std::string& failure) {
        int32_t connection = 0;
        if (!connectionOf(w[1], connection, failure))
            return false;
        // A connection that has ended answers nothing: its request is not even queued.
        if (ended(connection, ": the request is not sent", failure))
            return false;
        if (notOpen("the request", failure))
            return false;
        // Held so that a request still waiting in it can be taken back, even once the device has
        // let the connection go.
        const auto record = host_.device().findConnection(connection);
        if (!record) {
            failure = "the device holds no connection " + std::to_string(connection) + ": the request is not sent";
            return false;
        }
        std::string bytes;
        parseHexBytes(w, 2, bytes);
        Device::Packet packet(PT::writeConnection, ConnectionPacket(connection, 0.0, bytes, -1));
        packet.id = nextId_++;
        const int32_t id = packet.id;
        got_.await(id);
        host_.writeConnectionQueue(packet);
        // A KWP1281 connection sends no response-complete: its one answer block ends the step. A
        // request the stack sends without waiting for an answer has none either: its transmit
        // confirmation ends the step.
        const int32_t protocol = got_.connections.at(connection).protocol;
        const bool kwp1281 = protocol == Device::Protocol::Kwp1281;
        const bool unanswered = expectsNoAnswer(protocol, bytes, 0);
        const std::string what = std::string(unanswered ? "the transmit confirmation of request "
                                             : kwp1281  ? "the answer to request "
                                                        : "response-complete of request ") +
                                 std::to_string(id);
        const bool& mark = unanswered ? got_.transmitted : kwp1281 ? got_.answered : got_.completed;
        auto done = [&] { return mark; };
        // Alive while anything comes for the request: its id (a pending answer, a confirmation, the
        // answer) or data of its connection.
        auto forRequest = [connection, id](const Device::Packet& p) {
            const auto* c = boost::any_cast<ConnectionPacket>(&p.data);
            return c && c->connectionId == connection && (p.id == id || p.type == PT::dataFromConnection);
        };
        // The device ends the connection under the request (the ECU went silent or said goodbye,
        // the adapter went away): nothing more will come, so the step ends there. The stacks
        // settle such a request with its response-complete right before the loggedOut, in the
        // same drain: that is an end too, unless the request had its answer (a stop request
        // answered, then the session closed).
        if (waitFor(done, {stepTimeoutMs_, true, forRequest}, what, failure, [&] {
                return !(done() && got_.answered) && ended(connection, " while waiting for " + what, failure);
            }))
            return true;
        const bool queued =
            host::Host::takeBack(*record->requests, packet) || host::Host::takeBack(*record->urgentRequests, packet);
        // Nothing comes for a request whose connection has ended.
        tookBack(queued, !got_.connections.at(connection).loggedOutAt, "request", "answer", id, failure);
        return false;
    }

    bool frame(const std::vector<std::string>& w, std::string& failure) {
        if (notOpen("the frame", failure))
            return false;
        const BusId bus(BusId::Can, 1);
        // Held so that a frame still waiting in it can be taken back, even from a queue the
        // device has since replaced (whose frames it never writes).
        const auto queue = host_.busQueue(bus);
        if (!queue) {
            failure = "the device has no raw CAN channel on bus 6/1: the frame is not sent";
            return false;
        }
        const int32_t canId = number(w[1]);
        std::string bytes;
        if (w.size() > 2) parseHexBytes(w, 2, bytes);
        BusPacket payload;
        payload.bus = bus;
        payload.data = Plugin::CanPacket(canId, bytes, canId > 0x7FF ? 1 : 0);
        Device::Packet packet(PT::writeBus, payload);
        packet.id = nextId_++;
        const int32_t id = packet.id;
        got_.await(id);
        host_.writeBusQueue(packet);
        // Nothing but its confirmation comes for a frame: the limit runs from the step's start.
        if (waitFor([&] { return got_.confirmed; }, {stepTimeoutMs_, true, {}},
                    "the transmit confirmation of frame " + std::to_string(id), failure))
            return true;
        tookBack(host::Host::takeBack(*queue, packet), true, "frame", "confirmation", id, failure);
        return false;
    }

    bool logout(const std::vector<std::string>& w, std::string& failure) {
        int32_t connection = 0;
        if (!connectionOf(w[1], connection, failure))
            return false;
        // Logged out already (by this run or by the device): the device is not asked again.
        if (ended(connection, ": nothing to log out", failure))
            return true;
        got_.connections.at(connection).logoutAsked = true;
        host_.logout(connection);
        // Alive while the connection says anything: a request it still finishes, its adapter's lines.
        auto forConnection = [connection](const Device::Packet& p) { return packetConnection(p) == connection; };
        return waitFor([&] { return bool(got_.connections.at(connection).loggedOutAt); },
                       {stepTimeoutMs_, true, forConnection},
                       "loggedOut of connection " + std::to_string(connection), failure);
    }

    // The steps' forms and what they do, from the one table; at a terminal, in a pipe and in a file
    // alike (a script is one language wherever it comes from, and this touches no device).
    bool help(const std::vector<std::string>& w, std::string&) {
        std::string text;
        for (const StepVerb& s : steps())
            if (w.size() < 2 || &s == findStep(w[1])) text += stepRow(s);
        text.pop_back();
        say(text);
        return true;
    }

    bool option(const std::vector<std::string>& w, std::string&) {
        Plugin::Hardware& device = host_.device();
        device.optionValues[w[1]] = w[2];
        device.applyHardwarePreselectionOptions();
        device.getHardwarePreselectionOptionsInfo(nextId_++);
        drain();
        return true;
    }

private:
    double nowMs() const {
        return double(platform::performanceCounter() - host_.context().startTime) * 1000.0 /
               double(platform::performanceFrequency());
    }
    static std::string stamp(double ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%9.1f", ms);
        return text;
    }

    // A connection one of this run's logins gave ("$": the last successful login's); anything
    // else is refused at once: no device answers for it, and a wait would only run out.
    bool connectionOf(const std::string& word, int32_t& connection, std::string& failure) const {
        if (word == "$") {
            if (got_.lastConnection < 0) {
                failure = "$: no login of this run has succeeded yet";
                return false;
            }
            connection = got_.lastConnection;
            return true;
        }
        connection = number(word);
        if (!got_.given(connection)) {
            failure = "connection " + std::to_string(connection) + ": no login of this run gave it";
            return false;
        }
        return true;
    }

    static int32_t number(const std::string& word) {
        int32_t n = 0;
        parseNumber(word, n); // checked when the script was read
        return n;
    }

    // Whether the device has sent loggedOut for the connection; if so, failure says so.
    bool ended(int32_t connection, const std::string& context, std::string& failure) const {
        const auto& at = got_.connections.at(connection).loggedOutAt;
        if (!at)
            return false;
        failure = "connection " + std::to_string(connection) + " ended (loggedOut at " + trimmed(stamp(*at)) +
                  " ms)" + context;
        return true;
    }
    static std::string trimmed(const std::string& text) { return text.substr(text.find_first_not_of(' ')); }

    // A frame or request goes only to a device that an open step has brought into service; before
    // that (or after close) it would wait in its queue and go out with a later open.
    bool notOpen(const std::string& what, std::string& failure) const {
        if (opened_)
            return false;
        failure = std::string("the device is not open (no open since the run began or since its close): ") + what +
                  " is not sent";
        return true;
    }

    // After a send or frame that failed: what became of the packet, on its failure line. One still
    // in its queue was just taken back and never reaches the wire; one the device had taken may
    // still go out, and what comes for it is printed under its id.
    static void tookBack(bool wasQueued, bool replyMayCome, const char* what, const char* reply, int32_t id,
                         std::string& failure) {
        if (failure.empty())
            return; // abandoned to a signal: the run's own line says why
        if (wasQueued)
            failure += std::string("; the ") + what + " was still queued: taken back, never sent";
        else if (replyMayCome)
            failure += std::string("; the device had taken the ") + what + ": a late " + reply +
                       " is printed under id " + std::to_string(id);
    }

    // Ticks until done; fails when the limit runs out first (measured from the step's start or the
    // last packet that kept it alive, on the host's clock) or when gaveUp says the wait is hopeless
    // (asked first, so what came in one drain with the end cannot count as done).
    bool waitFor(const std::function<bool()>& done, const Limit& limit, const std::string& what, std::string& failure,
                 const std::function<bool()>& gaveUp = {}) {
        keepsAlive_ = limit.keepsAlive;
        aliveHostMs_ = -1;
        struct Unwatch {
            Runner& r;
            ~Unwatch() { r.keepsAlive_ = nullptr; }
        } unwatch{*this};
        const double start = nowMs();
        while (true) {
            drain();
            if (gaveUp && gaveUp()) return false;
            if (done()) return true;
            if (stopSignal() && !stopping_) return false; // the run ends: the step is abandoned
            if (nowMs() >= std::max(start, aliveHostMs_) + limit.ms) {
                failure = "timed out after " + std::to_string(limit.ms) + " ms waiting for " + what;
                if (limit.stepLimit)
                    failure += aliveHostMs_ < 0 ? " (the step limit; --step-timeout MS sets it)"
                                                : " (the step limit, since its last packet at " +
                                                      trimmed(stamp(aliveStamp_)) + " ms; --step-timeout MS sets it)";
                return false;
            }
            tick();
        }
    }

    // A signal, or a stream of the run gone (standard output, a terminal): the step in progress is
    // abandoned (a login running inside the device has been cancelled from the watch already), the
    // connections this run's logins gave are logged out and the device is closed, within the step
    // limit of the wind-down's start whatever the device does (see windDown). Returns 128 + the
    // signal, as shells report it (141 for standard output gone, as SIGPIPE; 129 for a terminal).
    int stop(const std::string& scriptName, int line) {
        stopping_ = true;
        windDown(scriptName, line, stopReason(), true);
        return 128 + stopSignal();
    }

    // The end of the run's input, a failed step or a refused line that ends it: the same wind-down
    // as after a signal, said in one line headed why (a failed step's line is said even with nothing
    // to wind down: sayAlone; a refusal's own line has said why already: why is empty).
    int finish(const std::string& scriptName, int line, int code, const std::string& why, bool sayAlone) {
        windDown(scriptName, line, why, sayAlone);
        // A signal during that wind-down bounded it; the status still says the run was ended.
        return stopSignal() ? 128 + stopSignal() : code;
    }

    // Logs out the connections this run's logins gave (a login still waiting for its result is
    // cancelled, and a connection it gives all the same goes too) and closes the device, saying so
    // in one line headed why. At the end of the input or after a failed step the logouts are waited
    // for as a logout step waits: the step limit, started again with every packet for the
    // connections (a stack lets the request in flight end first, and its answer is printed). A run
    // ended from outside has abandoned its step, and waits on none of it: the limit counts from the
    // start of the wind-down and nothing starts it again, so an ECU that keeps a request pending for
    // minutes cannot keep the process holding the port; a signal during a wind-down bounds it so from
    // then on. When the limit runs out the device is closed all the same, and a line names what was
    // not logged out; a second signal ends the run at once.
    void windDown(const std::string& scriptName, int line, const std::string& why, bool sayAlone) {
        drain();
        // A script that closed the device has ended its connections its own way.
        if (!sayAlone && !deviceUsed_)
            return;
        const bool loginWaiting = got_.awaitingLogin && !got_.loginAnswered;
        std::vector<int32_t> open = openConnections();
        std::vector<std::string> todo;
        if (!open.empty())
            todo.push_back("logging out " + std::to_string(open.size()) +
                           (open.size() == 1 ? " connection" : " connections"));
        if (loginWaiting)
            todo.push_back("cancelling login " + std::to_string(got_.awaited));
        if (deviceUsed_)
            todo.push_back("closing the device");
        if (todo.empty() && !sayAlone)
            return;
        std::string doing;
        for (size_t i = 0; i < todo.size(); ++i)
            doing += (i == 0 ? "; " : i + 1 == todo.size() ? " and " : ", ") + todo[i];
        if (!why.empty())
            say("plughost run: " + printable(scriptName) + (line > 0 ? ":" + std::to_string(line) : "") + ": " + why +
                doing);
        if (loginWaiting)
            host_.cancelLogin(got_.awaited);
        std::set<int32_t> loggingOut;
        bool bounded = false; // nothing keeps the wait alive: an end from outside
        const auto bound = [&] {
            bounded = true;
            keepsAlive_ = nullptr;
            aliveHostMs_ = -1;
        };
        keepsAlive_ = [&loggingOut](const Device::Packet& p) {
            const auto connection = packetConnection(p);
            return connection && loggingOut.count(*connection) > 0;
        };
        aliveHostMs_ = -1;
        if (stopping_)
            bound();
        const uint32_t limitMs = stepTimeoutMs_;
        const double start = nowMs();
        while (true) {
            // One whose logout step ran out is waited for again, not asked again.
            for (int32_t connection : openConnections()) {
                auto& record = got_.connections.at(connection);
                if (loggingOut.insert(connection).second && !record.logoutAsked) {
                    record.logoutAsked = true;
                    host_.logout(connection);
                }
            }
            if ((!loginWaiting || got_.loginAnswered) && openConnections().empty())
                break;
            if (!bounded && stopSignal())
                bound();
            if (nowMs() >= std::max(start, aliveHostMs_) + limitMs)
                break;
            tick();
        }
        keepsAlive_ = nullptr;
        if (loginWaiting && !got_.loginAnswered)
            say("plughost run: login " + std::to_string(got_.awaited) + " gave no result within " +
                std::to_string(limitMs) + " ms of its cancel");
        const std::vector<int32_t> left = openConnections();
        if (!left.empty())
            say("plughost run: " + connectionsNamed(left) + " sent no loggedOut within " + std::to_string(limitMs) +
                " ms" + (bounded ? " of the wind-down's start" : "") +
                (deviceUsed_ ? "; closing the device all the same" : ""));
        if (deviceUsed_)
            close();
    }

    // "connection 3", "connections 2 and 5", "connections 1, 2 and 5".
    static std::string connectionsNamed(const std::vector<int32_t>& ids) {
        std::string text = ids.size() == 1 ? "connection " : "connections ";
        for (size_t i = 0; i < ids.size(); ++i)
            text += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[i]);
        return text;
    }

    // A line that is no step, or one that cannot be read, once the run is under way: one line among
    // the run's own, as a failed step says why (a user who keeps the device's log off the terminal
    // still sees it).
    void refuse(const std::string& scriptName, int line, const std::string& why) {
        drain();
        say("plughost run: " + printable(scriptName) + ":" + std::to_string(line) + ": " + why);
    }

    std::vector<int32_t> openConnections() const {
        std::vector<int32_t> open;
        for (const auto& c : got_.connections)
            if (!c.second.loggedOutAt)
                open.push_back(c.first);
        return open;
    }

    void close() {
        host_.close();
        deviceUsed_ = opened_ = false;
        drain();
        // close has no result of its own; its line says it returned, and the status it left.
        say(stamp(nowMs()) + " close -> done (status " + statusOf(host_.device()) + ")");
    }

    static std::string statusOf(Plugin::Hardware& device) {
        const int32_t status = device.status.load();
        return named(status, statusName(status));
    }

    // Hands the log on; a failure to write it is said once, and the run goes on. Under outMutex_.
    void flushLog() {
        if (!log_.flush() && logFailure_ && !logFailed_) {
            logFailed_ = true;
            logFailure_();
        }
    }

    // One line of the run's own in its log file, marked apart from the device's "log" lines: the log
    // then tells how the run went and ended even where standard output is gone. Under outMutex_.
    void logOwn(const std::string& line) {
        log_ << "run " << line << "\n";
        flushLog();
    }

public:
    // One line of standard output, handed on at once, and into the log file when there is one.
    // Once standard output cannot be written (its reader quit, its terminal went away) nothing more
    // is, and the run ends as after a signal.
    void say(const std::string& line) {
        std::lock_guard<std::mutex> lock(outMutex_);
        if (logIsFile_)
            logOwn(line);
        if (outputGone_ || (stdout_ && outputGone()))
            return;
        errno = 0;
        out_ << line << "\n";
        out_.flush();
        const int error = errno;
        // Standard output through stdio takes a failed write without failing the stream.
        if (!out_ || (stdout_ && std::ferror(stdout))) {
            outputGone_ = true;
            noteOutputGone(error);
        }
    }

private:
    // One host tick: iterate, then take what the device sent.
    void tick() {
        host_.iterate();
        drain();
        platform::sleepMs(1);
    }

    void print(const Device::Packet& p, double at) {
        std::ostringstream line;
        line << stamp(at) << " " << p.typeName() << " id=" << p.id;
        if (const auto* r = boost::any_cast<LoginCommandResult>(&p.data)) {
            char keys[8];
            std::snprintf(keys, sizeof keys, "%02x %02x", r->keyByte1, r->keyByte2);
            line << " state=" << named(r->state, loginStateName(r->state)) << " reason="
                 << (r->reason == 0 ? std::string("0") : named(r->reason, Device::failureReasonMeaning(r->reason)))
                 << " baud=" << r->baudrate << " conn=" << r->connectionId << " keys=" << keys
                 << " address=" << r->params.address
                 << " protocol=" << named(r->params.protocol, shownName(protocolName(r->params.protocol)))
                 << " transport=" << named(r->params.transport, shownName(transportProtocolName(r->params.transport)));
        } else if (const auto* c = boost::any_cast<ConnectionPacket>(&p.data)) {
            line << " conn=" << c->connectionId << " addr=" << c->address;
            if (!c->data.empty()) line << " data=" << printableHex(c->data);
        } else if (const auto* id = boost::any_cast<int32_t>(&p.data)) {
            line << " conn=" << *id;
        } else if (const auto* bus = boost::any_cast<BusPacket>(&p.data)) {
            line << " bus=" << bus->bus.type << "/" << bus->bus.number;
            if (const auto* frame = boost::any_cast<Plugin::CanPacket>(&bus->data)) line << " frame=" << frame->toString();
        } else if (const auto* m = boost::any_cast<LogMsg>(&p.data)) {
            line << " text=" << printable(m->text);
        } else if (const auto* a = boost::any_cast<LogAdapterMsg>(&p.data)) {
            line << " conn=" << a->connectionId << " dir=" << int(a->direction) << " text=" << printable(a->text);
        } else if (const auto* can = boost::any_cast<LogMsgCan>(&p.data)) {
            line << " conn=" << can->connectionId << " canId=" << can->canId << " data=" << printableHex(can->data);
        } else if (const auto* o = boost::any_cast<HardwarePreselectionOptionsInfo>(&p.data)) {
            line << " name=" << printable(o->name);
            for (const auto& option : o->options) line << " " << printable(option.key) << "=" << printable(option.currentValue);
        }
        // What the device says on its own goes with its log lines when those have a file: an open
        // TP 2.0 channel's tests alone come several a second, and must not come between the lines a
        // user types.
        if (logIsFile_ && onItsOwn(p)) {
            std::lock_guard<std::mutex> lock(outMutex_);
            logOwn(line.str());
            return;
        }
        say(line.str());
    }

    // The device's log messages, and the bus traffic no frame step asked for: the frames it hands up
    // and the confirmations of frames its own transports sent (id 0; a frame step's carry its id).
    static bool onItsOwn(const Device::Packet& p) {
        return boost::any_cast<LogMsg>(&p.data) || boost::any_cast<LogAdapterMsg>(&p.data) ||
               boost::any_cast<LogMsgCan>(&p.data) || (boost::any_cast<BusPacket>(&p.data) && p.id <= 0);
    }

    host::Host& host_;
    std::ostream& out_;
    std::ostream& log_;
    const bool logIsFile_;
    std::function<void()> logFailure_;
    bool logFailed_ = false;
    uint32_t stepTimeoutMs_;
    // The current wait's keep-alive test, and when (host clock, and the packet's own stamp) the last
    // packet it took came; -1: none yet.
    std::function<bool(const Device::Packet&)> keepsAlive_;
    double aliveHostMs_ = -1, aliveStamp_ = 0;
    int32_t nextId_ = 1;
    Received got_;
    bool deviceUsed_ = false; // scanned or opened, and not closed since
    bool opened_ = false;     // opened, and not closed since
    bool stopping_ = false;   // a signal ends the run: its waits are not cut short again
    // Standard output and the log are written from the host's thread and the watch's.
    std::mutex outMutex_;
    const bool stdout_; // out_ is standard output
    const RunStreams streams_;
    bool outputGone_ = false;
    std::atomic<int32_t> awaitedLogin_{-1};
};

// The script steps of plughost run, in the order its help lists them.
const std::vector<StepVerb>& steps() {
    static const std::vector<StepVerb> table = {
        {{"scan", "open", "close"}, "", 0, 0, "call the device's operation, print its result and status", nullptr,
         &Runner::deviceCall},
        {{"login"}, "BUSTYPE BUSNUMBER ADDRESS PROTOCOL TRANSPORT [BAUD]", 5, 6,
         "log in and wait for the one login result\n"
         "bus types: 1 any bus (number -1), 4 K-line, 5 second\n"
         "K-line, 6 CAN\n"
         "protocols: 1 autodetect, 2 KWP1281, 3 KWP2000, 4 OBD2,\n"
         "5 UDS, 6 raw\n"
         "transports: 1 any, 2 TP 2.0, 3 TP 1.6 & KWP2000, 4 TP 1.6\n"
         "& KWP1281, 5 ISO TP, 6 KWP2000, 7 KWP1281, 8 ISO 9141\n"
         "BAUD: the K-line rate, -1 or none for the device's choice",
         numbersRefused, &Runner::login},
        {{"send"}, "CONNECTION HEX...", 2, 10000,
         "send a request, wait for its response-complete as long\n"
         "as the request lives: the step limit (--step-timeout)\n"
         "starts again with every packet for it\n"
         "($ = the connection of the last successful login; a\n"
         "request with no answer by design, UDS 3E 80, waits for\n"
         "its transmit confirmation);\n"
         "fails at once when the connection has ended (loggedOut)",
         sendRefused, &Runner::send},
        {{"frame"}, "ID HEX...", 1, 10000,
         "put a raw CAN frame on bus 6/1, wait for its transmit\n"
         "confirmation (ID over 0x7FF: 29-bit)",
         frameRefused, &Runner::frame},
        {{"wait"}, "MS", 1, 1, "let the device run for MS milliseconds", waitRefused, &Runner::wait},
        {{"logout"}, "CONNECTION", 1, 1,
         "log out and wait for loggedOut; the step limit starts\n"
         "again with every packet for the connection",
         connectionRefused, &Runner::logout},
        {{"option"}, "KEY VALUE", 2, 2, "set a preselection option", nullptr, &Runner::option},
        {{"help", "?"}, "[STEP]", 0, 1, "list the steps with their forms (STEP: that one)", helpRefused,
         &Runner::help},
    };
    return table;
}

// Pieces laid out in lines of at most width characters, the later lines after the continuation.
std::string wrapped(const std::vector<std::string>& pieces, size_t width, const std::string& continuation) {
    std::string out, line;
    for (const std::string& word : pieces) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + continuation;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

constexpr size_t kCommandLineWidth = 100;
constexpr const char* kCommandContinuation = "\n      ";

} // namespace

void observeRunRecords(std::function<void(size_t)> observer) { keptObserverSlot() = std::move(observer); }

std::string runSynopsis() {
    std::vector<std::string> pieces = {"run", "PLUGIN.so"};
    for (const std::string& option : runOptionsSynopsis()) pieces.push_back(option);
    pieces.push_back("[SCRIPT]");
    return wrapped(pieces, kCommandLineWidth, kCommandContinuation);
}

std::string runHelp() {
    std::vector<std::string> pieces;
    std::istringstream intro("create the device and run a script of host steps");
    for (std::string word; intro >> word;) pieces.push_back(word);
    std::vector<std::string> names;
    for (const StepVerb& s : steps())
        for (const char* name : s.names) names.push_back(name);
    for (size_t i = 0; i < names.size(); ++i)
        pieces.push_back((i == 0 ? "(" : "") + names[i] + (i + 1 == names.size() ? ");" : ","));
    std::istringstream limit("a send waits as long as packets come for its request, a logout as long as they come "
                             "for its connection, until --step-timeout MS (default " +
                             std::to_string(kDefaultStepTimeoutMs) + ") pass with none");
    for (std::string word; limit >> word;) pieces.push_back(word);
    return wrapped(pieces, kCommandLineWidth, kCommandContinuation);
}

std::string runUsage() {
    std::string text = "usage: plughost run PLUGIN.so [OPTIONS] [SCRIPT]\n"
                       "  Creates the device and runs the script (a file, or standard input) one step a line.\n"
                       "  A file is checked whole before its first step; standard input (a pipe, a terminal)\n"
                       "  runs each step as soon as its line is complete. At a terminal a line that is no\n"
                       "  step is refused and the session goes on, as it does after a failed step; Ctrl-D\n"
                       "  ends it. The end of the input logs out the run's connections and closes the device.\n" +
                       runOptionsUsage() + "script steps ('#' starts a comment line; numbers are decimal or 0x-hex):\n";
    for (const StepVerb& s : steps()) text += stepRow(s);
    return text + "text from the device (log lines, packet texts, names) is printed as valid UTF-8:\n"
                  "  control characters and bytes that are not valid UTF-8 as \\xNN, a backslash as \\\\\n"
                  "a failed step in a file or a pipe ends the run as the end of the input does: its line,\n"
                  "  then the connections logged out and the device closed\n"
                  "SIGINT, SIGTERM or SIGHUP (the terminal closed) ends the run: the step is abandoned\n"
                  "  (a login running inside the device is cancelled at once), the connections are\n"
                  "  logged out and the device closed within the step limit of that moment, which\n"
                  "  no packet starts again; a second SIGINT or SIGTERM ends it at once. Standard\n"
                  "  output gone (its reader quit, its terminal went away) or a terminal that hangs\n"
                  "  up with SIGHUP ignored ends it the same way, seen during a step too, with\n"
                  "  nothing more written there\n"
                  "exit status: 0 every step ran and every login succeeded, 1 a step or login failed\n"
                  "  (timed out, its connection ended, or no login of this run gave it),\n"
                  "  2 a usage error (bad option, port or script line), 130 after SIGINT, 143 after\n"
                  "  SIGTERM, 129 after SIGHUP or a terminal gone (EIO), 141 after a reader quit (EPIPE)\n";
}

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    RunArgs a;
    if (const auto code = parseRunArgs(args, a, out, err)) return *code;

    // Standard input, a pipe or a terminal named as the script runs as it comes; a script file is
    // checked whole first, then read again as it runs, so its length costs no memory.
    const std::string name = a.script.empty() ? "stdin" : a.script;
    int fd = 0;
    struct CloseFd {
        int fd;
        ~CloseFd() {
            if (fd > 0) ::close(fd);
        }
    } closeFd{-1};
    bool streamed = true;
    if (!a.script.empty()) {
        std::string why;
        if (!scriptPathUsable(a.script, why)) {
            err << "plughost run: " << why << "\n";
            return 2;
        }
        fd = ::open(a.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err << "plughost run: cannot read " << printable(a.script) << "\n";
            return 2;
        }
        closeFd.fd = fd;
        struct stat st {};
        streamed = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(fd));
        if (!streamed) {
            WaitingInput file(fd, {}, {});
            std::istream in(&file);
            if (!checkScript(in, a.script, err)) return 2;
            if (::lseek(fd, 0, SEEK_SET) != 0) {
                err << "plughost run: " << printable(a.script)
                    << " cannot be read twice (checked, then run); give it on standard input\n";
                return 2;
            }
        }
    }
    Runner::Mode mode;
    mode.terminal = streamed && ::isatty(fd);
    mode.keepGoing = a.keepGoing;

    std::ofstream logFile;
    if (!a.log.empty()) {
        logFile.open(a.log, std::ios::trunc);
        if (!logFile) {
            err << "plughost run: cannot write " << printable(a.log) << "\n";
            return 2;
        }
    }
    std::ostream& log = a.log.empty() ? err : logFile;

    RunPort port; // outlives the host
    if (a.port)
        if (const int code = openRunPort(a, port, err)) return code;
    try {
        host::Host host(a.plugin, port.port.get(), a.base);
        // Show device, driver and protocol lines; leave out the per-packet framework traces.
        host.context().logger.setEnabled(true);
        host.context().logger.setMinimumPriority(LogPriority::Data);
        RunStreams streams;
        if (&out == &std::cout) {
            streams.output = STDOUT_FILENO;
            streams.outputTerminal = ::isatty(STDOUT_FILENO) != 0;
        }
        if (mode.terminal)
            streams.terminalInput = fd;
        Runner runner(host, out, log, !a.log.empty(), a.stepTimeoutMs, streams);
        if (!a.log.empty())
            runner.onLogFailure([&err, &a] {
                err << "plughost run: cannot write the log to " << printable(a.log) << ": " << std::strerror(errno)
                    << "; log entries from here on are lost\n";
            });
        armStopSignals();
        runner.say("device: " + printable(host.device().hardwareInfo.deviceName) + " (" +
                   (port.port ? "port " + printable(port.port->portName()) : std::string("no port")) + ")");
        for (const CanIdArg& row : a.canIds)
            host.device().canIdTable[row.address].ids.emplace_back(row.request, row.response);
        for (const auto& kv : a.sets) host.device().optionValues[kv.first] = kv.second;
        if (!a.sets.empty()) host.device().applyHardwarePreselectionOptions();
        RunWatch watch({[&host] { return host.insideDevice(); }, [&runner] { runner.printLog(); },
                        [&runner] { return runner.awaitedLogin(); },
                        [&host](int32_t login) { host.cancelLogin(login); }, [&runner] { runner.lookAtStreams(); }});
        // A stream keeps the device running while it waits for its next line, and a signal ends
        // that wait; a file's lines are there at once.
        WaitingInput input(fd, streamed ? std::function<void()>([&runner] { runner.idle(); }) : nullptr,
                           [] { return stopSignal() != 0; });
        std::istream in(&input);
        ScriptReader reader(in);
        const int code = runner.run(reader, name, mode);
        watch.stop(); // before the device goes
        host.destroyDevice();
        runner.drain();
        return code;
    } catch (const std::exception& e) {
        err << "plughost run: " << printable(e.what()) << "\n";
        return 1;
    }
}

} // namespace plughost
