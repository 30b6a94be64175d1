// The port-check server on its event loop in this process, its clients plain Unix sockets on
// threads of their own, the ports listed by an in-memory registry, time on the virtual clock.
#include "portcheck/InfoDialog.h"
#include "portcheck/MainServer.h"
#include "shared/serial/ComPortWin32.h"
#include "tests/fixtures/FakeRegistry.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/portcheck/LineClient.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Qt's own library is not built for ThreadSanitizer: its mutexes and atomics, which order a queued
// signal across threads, are invisible to it, so every report passing through it is noise.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "race:libQt5Core.so\n"; }
#endif

namespace {

using portchecktest::LineClient;

const std::string kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const std::string kFtdiEnum = "SYSTEM\\CurrentControlSet\\services\\FTDIBUS\\Enum";
constexpr int kScriptDone = 77;
constexpr int kGuardFired = 99;

void sleepRealMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "portcheck_server_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Holds a port's open until the test lets it go.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }
    bool waitEntered(int ms = 60000) { // the limit only catches a hang
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

// The real tty port class, counting its opens; with a gate, each open first waits at it. A name
// of one character can never be checked ("CHECK 3" is too short), so the pseudo-terminal is
// listed under a longer name and opened by its own.
class TestPort : public zelq::ComPortWin32 {
public:
    TestPort(std::atomic<int>& opens, Gate* gate, std::string listed, std::string device)
        : opens_(opens), gate_(gate), listed_(std::move(listed)), device_(std::move(device)) {}
    void open() override {
        ++opens_;
        if (gate_)
            gate_->pass();
        if (name == listed_)
            name = device_;
        ComPortWin32::open();
    }

private:
    std::atomic<int>& opens_;
    Gate* gate_;
    std::string listed_, device_;
};

class PortcheckServer : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        char pattern[] = "/tmp/portcheck-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        socketPath = folder + "/PluginMgrHelper";
        port = "PTY" + pty.name();
        registry.setText(kSerialComm, "\\Device\\pty0", port);
        registry.setText(kSerialComm, "\\Device\\Serial1", "C1");
        registry.setText(kFtdiEnum, "0", "A6008isP");
        // An FTDI cable whose tty is listed as well.
        registry.setText(kFtdiEnum, "1", "FTDIBUS\\VID_0403+PID_6001+FT1A\\0000");
        registry.setText("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+FT1A\\0000\\Device Parameters",
                         "PortName", "ttyUSB7");
        registry.setText(kSerialComm, "\\Device\\VCP0", "ttyUSB7");
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : dialog.lines())
                std::fprintf(stderr, "log: %s\n", line.toUtf8().constData());
        gate.release(); // a check still held must be able to end before the server goes
        server.reset();
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    void startServer(bool gated = false) {
        Gate* held = gated ? &gate : nullptr;
        server = std::make_unique<MainServer>(QString::fromStdString(socketPath), [this, held] {
            return std::unique_ptr<zelq::ComPort>(new TestPort(opens, held, port, pty.name()));
        });
        QObject::connect(server.get(), &MainServer::sendMsg, &dialog, &InfoDialog::displayMsg);
        ASSERT_TRUE(server->isListening()) << server->listenError().toStdString();
    }

