// asciican-sim: a simulated ASCII-CAN adapter at the far end of a fresh pseudo-terminal, with one
// ISO 15765-2 ECU (address 0x01 on 0x7E0/0x7E8) behind it on a simulated bus; with --tp20 also a TP 2.0
// ECU at address 0x17 whose answer to 21 01 takes two blocks, and with --late-ack that ECU gets the
// acknowledgement of each answer's first block only after its T1 ran out, so it sends the block again;
// with --long-answer its length words fall short (21 05's 24 bytes under 15 the first time, 21 01's
// 122 bytes 20 short every time), and after the tester's break it still sends the frames of the broken
// answer that were on their way;
// with --tp16 also a TP 1.6 ECU at address 0x02: "slow" speaks KWP2000 and paces its frames 15 ms
// apart, so its 254-byte answer to 21 02 takes about 590 ms; "kwp1281" speaks KWP1281 and sends its
// identification blocks on its own after the login (each further one answers the tester's 09), then
// answers 29 01 with a group reading, and 07 with three blocks of fault codes (each further one
// answers the tester's 09, the 09 after the last gets 09).
// --tp20-break disconnect|silence makes the TP 2.0 ECU break each answer to 21 01 off after its first
// block: it closes the channel (A8) instead of the second block, or falls silent on it; --tp16-break
// does the same to the TP 1.6 ECU's answers to 21 02 ("slow") or 29 01 ("kwp1281", one block: after
// its first frame). --tp20-late MS and --tp16-late MS make that ECU answer 21 01 ("kwp1281": the
// group read 29 02) MS ms late, in turn, so its 61 01 arrives while the next request (say 21 02) waits; the TP 2.0 ECU keeps
// the channel alive meanwhile with channel tests of its own; they do so too with each 22 HH LL whose
// LL ends in 7 (22 40 07, 22 40 17, ...), so a polling loop of 22 requests meets a late answer now and
// then. --twice MS makes both TP ECUs send the answer to every request whose last byte is even a
// second time, MS ms after the first (KWP1281: the same block). --tp16-unasked-ack MS (with "kwp1281")
// makes that ECU send an ACK block of its own MS ms after its answer to the third group read (29 03).
// The TP ECUs answer 22 HH LL with 62 HH LL and two value bytes of that identifier, and a KWP1281
// group read 29 GG with a reading whose third byte is GG.
// With --late-answer MS the ISO 15765-2 ECU answers each 22 F1 90 it receives MS after it (past the
// tester's wait, so the tester sends it again and gets a second answer), answering requests in turn;
// with --pending-late as well it first says 7F 22 78 at once and gives the answer MS later, answering
// other requests meanwhile. --did names another data identifier for these; --unanswered N leaves its
// first N transmissions unanswered; --pending-chain COUNT:GAP answers it with COUNT 7F 22 78, GAP ms
// apart, and the answer GAP ms after the last; --fc-wait N|forever makes the ECU say "wait" in its flow
// control N times (or without end), 250 ms apart, before it lets a segmented request go on.
// With --unplug, --silent, --babble or --endless SECONDS the adapter itself fails that long after a
// program first opens its terminal (not after the simulator's start): pulled out (the terminal
// closes, so the plug-in's reads and writes fail), silent, babbling random bytes at the line's full
// rate, or sending one endless line without a line end.
// With --link PATH the near end is also reachable by a link that goes with the adapter.
// Prints the near end's path on the first line, serves until its standard input closes or it is told to
// stop, then prints what the adapter saw, and every protocol violation of the PC side that the adapter
// or an ECU saw, counted (exit status 1 when there was one).
#include "shared/framework/Hex.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/SimulatorLoop.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr int kFcWaitGapMs = 250;

// A vehicle identification number for "22 F1 90", so the answer needs several frames.
std::string answer(const std::string& request) {
    std::string reply = fixtures::IsoTpEcu::defaultAnswer(request);
    if (request.size() >= 3 && request[0] == 0x22 && uint8_t(request[1]) == 0xF1 && uint8_t(request[2]) == 0x90)
        reply = std::string("\x62\xF1\x90", 3) + "WVWZZZ1KZAW000001";
    return reply;
}

