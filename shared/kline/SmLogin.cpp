/*
 * Runs a K-line ECU login as a boost statechart. Start takes an EvLogin, or an EvEcuDetection that
 * only probes for an ECU. FastInit pulls the line low for 25 ms and high for 25 ms, then sends a
 * KWP2000 start frame; FiveBaud sends the address at 5 baud, and ReadSync works out the ECU's baud
 * rate from how its sync byte arrives at a scan rate. The key bytes are read next, key byte 2 is
 * answered inverted, and KWP2000 and OBD2 ECUs must send back the inverted address before LoggedIn
 * fills the result. Each state's constructor posts the event its react handles, and a failed try
 * reposts EvLogin (or EvEcuDetection) and returns to FiveBaud. Sm holds the shared state: the
 * measured baud rate and byte time, the stopwatches that time each gap, the LoginReport behind the
 * JSON-like login log, and the FailureCause that keeps the text of the furthest step reached.
 */
#include "shared/kline/SmLogin.h"

#include "platform/Time.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/Timeout.h"
#include "shared/framework/Ftdi.h"
#include "shared/kline/KklIo.h"
#include "shared/kline/Kwp2000Packet.h"
#include "shared/framework/ComPort.h"

#include <boost/statechart/transition.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace SmLogin {

namespace {

// KWP2000 target of a 7-bit ECU address; 0xFF where none is known.
const uint8_t kKwp2000Target[128] = {
    0xFF, 0x10, 0x1A, 0x28, 0x04, 0xC4, 0xA5, 0x63, 0x98, 0xA4, 0xFF, 0x9C, 0xFF, 0xB0, 0x8B, 0x88,
    0x45, 0x11, 0x1B, 0x29, 0x3B, 0x58, 0x30, 0x61, 0x99, 0x40, 0xFF, 0x35, 0x69, 0x44, 0x85, 0x89,
    0xFF, 0x12, 0x1C, 0x2A, 0xFF, 0xC0, 0xA0, 0x64, 0x9A, 0x71, 0xFF, 0xFF, 0xFF, 0x92, 0x86, 0x8A,
    0xFF, 0x13, 0x18, 0x33, 0x38, 0xC1, 0xA1, 0x62, 0xAF, 0x72, 0xFF, 0xFF, 0x6B, 0xD0, 0x87, 0xFF,
    0xFF, 0xFF, 0xA9, 0x2B, 0x31, 0xC2, 0xA2, 0x81, 0xA8, 0x73, 0xFF, 0xFF, 0x3C, 0x8C, 0x65, 0xB1,
    0xFF, 0xFF, 0xAA, 0x2C, 0x39, 0x70, 0x80, 0x82, 0xFF, 0xC3, 0xFF, 0xFF, 0x6C, 0x93, 0x66, 0x8D,
    0xFF, 0x42, 0xAB, 0xAD, 0x20, 0x3A, 0xA3, 0x83, 0xA6, 0x41, 0xFF, 0xFF, 0x6A, 0xB2, 0x68, 0xB3,
    0xFF, 0x43, 0xAC, 0xAE, 0x34, 0x90, 0x60, 0x91, 0xA7, 0xFF, 0xFF, 0xFF, 0xFF, 0x9B, 0x10, 0x8C,
};

// ECU part numbers whose fast-init answer is not a usable KWP2000 session.
const char* const kFastInitRefused[] = {"06A906033P", "03D906032C", "03D906032T", "036997033E",
                                         "6N0909901",  "03E906033",  "03E906033L", "03E906033P"};

// The texts throwOnBreakCondition throws. noteBrokenStep compares an exception's text against
// these with strcmp, to tell a shutdown or a cancel from a failing step.
const char kExitText[] = "SmLogin:throwOnBreakCondition(): exitApplication";
const char kCancelText[] = "SmLogin:throwOnBreakCondition(): cancelLogin";

// At a scan of kFastScanBaud or faster, a first sync piece equal to one of these bytes shortens
// the wait for the next piece to kFastScanPieceGapMs (see gapAfterFirstPiece).
bool isFirstByteOfShortWait(uint8_t b) {
    switch (b) {
    case 0xF0: case 0xF8: case 0xE0: case 0x78: case 0x38: case 0x3C: case 0x80:
        return true;
    default:
        return false;
    }
}

// Formats two bytes as "0x.. 0x.." for the key bytes of the login log; the result is 9 characters,
// well inside the 16-byte buffer.
std::string hexPair(uint8_t a, uint8_t b) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x 0x%02x", a, b);
    return text;
}

// "%f" writes six decimals: 12.5 becomes "12.500000".
std::string fmtDouble(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

// Wraps a value in double quotes with no escaping, so values passed here must not contain quotes
// of their own.
std::string quoted(const std::string& v) { return "\"" + v + "\""; }

// One `"key": value,` line of the login log. The value goes in as given, so callers quote strings
// themselves; loginLogText removes the last trailing comma.
std::string line(const std::string& key, const std::string& value) { return quoted(key) + ": " + value + ",\n"; }

// Error text for a fingerprint with no detected rate. recordFingerprint calls this only when the
// divisor is not positive; any value that matches none of the four codes gets "Unknown Error".
const char* fingerprintMessage(double d) {
    if (d == kNoFingerprint) return "No Fingerprint";
    if (d == KklIo::kSlowerThanScan) return "Baudrate below Scanbaudrate";
    if (d == KklIo::kOtherOf9600And10400) return "Switch 9600,10400";
    if (d == kUnknownFingerprint) return "Unknown Fingerprint";
    return "Unknown Error";
}

// Reads only what is already waiting, without blocking: true only when exactly one byte arrived.
bool pollByte(zelq::ComPort* port, uint8_t& b) { return port->readAvailable(&b, 1) == 1; }

// printf-style formatting into a 160-byte buffer; snprintf truncates longer output rather than
// overrunning it.
template <class... Args>
std::string textOf(const char* format, Args... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Failure cause

void FailureCause::noteTry(Step step, const std::string& text) {
    // Keeps the text of the furthest step any try reached, with steps compared in the order of the
    // Step enum. An equal step replaces the text, an earlier one is ignored. Example: KeyBytes
    // noted on try 1, then WakeUp on try 2: the KeyBytes text stays.
    if (step < step_) return;
    step_ = step;
    tryText_ = text;
}

// The first end text wins; later calls change nothing, so the first hard reason for ending the
// login is the one reported.
void FailureCause::noteEnd(const std::string& text) {
    if (endText_.empty()) endText_ = text;
}

// A negative count leaves the tries out of text().
void FailureCause::noteTriesExhausted(int tries) { tries_ = tries; }

// An end text takes precedence over any try text. Otherwise the try text (or a default when none
// was noted) gets the count appended when it is not negative. Example: tries_ 2 gives "... (2
// 5-baud tries)", and tries_ 1 gives "(1 5-baud try)".
std::string FailureCause::text() const {
    if (!endText_.empty()) return endText_;
    const std::string why = tryText_.empty() ? "no answer to the wake-up" : tryText_;
    if (tries_ < 0) return why;
    return why + textOf(" (%d 5-baud %s)", tries_, tries_ == 1 ? "try" : "tries");
}

// ---------------------------------------------------------------------------------------------
// Machine

Sm::Sm(Plugin::Hardware* hw, zelq::ComPort* p, KklIo* lineIo, CancelFlag* cancel)
    : cancelFlag(cancel), hardware(hw), port(p), io(lineIo), logger(hw ? hw->logger : nullptr) {}

// Both return pointers into hardwareInfo strings; they are only used as arguments of the log lines
// below.
const char* Sm::connName() const { return hardware->hardwareInfo.connectionName.c_str(); }
const char* Sm::portName() const { return hardware->hardwareInfo.portName.c_str(); }

bool Sm::exitRequested() const { return hardware->exitRequested(); }

// Without a cancel flag the login cannot be cancelled; any nonzero value counts as a cancel.
bool Sm::cancelRequested() const {
    // Written by the device on another thread while the login runs.
    return cancelFlag != nullptr && cancelFlag->load() != 0;
}

// Exit is checked first, so a shutdown text wins when both are set. The runtime_error is caught by
// guardedStep or guardedWakeUp, and noteBrokenStep maps it to a cause.
void Sm::throwOnBreakCondition() const {
    if (exitRequested()) throw std::runtime_error(kExitText);
    if (cancelRequested()) throw std::runtime_error(kCancelText);
}

// Waits until the stopwatch, not the call, has reached ms. Successive calls with rising marks on
// one stopwatch therefore lay out fixed points on a single timeline, as the wake-up bit timing
// needs. A stopped stopwatch is started here. Polling every 1 ms can overshoot a mark by about a
// millisecond, and it lets a cancel or exit throw within about a millisecond.
void Sm::waitUntil(Stopwatch& stopwatch, double ms) {
    if (!stopwatch.isRunning()) stopwatch.start(0);
    while (stopwatch.elapsedMs() < ms) {
        throwOnBreakCondition();
        platform::sleepMs(1);
    }
}

// A plain delay of ms on a fresh stopwatch, still ended early by exit or cancel through the thrown
// error.
void Sm::pause(double ms) {
    Stopwatch sw;
    waitUntil(sw, ms);
}

// Waits until idleMs have passed since the last byte seen on the line, and any byte received
// restarts that count. The wait gives up after limitMs. Example: idle 500 with a byte at 300 ms
// ends at about 800 ms; a line that never goes quiet ends at limitMs. When cancellable, exit and
// cancel throw; otherwise only exit ends the wait, quietly, so a cancel already set does not cut
// it short.
void Sm::busIdleWait(int idleMs, int limitMs, bool cancellable) {
    // A line that never showed activity must still be quiet for idleMs from now on.
    if (io->activity.isIdle()) io->markActivity();
    const char* own = port->portName().c_str();
    logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Info,
              "KKL-Lib %s: waitForBusIdlePeriod (START): (idleTime %d, last activity %f)", own, idleMs,
              io->activity.elapsedMs());
    Timeout limit;
    limit.start(limitMs);
    // The idle condition is measured from io's activity stopwatch, which markActivity restarts;
    // the limit runs from the call.
    while (io->activity.elapsedMs() < idleMs && limit.isRunning()) {
        if (cancellable) {
            throwOnBreakCondition();
        } else if (exitRequested()) {
            return;
        }
        uint8_t b = 0;
        if (pollByte(port, b)) {
            // repeats.admit throttles the per-byte log line; the byte marks activity whether it is
            // logged or not.
            if (io->repeats.admit("activity", LogPriority::Data, LogColour::Info))
                logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Info, "KKL-Lib %s: activity %02x", own,
                          b);
            io->markActivity();
        } else {
            // The loop sleeps only when nothing arrived, so a burst of chatter is drained without
            // a 1 ms delay per byte.
            platform::sleepMs(1);
        }
    }
    logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Info,
              "KKL-Lib %s: waitForBusIdlePeriod (END): (idleTime %d, last activity %f)", own, idleMs,
              io->activity.elapsedMs());
}

