// cable-sim: a simulated USB CAN/K-line adapter at the far end of a fresh pseudo-terminal, for
// trying libDornik.so, libFennry.so, libQadro.so, libTeplo.so, libSorvik.so, libWexley.so or the test
// device's libFoo.so by hand. Each simulator is listed here by hand, in the usage and in main. Behind
// it: an ISO 15765-2 ECU (0x7E0/0x7E8) on a simulated CAN bus and, where the adapter has one, a
// KWP2000 ECU on the K-line (0x33; 0x01 behind the Qadro interface); the OBD interface answers for its
// own vehicle. Prints the near end's path on the first line (with --link PATH also reachable by a
// link that goes with the adapter), serves until its standard input closes or it is told to stop,
// then prints the commands the adapter saw (sorvik: also its protocol violations, which make the
// exit status 1). Each adapter takes one fault to show how the plug-in copes (every one can be
// pulled out, fall silent, babble or send an endless line a while after a program first opens its
// terminal); the K-line ECU can answer late (to another local id, too), keep answering "pending",
// or have a second OBD ECU beside it.
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/adapters/MultiModeInterface.h"
#include "tests/fixtures/adapters/SimAtAdapter.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/PtyPeer.h"
#include "tests/fixtures/SimulatorLoop.h"
#include "tests/fixtures/cables/SimulatedFennry.h"
#include "tests/fixtures/cables/SimulatedQadro.h"
#include "tests/fixtures/cables/SimulatedTeplo.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/kline/FrameKwpEcu.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"
#include "tests/fixtures/foo/SimulatedFoo.h"
#include "tests/fixtures/obd/WexleyInterface.h"
#include "tests/fixtures/usbcan/SorvikAdapter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The usage text: on standard output with status 0 when asked for, else on standard error with status 2.
int usage(const char* self, bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: %s dornik|fennry|qadro|teplo|sorvik|wexley|vantry|halvex|foo [FAULT] [--link PATH]\n"
                 "  serves the simulated adapter on a fresh pseudo-terminal and prints its path;\n"
                 "  stops when standard input closes, then prints what the adapter saw (sorvik: with\n"
                 "    every protocol violation of the PC side, and exit status 1 when there was one)\n"
                 "  --link PATH: a symbolic link to the terminal, to open in its place; it goes when the\n"
                 "    adapter is pulled out or the simulator ends, as a device tree's by-id link does (an\n"
                 "    old link at PATH is replaced, anything else there is refused)\n"
                 "  every adapter, SECONDS after a program first opens the terminal (not after the\n"
                 "    simulator's start, so the plug-in may be started by hand any time later):\n"
                 "    unplug=SECONDS (pulled out: the terminal closes, so the plug-in's reads and writes\n"
                 "    fail), silent=SECONDS (stays, answers nothing), babble=SECONDS (random bytes at\n"
                 "    the line's full rate instead of answers), endless=SECONDS (one endless line of\n"
                 "    text at the line's rate, no line end)\n"
                 "  the K-line ECU (dornik, fennry, qadro): ecu-late=MS (its answer to 21 01 comes MS\n"
                 "    after the request, e.g. 1600, past the 1500 ms wait), ecu-late-pending=MS (MS after\n"
                 "    21 01 it answers 7F 21 78 first, the answer 2 s later), ecu-late-other=MS (its answer\n"
                 "    61 01 A0 A1 to 21 01 comes MS late, e.g. 1570, while the next request 21 02 waits\n"
                 "    for its own 61 02 B0 B1), ecu-pending-chain=COUNT:GAP_MS (it answers 21 01 with\n"
                 "    7F 21 78 COUNT times, GAP_MS apart, and with the answer GAP_MS after the last; the\n"
                 "    K-line waits 8000 ms after each: 4:3000 is followed, 1:9000 runs out),\n"
                 "    ecu-flaky=TWICE_MS:LATE_MS (of every four 22 HH LL requests, the first is answered a\n"
                 "    second time TWICE_MS later, the third LATE_MS late, e.g. 250:1600); it answers every\n"
                 "    22 HH LL with 62 HH LL ~HH ~LL\n"
                 "  fennry, qadro: ecu-kwp1281[=MS] (the K-line ECU speaks KWP1281 at 0x01 instead,\n"
                 "    login 4 1 0x01 2 7: it greets with F6 \"SIM\", answers 29 GG with a group reading,\n"
                 "    07 with three blocks of fault codes, one per 09, and its answer to 29 02 MS late)\n"
                 "  dornik, fennry: obd-second=MS (a second OBD ECU at 0x18 answers a functional 01 00 MS\n"
                 "    after the first, e.g. 150 or 400)\n"
                 "  qadro faults: late-inverted (the first K-line login's inverted address 120 ms late),\n"
                 "    merged (the first login answer and the inverted address in one piece), count0 (the\n"
                 "    first login answer reports count 0), late-reply (the firmware revision 70 ms late),\n"
                 "    garbage (42 0b before every answer), tail (42 0b 5 ms after the info B answer)\n"
                 "  sorvik faults: bad-record (the first poll reply with frames holds a record of\n"
                 "    length 9 ahead of them)\n"
                 "  vantry: the AT-command OBD adapter (38400 baud) with two CAN ECUs answering 01 00\n"
                 "  halvex: the multi-mode interface (give it --usb-id 16C0:2AA2): its CAN mode with the\n"
                 "    ISO-TP ECU at 0x01, its OBD mode, its K-line mode answering 01 00\n",
                 self);
    return asked ? 0 : 2;
}

