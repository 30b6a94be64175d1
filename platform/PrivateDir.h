#pragma once
// A per-user folder for local sockets and lock files, and the checks that keep other users out of
// it: a socket in a shared folder would be open to everyone on the machine.
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// $XDG_RUNTIME_DIR/name (when set to an absolute path), else /tmp/name-<uid>.
std::string privateRuntimeFolder(const std::string& name);

// What lstat says about a path.
struct FolderFacts {
    bool exists = false;
    bool isLink = false;
    bool isDirectory = false;
    uid_t owner = 0;
    mode_t mode = 0; // permission bits only
};

// "" when the folder may hold our sockets: a real folder (not a link), ours, mode 0700.
// Otherwise why not, naming the path.
std::string judgePrivateFolder(const std::string& path, const FolderFacts& facts, uid_t self);

// Creates the folder with mode 0700 when it is missing, then judges it. "" or why it is unusable.
std::string preparePrivateFolder(const std::string& path);

// The user id of the process at the far end of a connected local socket; nothing when unknown.
std::optional<uid_t> peerUid(int socketFd);
// Only our own user may talk to us; an unknown peer is refused.
bool peerAllowed(std::optional<uid_t> peer, uid_t self);

// An exclusive lock on a file (created 0600, never through a link), held while the returned
// descriptor stays open. -1 with busy set when another process holds it; -1 with why on errors.
int lockFileExclusive(const std::string& path, bool& busy, std::string& why);

} // namespace platform