// Builds the request frame: functional addressing for address 0x33, physical addressing for any
// other address, source 0xF1, and the target looked up in kKwp2000Target. Masking the address with
// 0x7F keeps the index inside the 128-entry table.
static Kwp2000Packet startFrame(uint8_t addr, const std::string& data) {
    Kwp2000Packet frame;
    if (addr == 0x33) {
        frame.setFunctionalAddressing();
    } else {
        frame.setPhysicalAddressing();
    }
    frame.setSource(0xF1);
    frame.setTarget(kKwp2000Target[addr & 0x7F]);
    frame.setData(data);
    return frame;
}

// The fast-init wake-up at 10400 baud. It first waits for 500 ms of bus idle (at most 7 s), then
// drives the line low from 0 to 25 ms and high from 25 to 50 ms. At 50 ms it writes the start
// frame with data byte 0x81 and reads the answer. It returns the answer's data bytes, or an empty
// string when nothing valid came back.
std::string Sm::fastInitWakeup(uint8_t addr) {
    io->setBaudrate(10400);
    port->clearErrors();
    io->setLineHigh();
    logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Info, "KKL-Lib %s: FastInit: START %02x",
              connName(), addr);
    busIdleWait(500, 7000, true);

    Stopwatch sw;
    sw.start(0);
    io->setLineLow();
    double offset = 0;
    // When setLineLow itself took over 3 ms, the stopwatch restarts after it and every mark moves
    // 3 ms earlier (5 with workaroundXp), counting part of that slow call as low time. Example:
    // offset -3 sets the line high 22 ms after the restart.
    if (sw.elapsedMs() > 3) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: Fast-Init setLowTime %f",
                  connName(), sw.elapsedMs());
        sw.start(0);
        offset = workaroundXp ? -5 : -3;
    }
    waitUntil(sw, offset + 10);
    // Drains what the port received while the line changed level, so it is not read later as part
    // of the answer; the same is done after the rising edge at 35 ms.
    io->readTrash(5);
    waitUntil(sw, offset + 25);
    io->setLineHigh();
    waitUntil(sw, offset + 35);
    io->readTrash(5);
    waitUntil(sw, offset + 50);

    Kwp2000Packet frame = startFrame(addr, std::string(1, char(0x81)));
    const std::string bytes = frame.bytes();
    io->writeEchoed(bytes, 6);
    // The request is kept for the login log; it is only written when an answer was also stored.
    report.fastInitRequest = bytes;

    const std::string answer = readKwp2000Answer(addr);
    if (!answer.empty()) {
        // A fast init runs at the fixed 10400 rate. This becomes the result's baud rate in
        // LoggedIn, which also derives byteTime from it.
        measuredBaud = 10400;
        report.fastInitAnswer = answer;
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Info, "KKL-Lib %s: FastInit on Adresse 0x%02x",
                  connName(), addr & 0x7F);
        return answer;
    }
    // After a failed fast init, lets any traffic on the line stop before the caller falls back to
    // the 5-baud wake-up.
    io->waitForQuiet(50, 5000);
    return std::string();
}

// Frames data with the same addressing and target as the fast-init start frame.
void Sm::sendRequest(uint8_t addr, const std::string& data) {
    Kwp2000Packet frame = startFrame(addr, data);
    io->writeEchoed(frame.bytes(), 6);
}

// Reads up to maxBytes within totalMs. Fewer than 4 bytes, a bad checksum, or a source other than
// the address's table target (when that target is not 0x33) counts as no answer: the raw bytes go
// to report.fastInitTrash and an empty string is returned.
std::string Sm::readKwp2000Answer(uint8_t addr, int maxBytes, double totalMs) {
    std::vector<char> buffer(size_t(maxBytes), 0);
    const int n = port->readBytes(buffer.data(), maxBytes, totalMs, 20, true, 1);
    // A negative or zero count from readBytes gives an empty raw buffer, which the size check
    // below turns into no answer.
    const std::string raw(buffer.data(), size_t(n > 0 ? n : 0));
    const uint8_t mapped = kKwp2000Target[addr & 0x7F];
    if (raw.size() < 4) {
        report.fastInitTrash = raw;
        return std::string();
    }
    Kwp2000Packet frame(raw);
    if (!frame.checksumOk() || (mapped != 0x33 && frame.source() != mapped)) {
        report.fastInitTrash = raw;
        return std::string();
    }
    // Returns only the frame's data bytes, without header and checksum. For a start-communication
    // answer that is 3 bytes, which FastInit checks.
    return std::string(reinterpret_cast<const char*>(frame.data()), size_t(frame.dataLength()));
}

// Sends the address at 5 baud with a parity bit added: a low start bit, 8 data bits least
// significant first, 200 ms each, then a high stop bit. Up to two attempts are made, and the
// second runs only when the line carried trash after the first. Returns true when fewer than 2
// trash bytes followed the sequence.
bool Sm::sendFiveBaudAddress(uint8_t addr, bool oddParity, bool shortIdle) {
    const uint8_t byte = addParityBit(addr, oddParity);
    for (int attempt = 0; attempt < 2; ++attempt) {
        port->clearErrors();
        io->setLineHigh();
        int idle = 6500;
        // The idle time before the address: a configured busIdleTime in seconds wins (0.3 gives
        // 300 ms), then 500 ms for a short idle, 10000 ms for address 0x02, else 6500 ms. With
        // 10000 the 7000 ms limit ends the wait first, unless the line had already been quiet for
        // over 3 s.
        if (busIdleTime) {
            idle = int(*busIdleTime * 1000.0);
        } else if (shortIdle) {
            idle = 500;
        } else if (addr == 0x02) {
            idle = 10000;
        }
        busIdleWait(idle, 7000, true);

        Stopwatch sw;
        sw.start(0);
        io->setLineLow(); // start bit
        double offset = 0;
        if (sw.elapsedMs() > 3) {
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: 5-Baud-Init setLowTime %f", connName(), sw.elapsedMs());
            sw.start(0);
            offset = workaroundXp ? -5 : -3;
        }
        // Start bit from 0 to 200 ms. Bit i is held until 400 + 200·i ms, so bit 7 ends at 1800 ms
        // and the stop bit begins there.
        waitUntil(sw, offset + 200);
        for (int i = 0; i < 8; ++i) {
            if ((byte >> i) & 1) {
                io->setLineHigh();
            } else {
                io->setLineLow();
            }
            waitUntil(sw, offset + 400 + 200 * i);
        }
        io->setLineHigh(); // stop bit
        // About 1800 ms when the timing held; writeLoginLog treats an unmeasured value as a 5-baud
        // try that never sent its address.
        report.fiveBaudSeqTime = sw.elapsedMs();
        // Starting at -200 puts zero at the end of the 200 ms stop bit. idleBeforeSync and the
        // sync wait in ReadSyncAtCurrentBaudrate are measured from that point.
        syncStopwatch.start(-200);

        port->clearErrors();
        // Two or more bytes received right after the stop bit mean the line was not clean. The
        // attempt is logged, 5.2 s pass, and the address is sent once more, except for the byte
        // 0x15, which gets no second attempt.
        const int trash = io->readTrash(10);
        if (trash < 2) return true;
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: sendSequence: Trash on K-Line", portName());
        pause(5200);
        if (byte == 0x15) break;
    }
    return false;
}