bool qadroFault(const std::string& name, fixtures::SimulatedQadro::Faults& f) {
    if (name == "late-inverted")
        f.lateByteAfterLoginMs = 120;
    else if (name == "merged")
        f.answerWithNextByte = true;
    else if (name == "count0")
        f.countZeroAnswers = 1;
    else if (name == "late-reply") {
        f.lateAnswerCode = 0x02;
        f.lateAnswerMs = 70;
    } else if (name == "garbage")
        f.garbageBeforeAnswers = "\x42\x0b";
    else if (name == "tail") {
        f.tailCode = 0x0A;
        f.tail = "\x42\x0b";
        f.tailDelayMs = 5;
    } else
        return false;
    return true;
}

// "NAME=VALUE" with a number above 0: the number, else 0.
double numberAfter(const std::string& fault, const std::string& name) {
    const std::string prefix = name + "=";
    if (fault.rfind(prefix, 0) != 0 || fault.size() == prefix.size())
        return 0;
    char* end = nullptr;
    const double value = std::strtod(fault.c_str() + prefix.size(), &end);
    return end && *end == '\0' && value > 0 ? value : 0;
}

// What happens to the adapter itself, and when: unplug=, silent=, babble=, endless= SECONDS.
struct AdapterFault {
    fixtures::LineFault kind = fixtures::LineFault::None;
    double seconds = 0;
    std::string word; // as given: "unplug=3"
    bool any() const { return kind != fixtures::LineFault::None; }
};

AdapterFault adapterFault(const std::string& fault) {
    const struct {
        const char* name;
        fixtures::LineFault kind;
    } words[] = {
        {"unplug", fixtures::LineFault::Unplugged},
        {"silent", fixtures::LineFault::Silent},
        {"babble", fixtures::LineFault::Babble},
        {"endless", fixtures::LineFault::EndlessLine},
    };
    for (const auto& w : words)
        if (const double seconds = numberAfter(fault, w.name); seconds > 0)
            return {w.kind, seconds, fault};
    return {};
}

// "cable-sim: qadro unplugged", "... falls silent", ...
void sayFault(const char* name, fixtures::LineFault kind) {
    const char* what = kind == fixtures::LineFault::Unplugged ? "unplugged"
                       : kind == fixtures::LineFault::Silent  ? "falls silent"
                       : kind == fixtures::LineFault::Babble  ? "babbles random bytes"
                                                              : "sends an endless line";
    std::cout << "cable-sim: " << name << " " << what << std::endl;
}

