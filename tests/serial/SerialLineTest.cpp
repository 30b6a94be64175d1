// The tty line against a real pseudo-terminal pair and against paths that must not open.
#include "platform/SerialLine.h"
#include "tests/fixtures/PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>

#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using fixtures::PtyPair;
using platform::SerialParity;

// Reads until want bytes came; the limit only catches bytes that never come (the pty's driver may
// be held back on a loaded machine).
std::string readAll(platform::SerialLine& line, size_t want) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        uint8_t buffer[64];
        int n = line.read(buffer, sizeof buffer);
        if (n > 0)
            got.append(reinterpret_cast<char*>(buffer), size_t(n));
        else
            ::usleep(2000);
    }
    return got;
}

struct termios2 farTermios(const PtyPair& pty) {
    // Termios requests on the far end of a pty act on the near end.
    struct termios2 t {};
    ::ioctl(pty.farFd(), TCGETS2, &t);
    return t;
}

TEST(SerialLine, BytesBothWaysAndReadNeverWaits) {
    PtyPair pty;
    auto line = platform::makeTtyLine();
    line->open(pty.name());
    ASSERT_TRUE(line->isOpen());

    uint8_t buffer[16];
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0);

    pty.send(std::string("\x01\x02\xff\x00\x55", 5));
    EXPECT_EQ(readAll(*line, 5), std::string("\x01\x02\xff\x00\x55", 5));

    const uint8_t out[] = {0x81, 0x0a, 0x0d, 0x00};
    EXPECT_EQ(line->write(out, 4, 1000), 4);
    EXPECT_EQ(pty.receive(4), std::string("\x81\x0a\x0d\x00", 4)); // raw: no CR/LF translation
}

TEST(SerialLine, SecondOpenIsRefusedUntilTheFirstCloses) {
    PtyPair pty;
    auto first = platform::makeTtyLine();
    auto second = platform::makeTtyLine();
    first->open(pty.name());
    try {
        second->open(pty.name());
        FAIL() << "second open succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "in use by another program");
    }
    EXPECT_FALSE(second->isOpen());
    first->close();
    EXPECT_NO_THROW(second->open(pty.name()));
}

TEST(SerialLine, AnyBaudRateReachesTheDriverAndReadsBack) {
    PtyPair pty;
    auto line = platform::makeTtyLine();
    line->open(pty.name());
    for (int baud : {10400, 9600, 549921, 549927, 12345678, 1200, 115200}) {
        line->setBaud(baud);
        EXPECT_EQ(line->readBaud(), baud);
        EXPECT_EQ(int(farTermios(pty).c_ospeed), baud);
    }
    EXPECT_THROW(line->setBaud(0), std::runtime_error);
}

TEST(SerialLine, StopBitsReachTheDriver) {
    // A pty keeps 8 data bits without parity whatever it is asked; the parity and size mapping is
    // checked on the port class over a recording line.
    PtyPair pty;
    auto line = platform::makeTtyLine();
    line->open(pty.name());
    struct Case {
        int stopBits;
        bool twoStops;
    } cases[] = {{2, true}, {1, false}, {15, true}, {3, true} /* unknown: kept */, {1, false}, {0, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(line->setFraming(8, SerialParity::None, c.stopBits));
        EXPECT_EQ((farTermios(pty).c_cflag & CSTOPB) != 0, c.twoStops) << c.stopBits;
    }
}

TEST(SerialLine, PurgeDropsWhatWasReceived) {
    PtyPair pty;
    auto line = platform::makeTtyLine();
    line->open(pty.name());
    // What the far end wrote is in the near end's buffers as soon as the write returns, whether
    // the driver has passed it on yet or not, and a purge drops it from both.
    pty.send("stale");
    EXPECT_TRUE(line->purge());
    uint8_t buffer[16];
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0);
    pty.send("x");
    EXPECT_EQ(readAll(*line, 1), "x");
}

TEST(SerialLine, ClosedLineAnswersWithoutSystemCalls) {
    auto line = platform::makeTtyLine();
    uint8_t b = 0;
    EXPECT_EQ(line->read(&b, 1), -1);
    EXPECT_EQ(line->write(&b, 1, 10), -1);
    EXPECT_EQ(line->readBaud(), 0);
    EXPECT_FALSE(line->setBreak(true));
    EXPECT_FALSE(line->setDtr(true));
    EXPECT_FALSE(line->purge());
    EXPECT_THROW(line->setBaud(9600), std::runtime_error);
}

TEST(SerialLine, FarEndGoneMakesReadsFail) {
    auto line = platform::makeTtyLine();
    {
        PtyPair pty;
        line->open(pty.name());
        platform::setSerialDeviceFolder("/dev/pts");
    }
    uint8_t b = 0;
    EXPECT_EQ(line->read(&b, 1), -1);
    platform::setSerialDeviceFolder("/dev");
}

class RefusedPaths : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/serial-folder-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
        previous_ = platform::serialDeviceFolder();
        platform::setSerialDeviceFolder(folder_);
    }
    void TearDown() override {
        platform::setSerialDeviceFolder(previous_);
        std::filesystem::remove_all(folder_);
    }
    std::string refusal(const std::string& name) {
        auto line = platform::makeTtyLine();
        try {
            line->open(name);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(line->isOpen());
            return e.what();
        }
        return "opened";
    }
    std::string folder_, previous_;
};

TEST_F(RefusedPaths, NamesAndFilesThatAreNotSerialDevicesInTheFolder) {
    PtyPair pty; // a real tty outside the folder
    platform::setSerialDeviceFolder(folder_);
    std::ofstream(folder_ + "/plain") << "x";
    ASSERT_EQ(::mkfifo((folder_ + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(folder_ + "/dir");
    std::filesystem::create_symlink(pty.path(), folder_ + "/outside");
    std::filesystem::create_symlink("/dev/null", folder_ + "/null");

    struct Case {
        std::string name, why;
    } cases[] = {
        {"", "empty port name"},
        {"pts/0", "port name contains \"/\""},
        {"../dev/null", "port name contains \"/\""},
        {"..", "port name contains \"..\""},
        {"a..b", "port name contains \"..\""},
        {"plain", "not a character device"},
        {"fifo", "not a character device"},
        {"dir", "not a character device"},
        {"outside", "outside the device folder"},
        {"null", "outside the device folder"},
        {"missing", "No such file or directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.name), c.why) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/missing")); // never created
}

TEST(SerialLineRefusals, CharacterDeviceThatIsNoTty) {
    std::string previous = platform::serialDeviceFolder();
    platform::setSerialDeviceFolder("/dev");
    auto line = platform::makeTtyLine();
    try {
        line->open("null");
        FAIL() << "opened /dev/null";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not a serial device");
    }
    platform::setSerialDeviceFolder(previous);
}

} // namespace