namespace {

// Timings of the sync-byte read. A sync byte sent at another rate than the scan rate reaches the
// port as up to four garbled pieces; these say how long to wait for the rest and what the pieces
// say about the ECU's rate.

constexpr size_t kMaxSyncPieces = 4;  // no fingerprint is longer
// A sync byte read whole at the scan rate: the pieces say the ECU runs at the scan rate (divisor
// 1).
constexpr uint8_t kSyncByte = 0x55;
constexpr uint8_t kAdapterRateMark = 0xAA; // an adapter that measures the rate itself: AA and the rate

// After the first piece the next is awaited this long; past it the sync byte is over.
constexpr int kSyncPieceGapMs = 15;
// A lone 0x00 is read from the start bit of a sync byte far slower than the scan: its next low bit
// comes later.
constexpr int kSlowSyncPieceGapMs = 55;
// At a fast scan rate these first pieces (isFirstByteOfShortWait) come from an ECU only a few
// times slower, whose remaining pieces follow at once.
constexpr int kFastScanPieceGapMs = 3;
// From this scan rate on, isFirstByteOfShortWait can shorten the wait for the next piece.
constexpr int32_t kFastScanBaud = 38400;
// From this scan rate on a piece lasts under 1 ms on the line, so several can be waiting at one
// poll and are read together; slower, the first piece is read alone.
constexpr int32_t kMultiPieceReadBaud = 12000;

// An ECU more than five times slower than the scan is still sending its sync byte once the divisor
// is known: the rest is read and dropped within kSyncRestDrainMs, so it is not taken for key byte 1.
constexpr double kSlowDivisor = 5;
constexpr double kSyncRestDrainMs = 20;
// From this divisor on (about 3600 baud and slower at a 38400 scan) up to four pieces are left; below it one.
constexpr double kManyPiecesDivisor = 10.6;

// Pieces of one sync byte spread over more than 23 and less than 29 ms are an ECU too slow for any
// fingerprint: it is taken to run at 250 baud. Only a scan at 2400 baud or faster sees them apart.
constexpr double kSlowSyncSpanMinMs = 23;
constexpr double kSlowSyncSpanMaxMs = 29;
constexpr double kSlowSyncBaud = 250;
constexpr int32_t kSlowSyncMinScanBaud = 2400;

// One sync-byte read: the pieces the port delivers within the window, then what they say.
class SyncByteRead {
public:
    // The window and the overall stopwatch run from construction. byteTimeMs_ is 10 bits at the
    // scan rate, e.g. 10000 / 10400 ≈ 0.96 ms, or 0 when the port reports no positive rate.
    SyncByteRead(Sm& m, double windowMs)
        : m_(m), windowMs_(windowMs), scanBaud_(m.port->readBaudrate()),
          byteTimeMs_(scanBaud_ > 0 ? 10000.0 / scanBaud_ : 0.0) {
        overall_.start(0);
    }

    int32_t scanBaud() const { return scanBaud_; }

    // The divisor of the scan rate by the ECU's rate, or one of the fingerprint codes.
    double run() {
        // An adapter-reported rate or a clean sync byte ends the read at once; any other result
        // goes through classify.
        if (const auto settled = collectPieces())
            return *settled;
        return classify();
    }

private:
    // Reads pieces until the window ends, four are there, the next one is overdue or the pieces so
    // far give a divisor. A value when the pieces settle the read themselves: an adapter-reported
    // rate, or a clean sync byte at the scan rate.
    boost::optional<double> collectPieces() {
        // The loop ends when the window passes, four pieces are in, the gap timer for the next
        // piece has expired, or a divisor was found (the break below).
        while (overall_.elapsedMs() < windowMs_ && collected_.size() < kMaxSyncPieces && !pieceGap_.isExpired()) {
            m_.throwOnBreakCondition();
            const std::string piece = readPiece();
            if (piece.empty()) {
                // Polling at raised priority: sleep between reads so the loop never spins.
                platform::sleepMs(1);
                continue;
            }
            // The first piece starts the span and the gap timer, and gives the idle time before
            // the sync byte.
            if (collected_.empty())
                onFirstPiece(piece);
            collected_ += piece;
            // Checked before any fingerprint, so an adapter's report is never looked up in the
            // byte tables.
            if (const auto rate = adapterReportedDivisor())
                return rate;
            // Set on every piece, so it holds for the pieces as they stand when the read ends.
            // mayBeOtherOf9600And10400 uses it to switch between those two rates.
            m_.repeatedPattern =
                collected_ == std::string("\x78\x78\xF8", 3) || collected_ == std::string("\x38\x38\xF8", 3);
            // Zero when the pieces so far name no divisor; the loop then keeps reading for more
            // pieces.
            const double d = m_.io->probableDivisor(collected_);
            // Every growing set of pieces is logged, so one read can add up to four fingerprint
            // entries to the report.
            recordFingerprint(d);
            // A 55 as the last piece means the sync byte came through at the scan rate, even when
            // garbled pieces came before it.
            if (uint8_t(collected_.back()) == kSyncByte) {
                pieceSpan_.stop();
                m_.io->logFingerprint(collected_, 1.0, scanBaud_);
                return 1.0;
            }
            // The span stops at four pieces, which also ends the loop; isTimedSlowSync only
            // measures a stopped span.
            if (collected_.size() == kMaxSyncPieces)
                pieceSpan_.stop();
            result_ = d;
            if (result_ != 0) {
                dropRestOfSyncByte();
                break;
            }
        }
        return boost::none;
    }

    std::string readPiece() {
        // At scan rates of kMultiPieceReadBaud and above, or once a piece is in, up to the
        // remaining count is read together (two collected: up to two more). Below that rate the
        // first piece is read alone so it can be timed on its own.
        const bool several = scanBaud_ >= kMultiPieceReadBaud || !collected_.empty();
        const size_t want = several ? kMaxSyncPieces - collected_.size() : 1;
        uint8_t buffer[kMaxSyncPieces] = {0, 0, 0, 0};
        const int got = m_.port->readAvailable(buffer, int32_t(want));
        return got > 0 ? std::string(reinterpret_cast<const char*>(buffer), size_t(got)) : std::string();
    }

    // The span of the pieces starts, the idle time before the sync goes to the report, and what the
    // first piece says about the ECU's rate sets the wait for the next.
    void onFirstPiece(const std::string& piece) {
        pieceSpan_.start(0);
        if (!LoginReport::measured(m_.report.idleBeforeSync))
            m_.report.idleBeforeSync = m_.syncStopwatch.elapsedMs() - std::round(double(piece.size()) * byteTimeMs_);
        // Marks the line busy, so a later busIdleWait counts its idle time from the sync byte.
        m_.io->markActivity();
        // pieceGap_ is started only here: later pieces do not extend it, so all pieces must arrive
        // within this gap of the first.
        pieceGap_.start(gapAfterFirstPiece(piece));
    }

    // Example: a lone 0x00 waits 55 ms; a listed first byte at 38400 waits 3 ms; anything else
    // waits 15 ms.
    int gapAfterFirstPiece(const std::string& piece) const {
        if (piece.size() == 1 && uint8_t(piece[0]) == 0x00)
            return kSlowSyncPieceGapMs;
        if (scanBaud_ >= kFastScanBaud && isFirstByteOfShortWait(uint8_t(piece[0])))
            return kFastScanPieceGapMs;
        return kSyncPieceGapMs;
    }

    // AA and the ECU's rate in 24 bits, least significant byte first.
    boost::optional<double> adapterReportedDivisor() {
        // Example: pieces AA 80 25 00 give the rate 0x002580 = 9600; at a 38400 scan that is
        // divisor 4.
        if (collected_.size() != kMaxSyncPieces || uint8_t(collected_[0]) != kAdapterRateMark)
            return boost::none;
        const uint32_t rate = uint8_t(collected_[1]) | (uint32_t(uint8_t(collected_[2])) << 8) |
                              (uint32_t(uint8_t(collected_[3])) << 16);
        // A zero rate would divide by zero: such a read is just four unknown bytes.
        if (rate == 0)
            return boost::none;
        // The flag stops applyDivisor's 3800 correction and stops ReadSync from changing the baud
        // rate.
        m_.adapterDivisor = true;
        return double(scanBaud_) / double(rate);
    }

    // detectedBaud is the scan rate over the divisor, e.g. 38400 / 4 = 9600; a non-positive
    // divisor stores its error text instead.
    void recordFingerprint(double d) {
        FingerprintEntry entry;
        entry.bytes = collected_;
        entry.timeMs = overall_.elapsedMs();
        entry.baud = scanBaud_;
        if (d > 0)
            entry.detectedBaud = int32_t(scanBaud_ / d);
        else
            entry.errorMsg = fingerprintMessage(d);
        m_.report.fingerprints.push_back(entry);
    }

    // Nothing is drained unless the divisor is above kSlowDivisor or is kSlowerThanScan. Example:
    // scan 38400 with divisor 8 drains one piece; divisor 12 drains up to four.
    void dropRestOfSyncByte() {
        if (result_ <= kSlowDivisor && result_ != KklIo::kSlowerThanScan)
            return;
        char rest[kMaxSyncPieces];
        m_.port->readBytes(rest, result_ >= kManyPiecesDivisor ? int32_t(kMaxSyncPieces) : 1, kSyncRestDrainMs, 0,
                           false, 1);
    }

    // What the pieces say once no more come: none, a short fingerprint from the tables, or a sync
    // byte slow enough to be timed.
    double classify() {
        // Stopping here ends the span of a read that ran out of window or gap time, so
        // isTimedSlowSync can measure it.
        pieceSpan_.stop();
        // No piece gives kNoFingerprint. Two or three pieces with no divisor yet are looked up in
        // the short tables. One or four unknown pieces keep the last divisor, which is 0.
        if (collected_.empty())
            result_ = kNoFingerprint;
        else if (result_ == 0 && (collected_.size() == 2 || collected_.size() == 3))
            result_ = lookUpShortFingerprint();
        m_.io->logFingerprint(collected_, result_, scanBaud_);
        // A 2-byte or 3-byte table result replaces result_ first, so only a read still at
        // kSlowerThanScan can be timed.
        if (isTimedSlowSync()) {
            // The ECU is taken to run at 250 baud: a 9600 scan gives divisor 38.4, which
            // applyDivisor turns back into 250.
            result_ = double(scanBaud_) / kSlowSyncBaud;
            logPrintf(m_.logger, LogType::Device, LogPriority::Notice, LogColour::Info,
                      "KKL-Lib %s: syncByteTotalTime: %f", m_.connName(), pieceSpan_.elapsedMs());
        }
        return result_;
    }