// How the K-line ECU behaves: ecu-late=MS, ecu-late-pending=MS, ecu-late-other=MS,
// ecu-pending-chain=COUNT:GAP_MS, ecu-flaky=TWICE_MS:LATE_MS, obd-second=MS.
struct EcuBehaviour {
    double lateMs = 0;
    bool pending = false;
    bool otherLocalId = false; // 21 01 late into the wait of 21 02
    int chainCount = 0;
    double chainGapMs = 0;
    double secondMs = 0;
    double twiceMs = 0, flakyLateMs = 0; // ecu-flaky
    bool kwp1281 = false;                // ecu-kwp1281
    double kwp1281LateMs = 0;
    bool kline() const { return lateMs > 0 || chainCount > 0 || twiceMs > 0; } // any K-line ECU serves it
    bool any() const { return kline() || secondMs > 0; }
};

constexpr int kMaxChain = 20;

// "COUNT:GAP_MS" with COUNT 1..kMaxChain and GAP_MS above 0.
bool parseChain(const std::string& value, int& count, double& gapMs) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != ':' || n < 1 || n > kMaxChain)
        return false;
    const char* gap = end + 1;
    const double g = std::strtod(gap, &end);
    if (end == gap || *end != '\0' || !(g > 0))
        return false;
    count = int(n);
    gapMs = g;
    return true;
}

// "TWICE_MS:LATE_MS", both above 0.
bool parseFlaky(const std::string& value, double& twiceMs, double& lateMs) {
    char* end = nullptr;
    const double twice = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != ':' || !(twice > 0))
        return false;
    const char* late = end + 1;
    const double l = std::strtod(late, &end);
    if (end == late || *end != '\0' || !(l > 0))
        return false;
    twiceMs = twice;
    lateMs = l;
    return true;
}

// Empty when the fault is not a K-line ECU option or is a good one; else what is wrong with it.
std::string ecuOptionError(const std::string& fault) {
    const std::string chain = "ecu-pending-chain=";
    if (fault.rfind(chain, 0) == 0) {
        int count = 0;
        double gap = 0;
        return parseChain(fault.substr(chain.size()), count, gap)
                   ? std::string()
                   : "ecu-pending-chain wants COUNT:GAP_MS (COUNT 1.." + std::to_string(kMaxChain) +
                         ", GAP_MS above 0), e.g. ecu-pending-chain=4:3000";
    }
    const std::string flaky = "ecu-flaky=";
    if (fault.rfind(flaky, 0) == 0) {
        double twice = 0, late = 0;
        return parseFlaky(fault.substr(flaky.size()), twice, late)
                   ? std::string()
                   : "ecu-flaky wants TWICE_MS:LATE_MS, both above 0, e.g. ecu-flaky=250:1600";
    }
    if (fault.rfind("ecu-kwp1281=", 0) == 0 && numberAfter(fault, "ecu-kwp1281") == 0)
        return "ecu-kwp1281= wants milliseconds above 0, e.g. ecu-kwp1281=1000";
    for (const char* name : {"ecu-late=", "ecu-late-pending=", "ecu-late-other="})
        if (fault.rfind(name, 0) == 0 && numberAfter(fault, std::string(name, std::strlen(name) - 1)) == 0)
            return std::string(name) + " wants milliseconds above 0, e.g. " + name + "1600";
    return std::string();
}

EcuBehaviour ecuBehaviour(const std::string& fault) {
    EcuBehaviour b;
    if ((b.lateMs = numberAfter(fault, "ecu-late")) == 0 && (b.lateMs = numberAfter(fault, "ecu-late-pending")) > 0)
        b.pending = true;
    if (b.lateMs == 0 && (b.lateMs = numberAfter(fault, "ecu-late-other")) > 0)
        b.otherLocalId = true;
    const std::string chain = "ecu-pending-chain=";
    if (fault.rfind(chain, 0) == 0)
        parseChain(fault.substr(chain.size()), b.chainCount, b.chainGapMs);
    const std::string flaky = "ecu-flaky=";
    if (fault.rfind(flaky, 0) == 0)
        parseFlaky(fault.substr(flaky.size()), b.twiceMs, b.flakyLateMs);
    b.secondMs = numberAfter(fault, "obd-second");
    b.kwp1281 = fault == "ecu-kwp1281" || fault.rfind("ecu-kwp1281=", 0) == 0;
    b.kwp1281LateMs = numberAfter(fault, "ecu-kwp1281");
    return b;
}