// 21 05 is answered with 24 bytes in 4 frames; the last one, 00 03 aa bb cc, looks like a message
// of its own.
const std::string kAnswer2105 =
    std::string("\x61\x05", 2) + "ABCDEFGHIJKLMNOPQ" + std::string("\x00\x03\xAA\xBB\xCC", 5);

// 22 HH LL: 62 HH LL and two bytes only this identifier has.
std::string identifierAnswer(const std::string& request) {
    const uint8_t high = uint8_t(request[1]);
    const uint8_t low = uint8_t(request[2]);
    return request.substr(0, 3).replace(0, 1, 1, char(0x62)) + char(high ^ low) + char(low * 3);
}

bool readsIdentifier(const std::string& request) { return request.size() == 3 && request[0] == 0x22; }

// The requests a --tp20-late or --tp16-late ECU answers late: 21 01, and 22 HH LL with LL ending in 7.
bool answeredLate(const std::string& request) {
    return request == std::string("\x21\x01", 2) || (readsIdentifier(request) && (uint8_t(request[2]) & 0x0F) == 7);
}

// The requests a --twice ECU answers twice: those whose last byte is even.
bool answeredTwice(const std::string& request) { return !request.empty() && (uint8_t(request.back()) & 1) == 0; }

// 21 01 is answered with 122 bytes: 18 frames, a block of 15 and one of 3.
std::string tp20Answer(const std::string& request) {
    if (readsIdentifier(request))
        return identifierAnswer(request);
    if (request == std::string("\x21\x05", 2))
        return kAnswer2105;
    if (request == std::string("\x21\x01", 2)) {
        std::string reply("\x61\x01", 2);
        for (int i = 0; reply.size() < 122; ++i)
            reply += char(i & 0xFF);
        return reply;
    }
    return fixtures::Tp20Ecu::defaultAnswer(request);
}

// A KWP1281 fault code read of three blocks (FC, then three codes of three bytes each but the last).
const std::string kFaultCodes1("\xFC\x01\x23\xA1\x02\x34\xB2\x03\x45\xC3", 10);
const std::string kFaultCodes2("\xFC\x04\x56\xA4\x05\x67\xB5\x06\x78\xC6", 10);
const std::string kFaultCodes3("\xFC\x07\x89\xA7", 4);

// The TP 1.6 ECU at address 0x02 (logical 0x02, set-up id 0x200; it transmits on 0x742).
fixtures::Tp16Ecu::Config tp16Config(bool slow) {
    fixtures::Tp16Ecu::Config c;
    c.address = 0x02;
    c.logical = 0x02;
    c.setupId = 0x200;
    c.txIndex = 0x42;
    c.kwp2000Target = 0x1A;
    if (slow) {
        c.keyByte1 = 0xEF;   // key word 2031: KWP2000
        c.keyByte2 = 0x8F;
        c.frameGapMs = 15;
        c.answer = [](const std::string& request) {
            if (readsIdentifier(request))
                return identifierAnswer(request);
            if (request != std::string("\x21\x02", 2))
                return fixtures::Tp16Ecu::defaultAnswer(request);
            std::string reply("\x61\x02", 2);
            for (int i = 0; reply.size() < 254; ++i)
                reply += char(i & 0xFF);
            return reply;
        };
        return c;
    }
    c.answerDelayMs = 20;
    c.identification = {std::string("\xF6", 1) + "4B0907551A  ", std::string("\xF6", 1) + "2.7l V6 TDI",
                         std::string("\xF6", 1) + "0003"};
    c.answer = [](const std::string& request) {
        if (request == std::string("\x29\x01", 2))
            return std::string("\xE7\x01\xC8\x1F\x05\x0A\x00\x07\x64\x50\x14\x3C\x21", 13);
        if (request.size() == 2 && request[0] == 0x29)
            return std::string("\xE7\x01\xC8", 3) + request[1] + std::string("\x05\x0A\x00", 3);
        return fixtures::Tp16Ecu::defaultAnswer(request);
    };
    c.blocks = [](const std::string& request) {
        std::vector<std::string> b;
        if (request == std::string("\x07", 1))
            b = {kFaultCodes1, kFaultCodes2, kFaultCodes3};
        return b;
    };
    return c;
}

