/*
 * Drives one K-line interface at the level of single bytes and line states over a ComPort. It
 * holds the line low or high through break and optional RTS/DTR control, writes with echo checks,
 * drains and logs stray bytes, and probes the cable's echo at a given baud rate. Every byte read
 * or written and every change of line state restarts the activity stopwatch. Port exceptions in
 * readTrash, testEcho and echoDetected are caught by Plugin::guarded and logged only when
 * failureLineDue agrees. For the emulator, detect5BaudSequence decodes an address and starts the
 * stopwatch that answerFiveBaudInit then times its answer against, so it must run first.
 */
#include "shared/kline/KklIo.h"

#include "platform/Time.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/Timeout.h"
#include "shared/framework/ComPort.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace {

// Bounds testEcho on both sides: a longer test text throws before anything is written, and the
// answer read back is capped at this many bytes.
constexpr size_t kEchoBufferSize = 200;

// One byte of a readTrash line: printable ASCII as it is (HTML-escaped), anything else '.'.
std::string printableForHtml(uint8_t c) {
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    // Bytes from 0x20 to 0x7E pass through and all others become '.', so every byte yields one
    // visible character except the three escaped ones.
    default: return std::string(1, c >= 0x20 && c < 0x7F ? char(c) : '.');
    }
}

// An echo-test answer as readable text for the log; the bytes come from whatever is on the port.
std::string readableAnswer(const std::string& answer) {
    // Example: 'a', 0x0D and 0x1B give "a[CR][1b]"; the three HTML-significant characters are
    // escaped as in printableForHtml.
    std::string out;
    char hex[8];
    for (unsigned char c : answer) {
        if (c == 0x07)
            out += "[BELL]";
        else if (c == 0x0A)
            out += "[LF]";
        else if (c == 0x0D)
            out += "[CR]";
        else if (c == '<' || c == '>' || c == '&')
            out += printableForHtml(c);
        else if (c >= 0x20 && c < 0x7F)
            out.push_back(char(c));
        else {
            // "[1b]" needs five chars with its terminator, well within the 8-byte buffer.
            std::snprintf(hex, sizeof hex, "[%02x]", c);
            out += hex;
        }
    }
    return out;
}

std::string divisorText(double divisor) {
    std::ostringstream s;
    // Default stream precision keeps six significant digits: 3.3103448275 prints as "3.31034",
    // -103 as "-103".
    s << divisor;
    return s.str();
}

} // namespace

// Logger, statusWord and exitFlag come from hw and stay null without it. The three flag pointers
// are read afresh at every use, so an owner's change takes effect on the next call.
KklIo::KklIo(Plugin::Hardware* hw, zelq::ComPort* p, KklTiming* t, const uint8_t* noLineControlFlag,
             const uint8_t* skipEchoTestFlag, const uint8_t* noWriteEchoFlag)
    : hardware(hw),
      timing(t),
      port(p),
      logger(hw ? hw->logger : nullptr),
      statusWord(hw ? &hw->status : nullptr),
      exitFlag(hw ? hw->exitFlag : nullptr),
      noLineControl(noLineControlFlag),
      skipEchoTest(skipEchoTestFlag),
      noWriteEcho(noWriteEchoFlag),
      repeats([this](LogPriority priority, LogColour colour, const std::string& text) {
          // Gives the limiter's own lines, including its counts, the same "KKL-Lib <connection>"
          // prefix as the other lines of this layer.
          logPrintf(logger, LogType::Device, priority, colour, "KKL-Lib %s: %s",
                    hardware ? hardware->hardwareInfo.connectionName.c_str() : "", text.c_str());
      }) {
    fillTables();
}

// Flushing here writes out what the limiter still holds before the object goes.
KklIo::~KklIo() { repeats.flushAll(); }