    // Runs the event loop until the server ends it (0) or the script is done (kScriptDone).
    int serve(const std::function<void()>& script) {
        std::atomic<bool> scriptDone{false};
        ended = false;
        std::thread clients([&] {
            script();
            scriptDone = true;
        });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (scriptDone)
                QCoreApplication::exit(kScriptDone);
        });
        poll.start(10);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kGuardFired); });
        guard.start(60000);
        const int code = app().exec();
        ended = true;
        clients.join();
        return code;
    }

    // The limit only catches a server that never ends.
    bool waitEnded(int ms = 60000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ended && std::chrono::steady_clock::now() < until)
            sleepRealMs(10);
        return ended;
    }

    // Runs fn on the server's thread between its events and waits for it: the test then knows
    // the server has done what fn does (an iterate, say) at the current virtual time.
    void onLoop(const std::function<void()>& fn) {
        QMetaObject::invokeMethod(server.get(), fn, Qt::BlockingQueuedConnection);
    }
    // Polls cond until it holds; the limit only catches a hang.
    static bool eventually(const std::function<bool()>& cond) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            sleepRealMs(10);
        }
        return true;
    }

    fixtures::VirtualClock clock;
    fixtures::FakeRegistry registry;
    fixtures::PtyPair pty;
    Gate gate;
    InfoDialog dialog{nullptr};
    std::unique_ptr<MainServer> server;
    std::atomic<int> opens{0};
    std::atomic<bool> ended{false};
    std::string folder, socketPath, port;
};

TEST_F(PortcheckServer, EveryClientGetsTheResultAndOkIsRemembered) {
    startServer();
    const int code = serve([&] {
        LineClient a(socketPath), b(socketPath);
        ASSERT_TRUE(a.join());
        ASSERT_TRUE(b.join());
        a.sendLine("CHECK " + port);
        EXPECT_EQ(a.nextResult(), port + ": OK");
        EXPECT_EQ(b.nextResult(), port + ": OK");
        EXPECT_EQ(pty.receive(1), " "); // the test byte reached the line
        a.sendLine("  CHECK " + port + " \r");
        EXPECT_EQ(a.nextResult(), port + ": OK");
        EXPECT_EQ(b.nextResult(), port + ": OK");
    });
    EXPECT_EQ(code, kScriptDone);
    EXPECT_EQ(opens, 1) << "a port found OK is not opened again";
}

TEST_F(PortcheckServer, PortHeldOpenIsErrorAndTestedAgainEachTime) {
    zelq::ComPortWin32 holder;
    holder.name = pty.name();
    holder.open();
    startServer();
    const int code = serve([&] {
        LineClient a(socketPath);
        for (int i = 0; i < 2; ++i) {
            a.sendLine("CHECK " + port);
            EXPECT_EQ(a.nextResult(), port + ": ERROR");
        }
        EXPECT_EQ(opens, 2);
        holder.close();
        a.sendLine("CHECK " + port);
        EXPECT_EQ(a.nextResult(), port + ": OK");
        EXPECT_EQ(opens, 3);
    });
    EXPECT_EQ(code, kScriptDone);
}

TEST_F(PortcheckServer, OnlyWellFormedCheckLinesStartAnything) {
    startServer();
    const int code = serve([&] {
        LineClient a(socketPath);
        ASSERT_TRUE(a.join());
        for (const char* line : {"CHECK C", "CHECK", "check C1", "CHECK  ", "hello", "QUIT now"}) {
            a.sendLine(line);
            EXPECT_TRUE(a.silentFor(200)) << line;
        }
        // Eight characters: the name is everything from the seventh on, whatever the separator.
        a.sendLine("CHECK C1");
        EXPECT_EQ(a.nextResult(), "C1: ERROR"); // listed, but no such device to open
        a.sendLine("CHECK:C1");
        EXPECT_EQ(a.nextResult(), "C1: ERROR");
        EXPECT_EQ(opens, 2);
    });
    EXPECT_EQ(code, kScriptDone);
    EXPECT_EQ(server->checkThreadCount(), 2); // __DUMMY__ and C1
    EXPECT_TRUE(dialog.contains("Rcv Cmd: check C1"));
}

TEST_F(PortcheckServer, PlaceholderAndFtdiPortsAreOkWithoutOpening) {
    startServer();
    const int code = serve([&] {
        LineClient a(socketPath);
        a.sendLine("CHECK __DUMMY__");
        EXPECT_EQ(a.readLine(), "__DUMMY__: OK");
        a.sendLine("CHECK FTDI [A6008isP]");
        EXPECT_EQ(a.readLine(), "FTDI [A6008isP]: OK");
        a.sendLine("CHECK ttyUSB7");
        EXPECT_EQ(a.readLine(), "ttyUSB7: OK");
    });
    EXPECT_EQ(code, kScriptDone);
    EXPECT_EQ(opens, 0);
}