// " aa bb cc": a request as the end-of-run lines show it.
std::string hexText(const std::string& bytes) { return bytes.empty() ? std::string() : " " + toHex(bytes); }

// A whole decimal number in [low, high], or nothing.
std::optional<long> number(const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < low || v > high)
        return std::nullopt;
    return v;
}

// The usage text: on standard output with status 0 when asked for, else after the reason on standard
// error with status 2.
int usage(const char* self, const std::string& why = std::string()) {
    FILE* out = why.empty() ? stdout : stderr;
    if (!why.empty())
        std::fprintf(stderr, "asciican-sim: %s\n", why.c_str());
    std::fprintf(out,
                 "usage: %s [--tp20 [--late-ack] [--long-answer] [--tp20-break disconnect|silence] [--tp20-late MS]]\n"
                 "          [--tp16 slow|kwp1281 [--tp16-break disconnect|silence] [--tp16-late MS]\n"
                 "           [--tp16-unasked-ack MS]] [--twice MS]\n"
                 "          [--late-answer MS [--pending-late]] [--did XXXX] [--unanswered N]\n"
                 "          [--pending-chain COUNT:GAP_MS] [--fc-wait N|forever]\n"
                 "          [--unplug|--silent|--babble|--endless SECONDS] [--link PATH]\n"
                 "  --tp20: a TP 2.0 ECU at 0x17; --late-ack: it sends each answer's first block again;\n"
                 "    --long-answer: its length words fall short and it sends on after a break\n"
                 "    --tp20-break: its answer to 21 01 (122 bytes) breaks off after the first block: A8, or silence\n"
                 "    --tp20-late MS: it answers 21 01 MS ms late, in turn, keeping the channel alive meanwhile\n"
                 "  --tp16 slow: a TP 1.6 KWP2000 ECU at 0x02 pacing its frames 15 ms apart (254 bytes to 21 02)\n"
                 "  --tp16 kwp1281: a TP 1.6 KWP1281 ECU at 0x02 that speaks first after the login\n"
                 "    --tp16-break: its answer to 21 02 (slow) or 29 01 (kwp1281) breaks off in its middle\n"
                 "    --tp16-late MS: it answers 21 01 (slow) or 29 02 (kwp1281) MS ms late, in turn\n"
                 "    (both late options: also every 22 HH LL whose LL ends in 7)\n"
                 "  --twice MS: the TP ECUs answer every request ending in an even byte twice, MS ms apart\n"
                 "  --tp16-unasked-ack MS (kwp1281): an ACK block of the ECU's own MS ms after its answer to 29 03\n"
                 "  --late-answer MS: the ECU at 0x01 (0x7E0/0x7E8) answers 22 F1 90 (or the --did) MS ms late\n"
                 "  --pending-late: it sends 7F 22 78 at once, then the answer MS ms late\n"
                 "  --did XXXX: the data identifier (4 hex digits) that --late-answer, --unanswered and\n"
                 "    --pending-chain act on, instead of F190 (whose answer is a VIN of 20 bytes)\n"
                 "  --unanswered N: the first N transmissions of 22 XX XX get no answer at all (1..10)\n"
                 "  --pending-chain COUNT:GAP_MS: 22 XX XX is answered with COUNT 7F 22 78, GAP_MS apart,\n"
                 "    then with the answer GAP_MS after the last (1..20 of them, 1..60000 ms)\n"
                 "  --fc-wait N|forever: the ECU's flow control to a segmented request says wait N times\n"
                 "    (1..100), or without end, 250 ms apart, before it says continue\n"
                 "  SECONDS after a program first opens the terminal (not after the simulator's start, so\n"
                 "    the plug-in may be started by hand any time later) the adapter --unplug: is pulled\n"
                 "    out (the terminal closes, the plug-in's reads and writes fail); --silent: answers\n"
                 "    nothing; --babble: sends random bytes at the line's full rate instead; --endless:\n"
                 "    sends one line that never ends\n"
                 "  --link PATH: a symbolic link to the terminal, to open in its place; it goes when the\n"
                 "    adapter is pulled out or the simulator ends, as a device tree's by-id link does (an\n"
                 "    old link at PATH is replaced, anything else there is refused)\n"
                 "  prints the pseudo-terminal's path; stops when standard input closes, then lists what the\n"
                 "    adapter saw and every protocol violation of the PC side (exit status 1 when there was one)\n",
                 self);
    return why.empty() ? 0 : 2;
}