void KklIo::fillTables() {
    firstByteSet = {0xF0, 0xF8, 0xE0, 0x78, 0x38, 0x3C, 0x80};
    twoByteRuleSet = {0x6B, 0x5B, 0x4B, 0xDB, 0xDA, 0xD2, 0x92, 0xB2, 0x32, 0x36, 0x26, 0x66};
    threeByteRuleSet = {0x8C, 0x1C};

    // Keys are spaced hex text turned into raw bytes by fromHex; -103 and -102 are the values of
    // kSlowerThanScan and kOtherOf9600And10400, written as literals.
    const struct {
        double divisor;
        std::initializer_list<const char*> keys;
    } exact[] = {
        {-103, {"00 00 00", "00 00 00 00", "00 00 00 00 00"}},
        {-102, {"A9", "95", "B5", "A5"}},
        {0.5, {"FF", "F7", "F3", "F1"}},
        {1.0, {"55"}},
        {1.2631, {"6B FF"}},
        {1.3333, {"4B FF"}},
        {1.3846, {"5B FF", "5B FD", "5B F9"}},
        {1.4328, {"DB FF"}},
        {1.4545, {"DB F9", "DA F9"}},
        {1.4845, {"D2 F9"}},
        {1.5, {"DB FD", "92 FB", "92 F9", "92 FA", "92 F2"}},
        {1.5652, {"92 F3"}},
        {1.6744, {"B2 F2"}},
        {1.7142, {"32 F2"}},
        {1.7349, {"36 F2", "32 F6"}},
        {1.8, {"36 F6"}},
        {1.8461, {"26 E6"}},
        {2.0, {"66 E6", "66 33", "66 99", "66 9B", "66 B3"}},
        {2.5, {"8C 8C FC", "CE CE FC", "CC CE FE", "CE CE FE", "8E CE FE"}},
        {3.0, {"1C 1C FC"}},
        {3.3103448275, {"1C 1C 1F", "3C C7 3C", "3C C7 3C 3C", "3C C7 3C FF", "3C 87 3C FF"}},
        {3.6226, {"38 00 F8 38"}},
        {3.6923, {"3C 0F 3C FF", "3C 0F 38 FF", "38 0F 3C FF", "38 0F 38 FF", "3C 8F 3C FF", "38 0E 38 FE",
                  "38 0E 38 FF", "38 0E 78 FE", "38 0F 38 FE", "78 0E 38 FE", "78 0E 78 FE", "38 1E 87 F8",
                  "38 1E 38 FE"}},
        {3.8918, {"78 1E 87 F8"}},
        {4.0, {"78 1E 78 FE", "78 3C 1E 0F", "78 1E 0F F8", "78 1E 8F F8", "78 3C 0F F8", "78 3E 0F F8",
               "78 00 78 00", "00 78 00 78", "78 78 00 78", "78 78 F8 78", "78 78 F8 00", "38 38 F8 38",
               "38 38 F8 F8", "78 3C 1E F8"}},
        {4.2666, {"78 3C 1F F8", "F8 3C 1E 0F", "F8 7C 1E 0F", "F8 7C 3C 1E", "F8 7C 3E 0F", "F8 7C 3E 1E",
                  "F8 7C 3E 1F", "F8 3C 0F F8", "F8 3C 1F F8"}},
        {5.3333, {"F0 F0 F0 F0"}},
        {5.4545, {"E0 E0 E0 F0", "E0 E0 F0 E0", "E0 E0 F0 F0", "E0 F0 E0 E0", "E0 F0 E0 F0", "E0 F0 F0 E0",
                  "E0 F0 F0 F0", "F0 E0 E0 E0", "F0 E0 E0 F0", "F0 E0 F0 E0", "F0 E0 F0 F0", "F0 F0 E0 E0",
                  "F0 F0 E0 F0", "F0 F0 F0 E0"}},
        {6.0, {"E0 E0 E0 E0"}},
        {8.0, {"80 80 80 80"}},
        {10.6666, {"00 FF 00 FF"}},
    };
    // Keys of different lengths share one map, so a lookup in exactTable matches only when the
    // whole collected string equals a key.
    for (const auto& group : exact)
        for (const char* key : group.keys)
            exactTable[fromHex(key)] = group.divisor; // a repeated key keeps the later value

    const struct {
        double divisor;
        std::initializer_list<const char*> keys;
    } twoBytes[] = {
        {3.3103448275, {"3C 87", "3C C7"}},
        {3.6923, {"3C 0F", "3C 8F", "38 0F", "38 0E", "78 0F", "78 0E", "38 1E", "1E FE"}},
        {4.0, {"78 78", "38 38", "78 3C", "78 1C", "78 1E", "78 3E", "38 3E", "78 00"}},
        {5.0, {"00 F0", "F0 F0"}},
        {6.0, {"E0 E0"}},
    };
    // twoByteTable and threeByteTable are not read in this file; they are filled here for the
    // login machine.
    for (const auto& group : twoBytes)
        for (const char* key : group.keys)
            twoByteTable[fromHex(key)] = group.divisor;

    const struct {
        double divisor;
        std::initializer_list<const char*> keys;
    } threeBytes[] = {
        {-103, {"00 00 00"}},
        {3.6923, {"1E FE F8"}},
        {4.0, {"78 78 F8", "38 38 F8"}},
        {6.0, {"E0 E0 E0"}},
    };
    for (const auto& group : threeBytes)
        for (const char* key : group.keys)
            threeByteTable[fromHex(key)] = group.divisor;
}