    // The divisor the 2-byte or 3-byte table gives the pieces; 0 when neither knows them.
    double lookUpShortFingerprint() {
        // classify calls this only with two or three pieces, so the table choice covers every
        // case.
        const KklIo::ByteTable& table = collected_.size() == 2 ? m_.io->twoByteTable : m_.io->threeByteTable;
        const auto it = table.find(collected_);
        const std::string hex = toHex(collected_);
        if (it == table.end()) {
            logPrintf(m_.logger, LogType::Device, LogPriority::Always, LogColour::Info,
                      "KKL-Lib %s: fingerprint %d Bytes (unbekannt) -> %s -> Time: %f", m_.connName(),
                      int(collected_.size()), hex.c_str(), overall_.elapsedMs());
            // 0 reaches applyDivisor as no rate, and ReadSync then notes the failure through
            // noteNoRate.
            return 0;
        }
        logPrintf(m_.logger, LogType::Device, LogPriority::Always, LogColour::Info,
                  "KKL-Lib %s: fingerprint %d Bytes -> %s -> divisor %f -> Time: %f", m_.connName(),
                  int(collected_.size()), hex.c_str(), it->second, overall_.elapsedMs());
        return it->second;
    }

    bool isTimedSlowSync() const {
        // A span counts as timed only if the first piece started it and it has since been stopped.
        const bool timed = !pieceSpan_.isIdle() && !pieceSpan_.isRunning();
        // Example: scan 9600, result kSlowerThanScan, and pieces spread over 26 ms: taken as 250
        // baud. A span of 23 ms or less, or 29 ms or more, is left as it is.
        return scanBaud_ >= kSlowSyncMinScanBaud && result_ == KklIo::kSlowerThanScan && timed &&
               pieceSpan_.elapsedMs() > kSlowSyncSpanMinMs && pieceSpan_.elapsedMs() < kSlowSyncSpanMaxMs;
    }

    Sm& m_;
    const double windowMs_;
    const int32_t scanBaud_;
    const double byteTimeMs_;
    Stopwatch overall_;
    Stopwatch pieceSpan_; // from the first piece to the last: this read's sync stopwatch
    // The deadline for the next piece, started by the first piece only.
    Timeout pieceGap_;
    std::string collected_;
    // Replaced by each piece's divisor from probableDivisor.
    double result_ = kUnknownFingerprint;
};

} // namespace

// The scan rate is returned through scanBaudOut even when run() throws nothing useful, since it is
// written before the read starts.
double Sm::readSyncFingerprint(double windowMs, int32_t* scanBaudOut) {
    SyncByteRead read(*this, windowMs);
    *scanBaudOut = read.scanBaud();
    return read.run();
}

// Turns the divisor into a rate. 1 keeps the scan rate. kOtherOf9600And10400 swaps 9600 and 10400.
// kSlowerThanScan at 38400 sets only alternativeBaud to 1200. A positive divisor gives
// scan/divisor. Example: 38400 / 10.6 ≈ 3622, which lies between 3500 and 3700 and becomes 3800
// unless an adapter reported the rate.
void Sm::applyDivisor(int32_t scanBaud, double d) {
    if (d == 1) {
        measuredBaud = scanBaud;
    } else if (d == KklIo::kOtherOf9600And10400) {
        if (scanBaud == 9600) {
            measuredBaud = 10400;
        } else if (scanBaud == 10400) {
            measuredBaud = 9600;
        }
    } else if (d == KklIo::kSlowerThanScan && scanBaud == 38400) {
        alternativeBaud = 1200;
    } else if (d > 0) {
        measuredBaud = int32_t(scanBaud / d);
        if (!adapterDivisor && measuredBaud > 3500 && measuredBaud < 3700) measuredBaud = 3800;
    } else {
        // 0 gives no rate; any other code divides the scan rate by it, which leaves no positive
        // rate for a negative code.
        measuredBaud = d == 0 ? 0 : int32_t(scanBaud / d);
    }
    // Records the number of the first try that produced a rate, and only once, while
    // firstTryWithBaud is still 0.
    if (measuredBaud > 0 && firstTryWithBaud == 0) firstTryWithBaud = tries;
    if (measuredBaud > 0) {
        // byteTime is 10 bits in whole ms: 9600 gives 1, 1200 gives 8, 250 gives 40. It sets the
        // echo and inverted-address timeouts later on.
        byteTime = int32_t(std::lround(10000.0 / measuredBaud));
    } else if (alternativeBaud > 0) {
        byteTime = int32_t(std::lround(10000.0 / alternativeBaud));
    }
}

// True only at 9600 or 10400, and only when an FTDI port reports its echo test flag or the last
// sync read matched a repeated pattern. A port whose cast fails counts as giving no FTDI echo.
bool Sm::mayBeOtherOf9600And10400() const {
    bool ftdiEcho = false;
    if (port->portType() == zelq::ComPort::FtdiDevice) {
        if (auto* ftdiPort = dynamic_cast<zelq::ComPortFtdi*>(port)) ftdiEcho = ftdiPort->ftdi().echoTestFlag != 0;
    }
    return (ftdiEcho || repeatedPattern) && (port->baud == 9600 || port->baud == 10400);
}

// 9600 becomes 10400, and any other rate becomes 9600. measuredBaud and byteTime follow the new
// rate (1 ms at either).
void Sm::switchToOtherOf9600And10400() {
    const int32_t other = port->baud == 9600 ? 10400 : 9600;
    io->setBaudrate(other);
    measuredBaud = other;
    byteTime = int32_t(std::lround(10000.0 / other));
}

void Sm::releaseLine(const char* where, const char* what) {
    // The port is failing already; the log line below says why.
    Plugin::withoutLogLine([&] { io->setLineHigh(); });
    // failureLineDue throttles the log line; the line is set high again whether it is logged or
    // not.
    if (io->failureLineDue(what))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: %s->exception %s",
                  connName(), where, what);
}

// Times the baud change and keeps the time in the report; ReadSync treats 6 ms or more as having
// missed key byte 1.
double Sm::timedSetBaudrate(int32_t baud) {
    Stopwatch sw;
    sw.start(0);
    io->setBaudrate(baud);
    report.setBaudrateTime = sw.elapsedMs();
    return report.setBaudrateTime;
}

// Queues the stored request again. boost statechart runs posted events after the current reaction,
// so the state entered by the following transit receives it. Every retry path calls this before
// transit<FiveBaud>, because FiveBaud starts its try only on an EvLogin.
void Sm::repost() { post_event(EvLogin(request, requestId)); }

// Nothing read at all counts as a wake-up failure. Pieces that named no rate count as a sync
// failure and quote the last fingerprint's bytes.
void Sm::noteNoRate(int32_t scanBaud, double divisor) {
    if (divisor == kNoFingerprint) {
        cause.noteTry(FailureCause::Step::WakeUp, textOf("no answer to the 5-baud address (nothing at %d baud)", int(scanBaud)));
        return;
    }
    const std::string pieces = report.fingerprints.empty() ? std::string() : toHex(report.fingerprints.back().bytes, true, true);
    cause.noteTry(FailureCause::Step::Sync, "no sync byte: " + pieces + textOf(" at %d baud names no baud rate", int(scanBaud)));
}

// Noted at the KeyBytes step, so it replaces a cause from the same or an earlier step.
void Sm::noteUnknownKeyBytes(uint8_t kb1, uint8_t kb2) {
    cause.noteTry(FailureCause::Step::KeyBytes, textOf("key bytes %02X %02X name no protocol", kb1, kb2));
}

// The detection counterpart of repost, with the stored target.
void Sm::repostDetection() { post_event(EvEcuDetection(target)); }

// Clears every measurement, so LoginReport::measured is false again for the next try.
void Sm::resetReport() { report = LoginReport(); }

