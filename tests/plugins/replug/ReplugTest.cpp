// An adapter pulled out during a connection and plugged in again, over every device with a simulated
// adapter on a pseudo-terminal. Each row loads the plug-in file and hands it the port plughost makes
// from a path that is a link (as /dev/serial/by-id/... is), the adapter at the link's far end on the
// real clock. The adapter is pulled out after one answered request (the far end closes and the link
// goes), then a new one comes on a new pseudo-terminal and the link is made again, pointing at it. Every row asserts:
// - the connection ends with one loggedOut, and the loss is named in exactly one line;
// - no descriptor of the old line is left in this process once the loss is named;
// - a scan while the adapter is away finds nothing;
// - with the adapter back behind the same path, scan, open, login and a request are served again,
//   in the same process, through the same port object.
#include "host/PluginLibrary.h"
#include "host/plughost/RunOptions.h"
#include "host/plughost/RunPort.h"
#include "platform/SerialLine.h"
#include "platform/Time.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/MachineLoad.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/PtyPeer.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/adapters/MultiModeInterface.h"
#include "tests/fixtures/adapters/SimAtAdapter.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/cables/SimulatedFennry.h"
#include "tests/fixtures/cables/SimulatedQadro.h"
#include "tests/fixtures/cables/SimulatedTeplo.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"
#include "tests/fixtures/foo/SimulatedFoo.h"
#include "tests/fixtures/obd/WexleyInterface.h"
#include "tests/fixtures/usbcan/SorvikAdapter.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace PT = Device::PacketType;

// Bounds on the real clock, generous for a loaded machine; none is a measure of speed.
constexpr double kLoginWithinMs = 30000;
constexpr double kAnswerWithinMs = 20000;
constexpr double kLossWithinMs = 20000;
constexpr double kSettleMs = 300; // the device runs on after a step: a second line would come now

double nowMs() { return platform::counterToMs(platform::performanceCounter()); }

// One simulated adapter at the far end of its own pseudo-terminal, served by its own thread;
// destroying it pulls the adapter out (the thread stops, the far end closes).
class Front {
public:
    virtual ~Front() = default;
    virtual const std::string& path() const = 0;
};

// The cable and interface simulators of the cable devices, with an ISO-TP ECU at 0x7E0/0x7E8 on
// their CAN side (and, for the JSON adapter, a K-line ECU answering 01 00).
template <class Sim>
class CableFront : public Front {
public:
    CableFront() {
        sim_.addEcu(ecu_);
        far_ = std::make_unique<fixtures::PtyCable>(sim_, pty_);
    }
    ~CableFront() override { far_->stop(); }
    const std::string& path() const override { return pty_.path(); }
    Sim& sim() { return sim_; }

private:
    fixtures::PtyPair pty_;
    fixtures::CanBus bus_;
    fixtures::IsoTpEcu ecu_{bus_, fixtures::IsoTpEcu::Config()};
    Sim sim_{&bus_, nullptr};
    std::unique_ptr<fixtures::PtyCable> far_;
};

class DornikFront : public CableFront<fixtures::SimulatedDornik> {
public:
    DornikFront() { sim().klineAnswer("01 00", "41 00 BE 1F A8 13"); }
};

class PindorFront : public Front {
public:
    PindorFront() {
        server_.addEcu(ecu_);
        server_.start();
    }
    ~PindorFront() override { server_.stop(); }
    const std::string& path() const override { return pty_.path(); }

private:
    fixtures::PtyPair pty_;
    fixtures::CanBus bus_;
    fixtures::IsoTpEcu ecu_{bus_, fixtures::IsoTpEcu::Config()};
    fixtures::AsciiCanAdapter adapter_{bus_};
    fixtures::AsciiCanPtyServer server_{pty_, adapter_, bus_};
};

