/*
 * Prepares and checks a folder that only the running user may use, checks which user sits at the
 * other end of a local socket, and takes an exclusive lock on a file. preparePrivateFolder creates
 * the folder when it is missing, then judges what lstat finds, without following links;
 * judgePrivateFolder gives "" when the folder passes and a sentence naming the first failed check
 * otherwise.
 */
#include "platform/PrivateDir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

// Example: without XDG_RUNTIME_DIR and with uid 1000, the name "x" gives "/tmp/x-1000".
std::string privateRuntimeFolder(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is to be ignored, as if unset.
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/" + name;
    return "/tmp/" + name + "-" + std::to_string(::getuid());
}

// Checks run in order: exists, is no link, is a folder, belongs to self, mode exactly 0700. The
// first failure is the answer, so a 0755 folder of another user is reported for its owner.
std::string judgePrivateFolder(const std::string& path, const FolderFacts& facts, uid_t self) {
    if (!facts.exists)
        return path + " does not exist";
    if (facts.isLink)
        return path + " is a symbolic link, not a folder of its own";
    if (!facts.isDirectory)
        return path + " is not a folder";
    if (facts.owner != self)
        return path + " belongs to user " + std::to_string(facts.owner) + ", not to " + std::to_string(self);
    if ((facts.mode & 07777) != 0700) {
        char mode[8];
        // Four octal digits: mode 0755 reads "has mode 0755, must be 0700".
        std::snprintf(mode, sizeof mode, "%04o", unsigned(facts.mode & 07777));
        return path + " has mode " + mode + ", must be 0700";
    }
    return std::string();
}

namespace {
// lstat sees a link itself rather than its target, which judgePrivateFolder needs in order to
// refuse links. On failure, error holds errno and the facts say the path does not exist.
FolderFacts lstatFacts(const std::string& path, int& error) {
    FolderFacts facts;
    struct stat st {};
    error = 0;
    if (::lstat(path.c_str(), &st) != 0) {
        error = errno;
        return facts;
    }
    facts.exists = true;
    facts.isLink = S_ISLNK(st.st_mode);
    facts.isDirectory = S_ISDIR(st.st_mode);
    facts.owner = st.st_uid;
    facts.mode = st.st_mode & 07777;
    return facts;
}
} // namespace

// Returns "" when the folder is ready, or why not.
std::string preparePrivateFolder(const std::string& path) {
    int error = 0;
    FolderFacts facts = lstatFacts(path, error);
    // Only a missing path is created; any other lstat failure is reported below.
    if (!facts.exists && error == ENOENT) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create " + path + ": " + std::strerror(errno);
        // The umask may have taken bits away; only a folder we made gets them set.
        if (errno != EEXIST) {
            // O_NOFOLLOW together with the owner check keeps the chmod off a link or a folder of
            // another user put in its place.
            int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid())
                    ::fchmod(fd, 0700);
                ::close(fd);
            }
        }
        facts = lstatFacts(path, error);
    }
    // After the create, it is inspected again, so the verdict covers what is there now and not
    // what was meant to be made.
    if (!facts.exists && error != 0 && error != ENOENT)
        return "cannot inspect " + path + ": " + std::strerror(error);
    return judgePrivateFolder(path, facts, ::geteuid());
}

std::optional<uid_t> peerUid(int socketFd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    // A negative descriptor, a failing call or a short answer all give no user.
    if (socketFd < 0 || ::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

// An unknown peer is never allowed.
bool peerAllowed(std::optional<uid_t> peer, uid_t self) { return peer && *peer == self; }

// On success the returned descriptor holds the lock until it is closed. busy is set only when
// another holder has it, which the caller can tell apart from an error.
int lockFileExclusive(const std::string& path, bool& busy, std::string& why) {
    busy = false;
    // O_NOFOLLOW refuses a link placed at the lock path.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            busy = true;
            why = path + " is locked by another process";
        } else {
            why = "cannot lock " + path + ": " + std::strerror(e);
        }
        return -1;
    }
    return fd;
}

} // namespace platform
