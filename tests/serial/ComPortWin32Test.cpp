// The tty port class: against a real pseudo-terminal pair, and over a recording line for what a
// pty cannot show (parity, modem lines, Bluetooth pacing, break errors).
#include "shared/serial/ComPortWin32.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using fixtures::PtyPair;
using platform::SerialParity;
using zelq::ComPort;
using zelq::ComPortWin32;

// Returns the message of the runtime_error thrown by openByName and checks that the port is still
// closed after the failure. If no exception is thrown it returns "opened", so a test that expects
// an error text fails with a readable value.
std::string openError(ComPortWin32& port, const std::string& name) {
    try {
        port.openByName(name);
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(port.isOpen());
        return e.what();
    }
    return "opened";
}

TEST(ComPortWin32Pty, OpenExclusiveBaudAndBytesBothWays) {
    PtyPair pty;
    ComPortWin32 port;
    port.openByName(pty.name());
    ASSERT_TRUE(port.isOpen());
    EXPECT_EQ(port.portType(), 2);
    void* first = port.handle;
    // Opening a port that is already open throws ExceptionAlreadyOpened and leaves the handle it
    // already holds unchanged.
    EXPECT_THROW(port.open(), ComPort::ExceptionAlreadyOpened);
    EXPECT_EQ(port.handle, first);

    ComPortWin32 second;
    // A second object cannot open the same name while the first one holds it. After the first
    // object closes, the same second object opens it without error, so close releases the lock.
    EXPECT_EQ(openError(second, pty.name()), "Could not open " + pty.name() + " (in use by another program)");

    // The non-standard rates 10400, 549921 and 12345678 must read back exactly as they were set,
    // both from the line and from the port's own field. The loop ends at 9600, so the byteTimeMs
    // check below applies to that rate.
    for (int baud : {10400, 549921, 12345678, 9600}) {
        port.setParameters(baud, 8, 'n', 1, 0);
        EXPECT_EQ(port.readBaudrate(), baud);
        EXPECT_EQ(port.baud, baud);
    }
    EXPECT_EQ(port.byteTimeMs, 1);

    // The helpers over the real line (real clock). The first-byte limits are generous: a loaded
    // machine may hold the pty's driver back, and a read ends as soon as its bytes are in.
    ASSERT_TRUE(port.writeString("\x81\x10\xf1"));
    EXPECT_EQ(pty.receive(3), "\x81\x10\xf1");
    pty.send("\xc1\xef\x8f");
    char buffer[8] = {};
    EXPECT_EQ(port.readBytes(buffer, 3, 30000, 50, true, 1), 3);
    EXPECT_EQ(std::string(buffer, 3), "\xc1\xef\x8f");
    uint8_t b = 0;
    double waited = 0;
    // With no data waiting, readByte returns false after the limit and reports through the
    // out-parameter at least the 5 ms it waited. The later call passes nullptr for that parameter,
    // and the port accepts it.
    EXPECT_FALSE(port.readByte(&b, 5, &waited));
    EXPECT_GE(waited, 5);
    pty.send("Z");
    EXPECT_TRUE(port.readByte(&b, 30000, nullptr));
    EXPECT_EQ(b, 'Z');

    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_NO_THROW(second.openByName(pty.name()));
}

// Names containing "/" or ".." are refused with that reason. A name that passes these checks but
// does not exist reports the operating system's error text instead.
TEST(ComPortWin32Pty, RefusedNames) {
    PtyPair pty;
    ComPortWin32 port;
    struct Case {
        std::string name, why;
    } cases[] = {{"../pts/" + pty.name(), "port name contains \"/\""},
                 {"..", "port name contains \"..\""},
                 {"ptmx/x", "port name contains \"/\""},
                 {"9999999", "No such file or directory"}};
    for (const auto& c : cases)
        EXPECT_EQ(openError(port, c.name), "Could not open " + c.name + " (" + c.why + ")") << c.name;
    // Points the device folder at /dev so that "null" names a real file that is not a serial
    // device. The folder is set back to /dev/pts afterwards, and because the check is an EXPECT,
    // that line still runs when the check fails.
    platform::setSerialDeviceFolder("/dev");
    EXPECT_EQ(openError(port, "null"), "Could not open null (not a serial device)");
    platform::setSerialDeviceFolder("/dev/pts");
}