class HalvexFront : public Front {
public:
    HalvexFront() {
        at_.addStandardEcus();
        box_.addEcu(&ecu_);
        box_.kwpAnswer("01 00", "41 00 BE 1F A8 13");
        box_.start();
    }
    ~HalvexFront() override { box_.stop(); }
    const std::string& path() const override { return pty_.path(); }

private:
    static fixtures::AsciiCanAdapter::Config canConfig() {
        fixtures::AsciiCanAdapter::Config c;
        c.version = "V2521";
        c.rateSwitch = false;
        return c;
    }
    fixtures::PtyPair pty_;
    fixtures::CanBus bus_;
    fixtures::IsoTpEcu ecu_{bus_, fixtures::IsoTpEcu::Config()};
    fixtures::AsciiCanAdapter can_{bus_, canConfig()};
    fixtures::SimAtAdapter at_{fixtures::SimAtAdapter::Preset::Qorv};
    fixtures::MultiModeInterfacePty box_{pty_, fixtures::MultiModeInterface::plain(), at_, can_, bus_};
};

class VantryFront : public Front {
public:
    VantryFront() {
        adapter_.core().addStandardEcus();
        adapter_.start();
    }
    ~VantryFront() override { adapter_.stop(); }
    const std::string& path() const override { return pty_.path(); }

private:
    fixtures::PtyPair pty_;
    fixtures::SimAtAdapterPty adapter_{pty_};
};

class SorvikFront : public Front {
public:
    const std::string& path() const override { return pty_.path(); }

private:
    static fixtures::IsoTpEcu::Config ecuConfig() {
        fixtures::IsoTpEcu::Config c;
        c.answer = fixtures::IsoTpEcu::defaultAnswer;
        return c;
    }
    fixtures::PtyPair pty_;
    fixtures::CanBus bus_;
    fixtures::SorvikAdapter adapter_{bus_, 3000000};
    fixtures::IsoTpEcu ecu_{bus_, ecuConfig()};
    fixtures::PtyPeer peer_{pty_, [this](const std::string& bytes, int baud) { return adapter_.onBytes(bytes, baud); },
                            [this](int) {
                                ecu_.tick();
                                bus_.deliver();
                                return std::string();
                            }};
};

class WexleyFront : public Front {
public:
    const std::string& path() const override { return pty_.path(); }

private:
    // Its vehicle set before the peer's thread starts, which reads it.
    struct CanInterface : fixtures::WexleyInterface {
        CanInterface() { heldProtocol = 128; } // CAN, 11-bit identifiers
    };
    fixtures::PtyPair pty_;
    CanInterface iface_;
    fixtures::PtyPeer peer_{pty_,
                            [this](const std::string& bytes, int baud) {
                                iface_.onBytes(bytes, baud, nowMs());
                                return iface_.takeDue(nowMs());
                            },
                            [this](int) { return iface_.takeDue(nowMs()); }};
};

struct Row {
    const char* name;
    const char* plugin;
    std::function<std::unique_ptr<Front>()> front;
    std::vector<std::string> identity; // plughost's --usb-id and --ftdi
    BusId bus;
    int32_t address;
    int32_t protocol;
    int32_t transport;
    const char* request;
    const char* answer; // how the answer begins
    const char* lossLine; // a part of the one line naming the loss
};

// The front is code: the row's name tells it.
void PrintTo(const Row& row, std::ostream* os) {
    fixtures::printRow(os, "name", row.name, "plugin", row.plugin, "identity", row.identity, "busType", row.bus.type,
                       "busNumber", row.bus.number, "address", fixtures::HexNumber{row.address}, "protocol",
                       row.protocol, "transport", row.transport, "request", row.request, "answer", row.answer,
                       "lossLine", row.lossLine);
}

template <class F>
std::function<std::unique_ptr<Front>()> make() {
    return [] { return std::unique_ptr<Front>(new F()); };
}