// A null flag never asks for exit, so the loops here then end only by their own limits.
bool KklIo::exitRequested() const { return exitFlag != nullptr && exitFlag->load() != 0; }

static const char* nameOf(Plugin::Hardware* hardware) {
    return hardware ? hardware->hardwareInfo.connectionName.c_str() : "";
}

// The break is always set; RTS and DTR follow only when line control is allowed and rtsEchoCheck
// has not pinned RTS low. Activity is marked only on a change from released to low, so repeated
// calls do not restart the stopwatch.
void KklIo::setLineLow() {
    port->setBreak();
    if (!flagSet(noLineControl) && !rtsStaysLow) {
        port->setRts(true);
        port->setDtr(true);
    }
    if (lineState == 2)
        markActivity();
    lineState = 1;
}

// Mirrors setLineLow. lineState starts at 2, so a first setLineHigh marks no activity.
void KklIo::setLineHigh() {
    port->clearBreak();
    if (!flagSet(noLineControl) && !rtsStaysLow) {
        port->setRts(false);
        port->setDtr(false);
    }
    if (lineState == 1)
        markActivity();
    lineState = 2;
}

// A null port is ignored here, while the other methods use port without a check.
void KklIo::setBaudrate(int baud) {
    if (port)
        port->setBaudrate(baud);
}

void KklIo::markActivity() { activity.start(); }

int KklIo::readTrash(double ms, bool loud, bool log) {
    int count = 0;
    // The span has a stopwatch of its own: readByte says 0 ms for a byte that came within one poll,
    // so a line that keeps sending (a babbling cable) would hold the caller for ever.
    Stopwatch span;
    span.start(0);
    Plugin::guarded([&] {
        while (!exitRequested()) {
            // Each read waits only for the rest of the span: with ms 100 and 30 ms gone, readByte
            // gets 70 ms. A read that brings nothing has waited out the remainder, which is why it
            // ends the loop.
            const double remaining = ms - span.elapsedMs();
            if (remaining <= 0)
                break;
            uint8_t c = 0;
            double waited = 0;
            const bool got = port->readByte(&c, remaining, &waited);
            if (got) {
                ++count;
                markActivity();
                // loud raises byte lines to Always and the closing silence line to Notice.
                const LogPriority priority = loud ? LogPriority::Always : LogPriority::Data;
                // Byte lines go through the repeat limiter, so a babbling line yields a few lines
                // and a count; the single silence line bypasses it.
                if (log && repeats.admit("readTrash Char", priority, LogColour::Error))
                    logPrintf(logger, LogType::Device, priority, LogColour::Error,
                              "KKL-Lib %s: readTrash Char==0x%02x %s; time:%f", nameOf(hardware), c,
                              printableForHtml(c).c_str(), waited);
            } else {
                if (log)
                    logPrintf(logger, LogType::Device, loud ? LogPriority::Notice : LogPriority::Data, LogColour::Info,
                              "KKL-Lib %s: readTrash Char==none; time:%f", nameOf(hardware), waited);
                break;
            }
        }
    }, [&](const char* what) {
        // An exception ends the loop, and the bytes counted before it are still returned.
        if (failureLineDue(what))
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: readTrash->exception %s", nameOf(hardware), what);
    });
    return count;
}

