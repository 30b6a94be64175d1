// plughost run with libSorvik.so on a pseudo-terminal given as an FTDI port: the simulated adapter
// on the far end (its own thread, the real clock) with an ISO 15765-2 ECU on its simulated bus.
#include "host/plughost/Commands.h"
#include "shared/can/SmIsoTp.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/PtyPeer.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/usbcan/SorvikAdapter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

TEST(SorvikPlughost, ScanOpenLoginRequestLogoutOnAPseudoTerminal) {
    SmIsoTp::Registry::instance().reset();
    fixtures::PtyPair pty;
    fixtures::CanBus bus;
    fixtures::SorvikAdapter adapter(bus, 3000000);
    fixtures::IsoTpEcu::Config config;
    config.answer = fixtures::IsoTpEcu::defaultAnswer;
    fixtures::IsoTpEcu ecu(bus, config);
    fixtures::PtyPeer peer(
        pty, [&](const std::string& bytes, int baud) { return adapter.onBytes(bytes, baud); },
        [&](int) {
            ecu.tick();
            bus.deliver();
            return std::string();
        });

    char path[] = "/tmp/sorvik-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "scan\nopen\nlogin 6 1 0x33 4 5\nsend $ 01 00\nlogout $\nclose\n";
    std::ostringstream out, err;
    const int code = plughost::dispatch({"run", SORVIK_PLUGIN, "--port", pty.path(), "--usb-id", "0403:6015", "--ftdi",
                                         "SV000001", "--can-id", "0x33:0x7E0:0x7E8", path},
                                        out, err);
    std::remove(path);
    EXPECT_EQ(code, 0) << out.str() << err.str();
    EXPECT_EQ(linesWith(out.str(), "scan -> true").size(), 1u) << out.str();
    EXPECT_EQ(linesWith(out.str(), "open -> true").size(), 1u) << out.str();
    const auto results = linesWith(out.str(), "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << out.str();
    EXPECT_NE(results[0].find("state=3"), std::string::npos) << results[0];
    EXPECT_FALSE(linesWith(out.str(), "dataFromConnection").empty()) << out.str();
    EXPECT_FALSE(linesWith(out.str(), "loggedOut").empty()) << out.str();
    std::lock_guard<std::mutex> guard(peer.lock());
    EXPECT_TRUE(adapter.violations().empty());
    EXPECT_TRUE(ecu.violations().empty());
}

} // namespace
