// asciican-sim: a simulated ASCII-CAN adapter at the far end of a fresh pseudo-terminal, with one
// ISO 15765-2 ECU (address 0x01 on 0x7E0/0x7E8) behind it on a simulated bus. Prints the near end's path
// on the first line, serves until its standard input closes or it is told to stop, then prints what
// the adapter saw.
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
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

bool stdinClosed() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
        return false;
    char c;
    return ::read(0, &c, 1) <= 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s  (prints the pseudo-terminal's path; stops when stdin closes)\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    try {
        fixtures::PtyPair pty;
        fixtures::CanBus bus;
        fixtures::IsoTpEcu::Config ecuConfig;
        ecuConfig.answer = answer;
        fixtures::IsoTpEcu ecu(bus, ecuConfig);
        fixtures::AsciiCanAdapter::Config adapterConfig;
        adapterConfig.version = "V1061";
        adapterConfig.infoIText = "N0042";
        fixtures::AsciiCanAdapter adapter(bus, adapterConfig);
        fixtures::AsciiCanPtyServer server(pty, adapter, bus);
        server.addEcu(ecu);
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
        return adapter.violations().empty() && ecu.violations().empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "asciican-sim: %s\n", e.what());
        return 1;
    }
}