// The 5-baud part of the login log. Fingerprint entries are removed from the report as they are
// written, so a second call in the same log writes only the measured values and key bytes.
std::string Sm::fiveBaudDetails() {
    std::string text;
    if (!report.fingerprints.empty()) {
        text += "\"fingerprint\": [\n";
        bool firstEntry = true;
        while (!report.fingerprints.empty()) {
            const FingerprintEntry e = report.fingerprints.front();
            report.fingerprints.pop_front();
            if (!firstEntry) text += ",\n";
            firstEntry = false;
            // Each entry reads like { "time": 12.000000, "data": "...", "baud": 38400 }, followed
            // by the detected rate or the error text when present.
            text += "{ \"time\": " + fmtDouble(e.timeMs) + ", \"data\": " + quoted(toHex(e.bytes)) +
                    ", \"baud\": " + std::to_string(e.baud);
            if (e.detectedBaud > 0) text += ", \"baud_detected\": " + std::to_string(e.detectedBaud);
            if (!e.errorMsg.empty()) text += ", \"error_msg\": " + quoted(e.errorMsg);
            text += " }";
        }
        text += "\n],\n";
    }
    auto value = [&](const char* key, double v) {
        // Only measured values are written, so a try that ended early leaves its later fields out.
        if (LoginReport::measured(v)) text += line(key, fmtDouble(v));
    };
    value("5 baud seq time", report.fiveBaudSeqTime);
    value("idle before sync", report.idleBeforeSync);
    // Holds "0x" plus two hex digits and the terminator.
    char hex[8];
    if (keyByte1Valid) {
        std::snprintf(hex, sizeof hex, "0x%02x", keyByte1);
        text += line("keybyte1", quoted(hex));
    }
    if (keyByte2Valid) {
        std::snprintf(hex, sizeof hex, "0x%02x", keyByte2);
        text += line("keybyte2", quoted(hex));
    }
    value("set baudrate time", report.setBaudrateTime);
    value("idle before kb1", report.idleBeforeKb1);
    value("idle before kb2", report.idleBeforeKb2);
    value("idle before inv kb2", report.idleBeforeInvKb2);
    value("idle before inv addr", report.idleBeforeInvAddr);
    // The first KWP1281 byte is written only together with its measured idle time.
    if (LoginReport::measured(report.idleBefore1stMsg)) {
        value("idle before 1st msg", report.idleBefore1stMsg);
        std::snprintf(hex, sizeof hex, "0x%02x", report.firstKwp1281Byte & 0xFF);
        text += line("first char of kwp1281 info msg", quoted(hex));
    }
    return text;
}

// Builds the JSON-like object for one try: request facts, fast-init bytes, status, and either the
// session's parameters or the 5-baud details.
std::string Sm::loginLogText() {
    std::string text = "{\n";
    text += line("detection_only", detectionOnly ? "true" : "false");
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", address());
    text += line("address", quoted(hex));
    text += line("try", std::to_string(tries));
    if (!report.fastInitAnswer.empty()) {
        text += line("fast init req", quoted(toHex(report.fastInitRequest)));
        text += line("fast init ans", quoted(toHex(report.fastInitAnswer)));
    }
    if (!report.fastInitTrash.empty()) text += line("fast init trash", quoted(toHex(report.fastInitTrash)));

    const char* status = "none";
    // Maps the numeric login state; state 4 reads "detected" when a detection-only run found an
    // ECU, and "failed" otherwise.
    switch (result.state) {
    case 1: status = "queued"; break;
    case 2: status = "inProgress"; break;
    case 3: status = "success"; break;
    case 4: status = detectionOnly && detected ? "detected" : "failed"; break;
    case 5: status = "cancelled"; break;
    default: break;
    }
    text += line("status", quoted(status));
    if (result.state == Device::LoginState::LoggedIn) {
        text += line("baudrate", std::to_string(result.baudrate));
        text += line("keybytes", quoted(hexPair(result.keyByte1, result.keyByte2)));
        // The low 7 bits of each key byte, key byte 2 above key byte 1. Example: 01 8A gives (0x8A
        // << 7) & 0x3FFF = 0x500, plus 1 = 1281.
        const int keyword = ((result.keyByte2 << 7) & 0x3FFF) | (result.keyByte1 & 0x7F);
        text += line("keyword", std::to_string(keyword));
        text += line("protocol", quoted(protocolName(result.params.protocol)));
        text += line("transport_protocol", quoted(transportProtocolName(result.params.transport)));
    } else if (result.state == Device::LoginState::Failed) {
        text += fiveBaudDetails();
    }
    switch (report.method) {
    case LoginReport::Method::FiveBaud:
        text += line("method", quoted("5 baud"));
        text += fiveBaudDetails();
        break;
    case LoginReport::Method::FastInit: text += line("method", quoted("fast init")); break;
    default: text += line("method", quoted("unknown")); break;
    }
    if (detectionOnly) {
        text += line("short_bus_idle_time", std::to_string(target.shortBusIdleTime));
        text += line("scan_baudrate", std::to_string(target.scanBaudrate));
        text += line("scan_parity", std::to_string(target.scanParity));
    }
    // Removes only the comma of the last line and keeps its newline: `"method": "5 baud",\n`
    // becomes `"method": "5 baud"\n` before the closing brace.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ",\n") == 0) text.erase(text.size() - 2, 1);
    text += "}";
    return text;
}

void Sm::writeLoginLog() {
    // Skips a 5-baud try that never completed its address sequence, e.g. one that FiveBaud ended
    // at once because no tries were left.
    if (report.method == LoginReport::Method::FiveBaud && !LoginReport::measured(report.fiveBaudSeqTime)) return;
    const std::string text = loginLogText();
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info, "KKL-Lib %s: LoginLog: \n %s", connName(),
              text.c_str());
}

// ---------------------------------------------------------------------------------------------
// States

namespace {

// A login step that throws ends the login: one line names the step, and the machine goes to LoginFailed.
// The cause a step that threw leaves for the login's last line.
void noteBrokenStep(Sm& m, const char* where, const char* what) {
    // A cancel notes no end text, so the cause of the last try stands; a shutdown and any other
    // failure end the cause text.
    if (std::strcmp(what, kExitText) == 0)
        m.cause.noteEnd("the host is shutting down");
    else if (std::strcmp(what, kCancelText) != 0)
        m.cause.noteEnd(textOf("%s failed: %s", where, what));
}

// Runs a state's body; a thrown error logs one throttled line naming the step, notes its cause,
// and ends in LoginFailed.
template <class State, class Body>
sc::result guardedStep(State& state, const char* where, Body&& body) {
    Sm& m = state.template context<Sm>();
    return Plugin::guardedReaction<LoginFailed>(state, std::forward<Body>(body), [&](const char* what) {
        if (m.io->failureLineDue(what))
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: %s->exception %s",
                      m.connName(), where, what);
        noteBrokenStep(m, where, what);
    });
}

// The same for a wake-up step, which may have left the line low: it is set high again first.
template <class State, class Body>
sc::result guardedWakeUp(State& state, const char* where, Body&& body) {
    // Line high again before the log line, so the bus is not left driven low after a failed
    // wake-up.
    Sm& m = state.template context<Sm>();
    return Plugin::guardedReaction<LoginFailed>(state, std::forward<Body>(body), [&](const char* what) {
        m.releaseLine(where, what);
        noteBrokenStep(m, where, what);
    });
}

} // namespace

// A baud rate of -2 is treated like -1, the automatic schedule in FiveBaud. An address outside
// 0..0x7F ends the login before anything is sent.
sc::result Start::react(const EvLogin& ev) {
    Sm& m = context<Sm>();
    m.request = ev.params;
    if (m.request.baudrate == -2) m.request.baudrate = -1;
    m.requestId = ev.requestId;
    m.result = LoginCommandResult(ev.params);
    m.result.params.bus = BusId{4, 1};
    // Only 7-bit addresses can be sent; a negative one (the default -1) is no address at all.
    if (m.request.address > 0x7F || m.request.address < 0) {
        m.cause.noteEnd(m.request.address < 0 ? std::string("no ECU address given: nothing sent")
                                              : textOf("address 0x%x is not a 7-bit K-line address: nothing sent",
                                                       unsigned(m.request.address)));
        return transit<LoginFailed>();
    }
    // Posted before the transit, so FastInit or FiveBaud reacts to the same request.
    m.repost();
    // Only address 0x33 with flag 0 tries the fast init first; every other address starts with the
    // 5-baud wake-up.
    if (m.request.address == 0x33 && m.request.flag == 0) return transit<FastInit>();
    return transit<FiveBaud>();
}

// Detection goes through the same wake-ups, but it ends in LoginFailed with detected telling
// whether an ECU answered.
sc::result Start::react(const EvEcuDetection& ev) {
    Sm& m = context<Sm>();
    m.detected = false;
    m.detectionOnly = true;
    m.target = ev.target;
    m.result.params.bus = BusId{4, 1};
    m.repostDetection();
    return transit<FastInit>();
}

// lastInitKind 1 marks a fast init. The previous kind is kept so it can be restored when no
// wake-up is sent, and FiveBaud's constructor reads the kind to set a short idle after a fast
// init.
FastInit::FastInit(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    previousInitKind = m.lastInitKind;
    m.lastInitKind = 1;
    m.report.method = LoginReport::Method::FastInit;
    m.keyByte1Valid = false;
    m.keyByte2Valid = false;
}

