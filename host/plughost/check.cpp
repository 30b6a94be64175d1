// plughost check: asks the port-check program whether ports can be opened, starting it first when
// nothing listens (the host application does the same).
#include "host/plughost/Commands.h"
#include "host/plughost/Words.h"

#include "platform/PrivateDir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

namespace plughost {
namespace {

const char* const kUsage = "usage: plughost check [--quit] PORT...\n";
constexpr int kStartWaitMs = 10000; // a freshly started program may be slow to listen on a busy machine
constexpr int kResultWaitMs = 15000;
constexpr size_t kMinName = 2;        // "CHECK " and one character is a line the program ignores
constexpr size_t kMaxName = 240;      // the program reads lines of at most 256 bytes
constexpr size_t kMaxReplyLine = 4096;

using Clock = std::chrono::steady_clock;

// A connected socket to the program, the one owner of its descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool sendLine(const std::string& line) const {
        const std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

private:
    int fd_ = -1;
};

Socket connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return Socket();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen() || ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Socket();
    return socket;
}

std::string programBesideUs() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "portcheck";
    std::string path(self, size_t(n));
    return path.substr(0, path.find_last_of('/') + 1) + "portcheck";
}

// Starts the program detached (its own session, not our child), standard error to the log file.
bool startDetached(const std::string& program, const std::string& logFile, std::ostream& err) {
    if (::access(program.c_str(), X_OK) != 0) {
        err << "plughost check: cannot start " << printable(program) << ": " << std::strerror(errno) << "\n";
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        err << "plughost check: cannot start " << printable(program) << ": " << std::strerror(errno) << "\n";
        return false;
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        // A daemon holds no folder of ours busy.
        (void)!::chdir("/");
        const int null = ::open("/dev/null", O_RDWR);
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(log >= 0 ? log : null, 2);
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        const char* argv[] = {program.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        const char failed[] = "plughost check: exec of portcheck failed\n";
        (void)!::write(2, failed, sizeof failed - 1);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return true;
}

// Why the program would never answer a check of this name under the name we wait for, so that
// the wait would only run out; empty when it answers. It reads "CHECK" + a separator + the name as
// one line, with white space trimmed at both ends, and ignores a line of 7 characters or less.
std::string nameRefusal(const std::string& name) {
    if (name.empty())
        return "an empty port name";
    if (name.size() < kMinName)
        return "a port name has at least " + std::to_string(kMinName) +
               " characters; portcheck answers no shorter one";
    if (name.size() > kMaxName)
        return "a port name has at most " + std::to_string(kMaxName) + " bytes";
    for (char c : name)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            return "a port name holds no control character";
    if (name.back() == ' ')
        return "a port name does not end in a space; portcheck would check it without";
    return std::string();
}

struct CheckRequest {
    bool quit = false;
    std::vector<std::string> ports; // each once, in the order given
};

// Nothing when the arguments are not a check (said on err: the usage, or why a name is refused):
// an unknown option, a name the program would not answer, or neither a port nor --quit.
std::optional<CheckRequest> parseCheckArguments(const std::vector<std::string>& args, std::ostream& err) {
    CheckRequest request;
    for (const auto& a : args) {
        if (a == "--quit") {
            request.quit = true;
            continue;
        }
        if (a.rfind("--", 0) == 0) {
            err << kUsage;
            return std::nullopt;
        }
        const std::string why = nameRefusal(a);
        if (!why.empty()) {
            err << "plughost check: \"" << printable(a, 40) << "\": " << why << "\n";
            return std::nullopt;
        }
        if (std::find(request.ports.begin(), request.ports.end(), a) == request.ports.end())
            request.ports.push_back(a);
    }
    if (request.ports.empty() && !request.quit) {
        err << kUsage;
        return std::nullopt;
    }
    return request;
}

// Starts the program and waits for it to listen; a closed socket when it does not (said on err).
Socket startAndConnect(const std::string& folder, const std::string& socketPath, std::ostream& err) {
    const std::string logFile = folder + "/portcheck.log";
    if (!startDetached(programBesideUs(), logFile, err))
        return Socket();
    const auto until = Clock::now() + std::chrono::milliseconds(kStartWaitMs);
    Socket socket;
    while (!(socket = connectTo(socketPath)).isOpen() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!socket.isOpen())
        err << "plughost check: portcheck did not listen on " << printable(socketPath) << " within " << kStartWaitMs
            << " ms (see " << printable(logFile) << ")\n";
    return socket;
}

// Where reaching the program left us: connected, or done with the exit code.
struct Reach {
    Socket socket;
    int exitCode = 0; // when the socket is not open
};

// Connects to the program in our private folder, starting it first when nothing listens and there
// are ports to check.
Reach reachPortcheck(const CheckRequest& request, std::ostream& out, std::ostream& err) {
    const std::string folder = platform::privateRuntimeFolder("portcheck");
    const std::string why = platform::preparePrivateFolder(folder);
    if (!why.empty()) {
        err << "plughost check: " << printable(why) << "\n";
        return {Socket(), 2};
    }
    const std::string socketPath = folder + "/PluginMgrHelper";
    Socket socket = connectTo(socketPath);
    if (!socket.isOpen() && request.ports.empty()) {
        out << "portcheck is not running\n";
        return {Socket(), 0};
    }
    if (!socket.isOpen() && !(socket = startAndConnect(folder, socketPath, err)).isOpen())
        return {Socket(), 2};
    // The folder is ours, and so must be whoever serves the socket in it.
    if (!platform::peerAllowed(platform::peerUid(socket.fd()), ::geteuid())) {
        err << "plughost check: " << printable(socketPath) << " is served by another user\n";
        return {Socket(), 2};
    }
    return {std::move(socket), 0};
}

struct Verdicts {
    std::map<std::string, bool> ok; // port -> OK, for the ports that answered
    bool lost = false;              // the connection ended before every port answered
};

// Results of other clients' checks come to us too: only ours are printed, each once.
void takeVerdict(const std::string& line, const std::vector<std::string>& ports, Verdicts& verdicts,
                 std::ostream& out) {
    const size_t colon = line.rfind(": ");
    if (colon == std::string::npos)
        return;
    const std::string name = line.substr(0, colon), verdict = line.substr(colon + 2);
    const bool ours = std::find(ports.begin(), ports.end(), name) != ports.end();
    if (!ours || verdicts.ok.count(name) || (verdict != "OK" && verdict != "ERROR"))
        return;
    verdicts.ok[name] = verdict == "OK";
    out << printable(name) << ": " << verdict << "\n";
}

// Reads result lines until every port has its verdict, the wait is over or the connection ends.
Verdicts collectVerdicts(const Socket& socket, const std::vector<std::string>& ports, std::ostream& out) {
    Verdicts verdicts;
    std::string buffer;
    const auto until = Clock::now() + std::chrono::milliseconds(kResultWaitMs);
    while (verdicts.ok.size() < ports.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[512];
        const ssize_t n = ::recv(socket.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            verdicts.lost = true;
            break;
        }
        buffer.append(chunk, size_t(n));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            takeVerdict(buffer.substr(0, end), ports, verdicts, out);
            buffer.erase(0, end + 1);
        }
        if (buffer.size() > kMaxReplyLine)
            buffer.clear();
    }
    return verdicts;
}

// 0 when every port is OK; 1 when one is not, or gave no answer in time; 2 when the connection
// was lost before a port answered.
int exitCodeOf(const std::vector<std::string>& ports, const Verdicts& verdicts, std::ostream& err) {
    int code = 0;
    for (const auto& port : ports) {
        const auto r = verdicts.ok.find(port);
        if (r == verdicts.ok.end()) {
            if (verdicts.lost)
                err << printable(port) << ": connection to portcheck lost before the answer\n";
            else
                err << printable(port) << ": no answer within " << kResultWaitMs << " ms\n";
            code = verdicts.lost ? 2 : std::max(code, 1);
        } else if (!r->second) {
            code = std::max(code, 1);
        }
    }
    return code;
}

} // namespace

int checkCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::optional<CheckRequest> request = parseCheckArguments(args, err);
    if (!request)
        return 2;
    const Reach reach = reachPortcheck(*request, out, err);
    if (!reach.socket.isOpen())
        return reach.exitCode;
    for (const auto& port : request->ports)
        if (!reach.socket.sendLine("CHECK " + port)) {
            err << "plughost check: lost the connection to portcheck\n";
            return 2;
        }
    int code = exitCodeOf(request->ports, collectVerdicts(reach.socket, request->ports, out), err);
    if (request->quit && !reach.socket.sendLine("QUIT")) {
        err << "plughost check: could not send QUIT\n";
        code = 2;
    }
    return code;
}

} // namespace plughost
