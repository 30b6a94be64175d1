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
#include <ostream>
#include <thread>

namespace plughost {
namespace {

const char* const kUsage = "usage: plughost check [--quit] PORT...\n";
constexpr int kStartWaitMs = 10000; // a freshly started program may be slow to listen on a busy machine
constexpr int kResultWaitMs = 15000;
constexpr size_t kMaxName = 240;      // the program reads lines of at most 256 bytes
constexpr size_t kMaxReplyLine = 4096;

using Clock = std::chrono::steady_clock;

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

bool sendLine(int fd, const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool nameUsable(const std::string& name) {
    if (name.empty() || name.size() > kMaxName)
        return false;
    for (char c : name)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

int checkCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool quit = false;
    std::vector<std::string> ports;
    for (const auto& a : args) {
        if (a == "--quit") {
            quit = true;
        } else if (a.rfind("--", 0) == 0 || !nameUsable(a)) {
            err << kUsage;
            return 2;
        } else {
            bool seen = false;
            for (const auto& p : ports)
                seen = seen || p == a;
            if (!seen)
                ports.push_back(a);
        }
    }
    if (ports.empty() && !quit) {
        err << kUsage;
        return 2;
    }

    const std::string folder = platform::privateRuntimeFolder("portcheck");
    const std::string why = platform::preparePrivateFolder(folder);
    if (!why.empty()) {
        err << "plughost check: " << printable(why) << "\n";
        return 2;
    }
    const std::string socketPath = folder + "/PluginMgrHelper";
    int fd = connectTo(socketPath);
    if (fd < 0 && ports.empty()) {
        out << "portcheck is not running\n";
        return 0;
    }
    if (fd < 0) {
        const std::string logFile = folder + "/portcheck.log";
        if (!startDetached(programBesideUs(), logFile, err))
            return 2;
        const auto until = Clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while ((fd = connectTo(socketPath)) < 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fd < 0) {
            err << "plughost check: portcheck did not listen on " << printable(socketPath) << " within " << kStartWaitMs
                << " ms (see " << printable(logFile) << ")\n";
            return 2;
        }
    }
    // The folder is ours, and so must be whoever serves the socket in it.
    if (!platform::peerAllowed(platform::peerUid(fd), ::geteuid())) {
        err << "plughost check: " << printable(socketPath) << " is served by another user\n";
        ::close(fd);
        return 2;
    }

    for (const auto& p : ports)
        if (!sendLine(fd, "CHECK " + p)) {
            err << "plughost check: lost the connection to portcheck\n";
            ::close(fd);
            return 2;
        }

    std::map<std::string, bool> results; // port -> OK
    std::string buffer;
    bool lost = false;
    const auto until = Clock::now() + std::chrono::milliseconds(kResultWaitMs);
    while (results.size() < ports.size() && !lost) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            lost = true;
            break;
        }
        buffer.append(chunk, size_t(n));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            // Results of other clients' checks come to us too: only ours are printed.
            const size_t colon = line.rfind(": ");
            if (colon == std::string::npos)
                continue;
            const std::string name = line.substr(0, colon), verdict = line.substr(colon + 2);
            bool ours = false;
            for (const auto& port : ports)
                ours = ours || port == name;
            if (!ours || results.count(name) || (verdict != "OK" && verdict != "ERROR"))
                continue;
            results[name] = verdict == "OK";
            out << printable(name) << ": " << verdict << "\n";
        }
        if (buffer.size() > kMaxReplyLine)
            buffer.clear();
    }

    int code = 0;
    for (const auto& port : ports) {
        auto r = results.find(port);
        if (r == results.end()) {
            err << printable(port) << ": " << (lost ? "connection to portcheck lost before the answer" : "no answer within 15000 ms")
                << "\n";
            code = lost ? 2 : std::max(code, 1);
        } else if (!r->second) {
            code = std::max(code, 1);
        }
    }
    if (quit && !sendLine(fd, "QUIT")) {
        err << "plughost check: could not send QUIT\n";
        code = 2;
    }
    ::close(fd);
    return code;
}

} // namespace plughost