// Without permission for a fast init the request goes straight to the 5-baud wake-up, with no
// measured rate carried over.
sc::result FastInit::react(const EvLogin&) {
    Sm& m = context<Sm>();
    if (!m.fastInitAllowed) {
        // No wake-up was sent, so the next 5-baud try is not one that follows a fast init.
        m.lastInitKind = previousInitKind;
        m.repost();
        m.measuredBaud = 0;
        return transit<FiveBaud>();
    }
    return guardedWakeUp(*this, "FastInit::EvLogin", [&]() -> sc::result {
        const uint8_t addr = m.address();
        const std::string answer = m.fastInitWakeup(addr);
        // A 3-byte answer starting 0xC1 is a positive start-communication answer; bytes 1 and 2
        // are the key bytes.
        if (answer.size() == 3 && uint8_t(answer[0]) == 0xC1) {
            // Address 0x33 is taken as OBD2 without any further request.
            if (addr == 0x33) {
                m.result.params.protocol = Device::Protocol::Obd2;
            } else {
                const auto exiting = [&] {
                    if (!m.exitRequested()) return false;
                    m.cause.noteEnd("the host is shutting down");
                    return true;
                };
                // Two requests follow, 100 ms apart, checking for a shutdown before each.
                m.pause(100);
                if (exiting()) return transit<LoginFailed>();
                m.sendRequest(addr, std::string("\x10\x89", 2));
                const std::string a = m.readKwp2000Answer(addr);
                m.pause(100);
                if (exiting()) return transit<LoginFailed>();
                m.sendRequest(addr, std::string("\x1A\x9B", 2));
                const std::string b = m.readKwp2000Answer(addr);
                bool refused = false;
                for (const char* part : kFastInitRefused) {
                    if (b.find(part) != std::string::npos) refused = true;
                }
                // KWP2000 only when the first answer is not empty and does not start with 0x7F,
                // and the second names none of the part numbers in kFastInitRefused.
                if (!a.empty() && uint8_t(a[0]) != 0x7F && !refused) {
                    m.result.params.protocol = Device::Protocol::Kwp2000;
                } else {
                    m.cause.noteTry(FailureCause::Step::InvertedKeyByte,
                                    "the ECU answered the fast init, but refused a KWP2000 session (1A 9B: " +
                                        (b.empty() ? std::string("no answer") : toHex(b, true, true)) + ")");
                    m.pause(100);
                    // Sends a single 0x82 request and reads its answer before falling back to the
                    // 5-baud wake-up, with no measured rate kept.
                    m.sendRequest(addr, std::string(1, char(0x82)));
                    m.readKwp2000Answer(addr);
                    m.measuredBaud = 0;
                    logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                              "KKL-Lib %s: Fast-Init: KWP2000 failed: %s", m.connName(), toHex(b).c_str());
                    m.repost();
                    return transit<FiveBaud>();
                }
            }
            // Both the OBD2 and the KWP2000 paths use KWP2000 as transport.
            m.result.params.transport = Device::TransportProtocol::Kwp2000;
            m.keyByte1 = uint8_t(answer[1]);
            m.keyByte2 = uint8_t(answer[2]);
            m.keyByte1Valid = true;
            m.keyByte2Valid = true;
            m.report.method = LoginReport::Method::FastInit;
            return transit<LoggedIn>();
        }
        // Any other answer is logged as an unknown connection and followed by 5.1 s of waiting
        // before the 5-baud try.
        if (!answer.empty()) {
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: FastInit::unknown connection", m.portName());
            m.cause.noteTry(FailureCause::Step::Sync,
                            "the answer to the fast init is no start-communication answer (" + toHex(answer, true, true) + ")");
            m.pause(5100);
        } else {
            m.cause.noteTry(FailureCause::Step::WakeUp, "no answer to the fast init");
        }
        if (m.exitRequested()) {
            m.cause.noteEnd("the host is shutting down");
            return transit<LoginFailed>();
        }
        m.repost();
        m.measuredBaud = 0;
        return transit<FiveBaud>();
    });
}

// Detection skips the fast init when the target does not allow it.
sc::result FastInit::react(const EvEcuDetection&) {
    Sm& m = context<Sm>();
    if (!m.target.tryFastInit) return transit<FiveBaud>();
    return guardedWakeUp(*this, "FastInit::EvEcuDetection", [&]() -> sc::result {
        const uint8_t addr = m.address();
        const std::string answer = m.fastInitWakeup(addr);
        // A positive answer is enough: a 0x82 request is sent and up to 5 answer bytes are read
        // within 300 ms. The run then ends with detected set.
        if (answer.size() == 3 && uint8_t(answer[0]) == 0xC1) {
            m.io->readTrash(5);
            m.sendRequest(addr, std::string(1, char(0x82)));
            m.readKwp2000Answer(addr, 5, 300);
            m.detected = true;
            return transit<LoginFailed>();
        }
        if (m.exitRequested()) return transit<LoginFailed>();
        m.repostDetection();
        m.measuredBaud = 0;
        return transit<FiveBaud>();
    });
}

// Each entry starts a new try. From the second try on, the previous try's report is logged and
// cleared first, and the count of sync reads and the key-byte flags are reset.
FiveBaud::FiveBaud(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    previousWasFastInit = m.lastInitKind == 1;
    m.lastInitKind = 2;
    if (m.tries > 0) {
        m.writeLoginLog();
        m.resetReport();
    }
    m.tries += 1;
    m.report.method = LoginReport::Method::FiveBaud;
    m.syncReads = 0;
    m.keyByte1Valid = false;
    m.keyByte2Valid = false;
}

// Picks the scan rate and idle for this try. The automatic schedule works by try number. Try 1
// uses 38400, or 10400 for 0x33, with a short idle except for 0x15 and for 0x33 right after a fast
// init. Try 2 uses 10400 for 0x33, or 38400 unless the last read was slower than the scan, in
// which case it uses 9600 (or alternativeBaud for 0x02). Try 3 uses 9600 and try 4 uses 1200;
// after that there are no more tries. A fixed rate gets three tries, the first two with a short
// idle.
sc::result FiveBaud::react(const EvLogin&) {
    Sm& m = context<Sm>();
    const double x = m.lastDivisor;
    const int32_t b = m.request.baudrate;
    const int t = m.tries;
    const uint8_t addr = m.address();
    int32_t scanBaud = 0;
    bool shortIdle = false;
    // The schedule has no further try: the tries made so far name the cause.
    const auto noMoreTries = [&] {
        m.cause.noteTriesExhausted(t - 1);
        return transit<LoginFailed>();
    };
    // Address 0x15 gets only two tries, unless its last read said the ECU was slower than the
    // scan.
    if (x != KklIo::kSlowerThanScan && addr == 0x15 && t > 2) return noMoreTries();
    if (b == -1) {
        if (t == 1) {
            if (addr == 0x15) {
                scanBaud = 38400;
            } else if (addr == 0x33) {
                scanBaud = 10400;
                shortIdle = !previousWasFastInit;
            } else {
                scanBaud = 38400;
                shortIdle = true;
            }
        } else if (t == 2) {
            if (addr == 0x33) {
                scanBaud = 10400;
            } else if (x != KklIo::kSlowerThanScan) {
                scanBaud = 38400;
            } else if (addr == 0x02 && m.alternativeBaud > 0) {
                scanBaud = m.alternativeBaud;
            } else {
                scanBaud = 9600;
            }
        } else if (t == 3) {
            // After a try that heard nothing, try 3 runs only for address 0x01; try 4 needs
            // something heard on the last read.
            if (x == kNoFingerprint && addr != 0x01) return noMoreTries();
            scanBaud = 9600;
        } else if (t == 4) {
            if (x == kNoFingerprint) return noMoreTries();
            scanBaud = 1200;
        } else {
            return noMoreTries();
        }
    } else {
        if (t > 3) return noMoreTries();
        scanBaud = b;
        shortIdle = t <= 2;
    }
    return guardedWakeUp(*this, "ecuDetected", [&]() -> sc::result {
        m.io->setLineHigh();
        // Odd parity for every address but 0x33. The scan rate is set only after the stop bit, so
        // the sync byte is read at it; the return value is not used here.
        m.sendFiveBaudAddress(addr, addr != 0x33, shortIdle);
        m.io->setBaudrate(scanBaud);
        if (m.exitRequested()) {
            m.cause.noteEnd("the host is shutting down");
            return transit<LoginFailed>();
        }
        // A rate measured on an earlier try is kept: the sync byte is then read as a plain byte at
        // the port's current rate, without fingerprinting.
        if (m.measuredBaud > 0) return transit<ReadSyncAtCurrentBaudrate>();
        return transit<ReadSync>();
    });
}

// Unlike a login, detection sets the scan rate before sending the address, and parity and idle
// come from the target.
sc::result FiveBaud::react(const EvEcuDetection&) {
    Sm& m = context<Sm>();
    if (!m.target.tryFiveBaud) return transit<LoginFailed>();
    return guardedWakeUp(*this, "ecuDetected", [&]() -> sc::result {
        m.io->setLineHigh();
        m.io->setBaudrate(m.target.scanBaudrate);
        m.sendFiveBaudAddress(m.target.address, m.target.scanParity != 0, m.target.shortBusIdleTime != 0);
        if (m.exitRequested()) return transit<LoginFailed>();
        return transit<ReadSync>();
    });
}

// Posting in the constructor makes react run right after entry; the states below all follow this
// pattern.
ReadSync::ReadSync(my_context ctx) : my_base(ctx) { post_event(EvReadSync()); }