TEST_F(PortcheckServer, NamesNotListedNowAreErrorToTheAskerOnly) {
    startServer();
    struct Case {
        std::string name, shown;
    };
    const std::vector<Case> cases = {
        {pty.path(), pty.path()},
        {pty.name() + "0", pty.name() + "0"},
        {"../x", "../x"},
        {"./", "./"},
        {"..", ".."},
        {"COM9", "COM9"},
        {"FTDI [B1]", "FTDI [B1]"},
        {std::string("bad\x01na\x1bme"), "bad?na?me"},
    };
    const int code = serve([&] {
        LineClient a(socketPath), b(socketPath);
        ASSERT_TRUE(a.join());
        ASSERT_TRUE(b.join());
        for (const auto& c : cases) {
            a.sendLine("CHECK " + c.name);
            EXPECT_EQ(a.nextResult(), c.shown + ": ERROR");
        }
        EXPECT_TRUE(b.silentFor(300));
    });
    EXPECT_EQ(code, kScriptDone);
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(server->checkThreadCount(), 1); // the joins' __DUMMY__ only
    EXPECT_TRUE(dialog.contains("Refused CHECK of bad.na.me"));
}

TEST_F(PortcheckServer, UnpluggedPortIsNoLongerServed) {
    startServer();
    const int code = serve([&] {
        LineClient a(socketPath);
        a.sendLine("CHECK " + port);
        EXPECT_EQ(a.nextResult(), port + ": OK");
        registry.setText(kSerialComm, "\\Device\\pty0", "elsewhere");
        a.sendLine("CHECK " + port);
        EXPECT_EQ(a.nextResult(), port + ": ERROR");
    });
    EXPECT_EQ(code, kScriptDone);
    EXPECT_EQ(opens, 1);
}

TEST_F(PortcheckServer, OversizedInputClosesOnlyThatClient) {
    startServer();
    const int code = serve([&] {
        LineClient longLine(socketPath), unfinished(socketPath), fine(socketPath);
        ASSERT_TRUE(fine.join());
        // 256 bytes is still a line: refused as a name, the client stays.
        const std::string longest = "CHECK " + std::string(250, 'x');
        fine.sendLine(longest);
        EXPECT_EQ(fine.nextResult(), std::string(250, 'x') + ": ERROR");
        longLine.sendLine("CHECK " + std::string(251, 'x'));
        EXPECT_TRUE(longLine.closedByServer());
        unfinished.send(std::string(300, 'y'));
        EXPECT_TRUE(unfinished.closedByServer());
        fine.sendLine("CHECK FTDI [A6008isP]");
        EXPECT_EQ(fine.nextResult(), "FTDI [A6008isP]: OK");
    });
    EXPECT_EQ(code, kScriptDone);
    EXPECT_TRUE(dialog.contains("line over 256 bytes"));
}

TEST_F(PortcheckServer, SeventeenthClientIsRefused) {
    startServer();
    const int code = serve([&] {
        std::vector<std::unique_ptr<LineClient>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(std::make_unique<LineClient>(socketPath));
            ASSERT_TRUE(clients.back()->join()) << i;
        }
        LineClient extra(socketPath);
        EXPECT_TRUE(extra.closedByServer());
        clients.front()->sendLine("CHECK FTDI [A6008isP]");
        EXPECT_EQ(clients.front()->nextResult(), "FTDI [A6008isP]: OK");
        // A place that frees up can be taken again (once the server has seen the client go).
        clients.pop_back();
        EXPECT_TRUE(eventually([&] {
            LineClient late(socketPath);
            return late.join();
        }));
    });
    EXPECT_EQ(code, kScriptDone);
    EXPECT_TRUE(dialog.contains("Refused connection: 16 clients connected already"));
}