// The K-line ECUs answer a tester present, with which a host keeps an idle session.
const char* const kTesterPresent = "3E";
const char* const kTesterPresentAnswer = "7E";
const char* const kLateRequest = "21 01";
// ecu-late-other: the two local ids and their answers.
const char* const kOtherLateAnswer = "61 01 A0 A1";
const char* const kNextRequest = "21 02";
const char* const kNextAnswer = "61 02 B0 B1";
const char* const kObdRequest = "01 00";
const char* const kSecondObdAnswer = "41 00 98 18 80 10";
constexpr uint8_t kSecondObdAddress = 0x18;
constexpr double kPendingFinalMs = 2000;

void applyTo(const EcuBehaviour& b, fixtures::SimulatedKlineEcu& ecu) {
    if (b.kwp1281) {
        ecu.useKwp1281().setAddress(0x01).setParity(fixtures::SimulatedKlineEcu::Parity::Odd);
        ecu.on("29 01", {"E7 01 C8 1F 05 0A 00 07 64 50 14 3C 21"});
        for (int group = 2; group <= 0x0F; ++group) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", group);
            ecu.on(std::string("29 ") + hex, {std::string("E7 01 C8 ") + hex + " 05 0A 00"});
        }
        ecu.on("07", {"FC 01 23 A1 02 34 B2 03 45 C3", "FC 04 56 A4 05 67 B5 06 78 C6", "FC 07 89 A7"});
        ecu.faults.kwp1281LateRequest = "29 02";
        ecu.faults.kwp1281LateMs = b.kwp1281LateMs > 0 ? b.kwp1281LateMs : ecu.timing.kwp1281BlockGap;
        return;
    }
    ecu.faults.commonIdentifiers = true;
    ecu.faults.twiceMs = b.twiceMs;
    ecu.faults.lateMs = b.flakyLateMs;
    if (b.lateMs > 0) {
        ecu.faults.lateRequest = kLateRequest;
        ecu.faults.lateAnswerMs = b.lateMs;
        ecu.faults.latePending = b.pending;
        ecu.faults.latePendingFinalMs = kPendingFinalMs;
    }
    if (b.otherLocalId)
        ecu.on(kLateRequest, {kOtherLateAnswer}).on(kNextRequest, {kNextAnswer});
    if (b.chainCount > 0)
        ecu.faults.pendingChain = {kLateRequest, b.chainCount, b.chainGapMs};
    if (b.secondMs > 0)
        ecu.secondEcuOn(kSecondObdAddress, b.secondMs, kObdRequest, {kSecondObdAnswer});
}

void applyTo(const EcuBehaviour& b, fixtures::FrameKwpEcu& ecu) {
    ecu.faults.commonIdentifiers = true;
    ecu.faults.twiceMs = b.twiceMs;
    ecu.faults.lateMs = b.flakyLateMs;
    if (b.lateMs > 0) {
        ecu.faults.lateRequest = kLateRequest;
        ecu.faults.lateAnswerMs = b.lateMs;
        ecu.faults.latePending = b.pending;
        ecu.faults.latePendingFinalMs = kPendingFinalMs;
    }
    if (b.otherLocalId) {
        ecu.answer(kLateRequest, kOtherLateAnswer);
        ecu.answer(kNextRequest, kNextAnswer);
    }
    if (b.chainCount > 0)
        ecu.faults.pendingChain = {kLateRequest, b.chainCount, b.chainGapMs};
    if (b.secondMs > 0) {
        ecu.faults.secondEcuAfterMs = b.secondMs;
        ecu.faults.secondEcuAddress = kSecondObdAddress;
        ecu.faults.secondEcuTable[fixtures::hexOf(fixtures::bytes(kObdRequest))] = kSecondObdAnswer;
    }
}