bool KklIo::waitForQuiet(int quietMs, int limitMs) {
    Timeout limit;
    limit.start(limitMs);
    // A limit that is not running right after start gives false without reading anything.
    if (!limit.isRunning())
        return false;
    // The limit is checked only after a window that brought bytes, so the call can run up to
    // quietMs past limitMs. Example: quietMs 50 and limitMs 200 on a line that never stops gives
    // about four noisy windows, then false.
    for (;;) {
        if (readTrash(quietMs, true, true) == 0)
            return true;
        if (limit.isExpired())
            return false;
    }
}

bool KklIo::writeEchoed(const std::string& bytes, int interByteMs) {
    // With noWriteEcho set, neither path expects an echo.
    const bool expectEcho = !flagSet(noWriteEcho);
    if (interByteMs != 0) {
        // The byte path hands the echo expectation to writeByte and puts the gap before every byte
        // but the first. It stops at the first failed byte, after the earlier bytes have already
        // gone out.
        for (size_t i = 0; i < bytes.size(); ++i) {
            const bool ok = port->writeByte(&bytes[i], expectEcho, i == 0 ? 0 : interByteMs);
            markActivity();
            if (!ok)
                return false;
        }
        return true;
    }
    // The block path writes everything, then reads the echo back as one block, which must match in
    // count and content. An empty string skips the read and succeeds when the write did.
    const bool written = port->writeString(bytes);
    if (!written || !expectEcho)
        return written;
    std::string echo(bytes.size(), '\0');
    const int32_t n = bytes.empty() ? 0 : port->readBytes(&echo[0], int32_t(echo.size()), 200, 0, false, 1);
    markActivity();
    return n == int32_t(bytes.size()) && echo == bytes;
}

void KklIo::clearLineNoise(int ms) {
    std::string bytes;
    std::vector<double> waits;
    // readFor fills bytes and a wait per byte; when waits has fewer entries than bytes, 0.0 is
    // printed instead.
    port->readFor(ms, &bytes, &waits);
    const char* portName = port->portName().c_str();
    if (bytes.empty()) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: clearLineNoise -> no noise", portName);
        return;
    }
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: clearLineNoise -> start",
              portName);
    // Each byte gets its own line through the limiter, while the start and end lines always
    // appear.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (repeats.admit("clearLineNoise -> byte"))
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: clearLineNoise -> % 5.2f: %02x", portName, i < waits.size() ? waits[i] : 0.0,
                      uint8_t(bytes[i]));
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: clearLineNoise -> end",
              portName);
}

bool KklIo::testEcho(const std::string& text, bool hexLog, bool shortDrain) {
    bool echoed = false;
    Plugin::guarded([&] {
        // The size check comes before any write; the throw lands in the failure handler, which
        // leaves echoed false.
        if (text.size() > kEchoBufferSize)
            throw std::runtime_error("testString.size()>sizeof(buffer)");
        // The rate is read before writing so that the log line and the key in seen carry the rate
        // in effect for this test.
        const int baud = port->readBaudrate();
        if (!port->writeString(text))
            throw std::runtime_error("write error");
        markActivity();
        char buffer[kEchoBufferSize];
        // A read of zero or fewer bytes counts as no answer at all and fails the test.
        const int32_t n = port->readBytes(buffer, int32_t(kEchoBufferSize), 250, 80, false, 1);
        if (n <= 0)
            throw std::runtime_error("no response received");
        markActivity();
        const std::string answer(buffer, size_t(n));
        // The echo may sit anywhere in the answer, with bytes before it too.
        echoed = answer.find(text) != std::string::npos;
        if (echoed && answer.size() > text.size()) {
            // Something answered after the echo: the echo counts only when the line then falls quiet.
            readTrash(shortDrain ? 10 : 5000, true, true);
            // After the drain, a single byte within 50 ms turns the result to false. Example:
            // "ati\r" is echoed and followed by an answer, the drain reads it for 5000 ms (10 ms
            // with shortDrain), and the result is true only if the next 50 ms stay empty.
            echoed = readTrash(50, true, true) == 0;
        }
        // Only answers to "ati\r" that go beyond the echo are logged, each (answer, baud) pair
        // once, because seen is not cleared in this file.
        if (text == "ati\r" && answer.size() > text.size() && seen.insert({answer, baud}).second) {
            const std::string shown = hexLog ? toHex(answer) : readableAnswer(answer);
            const std::string sent = hexLog ? toHex(text) : readableAnswer(text);
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info,
                      "KKL-Lib %s: testEcho (Baudrate: %d): %s -> %s", port->portName().c_str(), baud, sent.c_str(),
                      shown.c_str());
        }
    }, [&](const char* what) {
        // Exceptions are logged only while inConnected is set, and any exception makes the test
        // fail.
        if (inConnected && failureLineDue(what))
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: testEcho->exception %s", port->portName().c_str(), what);
        echoed = false;
    });
    return echoed;
}