// --unplug, --silent, --babble, --endless: the fault, else none.
fixtures::LineFault faultOption(const char* option) {
    if (std::strcmp(option, "--unplug") == 0)
        return fixtures::LineFault::Unplugged;
    if (std::strcmp(option, "--silent") == 0)
        return fixtures::LineFault::Silent;
    if (std::strcmp(option, "--babble") == 0)
        return fixtures::LineFault::Babble;
    if (std::strcmp(option, "--endless") == 0)
        return fixtures::LineFault::EndlessLine;
    return fixtures::LineFault::None;
}

const char* faultText(fixtures::LineFault fault) {
    switch (fault) {
    case fixtures::LineFault::Unplugged: return "is unplugged";
    case fixtures::LineFault::Silent: return "falls silent";
    case fixtures::LineFault::Babble: return "babbles random bytes";
    case fixtures::LineFault::EndlessLine: return "sends an endless line";
    case fixtures::LineFault::None: break;
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    bool tp20 = false;
    bool lateAck = false;
    std::string tp16;
    bool longAnswer = false;
    int lateAnswerMs = 0;
    bool pendingLate = false;
    std::string did("\xF1\x90", 2);
    int unanswered = 0;
    int pendingCount = 0;
    int pendingGapMs = 0;
    int fcWaits = 0;
    std::string tp20Break;
    std::string tp16Break;
    int tp20LateMs = 0;
    int tp16LateMs = 0;
    int twiceMs = -1;
    int unaskedAckMs = -1;
    // "disconnect" or "silence".
    const auto breakWord = [](const std::string& w) { return w == "disconnect" || w == "silence"; };
    fixtures::LineFault fault = fixtures::LineFault::None;
    double faultSeconds = 0;
    std::string faultWords; // as given: "--unplug 3"
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto refused = [&] { return usage(argv[0], "bad value for " + option + ": " + argv[i]); };
        if (option == "--help" || option == "-h")
            return usage(argv[0]);
        if (std::strcmp(argv[i], "--tp20") == 0)
            tp20 = true;
        else if (std::strcmp(argv[i], "--tp16") == 0 && i + 1 < argc &&
                 (std::strcmp(argv[i + 1], "slow") == 0 || std::strcmp(argv[i + 1], "kwp1281") == 0))
            tp16 = argv[++i];
        else if (std::strcmp(argv[i], "--late-ack") == 0)
            lateAck = true;
        else if (std::strcmp(argv[i], "--long-answer") == 0)
            longAnswer = true;
        else if (std::strcmp(argv[i], "--late-answer") == 0 && i + 1 < argc) {
            const auto ms = number(argv[++i], 1, 60000);
            if (!ms)
                return refused();
            lateAnswerMs = int(*ms);
        } else if (std::strcmp(argv[i], "--pending-late") == 0)
            pendingLate = true;
        else if (std::strcmp(argv[i], "--did") == 0 && i + 1 < argc) {
            const std::string text = argv[++i];
            if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return refused();
            const unsigned long v = std::strtoul(text.c_str(), nullptr, 16);
            did = std::string{char(v >> 8), char(v & 0xFF)};
        } else if (std::strcmp(argv[i], "--unanswered") == 0 && i + 1 < argc) {
            const auto n = number(argv[++i], 1, 10);
            if (!n)
                return refused();
            unanswered = int(*n);
        } else if (std::strcmp(argv[i], "--pending-chain") == 0 && i + 1 < argc) {
            const std::string text = argv[++i];
            const size_t colon = text.find(':');
            if (colon == std::string::npos)
                return refused();
            const auto count = number(text.substr(0, colon).c_str(), 1, 20);
            const auto gap = number(text.substr(colon + 1).c_str(), 1, 60000);
            if (!count || !gap)
                return refused();
            pendingCount = int(*count);
            pendingGapMs = int(*gap);
        } else if (std::strcmp(argv[i], "--fc-wait") == 0 && i + 1 < argc) {
            const std::string text = argv[++i];
            const auto n = number(text.c_str(), 1, 100);
            if (text != "forever" && !n)
                return refused();
            fcWaits = text == "forever" ? fixtures::IsoTpEcu::kWaitForever : int(*n);
        } else if ((option == "--tp20-break" || option == "--tp16-break") && i + 1 < argc) {
            if (!breakWord(argv[++i]))
                return refused();
            (option == "--tp20-break" ? tp20Break : tp16Break) = argv[i];
        } else if ((option == "--tp20-late" || option == "--tp16-late") && i + 1 < argc) {
            const auto ms = number(argv[++i], 1, 60000);
            if (!ms)
                return refused();
            (option == "--tp20-late" ? tp20LateMs : tp16LateMs) = int(*ms);
        } else if ((option == "--twice" || option == "--tp16-unasked-ack") && i + 1 < argc) {
            const auto ms = number(argv[++i], 0, 10000);
            if (!ms)
                return refused();
            (option == "--twice" ? twiceMs : unaskedAckMs) = int(*ms);
        } else if (option == "--link" && i + 1 < argc) {
            if (!link.empty())
                return usage(argv[0], "one --link at a time");
            if (*argv[++i] == '\0')
                return refused();
            link = argv[i];
        } else if (const fixtures::LineFault kind = faultOption(argv[i]);
                   kind != fixtures::LineFault::None && i + 1 < argc) {
            if (faultSeconds != 0)
                return usage(argv[0], "one adapter fault at a time: " + option);
            char* end = nullptr;
            const double seconds = std::strtod(argv[++i], &end);
            if (*argv[i] == '\0' || *end != '\0' || !(seconds > 0) || seconds > 3600)
                return refused();
            fault = kind;
            faultSeconds = seconds;
            faultWords = option + " " + argv[i];
        } else
            return usage(argv[0], "unknown option or missing value: " + option);
    }
    if ((lateAck || longAnswer || !tp20Break.empty() || tp20LateMs > 0) && !tp20)
        return usage(argv[0], "--late-ack, --long-answer, --tp20-break and --tp20-late need --tp20");
    if (!tp16Break.empty() && tp16.empty())
        return usage(argv[0], "--tp16-break needs --tp16");
    if (tp16LateMs > 0 && tp16.empty())
        return usage(argv[0], "--tp16-late needs --tp16");
    if (unaskedAckMs >= 0 && tp16 != "kwp1281")
        return usage(argv[0], "--tp16-unasked-ack needs --tp16 kwp1281");
    if (twiceMs >= 0 && !tp20 && tp16.empty())
        return usage(argv[0], "--twice needs --tp20 or --tp16");
    const auto twice = [twiceMs](const std::string& request) { return answeredTwice(request) ? twiceMs : -1; };
    if (pendingLate && lateAnswerMs == 0)
        return usage(argv[0], "--pending-late needs --late-answer");
    const std::string slowRequest = std::string("\x22", 1) + did;
    const bool slowEcu = lateAnswerMs > 0 || unanswered > 0 || pendingCount > 0;
    fixtures::stopOnSignals();
    try {
        fixtures::PtyPair pty;
        if (!fixtures::makeLink(pty, link, "asciican-sim"))
            return 1;
        fixtures::CanBus bus;
        fixtures::IsoTpEcu::Config ecuConfig;
        ecuConfig.answer = answer;
        if (slowEcu)
            ecuConfig.lateRequest = slowRequest;
        ecuConfig.unansweredTransmissions = unanswered;
        if (pendingCount > 0) {
            ecuConfig.pending = pendingCount;
            ecuConfig.pendingGapMs = pendingGapMs;
            ecuConfig.pendingRequest = slowRequest;
        }
        ecuConfig.waitFrames = fcWaits;
        ecuConfig.waitGapMs = kFcWaitGapMs;
        if (lateAnswerMs > 0) {
            ecuConfig.lateAnswerMs = std::max(1, lateAnswerMs - ecuConfig.answerDelayMs);
            ecuConfig.latePending = pendingLate;
            // Answering in turn, the next request waits for the late answer (a busy ECU); after a
            // response pending the next request is answered at once instead.
            ecuConfig.answersInOrder = !pendingLate;
        }
        fixtures::IsoTpEcu ecu(bus, ecuConfig);
        fixtures::AsciiCanAdapter::Config adapterConfig;
        adapterConfig.version = "V1061";
        adapterConfig.infoIText = "N0042";
        fixtures::AsciiCanAdapter adapter(bus, adapterConfig);
        fixtures::AsciiCanPtyServer server(pty, adapter, bus);
        server.addEcu(ecu);
        std::unique_ptr<fixtures::Tp20Ecu> tp20Ecu;
        if (tp20) {
            fixtures::Tp20Ecu::Config c;
            c.logical = 0x07;    // ECU address 0x17
            c.listenId = 0x740;
            c.answer = tp20Answer;
            c.lateFirstAcks = lateAck ? 1 : 0;
            if (longAnswer) {
                c.lengthWordShortBy = [long2105 = true](const std::string& answer) mutable {
                    if (answer == kAnswer2105 && long2105) {
                        long2105 = false;
                        return 9;
                    }
                    return answer.size() == 122 && answer.compare(0, 2, "\x61\x01", 2) == 0 ? 20 : 0;
                };
                c.framesAfterBreak = -1;
            }
            if (!tp20Break.empty()) {
                c.breakAnswerTo = std::string("\x21\x01", 2);
                c.midAnswer = tp20Break == "disconnect" ? fixtures::Tp20Ecu::MidAnswer::Disconnect
                                                        : fixtures::Tp20Ecu::MidAnswer::Silence;
            }
            if (tp20LateMs > 0) {
                c.delayOf = [tp20LateMs](const std::string& request) { return answeredLate(request) ? tp20LateMs : -1; };
                c.channelTestEveryMs = 300;
            }
            if (twiceMs >= 0)
                c.repeatAfterOf = twice;
            tp20Ecu = std::make_unique<fixtures::Tp20Ecu>(bus, c);
            server.addEcu(*tp20Ecu);
        }
        std::unique_ptr<fixtures::Tp16Ecu> tp16Ecu;
        if (!tp16.empty()) {
            auto c = tp16Config(tp16 == "slow");
            if (!tp16Break.empty()) {
                c.breakAnswerTo = tp16 == "slow" ? std::string("\x21\x02", 2) : std::string("\x29\x01", 2);
                c.midAnswer = tp16Break == "disconnect" ? fixtures::Tp16Ecu::MidAnswer::Disconnect
                                                        : fixtures::Tp16Ecu::MidAnswer::Silence;
            }
            if (tp16LateMs > 0)
                c.delayOf = [tp16LateMs, kwp1281 = tp16 == "kwp1281"](const std::string& request) {
                    const bool late = kwp1281 ? request == std::string("\x29\x02", 2) : answeredLate(request);
                    return late ? tp16LateMs : -1;
                };
            if (twiceMs >= 0)
                c.repeatAfterOf = twice;
            if (unaskedAckMs >= 0)
                c.ackBlockAfterOf = [unaskedAckMs](const std::string& request) {
                    return request == std::string("\x29\x03", 2) ? unaskedAckMs : -1;
                };
            tp16Ecu = std::make_unique<fixtures::Tp16Ecu>(bus, c);
            server.addEcu(*tp16Ecu);
        }
        server.start();
        std::cout << pty.path() << std::endl;
        fixtures::serveUntilStopped(
            pty, faultSeconds,
            [&] {
                std::cout << "asciican-sim: " << pty.path() << " opened: " << faultWords << " counts from now"
                          << std::endl;
            },
            [&] {
                server.setFault(fault);
                std::cout << "asciican-sim: the adapter " << faultText(fault) << std::endl;
            });
        server.stop();
        std::cout << "asciican-sim: " << adapter.commands().size() << " commands, " << adapter.transmitted().size()
                  << " frames sent to the bus, " << adapter.framesReported() << " frames reported, "
                  << fixtures::violationCount(adapter.violations().size() + ecu.violations().size()) << std::endl;
        for (const auto& v : adapter.violations())
            std::cout << "  adapter: " << v << "\n";
        for (const auto& v : ecu.violations())
            std::cout << "  ECU: " << v << "\n";
        if (slowEcu) {
            int slowRequests = 0;
            for (const auto& r : ecu.requests())
                slowRequests += r == slowRequest;
            std::cout << "asciican-sim: ISO-TP ECU: " << ecu.requests().size() << " requests, " << slowRequests
                      << " of them" << hexText(slowRequest);
            if (unanswered > 0)
                std::cout << ", the first " << unanswered << " unanswered";
            if (pendingCount > 0)
                std::cout << ", pending chain " << pendingCount << ":" << pendingGapMs;
            if (lateAnswerMs > 0)
                std::cout << ", each answered " << lateAnswerMs << " ms late";
            std::cout << std::endl;
        }
        if (fcWaits != 0)
            std::cout << "asciican-sim: ISO-TP ECU: flow-control waits sent: " << ecu.waitsSent()
                      << "; segmented requests the tester gave up while told to wait: " << ecu.requestsAbandoned()
                      << std::endl;
        bool tp20Clean = true;
        if (tp20Ecu) {
            std::cout << "asciican-sim: TP 2.0 ECU: " << tp20Ecu->requests().size() << " requests, "
                      << tp20Ecu->answersBroken() << " answers broken off in their middle, "
                      << tp20Ecu->blockRepeats() << " blocks sent again after T1, " << tp20Ecu->breaksReceived()
                      << " breaks, " << tp20Ecu->framesSentAfterBreak() << " frames sent after a break, "
                      << tp20Ecu->ackRequests()
                      << " frames asked for an acknowledgement, " << tp20Ecu->acksReceived()
                      << " acknowledgements, " << fixtures::violationCount(tp20Ecu->violations().size()) << std::endl;
            for (const auto& r : tp20Ecu->requests())
                std::cout << "  TP 2.0 request:" << hexText(r) << "\n";
            for (const auto& v : tp20Ecu->violations())
                std::cout << "  TP 2.0 ECU: " << v << "\n";
            tp20Clean = tp20Ecu->violations().empty();
        }
        bool tp16Clean = true;
        if (tp16Ecu) {
            std::cout << "asciican-sim: TP 1.6 ECU: " << tp16Ecu->requests().size() << " requests, "
                      << tp16Ecu->sentMessages().size() << " messages sent, " << tp16Ecu->unaskedBlocks()
                      << " unasked ACK blocks, " << tp16Ecu->answersBroken()
                      << " answers broken off in their middle, " << tp16Ecu->outOfTurn()
                      << " tester blocks out of turn, " << fixtures::violationCount(tp16Ecu->violations().size())
                      << std::endl;
            for (const auto& r : tp16Ecu->requests())
                std::cout << "  TP 1.6 request:" << hexText(r) << "\n";
            for (const auto& v : tp16Ecu->violations())
                std::cout << "  TP 1.6 ECU: " << v << "\n";
            tp16Clean = tp16Ecu->violations().empty();
        }
        return adapter.violations().empty() && ecu.violations().empty() && tp20Clean && tp16Clean ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "asciican-sim: %s\n", e.what());
        return 1;
    }
}