// The JSON-command adapter with a K-line ECU of its own behind its K-line mode, answering when its
// answers are due (late, or a second ECU after the first): the adapter's core serves the command
// mode and the rate changes, this ECU the K-line bytes.
class DornikTimedKline : public fixtures::CableCore {
public:
    DornikTimedKline(fixtures::SimulatedDornik& sim, fixtures::FrameKwpEcu& ecu) : sim_(sim), ecu_(ecu) {}

    void lineEvent(const fixtures::FakeComPort::LineEvent& ev, fixtures::FakeComPort* line,
                   std::vector<fixtures::CableOutput>& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ev.kind == fixtures::FakeComPort::LineEvent::Write && klineMode()) {
            ecu_.onBytesAt(ev.bytes, ev.atNs);
            return;
        }
        sim_.lineEvent(ev, line, out);
        if (ev.kind == fixtures::FakeComPort::LineEvent::Baud)
            ecu_.reset();
    }
    void advance(int64_t nowNs, fixtures::FakeComPort* line, std::vector<fixtures::CableOutput>& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sim_.advance(nowNs, line, out);
        const std::string bytes = ecu_.due(nowNs);
        // One byte after the other at the K-line's rate.
        const int64_t bt = byteTimeNs(sim_.baud());
        int64_t t = std::max(nowNs, wireFreeNs_);
        for (char c : bytes) {
            t += bt;
            out.push_back({std::string(1, c), t});
        }
        wireFreeNs_ = t;
    }

private:
    bool klineMode() const { return sim_.baud() > 0 && sim_.baud() != fixtures::SimulatedDornik::kCommandBaud; }

    std::mutex mutex_;
    fixtures::SimulatedDornik& sim_;
    fixtures::FrameKwpEcu& ecu_;
    int64_t wireFreeNs_ = 0;
};

// Serves an adapter on its pseudo-terminal until told to stop; its fault comes when due (if any),
// counted from the first open of the terminal.
template <class Front>
void serveWithFault(const char* name, Front& far, const fixtures::PtyPair& pty, const AdapterFault& fault) {
    fixtures::serveUntilStopped(
        pty, fault.seconds,
        [&] { std::cout << "cable-sim: " << pty.path() << " opened: " << fault.word << " counts from now" << std::endl; },
        [&] {
            far.setFault(fault.kind);
            sayFault(name, fault.kind);
        });
}

// Serves a cable on the pseudo-terminal, its path on the first line, until told to stop.
void serveCable(const char* name, fixtures::CableCore& core, fixtures::PtyPair& pty, const AdapterFault& fault) {
    fixtures::PtyCable far(core, pty);
    std::cout << pty.path() << std::endl;
    serveWithFault(name, far, pty, fault);
    far.stop();
}

