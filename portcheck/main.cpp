// portcheck: answers over a per-user local socket whether serial ports can be opened and used.
// One instance per user; it ends on "QUIT" or when nobody has been connected for 30 s.
#include "platform/PrivateDir.h"
#include "platform/SerialLine.h"
#include "platform/Sysfs.h"
#include "portcheck/InfoDialog.h"
#include "portcheck/MainServer.h"
#include "shared/framework/LogText.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kSocketName = "PluginMgrHelper";
const char* const kLockName = "portcheck.lock";

// The settings this program reads; every argument is also logged.
bool readSettings(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--sysfs" && arg != "--device-folder")
            continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "portcheck: %s needs a folder\n", arg.c_str());
            return false;
        }
        if (arg == "--sysfs")
            platform::setSysfsRoot(argv[++i]);
        else
            platform::setSerialDeviceFolder(argv[++i]);
    }
    return true;
}

// Only the lock holder gets here: a socket file left by an earlier run is ours to remove.
bool removeStaleSocket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "portcheck: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!readSettings(argc, argv))
        return 2;

    const std::string folder = platform::privateRuntimeFolder("portcheck");
    const std::string why = platform::preparePrivateFolder(folder);
    if (!why.empty()) {
        std::fprintf(stderr, "portcheck: refusing to start: %s\n", why.c_str());
        return 1;
    }
    bool busy = false;
    std::string lockWhy;
    const int lockFd = platform::lockFileExclusive(folder + "/" + kLockName, busy, lockWhy);
    if (lockFd < 0) {
        if (busy)
            return 0; // another instance serves this user
        std::fprintf(stderr, "portcheck: %s\n", lockWhy.c_str());
        return 1;
    }
    const std::string socketPath = folder + "/" + kSocketName;
    if (!removeStaleSocket(socketPath))
        return 1;

    int code = 1;
    bool leaveThreads = false;
    {
        QCoreApplication app(argc, argv);
        InfoDialog dialog;
        MainServer server(QString::fromStdString(socketPath));
        QObject::connect(&server, &MainServer::sendMsg, &dialog, &InfoDialog::displayMsg);

        dialog.displayMsg("App: " + QFileInfo(QString::fromLocal8Bit(argv[0])).fileName());
        for (int i = 0; i < argc; ++i)
            dialog.displayMsg(QString("Cmd %1: %2").arg(i).arg(QString::fromStdString(logText(argv[i]))));
        if (!server.isListening()) {
            dialog.displayMsg("Cannot listen on " + QString::fromStdString(socketPath) + ": " + server.listenError());
            return 1;
        }
        code = app.exec();
        leaveThreads = server.anyCheckHung();
    }
    ::unlink(socketPath.c_str());
    ::close(lockFd);
    if (leaveThreads) {
        // A check hangs in a driver call: end without waiting for it.
        std::fflush(nullptr);
        ::_exit(code);
    }
    return code;
}