// A link in a folder of its own, pointed at a line and re-pointed at another in one step.
class PortLink {
public:
    PortLink() {
        char pattern[] = "/tmp/replug_XXXXXX";
        folder_ = ::mkdtemp(pattern) ? pattern : "";
        path_ = folder_ + "/adapter";
    }
    ~PortLink() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    bool pointAt(const std::string& target) {
        const std::string fresh = folder_ + "/adapter.new";
        std::remove(fresh.c_str());
        return !folder_.empty() && ::symlink(target.c_str(), fresh.c_str()) == 0 &&
               std::rename(fresh.c_str(), path_.c_str()) == 0;
    }
    // The adapter is gone: so is its link, as the device tree's by-id links go. A link left
    // pointing at the dead line's name would lead to whatever line gets that name next.
    void remove() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// The descriptors of this process open on a path (a pseudo-terminal's name goes when its far end
// closes: a descriptor kept open on it then reads "<path> (deleted)").
int descriptorsOn(const std::string& path) {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (const dirent* e = ::readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string on = len > 0 ? std::string(target, size_t(len)) : std::string();
        if (on == path || on == path + " (deleted)")
            ++n;
    }
    ::closedir(dir);
    return n;
}

// The plug-in as plughost runs it: the port object from --port and the identity options, the
// device made by the plug-in's factory, driven from this thread on the real clock.
class Bench {
public:
    explicit Bench(const Row& row) : row_(row), library_(row.plugin) {}
    ~Bench() {
        if (device_) {
            host_.requestExit();
            delete device_;
        }
    }

    // Opens the port on the link and makes the device; the error text or "".
    std::string start(const std::string& link) {
        std::vector<std::string> args = {row_.plugin, "--port", link};
        args.insert(args.end(), row_.identity.begin(), row_.identity.end());
        std::ostringstream out, err;
        if (plughost::parseRunArgs(args, args_, out, err))
            return "arguments: " + err.str();
        if (plughost::openRunPort(args_, port_, err) != 0)
            return "port: " + err.str();
        device_ = library_.create(host_.context(), port_.port.get());
        if (!device_)
            return "no device";
        device_->canIdTable[row_.address].ids.emplace_back(0x7E0, 0x7E8);
        return "";
    }
    Plugin::Hardware& device() { return *device_; }
    zelq::ComPort& port() { return *port_.port; }
    fixtures::HostCapture& host() { return host_; }

    bool runUntil(const std::function<bool()>& done, double limitMs) {
        const double until = nowMs() + limitMs;
        while (!done()) {
            if (nowMs() > until)
                return done();
            device_->iterate();
            platform::sleepMs(1);
        }
        return true;
    }
    void runFor(double ms) {
        runUntil([] { return false; }, ms);
    }

    // A scan as a user makes it: tried again a few times when the adapter's answers to the probe
    // came late (its thread runs on the real clock beside the whole test suite).
    bool scanFound(int tries = 3) {
        for (int i = 0; i < tries; ++i) {
            if (device_->scan())
                return true;
            runFor(200);
        }
        return false;
    }

