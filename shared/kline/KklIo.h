#pragma once
// Line-level layer of one K-line interface: line low/high by break control, echo tests, draining
// stray bytes, the time of the last line activity, baud-rate fingerprints of garbled sync bytes,
// and the ECU side of a 5-baud initialisation for the emulator.
#include "platform/Win32Mutex.h"
#include "shared/framework/LoginParams.h"
#include "shared/framework/RepeatLimiter.h"
#include "shared/framework/Stopwatch.h"
#include "shared/kline/EmulatedEcu.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace Plugin {
class Hardware;
}
namespace zelq {
class ComPort;
}
class Logger;

// Answer timing of the emulated ECU (ms): before the sync byte, before key byte 1, before key byte 2.
struct KklTiming {
    int W1 = 75;
    int W2 = 10;
    int W3 = 10;
};

class KklIo {
public:
    // A divisor d: the ECU's baud rate is the scan baud rate / d. Negative values are codes.
    static constexpr double kOtherOf9600And10400 = -102; // the ECU is at 9600 or 10400: take the other
    static constexpr double kSlowerThanScan = -103;      // the ECU is slower than the scan baud rate

    using ByteTable = std::map<std::string, double>; // collected bytes -> divisor

    KklIo(Plugin::Hardware* hardware, zelq::ComPort* port, KklTiming* timing, const uint8_t* noLineControl,
          const uint8_t* skipEchoTest, const uint8_t* noWriteEcho);
    ~KklIo();
    KklIo(const KklIo&) = delete;
    KklIo& operator=(const KklIo&) = delete;

    // Break on (and RTS/DTR on, unless line control is off or RTS must stay low).
    void setLineLow();
    // Break off (and RTS/DTR off, likewise).
    void setLineHigh();
    void setBaudrate(int baud);
    void markActivity();

    // Reads and counts whatever arrives within ms; port exceptions end it with the count so far.
    int readTrash(double ms, bool loud = false, bool log = true);
    // True once readTrash(quietMs) reads nothing; false when limitMs ran out first.
    bool waitForQuiet(int quietMs, int limitMs);
    // Writes with echo check: byte by byte interByteMs apart, or all at once when interByteMs is 0.
    bool writeEchoed(const std::string& bytes, int interByteMs);
    // Reads and logs everything that arrives within ms.
    void clearLineNoise(int ms);
    // Writes text and requires its echo, with nothing answered after it.
    bool testEcho(const std::string& text, bool hexLog = false, bool shortDrain = false);
    // The cable's echo test at baud: the interface id (or port name) alone with once, else also
    // "ati\r" and "V\r", which AT-command and ASCII-CAN adapters answer.
    bool echoDetected(int baud, bool once, bool shortDrain);
    // Echo with RTS low and with RTS high; a cable that echoes only with RTS low keeps RTS low.
    bool rtsEchoCheck();
    // Divisor of the ECU's baud rate from the garbled sync bytes; 0 when unknown.
    double probableDivisor(const std::string& bytes);
    // Reports a fingerprint to the host as a diagnose-session log message.
    void logFingerprint(const std::string& bytes, double divisor, int baud);

    // ECU side: receives a 5-baud address (start bit, seven bits, parity, stop) on a line seen
    // through isAlive (false while the tester holds a break).
    bool detect5BaudSequence(Stopwatch& stopwatch, uint8_t* address);
    // First K-line record of the hardware's emulated ECUs with that address.
    std::optional<EmulatedEcu> findEmulatedEcu(int address);
    // Answers the 5-baud address as that ECU: sync byte, key bytes, inverted address.
    LoginCommandResult answerFiveBaudInit(Stopwatch& stopwatch, const EmulatedEcu& ecu);

    // Members, in this order; the login machine reads the sets and tables, the K-line machine
    // writes inConnected and reads activity.
    std::set<uint8_t> firstByteSet;     // a sync read waits only 3 ms for more after these (>= 38400)
    std::set<uint8_t> twoByteRuleSet;
    std::set<uint8_t> threeByteRuleSet;
    ByteTable twoByteTable;
    ByteTable threeByteTable;
    bool inConnected = false;           // exceptions in testEcho are logged only then
    Plugin::Hardware* hardware;
    KklTiming* timing;
    zelq::ComPort* port;
    ByteTable exactTable;
    Logger* logger;
    Win32Mutex mutex;                   // baud-rate change and purge of echoDetected
    Stopwatch activity;                 // restarted at every line activity
    std::atomic<int32_t>* statusWord;
    const std::atomic<uint8_t>* exitFlag;
    bool rtsStaysLow = false;
    // Set by a device whose adapter carries this line: asked before the stack logs a failure of
    // the port (an exception, a write given up); true when the adapter is gone, which the device
    // names once itself, so the stack says nothing of it. Called on the I/O thread too.
    std::function<bool(const char* what)> lineLost;
    // A line about this failure of the port is due: nobody names a loss for the stack, or this is
    // none.
    bool failureLineDue(const char* what) const { return !lineLost || !lineLost(what); }
    int lineState = 2;                  // 1 held low by this layer, 2 released
    std::set<std::pair<std::string, int>> seen; // (answer, baud) already logged by testEcho
    const uint8_t* noLineControl;
    const uint8_t* skipEchoTest;
    const uint8_t* noWriteEcho;
    // Lines about noise and refused frames on the line (this layer's and the sessions'): a few a
    // second of each kind, then a count. The I/O thread flushes it every tick.
    Plugin::RepeatLimiter repeats;

private:
    bool exitRequested() const;
    bool flagSet(const uint8_t* flag) const { return flag != nullptr && *flag != 0; }
    // One 200 ms bit cell of a 5-baud address; false when the line changed inside it.
    bool sampleBit(Stopwatch& stopwatch, int* bit);
    // Waits in 1 ms steps until the stopwatch reads ms; false when the host is exiting.
    bool waitUntil(Stopwatch& stopwatch, double ms);
    void fillTables();
};
