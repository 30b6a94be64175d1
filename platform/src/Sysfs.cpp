#include "platform/Sysfs.h"

#include <fcntl.h>
#include <unistd.h>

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
    std::string text(buffer, size_t(n));
    size_t eol = text.find('\n');
    if (eol != std::string::npos)
        text.resize(eol);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace platform