bool KklIo::echoDetected(int baud, bool once, bool shortDrain) {
    // Skipping the test returns true without touching the baud rate or the buffers.
    if (flagSet(skipEchoTest))
        return true;
    const std::string id = hardware ? hardware->hardwareInfo.interfaceId : std::string();
    // With an empty interface id on port "COM3", the test text is "COM3\r".
    const std::string testText = (id.empty() ? port->portName() : id) + "\r";
    // A refused rate and any other failure read alike.
    const bool set = Plugin::guarded([&] {
        // The mutex covers only the rate change and the purge, not the tests that follow.
        Win32MutexLocker lock(mutex);
        port->setBaudrate(baud);
        port->purge();
    }, [&](const char* what) {
        if (failureLineDue(what))
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: echoDetected->exception %s", port->portName().c_str(), what);
    });
    // A failed rate change or purge gives false before any text is sent.
    if (!set)
        return false;
    if (once)
        return testEcho(testText, false, shortDrain);
    // All three run, so an adapter's answer to "ati\r" is logged even when the first test failed.
    const bool plain = testEcho(testText, false, shortDrain);
    platform::sleepMs(10);
    const bool noAtAnswer = testEcho("ati\r", false, shortDrain);
    const bool noVersionAnswer = testEcho("V\r", false, shortDrain);
    // The result is true only when all three texts were echoed with nothing after them, so an
    // adapter that answers "ati\r" or "V\r" fails the check.
    return plain && noAtAnswer && noVersionAnswer;
}

bool KklIo::rtsEchoCheck() {
    const bool lineControl = !flagSet(noLineControl);
    if (lineControl)
        port->setRts(false);
    // Both probes run the full three-text test at 38400. Both echoing gives true; only RTS low
    // gives false and pins RTS low; only RTS high or neither gives false and changes nothing else.
    const bool withRtsLow = echoDetected(38400, false, false);
    if (lineControl)
        port->setRts(true);
    const bool withRtsHigh = echoDetected(38400, false, false);
    bool result = withRtsLow && withRtsHigh;
    if (withRtsLow && !withRtsHigh) {
        if (lineControl)
            port->setRts(false);
        rtsStaysLow = true; // from now on line control leaves RTS and DTR alone
        result = false;
    }
    // With line control allowed, RTS ends low in every outcome.
    if (lineControl)
        port->setRts(false);
    return result;
}

