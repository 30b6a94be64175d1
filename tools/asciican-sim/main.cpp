// asciican-sim: a simulated ASCII-CAN adapter at the far end of a fresh pseudo-terminal, with one
// ISO 15765-2 ECU (address 0x01 on 0x7E0/0x7E8) behind it on a simulated bus; with --tp20 also a TP 2.0
// ECU at address 0x17 whose answer to 21 01 takes two blocks, and with --late-ack that ECU gets the
// acknowledgement of each answer's first block only after its T1 ran out, so it sends the block again.
// With --late-answer MS the ISO 15765-2 ECU answers each 22 F1 90 it receives MS after it (past the
// tester's wait, so the tester sends it again and gets a second answer), answering requests in turn;
// with --pending-late as well it first says 7F 22 78 at once and gives the answer MS later, answering
// other requests meanwhile.
// Prints the near end's path on the first line, serves until its standard input closes or it is told to
// stop, then prints what the adapter saw.
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// A vehicle identification number for "22 F1 90", so the answer needs several frames.
std::string answer(const std::string& request) {
    std::string reply = fixtures::IsoTpEcu::defaultAnswer(request);
    if (request.size() >= 3 && request[0] == 0x22 && uint8_t(request[1]) == 0xF1 && uint8_t(request[2]) == 0x90)
        reply = std::string("\x62\xF1\x90", 3) + "WVWZZZ1KZAW000001";
    return reply;
}

// 21 01 is answered with 122 bytes: 18 frames, a block of 15 and one of 3.
std::string tp20Answer(const std::string& request) {
    if (request == std::string("\x21\x01", 2)) {
        std::string reply("\x61\x01", 2);
        for (int i = 0; reply.size() < 122; ++i)
            reply += char(i & 0xFF);
        return reply;
    }
    return fixtures::Tp20Ecu::defaultAnswer(request);
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--tp20 [--late-ack]] [--late-answer MS [--pending-late]]\n"
                 "  prints the pseudo-terminal's path; stops when standard input closes\n"
                 "  --late-answer MS  the ECU at 0x01 (0x7E0/0x7E8) answers 22 F1 90 MS ms late\n"
                 "  --pending-late    it sends 7F 22 78 at once, then the answer MS ms late\n",
                 self);
    return 2;
}

bool stdinClosed() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
        return false;
    char c;
    return ::read(0, &c, 1) <= 0;
}

} // namespace

int main(int argc, char** argv) {
    bool tp20 = false;
    bool lateAck = false;
    int lateAnswerMs = 0;
    bool pendingLate = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tp20") == 0)
            tp20 = true;
        else if (std::strcmp(argv[i], "--late-ack") == 0)
            lateAck = true;
        else if (std::strcmp(argv[i], "--late-answer") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long ms = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || ms < 1 || ms > 60000)
                return usage(argv[0]);
            lateAnswerMs = int(ms);
        } else if (std::strcmp(argv[i], "--pending-late") == 0)
            pendingLate = true;
        else
            return usage(argv[0]);
    }
    if ((lateAck && !tp20) || (pendingLate && lateAnswerMs == 0))
        return usage(argv[0]);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    try {
        fixtures::PtyPair pty;
        fixtures::CanBus bus;
        fixtures::IsoTpEcu::Config ecuConfig;
        ecuConfig.answer = answer;
        if (lateAnswerMs > 0) {
            ecuConfig.lateRequest = std::string("\x22\xF1\x90", 3);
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
            tp20Ecu = std::make_unique<fixtures::Tp20Ecu>(bus, c);
            server.addEcu(*tp20Ecu);
        }
        server.start();
        std::cout << pty.path() << std::endl;
        while (!stopRequested && !stdinClosed()) {
        }
        server.stop();
        std::cout << "asciican-sim: " << adapter.commands().size() << " commands, " << adapter.transmitted().size()
                  << " frames sent to the bus, " << adapter.framesReported() << " frames reported, "
                  << adapter.violations().size() << " protocol violations" << std::endl;
        for (const auto& v : adapter.violations())
            std::cout << "  adapter: " << v << "\n";
        for (const auto& v : ecu.violations())
            std::cout << "  ECU: " << v << "\n";
        if (lateAnswerMs > 0) {
            int vinRequests = 0;
            for (const auto& r : ecu.requests())
                vinRequests += r == ecuConfig.lateRequest;
            std::cout << "asciican-sim: ISO-TP ECU: " << ecu.requests().size() << " requests, " << vinRequests
                      << " of them 22 f1 90, each answered " << lateAnswerMs << " ms late" << std::endl;
        }
        bool tp20Clean = true;
        if (tp20Ecu) {
            std::cout << "asciican-sim: TP 2.0 ECU: " << tp20Ecu->requests().size() << " requests, "
                      << tp20Ecu->blockRepeats() << " blocks sent again after T1, " << tp20Ecu->ackRequests()
                      << " frames asked for an acknowledgement, " << tp20Ecu->acksReceived()
                      << " acknowledgements, " << tp20Ecu->violations().size() << " protocol violations" << std::endl;
            for (const auto& r : tp20Ecu->requests()) {
                std::string text;
                char b[4];
                for (unsigned char c : r) {
                    std::snprintf(b, sizeof b, " %02x", c);
                    text += b;
                }
                std::cout << "  TP 2.0 request:" << text << "\n";
            }
            for (const auto& v : tp20Ecu->violations())
                std::cout << "  TP 2.0 ECU: " << v << "\n";
            tp20Clean = tp20Ecu->violations().empty();
        }
        return adapter.violations().empty() && ecu.violations().empty() && tp20Clean ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "asciican-sim: %s\n", e.what());
        return 1;
    }
}
