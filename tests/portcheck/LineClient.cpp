/*
 * Wraps a Unix stream socket in a line reader. The constructor connects once and leaves fd_ at -1
 * on failure. readLine returns whole lines split from buffer_ at "\n", and polls and receives only
 * when no whole line is buffered. eof_ latches on a closed or failed read; lines already buffered
 * are still returned afterwards. nextResult, silentFor, closedByServer and join build on readLine,
 * each against its own deadline.
 */
#include "tests/portcheck/LineClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace portchecktest {

using Clock = std::chrono::steady_clock;

LineClient::LineClient(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte of sun_path as a terminator, so an overlong path is
    // cut rather than left unterminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void LineClient::send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; any
        // failed write ends sending without a report.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::optional<std::string> LineClient::readLine(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (fd_ < 0 || eof_)
            return std::nullopt;
        // Recomputed each turn, so several short polls together never outlast the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A poll timeout or interruption loops back; the next turn then finds no time left and
        // returns.
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[512];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            eof_ = true;
        else
            buffer_.append(chunk, size_t(n));
    }
}

std::optional<std::string> LineClient::nextResult(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // A deadline already past becomes 0, which still yields lines waiting in the buffer.
        auto line = readLine(int(left > 0 ? left : 0));
        if (!line || *line != "__DUMMY__: OK")
            return line;
    }
}

bool LineClient::silentFor(int ms) { return !nextResult(ms); }

bool LineClient::closedByServer(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Lines that arrive while waiting for the close are read and dropped.
    while (!eof_ && Clock::now() < until)
        readLine(50);
    return eof_;
}

bool LineClient::join() {
    sendLine("CHECK __DUMMY__");
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
        auto line = readLine(100);
        if (line && *line == "__DUMMY__: OK")
            return true;
        if (eof_)
            return false;
    }
    return false;
}

} // namespace portchecktest