double KklIo::probableDivisor(const std::string& bytes) {
    // An exact match on the whole collected string comes first and returns without a log line.
    const auto exact = exactTable.find(bytes);
    if (exact != exactTable.end())
        return exact->second;

    // at is used only behind the size checks of each rule, so it never reads past the end.
    auto at = [&bytes](size_t i) { return uint8_t(bytes[i]); };
    auto firstTwoAre = [&](std::initializer_list<const char*> pairs) {
        for (const char* p : pairs)
            if (bytes.compare(0, 2, fromHex(p)) == 0)
                return true;
        return false;
    };
    double result = 0;
    // The rules are tried in order: the four-byte prefix rules, then the first byte against
    // threeByteRuleSet, then against twoByteRuleSet. Example: 78 3C 00 00 is no exact key, matches
    // the first prefix list and gives 4.0; 8C 00 00 gives 2.5263; the two bytes 8C 00 match no
    // rule and give 0.
    if (bytes.size() >= 4 && firstTwoAre({"78 78", "78 3C", "78 3E", "78 1C", "78 1E", "78 00", "38 38"}))
        result = 4.0;
    else if (bytes.size() >= 4 && firstTwoAre({"3C 0E", "3C 0F", "38 0E", "38 0F", "78 0E", "78 0F", "38 1E", "3C 8F"}))
        result = 3.6923;
    else if (bytes.size() >= 3 && threeByteRuleSet.count(at(0)))
        result = at(0) == 0x8C ? 2.5263 : 3.0;
    else if (bytes.size() >= 2 && twoByteRuleSet.count(at(0))) {
        switch (at(0)) {
        case 'k': result = 1.2631; break;
        case 'K': result = 1.3333; break;
        case '[': result = 1.3846; break;
        case 'f': result = 2.0; break;
        default: return 0; // other members of the set: no rule, no log
        }
    } else
        return 0;
    // Only a rule match is logged; exact hits and misses return silently.
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info,
              "KKL-Lib: fingerprint %s -> probable divisor %f", toHex(bytes).c_str(), result);
    return result;
}

void KklIo::logFingerprint(const std::string& bytes, double divisor, int baud) {
    std::string text = "fingerprint(" + toHex(bytes);
    // " unknown" is added only for a non-empty fingerprint with divisor 0; a divisor of 1.3846
    // ends the text in ":divisor(1.3846)".
    if (!bytes.empty() && divisor == 0)
        text += " unknown";
    text += "):baud(" + std::to_string(baud) + ")" + ":divisor(" + divisorText(divisor) + ")";
    // Without hardware the text is built but reported nowhere.
    if (hardware)
        hardware->logMsgDiagnoseSession(text);
}

// ms is a stopwatch reading, not a duration. When it is already past, the call returns at once,
// true unless the host is exiting.
bool KklIo::waitUntil(Stopwatch& stopwatch, double ms) {
    while (stopwatch.elapsedMs() < ms) {
        if (exitRequested())
            return false;
        platform::sleepMs(1);
    }
    return !exitRequested();
}

bool KklIo::sampleBit(Stopwatch& stopwatch, int* bit) {
    constexpr double kCell = 200.0;
    // The cell is the 200 ms slot nearest the current reading. At 10 ms, 10/200 + 0.5 truncates to
    // 0, so the cell starts at 0. At 199 ms, 1.495 truncates to 1, so the cell starts at 200 and
    // the negative offsets before it are simply waited out.
    const double cellStart = double(int64_t(stopwatch.elapsedMs() / kCell + 0.5)) * kCell;
    int first = -1;
    for (;;) {
        if (exitRequested())
            return false;
        const double inside = stopwatch.elapsedMs() - cellStart;
        if (inside >= kCell)
            break;
        // Samples are taken only from 20 to 180 ms into the cell, away from the edges, and each
        // must equal the first.
        if (inside > 20 && inside < 180) {
            const int sample = port->isAlive() ? 1 : 0;
            if (first < 0)
                first = sample;
            else if (sample != first)
                return false;
        }
        platform::sleepMs(1);
    }
    if (first < 0)
        return false; // the cell was over before it could be sampled
    *bit = first;
    return true;
}

bool KklIo::detect5BaudSequence(Stopwatch& stopwatch, uint8_t* address) {
    // The line must already read not alive when the call begins. The stopwatch starts here, so
    // every cell below and the answer timing in answerFiveBaudInit are measured from this moment.
    if (port->isAlive())
        return false;
    const char* portName = port->portName().c_str();
    stopwatch.start();
    // The break must hold for 10 ms; a line that comes back within that time is logged as an
    // abort.
    while (stopwatch.elapsedMs() < 10) {
        if (port->isAlive()) {
            logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Error,
                      "KKL-Lib %s: Abort: detect5BaudSequence", portName);
            return false;
        }
        if (exitRequested())
            return false;
        platform::sleepMs(1);
    }
    // Ten cells in turn: start bit, seven data bits, parity, stop. The first call rounds its
    // reading of about 10 ms down to the cell starting at 0.
    int bits[10] = {};
    for (int& b : bits) {
        if (!sampleBit(stopwatch, &b)) {
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: Failed: detect5BaudSequence", portName);
            return false;
        }
    }
    // The stop cell must read alive, that is 1.
    if (bits[9] == 0)
        return false; // no stop bit
    uint8_t value = 0;
    // Data bits are least significant first: bits 1 to 7 reading 1,1,0,0,0,0,0 give 0x03.
    for (int i = 0; i < 7; ++i)
        value |= uint8_t(bits[1 + i] << i);
    *address = value;
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Received, "KKL-Lib %s: Login at Address 0x%02x",
              portName, value);
    return true;
}

