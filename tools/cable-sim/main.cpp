// cable-sim: a simulated USB CAN/K-line adapter at the far end of a fresh pseudo-terminal, for
// trying libDornik.so or libFennry.so by hand. Behind it: an ISO 15765-2 ECU (0x7E0/0x7E8) on a
// simulated CAN bus and a KWP2000 ECU at 0x33 on the K-line. Prints the near end's path on the
// first line, serves until its standard input closes or it is told to stop, then prints the
// commands the adapter saw.
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/cables/SimulatedFennry.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

bool stdinClosed() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
        return false;
    char c;
    return ::read(0, &c, 1) <= 0;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s dornik|fennry\n"
                 "  serves the simulated adapter on a fresh pseudo-terminal and prints its path;\n"
                 "  stops when standard input closes\n",
                 self);
    return 2;
}

void serve() {
    while (!stopRequested && !stdinClosed()) {
    }
}

void printCommands(const char* name, const std::vector<std::string>& commands) {
    std::cout << "cable-sim: " << name << " saw " << commands.size() << " commands" << std::endl;
    for (const std::string& c : commands)
        std::cout << "  " << c << "\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return usage(argv[0]);
    const std::string kind = argv[1];
    if (kind != "dornik" && kind != "fennry")
        return usage(argv[0]);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    try {
        fixtures::PtyPair pty;
        fixtures::CanBus bus;
        fixtures::IsoTpEcu ecu(bus, fixtures::IsoTpEcu::Config());
        if (kind == "dornik") {
            // Behind a pseudo-terminal (no break) its K-line side is a KWP2000 ECU at 0x33 that
            // answers fast init from the frames.
            fixtures::SimulatedDornik sim(&bus, nullptr);
            sim.addEcu(ecu);
            sim.klineAnswer("01 00", "41 00 BE 1F A8 13");
            sim.klineAnswer("1A 9B", "5A 9B 30 31");
            fixtures::PtyCable far(sim, pty);
            std::cout << pty.path() << std::endl;
            serve();
            far.stop();
            printCommands("dornik", sim.seen().commands);
        } else {
            // Its K-line side tunnels bytes as text lines: the ECU behind it works byte by byte.
            fixtures::SimulatedKlineEcu klineEcu;
            klineEcu.useKwp2000()
                .setAddress(0x33)
                .setParity(fixtures::SimulatedKlineEcu::Parity::Even) // the OBD address goes out as 33
                .on("10 89", {"50 89"})
                .on("1A 9B", {"5A 9B 30 31"})
                .on("21 01", {"61 01 0A"});
            fixtures::SimulatedFennry sim(&bus, &klineEcu);
            sim.addEcu(ecu);
            fixtures::PtyCable far(sim, pty);
            std::cout << pty.path() << std::endl;
            serve();
            far.stop();
            printCommands("fennry", sim.seen().commands);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cable-sim: %s\n", e.what());
        return 1;
    }
}