// Reads the sync fingerprint, turns it into a rate, and switches the port to that rate before key
// byte 1 arrives.
sc::result ReadSync::react(const EvReadSync&) {
    Sm& m = context<Sm>();
    return guardedStep(*this, "ReadSync", [&]() -> sc::result {
        // Zeroed first, so a read that throws leaves 0 and not the previous try's divisor for
        // FiveBaud's schedule.
        m.lastDivisor = 0;
        m.syncReads += 1;
        m.keyByte1Stopwatch.reset();
        int32_t scanBaud = 0;
        // The window is 580 ms for the try's first sync read and 380 ms otherwise.
        const double d = m.readSyncFingerprint(m.syncReads == 1 ? 580 : 380, &scanBaud);
        m.lastDivisor = d;
        m.applyDivisor(scanBaud, d);
        if (m.detectionOnly) {
            // Any rate or named code counts as an ECU found; detection then ends without reading
            // key bytes.
            m.detected = d >= 1 || d == KklIo::kSlowerThanScan || d == KklIo::kOtherOf9600And10400;
            return transit<LoginFailed>();
        }
        // Started before the baud change, so the 6 ms limit in ReadKeyByte1 also covers the time
        // setBaudrate took.
        m.keyByte1Stopwatch.start(0);
        double setTime = 0;
        if (m.measuredBaud > 0) {
            // No change when the scan rate already matches or when an adapter reported the
            // divisor.
            if (m.measuredBaud != scanBaud && !m.adapterDivisor) setTime = m.timedSetBaudrate(m.measuredBaud);
        } else if (m.alternativeBaud > 0) {
            if (m.alternativeBaud != scanBaud) setTime = m.timedSetBaudrate(m.alternativeBaud);
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Green,
                      "KKL-Lib %s: ReadSync -> probableBaudrate: setBaudrateTime: %f", m.connName(), setTime);
        } else {
            // Neither a measured nor an alternative rate: the try is over.
            m.noteNoRate(scanBaud, d);
            m.repost();
            return transit<FiveBaud>();
        }
        // A baud-rate change this slow has missed key byte 1: look for the sync byte again.
        if (setTime >= 6) return transit<ReadSyncAtCurrentBaudrate>();
        return transit<ReadKeyByte1>();
    });
}

// Fixing request.baudrate to the measured rate moves later tries to the fixed-rate schedule: up to
// three tries at that rate.
ReadSyncAtCurrentBaudrate::ReadSyncAtCurrentBaudrate(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    if (m.measuredBaud > 0) m.request.baudrate = m.measuredBaud;
    post_event(EvReadSync());
}

// Looks for a plain 55 at the current rate, or for a pair of key bytes whose sync byte was missed.
sc::result ReadSyncAtCurrentBaudrate::react(const EvReadSync&) {
    Sm& m = context<Sm>();
    return guardedStep(*this, "ReadSyncAtCurrentBaudrate", [&]() -> sc::result {
        logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Green,
                  "KKL-Lib %s: ReadSyncAtCurrentBaudrate", m.portName());
        m.syncReads += 1;
        // At most three sync reads per try, the ReadSync read included; a fourth starts a new try.
        if (m.syncReads > 3) {
            m.cause.noteTry(FailureCause::Step::Sync,
                            textOf("no sync byte 55 at %d baud in 3 reads", int(m.port->readBaudrate())));
            m.repost();
            return transit<FiveBaud>();
        }
        m.keyByte1Stopwatch.reset();
        Timeout byteTimeout;
        byteTimeout.start(380);
        Timeout total;
        total.start(3000);
        struct Candidate {
            uint8_t byte;
            double time;
        };
        std::vector<Candidate> candidates;
        // Runs at most 3 s. It ends sooner once 380 ms pass without a byte, but not before 500 ms
        // after the stop bit's end.
        while (!total.isExpired() && (byteTimeout.isRunning() || m.syncStopwatch.elapsedMs() < 500)) {
            m.throwOnBreakCondition();
            uint8_t b = 0;
            if (pollByte(m.port, b)) {
                byteTimeout.restart();
                const double now = m.syncStopwatch.elapsedMs();
                // A 55 restarts the key byte 1 timing; idleBeforeSync is kept only when the
                // fingerprint read did not already measure it.
                if (b == 0x55) {
                    m.keyByte1Stopwatch.start(0);
                    if (!LoginReport::measured(m.report.idleBeforeSync)) m.report.idleBeforeSync = now;
                    return transit<ReadKeyByte1>();
                }
                // Leading 00 and FF bytes are line noise and never start a pair.
                if (candidates.empty() && (b == 0xFF || b == 0x00)) {
                    // noise before any candidate
                } else if (candidates.size() < 2) {
                    candidates.push_back({b, now});
                }
                if (candidates.size() == 2) {
                    const double gap = candidates[1].time - candidates[0].time;
                    // Bytes under 1 ms apart cannot both be key bytes: the older one is dropped
                    // and the newer one waits for a partner. A pair 1 to 25 ms apart is tried as
                    // key bytes. A pair 25 ms or more apart stays as it is, so only a 55 can still
                    // end the loop early.
                    if (gap < 1) {
                        candidates.erase(candidates.begin());
                    } else if (gap < 25) {
                        int32_t protocol = 0;
                        int32_t transport = 0;
                        keyBytesToProtocol(candidates[0].byte, candidates[1].byte, m.address(), protocol, transport);
                        if (protocol != 0) {
                            // Key byte 2 arrived gap ms after key byte 1, so its stopwatch starts
                            // at that value; the timer for the inverted key byte starts now.
                            m.keyByte2Stopwatch.start(gap);
                            m.invKeyByte2Stopwatch.start(0);
                            const double idleBeforeSync =
                                LoginReport::measured(m.report.idleBeforeSync) ? m.report.idleBeforeSync : 0;
                            // The idle before key byte 1 counts from the sync time when one was
                            // measured, otherwise from the stop bit's end.
                            m.report.idleBeforeKb1 = candidates[0].time - idleBeforeSync;
                            m.report.idleBeforeKb2 = gap;
                            m.keyByte1 = candidates[0].byte;
                            m.keyByte2 = candidates[1].byte;
                            m.keyByte1Valid = true;
                            m.keyByte2Valid = true;
                            m.result.params.protocol = protocol;
                            m.result.params.transport = transport;
                            return transit<WriteInvKeyByte2>();
                        }
                        logPrintf(m.logger, LogType::Framework, LogPriority::Always, LogColour::Error,
                                  "unknown keybytes: 0x%02x 0x%02x; baudrate: %d", candidates[0].byte,
                                  candidates[1].byte, m.measuredBaud);
                        m.noteUnknownKeyBytes(candidates[0].byte, candidates[1].byte);
                        // An unknown pair drops its older byte, so the newer one can pair with the
                        // next byte.
                        candidates.erase(candidates.begin());
                    }
                }
            }
            platform::sleepMs(1);
        }
        m.cause.noteTry(FailureCause::Step::Sync,
                        textOf("no sync byte 55 at %d baud", int(m.port->readBaudrate())));
        m.repost();
        return transit<FiveBaud>();
    });
}

ReadKeyByte1::ReadKeyByte1(my_context ctx) : my_base(ctx) { post_event(EvReadKeyByte1()); }

sc::result ReadKeyByte1::react(const EvReadKeyByte1&) {
    Sm& m = context<Sm>();
    return guardedStep(*this, "ReadKeyByte1", [&]() -> sc::result {
        // More than 6 ms since the sync byte, for example because of a slow baud change, means key
        // byte 1 has probably already passed.
        if (m.keyByte1Stopwatch.elapsedMs() > 6) {
            m.cause.noteTry(FailureCause::Step::KeyByte1,
                            textOf("key byte 1 missed: %.0f ms after the sync byte before it could be read",
                                   m.keyByte1Stopwatch.elapsedMs()));
            return transit<ReadSyncAtCurrentBaudrate>();
        }
        Timeout byteTimeout;
        byteTimeout.start(200);
        Timeout total;
        total.start(3000);
        bool noise = false;
        // Ends after 200 ms without a counted byte, or after 3 s in total.
        while (byteTimeout.isRunning() && total.isRunning()) {
            m.throwOnBreakCondition();
            uint8_t b = 0;
            if (pollByte(m.port, b)) {
                // After a 00 or FF, every byte but 55 is ignored and restarts the wait; only a 55,
                // taken as a repeated sync byte, clears the noise mark.
                if (b == 0xFF || b == 0x00) {
                    noise = true;
                    byteTimeout.restart();
                } else if (b == 0x55) {
                    noise = false;
                    byteTimeout.restart();
                } else if (!noise) {
                    m.report.idleBeforeKb1 = m.keyByte1Stopwatch.elapsedMs();
                    m.keyByte2Stopwatch.start(0);
                    m.keyByte1Valid = true;
                    m.keyByte1 = b;
                    // An 0x81 with signs of the wrong one of 9600 and 10400 switches the rate and
                    // is taken as key byte 1 0x01.
                    if (b == 0x81 && m.mayBeOtherOf9600And10400()) {
                        m.switchToOtherOf9600And10400();
                        m.keyByte1 = 0x01;
                    }
                    return transit<ReadKeyByte2>();
                } else {
                    byteTimeout.restart();
                }
            }
            platform::sleepMs(1);
        }
        m.cause.noteTry(FailureCause::Step::KeyByte1,
                        textOf("no key byte 1 after the sync byte at %d baud", int(m.port->readBaudrate())));
        return transit<ReadSyncAtCurrentBaudrate>();
    });
}

ReadKeyByte2::ReadKeyByte2(my_context ctx) : my_base(ctx) { post_event(EvReadKeyByte2()); }