// On a port that was never opened, queries return neutral values and writing fails unless there is
// nothing to write. Setting parameters or a baud rate throws. The line-control calls at the end
// only have to return without throwing.
TEST(ComPortWin32Closed, AnswersWithoutTheLine) {
    ComPortWin32 port;
    port.setPortName("ttyNONE");
    EXPECT_EQ(port.readBaudrate(), 0);
    EXPECT_TRUE(port.isAlive());
    EXPECT_EQ(port.description(), "");
    EXPECT_FALSE(port.writeString("x"));
    EXPECT_TRUE(port.writeString("")); // nothing to write is always done
    try {
        port.setParameters(9600, 8, 'n', 1, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        // The message starts with the name given to setPortName.
        EXPECT_STREQ(e.what(), "ttyNONE Handle not set !");
    }
    EXPECT_THROW(port.applyBaudrate(9600), std::runtime_error);
    port.setDtr(true);
    port.setBreak();
    port.purge();
    port.close();
}

// A line that records what it is asked and answers as told.
class RecordingLine : public platform::SerialLine {
public:
    // Kept by the fixture and shared by reference, so a test can inspect and steer the line after
    // the port has taken ownership of the RecordingLine.
    struct State {
        std::vector<std::string> calls;
        int baud = 0;
        int keptBaud = 0; // when set, the driver keeps this speed whatever is asked
        // When set, setBaud throws the way a driver does when it rejects a rate.
        bool refuseBaud = false;
        int dataBits = 0, stopBits = 0;
        SerialParity parity = SerialParity::None;
        bool flow = false, dtr = true, rts = true, breakOn = false;
        std::vector<std::string> writes;
        int failWrites = 0; // the next n single writes fail
        // errors() returns these counters unchanged, so a test sets them to simulate line errors;
        // clearErrors resets them all.
        platform::SerialErrorCounters errors;
        int opens = 0;
    };
    explicit RecordingLine(State& s) : s_(s) {}
    void open(const std::string&) override {
        ++s_.opens;
        open_ = true;
        s_.calls.push_back("open");
    }
    bool isOpen() const override { return open_; }
    void close() override {
        open_ = false;
        s_.calls.push_back("close");
    }
    void setBaud(int baud) override {
        if (s_.refuseBaud)
            throw std::runtime_error("Invalid argument");
        // When keptBaud is set, readBaud returns the kept rate instead of the one asked for, which
        // imitates a driver that ignores the request without reporting it.
        s_.baud = s_.keptBaud ? s_.keptBaud : baud;
    }
    int readBaud() override { return s_.baud; }
    bool setFraming(int dataBits, SerialParity parity, int stopBits) override {
        s_.dataBits = dataBits;
        s_.parity = parity;
        s_.stopBits = stopBits;
        return true;
    }
    bool setHardwareFlowControl(bool on) override { return s_.flow = on, true; }
    bool setBreak(bool on) override {
        s_.calls.push_back(on ? "breakOn" : "breakOff");
        return s_.breakOn = on, true;
    }
    bool setDtr(bool on) override { return s_.dtr = on, true; }
    bool setRts(bool on) override { return s_.rts = on, true; }
    bool purge() override { return s_.calls.push_back("purge"), true; }
    // Never delivers any bytes.
    int read(uint8_t*, int) override { return 0; }
    // Each call is recorded as one string, so a test can see how the port split its output into
    // writes. A failing call records "!" and reports that 0 bytes were written.
    int write(const uint8_t* bytes, int count, int) override {
        if (s_.failWrites > 0) {
            --s_.failWrites;
            s_.writes.push_back("!");
            return 0;
        }
        s_.writes.emplace_back(reinterpret_cast<const char*>(bytes), size_t(count));
        return count;
    }
    platform::SerialErrorCounters errors() override { return s_.errors; }
    void clearErrors() override { s_.errors = {}; }
    std::string lastError() const override { return {}; }

private:
    State& s_;
    bool open_ = false;
};

// Members are destroyed in reverse order, so the port and its RecordingLine go before the State
// they refer to. The clock is built first, and the port's pauses show on it as exact millisecond
// amounts.
class ComPortWin32Line : public ::testing::Test {
protected:
    ComPortWin32Line() : port(std::make_unique<RecordingLine>(line)) { port.setPortName("ttyREC"); }
    fixtures::VirtualClock clock;
    RecordingLine::State line;
    ComPortWin32 port;
};

// Only open, the break release and the purge appear in calls. Baud, framing and the modem lines
// are checked through their State fields instead.
TEST_F(ComPortWin32Line, OpenLeavesTheLineAtItsDefaults) {
    port.open();
    EXPECT_EQ(line.baud, 9600);
    EXPECT_EQ(line.dataBits, 8);
    EXPECT_EQ(line.stopBits, 1);
    EXPECT_FALSE(line.dtr);
    EXPECT_FALSE(line.rts); // raised first, then the defaults turn it off
    EXPECT_FALSE(line.flow);
    EXPECT_FALSE(line.breakOn);
    EXPECT_EQ(line.calls, (std::vector<std::string>{"open", "breakOff", "purge"}));
}

// Parity letters are matched case-insensitively. A letter that matches none of them, such as 'x',
// gives no parity, yet port.parity keeps the letter exactly as it was given.
TEST_F(ComPortWin32Line, ParityAndStopBitsTable) {
    port.open();
    struct Case {
        char letter;
        uint8_t stop;
        SerialParity parity;
        int stopBits;
    } cases[] = {{'x', 1, SerialParity::None, 1}, {'n', 2, SerialParity::None, 2},  {'e', 1, SerialParity::Even, 1},
                 {'E', 15, SerialParity::Even, 15}, {'o', 1, SerialParity::Odd, 1}, {'O', 1, SerialParity::Odd, 1},
                 {'m', 1, SerialParity::Mark, 1},   {'S', 7, SerialParity::Space, 1}};
    for (const auto& c : cases) {
        port.setParameters(10400, 7, c.letter, c.stop, 0);
        EXPECT_EQ(line.parity, c.parity) << c.letter;
        EXPECT_EQ(line.stopBits, c.stopBits) << int(c.stop);
        EXPECT_EQ(line.dataBits, 7);
        EXPECT_EQ(port.parity, c.letter);
        // On a plain port, flow value 0 leaves RTS low and hardware flow control off; the
        // Bluetooth test expects the opposite.
        EXPECT_FALSE(line.rts);
        EXPECT_FALSE(line.flow);
    }
}

// A rate of 0 is rejected before it reaches the driver, so the line stays at 9600. A driver
// exception is wrapped with its text in parentheses and leaves port.baud unchanged. A rate the
// driver silently keeps is caught by reading the rate back.
TEST_F(ComPortWin32Line, BaudRateFailures) {
    port.open();
    try {
        port.applyBaudrate(0);
        FAIL();
    } catch (const ComPort::ExceptionSetBaudrate& e) {
        EXPECT_EQ(e.message, "Baudrate <= 0");
        EXPECT_EQ(e.baudrate, 0);
    }
    EXPECT_EQ(line.baud, 9600);
    line.refuseBaud = true;
    try {
        port.setBaudrate(10400);
        FAIL();
    } catch (const ComPort::ExceptionSetBaudrate& e) {
        EXPECT_EQ(e.message, "cannot set baudrate (Invalid argument)");
        EXPECT_EQ(e.baudrate, 10400);
    }
    EXPECT_EQ(port.baud, 9600);
    line.refuseBaud = false;
    line.keptBaud = 9600; // the driver silently keeps its speed
    try {
        port.setParameters(549921, 8, 'n', 1, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        // The line reads back 9600 instead of 549921, so setParameters raises an error that names
        // the port and the requested rate.
        EXPECT_STREQ(e.what(), "ttyREC UNABLE TO SET BAUDRATE 549921");
    }
}

TEST_F(ComPortWin32Line, BluetoothWritesByteByByteWithPauses) {
    port.type = ComPort::BluetoothPort;
    const int64_t beforeOpen = clock.nowNs();
    port.open();
    // 700 after opening, 100 after RTS, 100 after the defaults, 300 after timeouts, 100 after the
    // purge, 7 and 100 at the end.
    EXPECT_EQ((clock.nowNs() - beforeOpen) / 1000000, 1407);
    // On a Bluetooth port, setBreak leaves the break off on the line.
    port.setBreak();
    EXPECT_FALSE(line.breakOn);

    const int64_t start = clock.nowNs();
    ASSERT_TRUE(port.writeString("12345"));
    EXPECT_EQ(line.writes, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    // Each byte goes out in its own write, and the five writes take 50 ms in total, which is 10 ms
    // per byte.
    EXPECT_EQ(clock.nowNs() - start, 50 * 1000000LL);

    line.writes.clear();
    line.failWrites = 2; // two tries fail, the third goes out
    ASSERT_TRUE(port.writeString("a"));
    EXPECT_EQ(line.writes, (std::vector<std::string>{"!", "!", "a"}));
    line.writes.clear();
    // Three failed tries on 'b' give up the whole string, so the call returns false and 'c' is
    // never attempted.
    line.failWrites = 3;
    EXPECT_FALSE(port.writeString("bc"));
    EXPECT_EQ(line.writes, (std::vector<std::string>{"!", "!", "!"}));

    // On a Bluetooth port, setParameters raises RTS and turns on hardware flow control even with
    // flow value 0.
    port.setParameters(115200, 8, 'n', 1, 0);
    EXPECT_TRUE(line.rts);
    EXPECT_TRUE(line.flow);
    const int64_t beforeClose = clock.nowNs();
    port.close();
    EXPECT_EQ(clock.nowNs() - beforeClose, 700 * 1000000LL);
}

// A break count on its own makes isAlive return false and sets reopenPending without reopening.
// The next isAlive call closes the line, opens it again and clears the flag.
TEST_F(ComPortWin32Line, BreakErrorMarksTheLineForReopening) {
    port.open();
    EXPECT_TRUE(port.isAlive());
    line.errors.breaks = 1;
    EXPECT_FALSE(port.isAlive());
    EXPECT_TRUE(port.reopenPending);
    EXPECT_EQ(line.opens, 1);
    EXPECT_TRUE(port.isAlive()); // closed and opened again first
    EXPECT_EQ(line.opens, 2);
    EXPECT_FALSE(port.reopenPending);
    line.errors.breaks = 1;
    line.errors.frame = 1; // not the break error alone
    EXPECT_TRUE(port.isAlive());
}

} // namespace
