// emupack: turns a recording text into an encrypted .ecx container with a fresh random IV.
// The key comes from the same setting the emulator reads (GANTRY_RECORDING_KEY). The text is read
// with the plug-in's own parser first, so a file the emulator could not play is refused here.
#include "plugins/gantry/RecordingContainer.h"
#include "plugins/gantry/RecordingKey.h"
#include "plugins/gantry/RecordingText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace GantryRecording;

namespace {

int usage() {
    std::cerr << "usage: emupack INPUT.xml OUTPUT.ecx\n"
                 "  the key is read from the environment variable " << kKeySetting
              << " (32 or 64 hexadecimal digits)\n";
    return 2;
}

std::string errnoText() { return std::strerror(errno); }

// The whole input, which must be a regular file within the recording limit.
bool readInput(const std::string& path, std::string& out, struct stat& st, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot open " + path + ": " + errnoText();
        return false;
    }
    bool ok = false;
    if (::fstat(fd, &st) != 0)
        why = "cannot read " + path + ": " + errnoText();
    else if (S_ISDIR(st.st_mode))
        why = path + " is a folder, not a recording file";
    else if (!S_ISREG(st.st_mode))
        why = path + " is not a regular file (a device, pipe or socket), so it is no recording";
    else if (st.st_size == 0)
        why = path + " is empty";
    else if (uint64_t(st.st_size) > kMaxRecordingTextBytes)
        why = path + " has " + std::to_string(st.st_size) + " bytes, more than the recording limit of " +
              std::to_string(kMaxRecordingTextBytes) + " bytes";
    else
        ok = true;
    if (ok) {
        out.resize(size_t(st.st_size));
        size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, &out[done], out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = "cannot read " + path + ": " + (n == 0 ? std::string("it became shorter while read") : errnoText());
                ok = false;
            } else {
                done += size_t(n);
            }
        }
    }
    ::close(fd);
    return ok;
}

// Written to a fresh temporary file beside the target and renamed over it, so a failed or
// interrupted run leaves the target as it was and no half file.
bool writeAtomically(const std::string& path, const std::string& data, std::string& why) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        why = "cannot create a temporary file beside " + path + ": " + errnoText();
        return false;
    }
    auto fail = [&](const std::string& what) {
        why = what + ": " + errnoText();
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return fail("cannot write " + temp);
        }
        done += size_t(n);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) return fail("cannot write " + temp);
    if (::close(fd) != 0) {
        why = "cannot write " + temp + ": " + errnoText();
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + temp + " to " + path + ": " + errnoText();
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string input = argv[1], output = argv[2];
    auto refuse = [](const std::string& why) {
        std::cerr << "emupack: " << why << "\n";
        return 1;
    };
    std::string why;
    RecordingKey key = RecordingKey::fromSetting(&why);
    if (key.empty()) return refuse(why);
    std::string text;
    struct stat in {};
    if (!readInput(input, text, in, why)) return refuse(why);
    // The same file under another name (a link, a path through a link) would lose the text.
    struct stat out {};
    if (::stat(output.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
        return refuse(output + " is the input file itself; the recording text would be lost");

    std::vector<std::string> problems;
    const size_t packets = readPackets(text, &problems).size();
    if (packets == 0) {
        std::string detail = problems.empty() ? "no <packet direction=\"...\"> element at all" : problems.front();
        if (detail.size() > 200) detail = detail.substr(0, 200) + "...";
        return refuse(input + " holds no recorded packet the emulator can read (" + detail + ")");
    }
    for (const std::string& p : problems) std::cerr << "emupack: " << input << ": " << p << "\n";
    try {
        const std::string container = encryptContainer(key, compressRecording(text), randomIv());
        if (container.size() > kMaxRecordingFileBytes)
            return refuse("the packed recording has " + std::to_string(container.size()) +
                          " bytes, more than the emulator reads (" + std::to_string(kMaxRecordingFileBytes) + ")");
        if (!writeAtomically(output, container, why)) return refuse(why);
        std::cout << "emupack: " << output << " (" << packets << " packets, " << text.size() << " bytes of text, "
                  << container.size() << " bytes packed)\n";
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    return 0;
}
