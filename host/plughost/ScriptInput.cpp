/*
 * Bounds plughost's input. ScriptReader pulls one line at a time straight from the stream buffer
 * and refuses any line longer than kMaxScriptLineBytes. WaitingInput fills that buffer from a
 * descriptor by polling, calls idle between polls, and ends on stop, end of input or error.
 */
#include "host/plughost/ScriptInput.h"

#include "shared/framework/Hex.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plughost {

bool scriptPathUsable(const std::string& path, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        why = path + " is a folder, not a script";
        return false;
    }
    return true;
}

bool ScriptReader::next(std::string& line) {
    line.clear();
    // After a refusal every later call returns false.
    if (!error_.empty()) return false;
    std::streambuf* buffer = in_.rdbuf();
    bool any = false;
    while (true) {
        const int c = buffer ? buffer->sbumpc() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof()) {
            in_.setstate(std::ios::eofbit);
            // A last line without '\n' is still returned and counted: "ab" then the end gives true
            // with "ab", and the next call gives false.
            if (any) ++line_;
            return any;
        }
        any = true;
        if (c == '\n') {
            ++line_;
            return true;
        }
        // The check comes before the push, so a line of exactly kMaxScriptLineBytes bytes is
        // accepted and one more byte is refused.
        if (line.size() >= kMaxScriptLineBytes) {
            ++line_;
            error_ = "line longer than " + std::to_string(kMaxScriptLineBytes) + " bytes";
            return false;
        }
        line.push_back(char(c));
    }
}

WaitingInput::int_type WaitingInput::underflow() {
    while (true) {
        if (stopped_ && stopped_())
            return traits_type::eof();
        pollfd ready{fd_, POLLIN, 0};
        // The 1 ms timeout is what makes idle run about every millisecond while nothing arrives.
        const int n = ::poll(&ready, 1, 1);
        if (n < 0 && errno != EINTR)
            return traits_type::eof();
        if (n > 0) {
            const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got > 0) {
                setg(buffer_, buffer_, buffer_ + got);
                return traits_type::to_int_type(buffer_[0]);
            }
            // The end (a pipe closed, Ctrl-D at a terminal) or a line that went away (EIO).
            if (got == 0 || (errno != EINTR && errno != EAGAIN))
                return traits_type::eof();
        }
        if (idle_)
            idle_();
    }
}

std::string printableHex(const std::string& bytes) {
    // 5000 bytes print as the hex of the first 4095 followed by " ... (5000 bytes)".
    if (bytes.size() <= kMaxPrintedBytes) return toHex(bytes);
    return toHex(bytes.substr(0, kMaxPrintedBytes)) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

} // namespace plughost
