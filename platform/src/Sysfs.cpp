/*
 * Helpers over the Linux sysfs tree: a root path shared behind a mutex, one-line attribute reads,
 * path and link resolution, and a climb from a tty folder up to the USB device folder above it.
 * The climb resolves the root with realPath and stays inside it.
 */
#include "platform/Sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <mutex>

namespace platform {
namespace {

std::mutex settingMutex;
std::string rootSetting = "/sys";

} // namespace

std::string sysfsRoot() {
    std::lock_guard<std::mutex> lock(settingMutex);
    return rootSetting;
}

void setSysfsRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(settingMutex);
    // An empty root falls back to /sys, so sysfsRoot never returns an empty path.
    rootSetting = root.empty() ? std::string("/sys") : root;
}

std::optional<std::string> readSysfsAttribute(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    // A single read of at most 4096 bytes is taken. The text is cut at the first newline and
    // trailing spaces, tabs and CRs are dropped, so "0\n" gives "0".
    std::string text(buffer, size_t(n));
    size_t eol = text.find('\n');
    if (eol != std::string::npos)
        text.resize(eol);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string linkTargetName(const std::string& link) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    std::string t(target, size_t(n));
    // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole target is
    // returned.
    return t.substr(t.find_last_of('/') + 1);
}

std::string usbDeviceFolder(const std::string& ttyDir, int* interfaceNumber) {
    const std::string realRoot = realPath(sysfsRoot());
    std::string dir = realPath(ttyDir + "/device");
    // Climbs at most five folders and stops once the path no longer lies strictly below the
    // resolved root, so a link that leads out of sysfs returns empty.
    for (int level = 0; level < 5 && !dir.empty() && dir.size() > realRoot.size() &&
                        dir.compare(0, realRoot.size(), realRoot) == 0;
         ++level) {
        // bInterfaceNumber is read as hex, and each level that has it overwrites the number. The
        // climb ends at the first folder with a regular idVendor file.
        if (interfaceNumber)
            if (auto n = readSysfsAttribute(dir + "/bInterfaceNumber"))
                *interfaceNumber = int(std::strtol(n->c_str(), nullptr, 16));
        struct stat st {};
        if (::stat((dir + "/idVendor").c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return dir;
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return std::string();
}

} // namespace platform