    // A login of the row's kind: the connection, or -1 with the result's state in `why`.
    int32_t login(int32_t requestId, std::string& why) {
        LoginParams p;
        p.bus = row_.bus;
        p.address = row_.address;
        p.protocol = row_.protocol;
        p.transport = row_.transport;
        device_->login(p, requestId);
        runUntil([&] { return !host_.loginResults(requestId).empty(); }, kLoginWithinMs);
        const auto r = host_.loginResults(requestId);
        if (r.size() != 1) {
            why = std::to_string(r.size()) + " login results";
            return -1;
        }
        if (r[0].state != Device::LoginState::LoggedIn) {
            why = "state=" + std::to_string(r[0].state) + " reason=" + std::to_string(r[0].reason);
            return -1;
        }
        return r[0].connectionId;
    }
    // The row's request on the connection: true when its answer came and its response-complete.
    bool request(int32_t connection, int32_t requestId) {
        Device::Packet packet(PT::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connection, 0.0, fromHex(row_.request), -1), 4);
        packet.id = requestId;
        device_->writeConnectionQueue(packet, false);
        const std::string begins = fromHex(row_.answer);
        const auto answered = [&] {
            bool data = false, complete = false;
            for (const auto& p : host_.packets()) {
                if (p.id != requestId)
                    continue;
                if (p.type == PT::dataFromConnection) {
                    const auto& c = boost::any_cast<const Device::Parameter::Data::ConnectionPacket&>(p.data);
                    data = data || c.data.compare(0, begins.size(), begins) == 0;
                }
                complete = complete || p.type == PT::responseComplete;
            }
            return data && complete;
        };
        return runUntil(answered, kAnswerWithinMs);
    }
    int loggedOut(int32_t connection) {
        int n = 0;
        for (const auto& p : host_.packets())
            n += p.type == PT::loggedOut && boost::any_cast<int32_t>(p.data) == connection;
        return n;
    }
    // Log lines from entry `from` on that contain the part.
    int linesWith(size_t from, const std::string& part) {
        host_.collect();
        int n = 0;
        const auto& entries = host_.logEntries();
        for (size_t i = from; i < entries.size(); ++i)
            n += fixtures::HostCapture::unwrap(entries[i].text).find(part) != std::string::npos;
        return n;
    }
    std::string logSince(size_t from) {
        host_.collect();
        std::ostringstream out;
        const auto& entries = host_.logEntries();
        for (size_t i = from; i < entries.size() && i < from + 60; ++i)
            out << "  " << fixtures::HostCapture::unwrap(entries[i].text).substr(0, 200) << "\n";
        return out.str();
    }
    size_t logSize() {
        host_.collect();
        return host_.logEntries().size();
    }

private:
    const Row& row_;
    fixtures::HostCapture host_;
    host::PluginLibrary library_;
    plughost::RunArgs args_;
    plughost::RunPort port_; // outlives the device: deleted by ~Bench first
    Plugin::Hardware* device_ = nullptr;
};

class Replug : public ::testing::TestWithParam<Row> {};

// A step that must succeed: a failure while this process was held back by a busy machine says
// nothing about the device (its adapter answers on the real clock), so the row is skipped then.
#define REQUIRE_STEP(ok, load, context)                                  \
    do {                                                                 \
        if (!(ok)) {                                                     \
            if ((load).wasTooBusy())                                     \
                GTEST_SKIP() << (load).skipReason();                     \
            FAIL() << #ok << " failed\n" << context;                     \
        }                                                                \
    } while (0)

TEST_P(Replug, TheLossIsNamedOnceTheLineIsLetGoAndTheAdapterIsFoundAgain) {
    const Row& row = GetParam();
    SmIsoTp::Registry::instance().reset();
    fixtures::LoadWatch load;

    PortLink link;
    std::unique_ptr<Front> front = row.front();
    // The pseudo-terminals are reached by their full paths, as a user reaches them.
    platform::setSerialDeviceFolder("/dev");
    ASSERT_TRUE(link.pointAt(front->path()));
    Bench bench(row);
    const std::string started = bench.start(link.path());
    ASSERT_EQ(started, "") << row.name;
    EXPECT_EQ(bench.port().portName(), link.path()) << "the port keeps the path the user gave";

    // A connection with one answered request.
    REQUIRE_STEP(bench.scanFound(), load, bench.logSince(0));
    REQUIRE_STEP(bench.device().open(), load, bench.logSince(0));
    std::string why;
    const int32_t first = bench.login(1, why);
    REQUIRE_STEP(first >= 0, load, why << "\n" << bench.logSince(0));
    REQUIRE_STEP(bench.request(first, 11), load, bench.logSince(0));

    // Pulled out.
    const std::string oldLine = front->path();
    const size_t before = bench.logSize();
    front.reset();
    link.remove();
    EXPECT_TRUE(bench.runUntil([&] { return bench.loggedOut(first) > 0; }, kLossWithinMs)) << bench.logSince(before);
    bench.runFor(kSettleMs);
    EXPECT_EQ(bench.loggedOut(first), 1);
    EXPECT_EQ(bench.linesWith(before, row.lossLine), 1)
        << "the line naming the loss: \"" << row.lossLine << "\"\n" << bench.logSince(before);
    EXPECT_EQ(bench.device().status.load(), Device::HardwareStatus::Disconnected);
    EXPECT_EQ(descriptorsOn(oldLine), 0) << "a descriptor of the dead line " << oldLine << " is still open";

    // Away: nothing found, the connection's end stays the only one.
    EXPECT_FALSE(bench.device().scan()) << bench.logSince(before);
    EXPECT_FALSE(bench.device().open());
    EXPECT_NE(bench.device().status.load(), Device::HardwareStatus::Alive);

    // Plugged in again: a new line behind the same path.
    front = row.front();
    ASSERT_TRUE(link.pointAt(front->path()));
    const size_t back = bench.logSize();
    REQUIRE_STEP(bench.scanFound(), load, "the adapter back behind " << link.path() << "\n" << bench.logSince(back));
    REQUIRE_STEP(bench.device().open(), load, bench.logSince(back));
    const int32_t second = bench.login(2, why);
    REQUIRE_STEP(second >= 0, load, why << "\n" << bench.logSince(back));
    REQUIRE_STEP(bench.request(second, 12), load, bench.logSince(back));
    EXPECT_EQ(bench.loggedOut(first), 1) << "the old connection ended once";

    bench.device().logout(second);
    EXPECT_TRUE(bench.runUntil([&] { return bench.loggedOut(second) > 0; }, kAnswerWithinMs));
    bench.device().close();
}