void printCommands(const char* name, const std::vector<std::string>& commands) {
    std::cout << "cable-sim: " << name << " saw " << commands.size() << " commands" << std::endl;
    for (const std::string& c : commands)
        std::cout << "  " << c << "\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return usage(argv[0], true);
    // --link PATH anywhere; the other words are KIND [FAULT], in that order.
    std::string link;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link") != 0) {
            words.push_back(argv[i]);
            continue;
        }
        if (i + 1 == argc || *argv[i + 1] == '\0' || !link.empty())
            return usage(argv[0]);
        link = argv[++i];
    }
    if (words.empty() || words.size() > 2)
        return usage(argv[0]);
    const std::string kind = words[0];
    const std::string fault = words.size() == 2 ? words[1] : "";
    if (kind != "dornik" && kind != "fennry" && kind != "qadro" && kind != "teplo" && kind != "sorvik" &&
        kind != "wexley" && kind != "vantry" && kind != "halvex" && kind != "foo")
        return usage(argv[0]);
    fixtures::SimulatedQadro::Faults qadroFaults;
    const AdapterFault lineFault = adapterFault(fault);
    const std::string ecuOptionProblem = ecuOptionError(fault);
    if (!ecuOptionProblem.empty()) {
        std::fprintf(stderr, "cable-sim: %s (%s --help lists the options)\n", ecuOptionProblem.c_str(), argv[0]);
        return 2;
    }
    const EcuBehaviour ecuFault = ecuBehaviour(fault);
    const bool ecuFaultHere = (ecuFault.kwp1281 && (kind == "fennry" || kind == "qadro")) ||
                              (ecuFault.kline() && kind != "teplo" && kind != "sorvik" && kind != "wexley" &&
                               kind != "vantry" && kind != "halvex" && kind != "foo") ||
                              (ecuFault.secondMs > 0 && (kind == "dornik" || kind == "fennry"));
    if (!fault.empty() && !lineFault.any() && !ecuFaultHere &&
        !(kind == "qadro" && qadroFault(fault, qadroFaults)) && !(kind == "sorvik" && fault == "bad-record"))
        return usage(argv[0]);
    fixtures::stopOnSignals();
    try {
        fixtures::PtyPair pty;
        if (!fixtures::makeLink(pty, link, "cable-sim"))
            return 1;
        int status = 0;
        fixtures::CanBus bus;
        fixtures::IsoTpEcu ecu(bus, fixtures::IsoTpEcu::Config());
        if (kind == "dornik") {
            // Behind a pseudo-terminal (no break) its K-line side is a KWP2000 ECU at 0x33 that
            // answers fast init from the frames.
            fixtures::SimulatedDornik sim(&bus, nullptr);
            sim.addEcu(ecu);
            sim.klineAnswer("01 00", "41 00 BE 1F A8 13");
            sim.klineAnswer("1A 9B", "5A 9B 30 31");
            sim.klineAnswer("21 01", "61 01 0A");
            sim.klineAnswer(kTesterPresent, kTesterPresentAnswer);
            if (!ecuFault.any()) {
                serveCable("dornik", sim, pty, lineFault);
            } else {
                // The same ECU, on its own timed front.
                fixtures::FrameKwpEcu klineEcu(0x33);
                klineEcu.answer("82", "C2");
                klineEcu.answer("01 00", "41 00 BE 1F A8 13");
                klineEcu.answer("1A 9B", "5A 9B 30 31");
                klineEcu.answer("21 01", "61 01 0A");
                klineEcu.answer(kTesterPresent, kTesterPresentAnswer);
                applyTo(ecuFault, klineEcu);
                DornikTimedKline core(sim, klineEcu);
                serveCable("dornik", core, pty, lineFault);
            }
            printCommands("dornik", sim.seen().commands);
        } else if (kind == "qadro") {
            // The interface logs in to the K-line ECU itself (5 baud) and relays the session.
            fixtures::SimulatedKlineEcu klineEcu;
            klineEcu.useKwp2000().setAddress(0x01).on("10 89", {"50 89"}).on("1A 9B", {"5A 9B 30 31"});
            klineEcu.on("21 01", {"61 01 0A"}).on("01 00", {"41 00 BE 1F A8 13"});
            klineEcu.on(kTesterPresent, {kTesterPresentAnswer});
            applyTo(ecuFault, klineEcu);
            fixtures::SimulatedQadro sim(&bus, &klineEcu);
            sim.faults = qadroFaults;
            sim.addEcu(ecu);
            serveCable("qadro", sim, pty, lineFault);
            printCommands("qadro", sim.seen().commands);
        } else if (kind == "teplo") {
            // A plain serial port to the plug-in (no FTDI texts): its K-line side is not used here.
            fixtures::SimulatedTeplo sim(&bus, nullptr);
            sim.addEcu(ecu);
            serveCable("teplo", sim, pty, lineFault);
            printCommands("teplo", sim.seen().commands);
        } else if (kind == "foo") {
            // The test device's adapter (tests/fixtures/foo): its CAN side; its K-line side is not
            // used behind a pseudo-terminal.
            fixtures::SimulatedFoo sim(&bus, nullptr);
            sim.addEcu(ecu);
            serveCable("foo", sim, pty, lineFault);
            printCommands("foo", sim.commands());
        } else if (kind == "sorvik") {
            fixtures::SorvikAdapter adapter(bus, 3000000);
            if (fault == "bad-record")
                adapter.setFault(fixtures::SorvikAdapter::Fault::BadRecordFirst);
            fixtures::PtyPeer peer(
                pty, [&](const std::string& bytes, int baud) { return adapter.onBytes(bytes, baud); },
                [&](int) {
                    ecu.tick();
                    bus.deliver();
                    return std::string();
                });
            std::cout << pty.path() << std::endl;
            serveWithFault("sorvik", peer, pty, lineFault);
            std::lock_guard<std::mutex> guard(peer.lock());
            std::cout << "cable-sim: sorvik saw " << adapter.commands().size() << " commands, "
                      << adapter.polls() << " polls, " << fixtures::violationCount(adapter.violations().size())
                      << std::endl;
            for (const std::string& v : adapter.violations())
                std::cout << "  violation: " << v << "\n";
            status = adapter.violations().empty() ? 0 : 1;
        } else if (kind == "vantry") {
            fixtures::SimAtAdapter adapter;
            adapter.addStandardEcus();
            fixtures::PtyPeer peer(pty, [&](const std::string& bytes, int baud) {
                std::string out;
                for (const auto& o : adapter.onBytes(bytes, baud))
                    out += o.bytes;
                return out;
            });
            std::cout << pty.path() << std::endl;
            serveWithFault("vantry", peer, pty, lineFault);
            std::lock_guard<std::mutex> guard(peer.lock());
            printCommands("vantry", adapter.commands());
        } else if (kind == "halvex") {
            fixtures::AsciiCanAdapter::Config canConfig;
            canConfig.version = "V2521";
            canConfig.rateSwitch = false;
            fixtures::AsciiCanAdapter can(bus, canConfig);
            fixtures::SimAtAdapter at(fixtures::SimAtAdapter::Preset::Qorv);
            at.addStandardEcus();
            fixtures::MultiModeInterfacePty box(pty, fixtures::MultiModeInterface::plain(), at, can, bus);
            box.addEcu(&ecu);
            box.kwpAnswer("01 00", "41 00 BE 1F A8 13");
            box.start();
            std::cout << pty.path() << std::endl;
            serveWithFault("halvex", box, pty, lineFault);
            box.stop();
        } else if (kind == "wexley") {
            // The OBD interface already holds a CAN connection (11-bit identifiers) to its vehicle.
            fixtures::WexleyInterface iface;
            iface.heldProtocol = 128;
            const auto nowMs = [] { return double(fixtures::FakeComPort::nowNs()) / 1e6; };
            fixtures::PtyPeer peer(
                pty,
                [&](const std::string& bytes, int baud) {
                    iface.onBytes(bytes, baud, nowMs());
                    return iface.takeDue(nowMs());
                },
                [&](int) { return iface.takeDue(nowMs()); });
            std::cout << pty.path() << std::endl;
            serveWithFault("wexley", peer, pty, lineFault);
            std::lock_guard<std::mutex> guard(peer.lock());
            printCommands("wexley", [&] {
                std::vector<std::string> hex;
                for (const std::string& c : iface.commands())
                    hex.push_back(fixtures::hexOf(c));
                return hex;
            }());
        } else {
            // Its K-line side tunnels bytes as text lines: the ECU behind it works byte by byte.
            fixtures::SimulatedKlineEcu klineEcu;
            klineEcu.useKwp2000()
                .setAddress(0x33)
                .setParity(fixtures::SimulatedKlineEcu::Parity::Even) // the OBD address goes out as 33
                .on("10 89", {"50 89"})
                .on("1A 9B", {"5A 9B 30 31"})
                .on("21 01", {"61 01 0A"})
                .on("01 00", {"41 00 BE 1F A8 13"})
                .on(kTesterPresent, {kTesterPresentAnswer});
            applyTo(ecuFault, klineEcu);
            fixtures::SimulatedFennry sim(&bus, &klineEcu);
            sim.addEcu(ecu);
            serveCable("fennry", sim, pty, lineFault);
            printCommands("fennry", sim.seen().commands);
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cable-sim: %s\n", e.what());
        return 1;
    }
}
