// The per-user folder of the port-check socket, the peer-credential decision and the log sink.
#include "platform/PrivateDir.h"
#include "portcheck/InfoDialog.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Makes a uniquely named folder under /tmp with mkdtemp and deletes it with everything in it when
// the object goes out of scope; path is left empty when mkdtemp fails.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/private-folder-test-XXXXXX";
        // mkdtemp replaces the X's of pattern in place, so on success pattern itself holds the
        // created folder's name.
        path = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// A peer is served only when its uid is known and equals ours: uid 0 on either side gets no
// special treatment, and unknown credentials are refused.
TEST(PeerCredentials, OnlyOurOwnUserIsServed) {
    struct Case {
        std::optional<uid_t> peer;
        uid_t self;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {1000u, 1000u, true},
        {0u, 0u, true},
        {1001u, 1000u, false},
        {0u, 1000u, false}, // not even root speaks for us
        {1000u, 0u, false},
        {std::nullopt, 1000u, false}, // credentials unknown
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::peerAllowed(c.peer, c.self), c.allowed)
            << (c.peer ? std::to_string(*c.peer) : "unknown") << " vs " << c.self;
}

TEST(PeerCredentials, ReadFromAConnectedSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends of a socketpair belong to this process, so the peer reported on one end is our own
    // effective uid; a bad descriptor yields no uid at all.
    EXPECT_EQ(platform::peerUid(pair[0]), ::geteuid());
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(platform::peerUid(-1), std::nullopt);
}

// Each case builds something at path inside a fresh temporary folder; preparePrivateFolder returns
// "" when the folder is usable (creating it if absent) and otherwise a reason that also names the
// path.
TEST(PrivateFolder, CheckedBeforeUse) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string refusal; // "" when usable
    };
    // Only root can hand the folder to another user, so when not root the foreign-owner case is
    // just a plain 0700 folder and is expected to pass.
    const bool root = ::geteuid() == 0;
    const std::vector<Case> cases = {
        {"missing: created 0700", [](const std::string&) {}, ""},
        {"0700", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ""},
        {"0755", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0755); }, "has mode 0755, must be 0700"},
        {"0710", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0710); }, "has mode 0710"},
        {"symbolic link to a 0700 folder",
         [](const std::string& p) {
             ::mkdir((p + "-real").c_str(), 0700);
             (void)!::symlink((p + "-real").c_str(), p.c_str());
         },
         "is a symbolic link"},
        {"a plain file", [](const std::string& p) { std::fclose(std::fopen(p.c_str(), "w")); }, "is not a folder"},
        {"foreign owner",
         [root](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             if (root)
                 (void)!::chown(p.c_str(), 65534, 65534);
         },
         root ? "belongs to user 65534" : ""},
    };
    for (const auto& c : cases) {
        TempFolder base;
        // The parent exists but path itself does not, so each case's make step decides what is
        // found there.
        const std::string path = base.path + "/portcheck";
        c.make(path);
        const std::string why = platform::preparePrivateFolder(path);
        // For a usable folder, lstat confirms the result is a real directory rather than a
        // followed link, with mode exactly 0700.
        if (c.refusal.empty()) {
            EXPECT_EQ(why, "") << c.what;
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
            // Masking with 07777 keeps the setuid, setgid and sticky bits, so a folder with any of
            // them set fails this check.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        } else {
            // The refusal is matched as a substring, so the surrounding wording may change without
            // breaking the test.
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
            EXPECT_NE(why.find(path), std::string::npos) << c.what << ": names the path";
        }
    }
}

// judgePrivateFolder decides from facts gathered beforehand instead of touching the disk; the
// 01700 case shows extra bits beyond the permissions are refused and printed as "1700".
TEST(PrivateFolder, JudgedFromWhatLstatSays) {
    struct Case {
        platform::FolderFacts facts;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{true, false, true, 1000, 0700}, ""},
        {{false, false, false, 0, 0}, "does not exist"},
        {{true, true, false, 1000, 0777}, "symbolic link"},
        {{true, false, true, 1001, 0700}, "belongs to user 1001"},
        {{true, false, true, 1000, 01700}, "has mode 1700"},
        {{true, false, false, 1000, 0700}, "not a folder"},
    };
    for (const auto& c : cases) {
        // Our uid is passed in as 1000, so the owner cases do not depend on who runs the test.
        const std::string why = platform::judgePrivateFolder("/run/x", c.facts, 1000);
        if (c.refusal.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
}

// The runtime variable is used only when it holds an absolute path; a relative value or no value
// falls back to /tmp/portcheck-<uid>.
TEST(PrivateFolder, PlacedInTheRuntimeFolderOrTmp) {
    // The value is copied into old before setenv, which may overwrite the storage getenv returned.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string old = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(platform::privateRuntimeFolder("portcheck"), "/run/user/1000/portcheck");
    const std::string tmp = "/tmp/portcheck-" + std::to_string(::getuid());
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(platform::privateRuntimeFolder("portcheck"), tmp);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::privateRuntimeFolder("portcheck"), tmp);
    // If the variable was unset before the test, it stays unset after the unsetenv above.
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
}

TEST(InstanceLock, SecondHolderIsToldItIsBusy) {
    TempFolder base;
    const std::string path = base.path + "/portcheck.lock";
    bool busy = false;
    std::string why;
    // A descriptor of 0 or more means the lock is held; -1 means refusal, with busy telling
    // whether another holder was the reason.
    const int first = platform::lockFileExclusive(path, busy, why);
    ASSERT_GE(first, 0) << why;
    EXPECT_EQ(platform::lockFileExclusive(path, busy, why), -1);
    EXPECT_TRUE(busy);
    ::close(first);
    // Closing the first descriptor releases the lock, so it can be taken again.
    const int again = platform::lockFileExclusive(path, busy, why);
    EXPECT_GE(again, 0);
    ::close(again);
    // Never through a link.
    const std::string link = base.path + "/link.lock";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    // A symbolic link is refused outright, and busy stays false because no other holder is
    // involved.
    EXPECT_EQ(platform::lockFileExclusive(link, busy, why), -1);
    EXPECT_FALSE(busy);
}

TEST(InfoDialogLog, KeepsTheNewest10000LinesAndEchoesEach) {
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    InfoDialog dialog(echo);
    for (int i = 0; i < InfoDialog::kMaxLines + 5; ++i)
        dialog.displayMsg(QString("line %1").arg(i));
    const QStringList lines = dialog.lines();
    ASSERT_EQ(lines.size(), InfoDialog::kMaxLines);
    EXPECT_EQ(lines.front(), "line 5");
    EXPECT_EQ(lines.back(), QString("line %1").arg(InfoDialog::kMaxLines + 4));
    std::rewind(echo);
    char first[32] = {};
    ASSERT_NE(std::fgets(first, sizeof first, echo), nullptr);
    EXPECT_STREQ(first, "line 0\n");
    std::fclose(echo);
}

} // namespace