sc::result ReadKeyByte2::react(const EvReadKeyByte2&) {
    Sm& m = context<Sm>();
    return guardedStep(*this, "ReadKeyByte2", [&]() -> sc::result {
        // The same 6 ms limit as for key byte 1, measured from key byte 1 (or set to the pair's
        // gap by ReadSyncAtCurrentBaudrate).
        if (m.keyByte2Stopwatch.elapsedMs() > 6) {
            m.cause.noteTry(FailureCause::Step::KeyBytes,
                            textOf("key byte 2 missed: %.0f ms after key byte 1 %02X before it could be read",
                                   m.keyByte2Stopwatch.elapsedMs(), m.keyByte1));
            return transit<ReadSyncAtCurrentBaudrate>();
        }
        m.throwOnBreakCondition();
        uint8_t b = 0;
        if (!m.port->readByte(&b, 200, nullptr)) {
            m.cause.noteTry(FailureCause::Step::KeyBytes, textOf("no key byte 2 after key byte 1 %02X", m.keyByte1));
            m.repost();
            return transit<FiveBaud>();
        }
        m.report.idleBeforeKb2 = m.keyByte2Stopwatch.elapsedMs();
        // An FF within 3 ms of key byte 1 at 9600 moves to 9000 and reads key byte 2 again. Its
        // stopwatch keeps running, so the 6 ms check still counts from key byte 1.
        if (m.report.idleBeforeKb2 < 3 && b == 0xFF && m.measuredBaud == 9600) {
            m.measuredBaud = 9000;
            m.request.baudrate = 9000;
            m.io->setBaudrate(9000);
            return transit<ReadKeyByte2>();
        }
        m.invKeyByte2Stopwatch.start(0);
        m.keyByte2Valid = true;
        m.keyByte2 = b;
        // Protocol 0 means the pair names no protocol; the sync byte is then looked for again.
        keyBytesToProtocol(m.keyByte1, m.keyByte2, m.address(), m.result.params.protocol, m.result.params.transport);
        if (m.result.params.protocol != 0) return transit<WriteInvKeyByte2>();
        m.invKeyByte2Stopwatch.reset();
        logPrintf(m.logger, LogType::Framework, LogPriority::Always, LogColour::Error,
                  "unknown keybytes: 0x%02x 0x%02x; baudrate %d", m.keyByte1, m.keyByte2, m.measuredBaud);
        m.noteUnknownKeyBytes(m.keyByte1, m.keyByte2);
        return transit<ReadSyncAtCurrentBaudrate>();
    });
}

WriteInvKeyByte2::WriteInvKeyByte2(my_context ctx) : my_base(ctx) { post_event(Ev()); }

// Answers key byte 2 with its inverse: no earlier than 26 ms after it, and never when more than 31
// ms have already passed. Example: 8A is answered with 75.
sc::result WriteInvKeyByte2::react(const Ev&) {
    Sm& m = context<Sm>();
    return guardedStep(*this, "WriteInvKeyByte2", [&]() -> sc::result {
        if (m.invKeyByte2Stopwatch.elapsedMs() > 31) {
            m.cause.noteTry(FailureCause::Step::InvertedKeyByte,
                            textOf("key bytes %02X %02X read too late to answer: %.0f ms after key byte 2, at most 31",
                                   m.keyByte1, m.keyByte2, m.invKeyByte2Stopwatch.elapsedMs()));
            m.repost();
            return transit<FiveBaud>();
        }
        m.waitUntil(m.invKeyByte2Stopwatch, 26);
        // Drains bytes received before the answer, so the next read is the echo of the inverse.
        m.io->readTrash(5);
        m.report.idleBeforeInvKb2 = m.invKeyByte2Stopwatch.elapsedMs();
        const char inverted = char(~m.keyByte2);
        m.port->writeByte(&inverted, false, 0);

        // The echo stopwatch runs only after a correct echo; KWP1281 requires the echo, while
        // KWP2000 and OBD2 go on without it.
        m.echoStopwatch.reset();
        uint8_t b = 0;
        // The echo must come within one byte time plus 20 ms.
        if (m.port->readByte(&b, m.byteTime + 20, nullptr)) {
            if (b == uint8_t(inverted)) {
                m.echoStopwatch.start(0);
            } else if (b == 0x55) {
                return transit<ReadKeyByte1>();
            } else {
                logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Info,
                          "inv address: wrong echo: [%02x]", b);
                m.cause.noteTry(FailureCause::Step::InvertedKeyByte,
                                textOf("the echo of the inverted key byte 2 %02X came back as %02X", uint8_t(inverted), b));
                return transit<ReadSyncAtCurrentBaudrate>();
            }
        }
        switch (m.result.params.protocol) {
        case Device::Protocol::Kwp1281: {
            if (!m.echoStopwatch.isRunning()) {
                m.cause.noteTry(FailureCause::Step::InvertedKeyByte,
                                textOf("no echo of the inverted key byte 2 %02X", uint8_t(inverted)));
                m.repost();
                return transit<FiveBaud>();
            }
            // The ECU's first block follows at once; 1 ms polls keep the loop from spinning.
            const double left = 400 - m.echoStopwatch.elapsedMs();
            uint8_t first = 0;
            if (left > 0 && m.port->readByte(&first, left, nullptr)) {
                m.report.idleBefore1stMsg = m.echoStopwatch.elapsedMs();
                m.report.firstKwp1281Byte = first;
                // A 55 here again means the ECU restarted its sync.
                if (first == 0x55) return transit<ReadKeyByte1>();
                // The length byte of the ECU's first block: the session reads that block whole.
                m.port->pushedBackByte = first;
                return transit<LoggedIn>();
            }
            m.cause.noteTry(FailureCause::Step::AfterInvertedKeyByte,
                            "no first KWP1281 block within 400 ms of the inverted key byte 2");
            m.repost();
            return transit<FiveBaud>();
        }
        case Device::Protocol::Kwp2000:
        case Device::Protocol::Obd2:
            return transit<ReadInvAddress>();
        // Only KWP1281, KWP2000 and OBD2 can be finished here; any other protocol ends the login.
        default:
            m.cause.noteEnd(textOf("key bytes %02X %02X name protocol %d, which a K-line login cannot finish",
                                   m.keyByte1, m.keyByte2, int(m.result.params.protocol)));
            return transit<LoginFailed>();
        }
    });
}

ReadInvAddress::ReadInvAddress(my_context ctx) : my_base(ctx) { post_event(Ev()); }

// KWP2000 and OBD2 ECUs answer with their address inverted, within one byte time plus 55 ms.
sc::result ReadInvAddress::react(const Ev&) {
    Sm& m = context<Sm>();
    return guardedStep(*this, "ReadInvAddress", [&]() -> sc::result {
        m.throwOnBreakCondition();
        uint8_t b = 0;
        double waited = 0;
        if (!m.port->readByte(&b, m.byteTime + 55, &waited)) {
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error, "inv address not received");
            m.cause.noteTry(FailureCause::Step::AfterInvertedKeyByte,
                            textOf("no inverted address after the inverted key byte 2 (key bytes %02X %02X)",
                                   m.keyByte1, m.keyByte2));
            // With signs of the wrong one of 9600 and 10400, the other rate is set and the sync
            // byte is read again within this try.
            if (m.mayBeOtherOf9600And10400()) {
                m.switchToOtherOf9600And10400();
                return transit<ReadSyncAtCurrentBaudrate>();
            }
            m.repost();
            return transit<FiveBaud>();
        }
        m.report.idleBeforeInvAddr = waited;
        m.io->markActivity();
        // Example: address 0x01 expects FE, since ~FE & 0x7F is 0x01. A different byte is only
        // warned about and the login still succeeds.
        if (uint8_t(~b & 0x7F) == m.address()) {
            logPrintf(m.logger, LogType::Device, LogPriority::Data, LogColour::Info,
                      "correct inv address received: [%02x]", b);
        } else {
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "warning: wrong inv address received: [%02x]", b);
        }
        return transit<LoggedIn>();
    });
}

// Copies the key bytes and rate into the result. The rate is the measured rate if there is one,
// else the alternative rate, else the non-positive measured value.
LoggedIn::LoggedIn(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    LoginCommandResult& r = m.result;
    r.keyByte1 = m.keyByte1;
    r.keyByte2 = m.keyByte2;
    if (m.measuredBaud > 0) {
        r.baudrate = m.measuredBaud;
    } else if (m.alternativeBaud > 0) {
        r.baudrate = m.alternativeBaud;
    } else {
        r.baudrate = m.measuredBaud;
    }
    // A fast init measures no sync byte; its byte time is that of its fixed rate.
    if (m.byteTime <= 0 && r.baudrate > 0) m.byteTime = int32_t(std::lround(10000.0 / r.baudrate));
    r.state = Device::LoginState::LoggedIn;
    if (r.params.protocol == Device::Protocol::Kwp2000) {
        // KWP2000 asks the hardware for the module's connection parameter; OBD2 uses the
        // functional address 0x33.
        r.connectionParameter = m.hardware->lookupModuleAddress({m.address(), 3});
    } else if (r.params.protocol == Device::Protocol::Obd2) {
        r.connectionParameter = 0x33;
    }
    Plugin::withoutLogLine([&] { m.writeLoginLog(); }); // the login log is a report, never a reason to fail
}

// After a cancel, waits until the bus has been quiet for 800 ms (at most 7 s; an exit cuts the
// wait short) before reporting the login as cancelled.
LoginFailed::LoginFailed(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    const auto stillCancelled = [&](const char* what) {
        // The line could not be watched; the login stays cancelled.
        m.result.state = Device::LoginState::Cancelled;
        logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: LoginFailed->exception %s", m.connName(), what);
    };
    // Errors from the idle wait go to stillCancelled, so a cancel is reported even when the line
    // could not be watched.
    Plugin::guarded([&] {
        if (m.cancelRequested()) {
            m.busIdleWait(800, 7000, false);
            m.result.state = Device::LoginState::Cancelled;
        }
    }, stillCancelled);
    // Logs the last try's report, with the final state in its status.
    Plugin::withoutLogLine([&] { m.writeLoginLog(); });
}

} // namespace SmLogin