// Returns the first record with the address on a K-line bus; without hardware there is none.
std::optional<EmulatedEcu> KklIo::findEmulatedEcu(int address) {
    if (!hardware)
        return std::nullopt;
    for (const EmulatedEcu& ecu : hardware->emulatedEcus)
        if (ecu.address == address && ecu.bus.type == BusId::KLine)
            return ecu;
    return std::nullopt;
}

LoginCommandResult KklIo::answerFiveBaudInit(Stopwatch& stopwatch, const EmulatedEcu& ecu) {
    // The result starts as Failed, and every early return and every stopAfter flag keeps it so.
    LoginCommandResult result{LoginParams()};
    result.state = Device::LoginState::Failed;

    port->setBaudrate(ecu.baudrate);
    // Switches to the ECU's rate and drains 30 ms of leftovers before answering.
    readTrash(30, true, true);

    // Default timings are used when no KklTiming was given.
    const KklTiming defaults;
    const KklTiming& t = timing ? *timing : defaults;
    auto writeEchoedByte = [this](uint8_t value) {
        const char c = char(value);
        // Each answer byte is written expecting its own echo.
        const bool ok = port->writeByte(&c, true, 0);
        markActivity();
        return ok;
    };

    // The sync byte follows the end of the address's stop bit (2000 ms after its start bit) by W1.
    if (!waitUntil(stopwatch, t.W1 + 2003.8) || !writeEchoedByte(0x55) || ecu.stopAfterSync)
        return result;
    // W2 and W3 count from the moment the previous byte was written, not from the stopwatch's
    // start.
    if (!waitUntil(stopwatch, stopwatch.elapsedMs() + t.W2) || !writeEchoedByte(ecu.keyByte1))
        return result;
    if (!waitUntil(stopwatch, stopwatch.elapsedMs() + t.W3) || !writeEchoedByte(ecu.keyByte2) ||
        ecu.stopAfterKeyBytes)
        return result;

    uint8_t inverted = 0;
    // The tester's inverted key byte 2 is awaited for 60 ms and logged raw and re-inverted; the
    // result does not depend on its value.
    if (!port->readByte(&inverted, 60, nullptr))
        return result;
    markActivity();
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Received,
              "KKL-Lib %s: RX invKeyByte2: %02x = %02x", port->portName().c_str(), inverted, uint8_t(~inverted));

    // Only these two transports answer with the inverted address, 25 ms after the tester's byte.
    if (ecu.transportId == Device::TransportProtocol::Kwp2000 ||
        ecu.transportId == Device::TransportProtocol::Iso9141) {
        if (!waitUntil(stopwatch, stopwatch.elapsedMs() + 25) || !writeEchoedByte(uint8_t(~ecu.address)))
            return result;
    }
    // A stop here reports Failed even though the whole exchange has taken place.
    if (ecu.stopAfterInvertedAddress)
        return result;

    result.params.bus = ecu.bus;
    result.params.address = ecu.address;
    result.params.baudrate = ecu.baudrate;
    result.state = Device::LoginState::LoggedIn;
    result.baudrate = ecu.baudrate;
    result.connectionParameter = ecu.address;
    result.keyByte1 = ecu.keyByte1;
    result.keyByte2 = ecu.keyByte2;
    // Protocol and transport are derived from the key bytes and the address, the other fields come
    // straight from the ECU record.
    keyBytesToProtocol(ecu.keyByte1, ecu.keyByte2, uint8_t(ecu.address), result.params.protocol,
                       result.params.transport);
    return result;
}