TEST_F(PortcheckServer, QuitWaitsForTheRunningCheck) {
    startServer(true);
    const int code = serve([&] {
        LineClient a(socketPath);
        a.sendLine("CHECK " + port);
        ASSERT_TRUE(gate.waitEntered());
        a.sendLine("QUIT");
        sleepRealMs(400);
        EXPECT_FALSE(ended);
        gate.release();
        EXPECT_EQ(a.nextResult(), port + ": OK");
        EXPECT_TRUE(waitEnded());
    });
    EXPECT_EQ(code, 0);
}

TEST_F(PortcheckServer, ALineAfterQuitCancelsIt) {
    startServer();
    int code = serve([&] {
        LineClient a(socketPath);
        // In one write, so no iterate of the server can come between the two lines.
        a.send("QUIT\nhello\n");
        sleepRealMs(400);
        EXPECT_FALSE(ended);
    });
    EXPECT_EQ(code, kScriptDone);
    code = serve([&] {
        LineClient a(socketPath);
        a.sendLine("QUIT");
        EXPECT_TRUE(waitEnded());
    });
    EXPECT_EQ(code, 0);
}

TEST_F(PortcheckServer, EndsAfter30000MsWithoutClients) {
    startServer();
    const int code = serve([&] {
        // Virtual time moves only here, each time after an iterate of the server that has seen
        // what the test did: however late its own timer runs, the idle count starts where meant.
        {
            LineClient a(socketPath);
            ASSERT_TRUE(a.join());
            onLoop([&] { server->iterate(); });
            clock.advanceMs(40000); // connected: no idle end
            onLoop([&] { server->iterate(); });
            sleepRealMs(300);
            EXPECT_FALSE(ended);
        }
        // The idle time starts on the first iterate after the server has seen the client go.
        ASSERT_TRUE(eventually([&] {
            bool gone = false;
            onLoop([&] { gone = dialog.contains("Removed 1 Connection"); });
            return gone;
        }));
        onLoop([&] { server->iterate(); });
        clock.advanceMs(29900);
        onLoop([&] { server->iterate(); });
        sleepRealMs(300);
        EXPECT_FALSE(ended);
        clock.advanceMs(200);
        EXPECT_TRUE(waitEnded());
    });
    EXPECT_EQ(code, 0);
}

TEST_F(PortcheckServer, HungOpenIsErrorAt10000MsAndDoesNotHoldTheEnd) {
    startServer(true);
    const int code = serve([&] {
        LineClient a(socketPath), b(socketPath);
        ASSERT_TRUE(a.join());
        ASSERT_TRUE(b.join());
        a.sendLine("CHECK " + port);
        ASSERT_TRUE(gate.waitEntered());
        clock.advanceMs(9900);
        EXPECT_TRUE(a.silentFor(300));
        clock.advanceMs(200);
        EXPECT_EQ(a.nextResult(), port + ": ERROR");
        EXPECT_EQ(b.nextResult(), port + ": ERROR");
        a.sendLine("CHECK " + port);
        EXPECT_EQ(a.nextResult(), port + ": ERROR");
        a.sendLine("QUIT");
        EXPECT_TRUE(waitEnded());
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(opens, 1) << "no second thread or open while the first hangs";
    EXPECT_TRUE(server->anyCheckHung());
    // Let it go: its late answer is logged, not sent.
    gate.release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server->anyCheckHung() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(server->anyCheckHung());
    EXPECT_TRUE(dialog.contains(QString::fromStdString("Late result, not sent: " + port + ": ERROR")));
    EXPECT_TRUE(dialog.contains(QString::fromStdString("Check of " + port + " still running after 10000 ms")));
}

} // namespace