const Row kRows[] = {
    {"Pindor", PINDOR_PLUGIN, make<PindorFront>(), {}, BusId(BusId::Can, 1), 0x01, 5, 5, "22 F1 90", "62 F1 90",
     "adapter lost ("},
    {"Halvex_can", HALVEX_PLUGIN, make<HalvexFront>(), {"--usb-id", "16C0:2AA2"}, BusId(BusId::Can, 1), 0x01, 5, 5,
     "22 F1 90", "62 F1 90", "adapter lost ("},
    {"Vantry", VANTRY_PLUGIN, make<VantryFront>(), {}, BusId(BusId::Any, -1), 0x33, 4, 1, "01 00", "41 00",
     "adapter lost ("},
    {"Dornik_can", DORNIK_PLUGIN, make<DornikFront>(), {"--usb-id", "FE92:5201"}, BusId(BusId::Can, 1), 0x33, 4, 5,
     "01 00", "41 00", "adapter lost ("},
    {"Fennry_can", FENNRY_PLUGIN, make<CableFront<fixtures::SimulatedFennry>>(), {"--usb-id", "16D0:0824"},
     BusId(BusId::Can, 1), 0x33, 4, 5, "01 00", "41 00", "adapter lost ("},
    {"Qadro_can", QADRO_PLUGIN, make<CableFront<fixtures::SimulatedQadro>>(),
     {"--usb-id", "2493:1011", "--ftdi", "QD000042"}, BusId(BusId::Can, 1), 0x33, 4, 5, "01 00", "41 00",
     "adapter lost ("},
    {"Teplo_can", TEPLO_PLUGIN, make<CableFront<fixtures::SimulatedTeplo>>(), {}, BusId(BusId::Can, 1), 0x33, 4, 5,
     "01 00", "41 00", "adapter lost ("},
    {"Foo_can", FOO_PLUGIN, make<CableFront<fixtures::SimulatedFoo>>(), {"--usb-id", "F00D:0001"},
     BusId(BusId::Can, 1), 0x33, 4, 5, "01 00", "41 00", ": Disconnected ("},
    {"Sorvik", SORVIK_PLUGIN, make<SorvikFront>(), {"--usb-id", "0403:6015", "--ftdi", "SV000001"},
     BusId(BusId::Can, 1), 0x33, 4, 5, "01 00", "41 00", "adapter lost ("},
    {"Wexley", WEXLEY_PLUGIN, make<WexleyFront>(), {"--usb-id", "0403:bcf0", "--ftdi", "WX000001"},
     BusId(BusId::Any, -1), 0x33, 4, 1, "01 00", "41 00", "adapter lost ("},
};

INSTANTIATE_TEST_SUITE_P(EveryDevice, Replug, ::testing::ValuesIn(kRows), fixtures::RowName());

} // namespace
