#include "host/plughost/ScriptInput.h"

#include "shared/framework/Hex.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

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
    if (!error_.empty()) return false;
    std::streambuf* buffer = in_.rdbuf();
    bool any = false;
    while (true) {
        const int c = buffer ? buffer->sbumpc() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof()) {
            in_.setstate(std::ios::eofbit);
            if (any) ++line_;
            return any;
        }
        any = true;
        if (++total_ > kMaxScriptBytes) {
            ++line_;
            error_ = "the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes";
            return false;
        }
        if (c == '\n') {
            ++line_;
            return true;
        }
        if (line.size() >= kMaxScriptLineBytes) {
            ++line_;
            error_ = "line longer than " + std::to_string(kMaxScriptLineBytes) + " bytes";
            return false;
        }
        line.push_back(char(c));
    }
}

std::string printableHex(const std::string& bytes) {
    if (bytes.size() <= kMaxPrintedBytes) return toHex(bytes);
    return toHex(bytes.substr(0, kMaxPrintedBytes)) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

} // namespace plughost
