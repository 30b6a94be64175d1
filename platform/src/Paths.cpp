/*
 * Builds the program's paths: joins path pieces, finds the file and the folder a loaded module
 * came from through dladdr, and finds the user's config and documents folders. The XDG environment
 * variables come first, then HOME, which falls back to "." when unset or empty. The documents
 * folder is looked for in XDG_DOCUMENTS_DIR, then in the user-dirs.dirs file of the config folder,
 * then as Documents under home.
 */
#include "platform/Paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string home() { return envOr("HOME", "."); }

// "/a/b" gives "/a", "/a" gives "/", and a name with no slash gives ".".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" in the user-dirs file.
std::string documentsFromUserDirs() {
    std::ifstream in(joinPath(configFolder(), "user-dirs.dirs"));
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.compare(0, 5, "$HOME") == 0)
            value = home() + value.substr(5);
        if (!value.empty() && value[0] == '/')
            return value;
    }
    return std::string();
}

} // namespace

// Exactly one slash at the join: "a/" and "/b" give "a/b", "a" and "b" give "a/b", and an empty
// side gives the other side unchanged.
std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    if (a.back() == '/')
        return b.front() == '/' ? a + b.substr(1) : a + b;
    return b.front() == '/' ? a + b : a + "/" + b;
}

std::string modulePath(const void* address) {
    Dl_info info{};
    // With no address, the module that holds this code is named.
    const void* where = address ? address : reinterpret_cast<const void*>(&modulePath);
    if (!dladdr(where, &info) || !info.dli_fname || !*info.dli_fname)
        return std::string();
    std::string path = info.dli_fname;
    if (path.find('/') == std::string::npos) {
        // The main program started through PATH is reported by its bare name.
        char buf[4096];
        // readlink does not terminate the buffer, so only the n bytes it reports are taken; on
        // failure the bare name is kept.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0)
            path.assign(buf, size_t(n));
    } else if (path[0] != '/') {
        // Relative to the working directory at load time; absolute, so the folder stays valid.
        if (char* full = ::realpath(path.c_str(), nullptr)) {
            path = full;
            std::free(full);
        }
    }
    return path;
}

std::string moduleFolder(const void* address) {
    const std::string path = modulePath(address ? address : reinterpret_cast<const void*>(&moduleFolder));
    return path.empty() ? path : folderOf(path);
}

std::string configFolder() { return envOr("XDG_CONFIG_HOME", joinPath(home(), ".config")); }

std::string documentsFolder() {
    const char* v = std::getenv("XDG_DOCUMENTS_DIR");
    // Only an absolute value counts; a relative one falls through to the file.
    if (v && *v == '/')
        return v;
    const std::string fromFile = documentsFromUserDirs();
    return fromFile.empty() ? joinPath(home(), "Documents") : fromFile;
}

} // namespace platform
