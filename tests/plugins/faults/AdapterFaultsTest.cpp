// What every device does when its adapter fails under a request: pulled out (its line hangs up:
// reads and writes fail), silent (plugged in, answering nothing), babbling random bytes at the
// line's full rate, or sending one endless line; and for some, a port that takes no more writes.
// One row per device and fault, each in this process on the virtual clock with the device's
// simulated adapter. Every row asserts:
// - the request in flight ends once: at most one response-complete, and it ends by that or by the
//   connection's loggedOut; nothing is filed under it; its confirmation comes at most once (never
//   for a request not written), before its completion, and both before the loggedOut;
// - the host's own logout afterwards leaves exactly one loggedOut for the connection;
// - the connection ends once, with its loggedOut and the status Disconnected, and the device says
//   why in exactly one line (a device that keeps its connection by design ends the request with
//   that line instead);
// - the refusals and notices (priority 3 and up) stay within a bound for the whole row;
// - after an unplug or silence a scan finds no device.
#include "tests/plugins/dornik/DornikRig.h"
#include "tests/plugins/fennry/FennryRig.h"
#include "tests/plugins/foo/FooRig.h"
#include "tests/plugins/halvex/HalvexRig.h"
#include "tests/plugins/marrow/MarrowRig.h"
#include "tests/plugins/pindor/PindorRig.h"
#include "tests/plugins/qadro/QadroRig.h"
#include "tests/plugins/sorvik/SorvikRig.h"
#include "tests/plugins/teplo/TeploRig.h"
#include "tests/plugins/vantry/VantryDeviceRig.h"
#include "tests/plugins/wexley/WexleyRig.h"

#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/LineFaults.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace PT = Device::PacketType;
using fixtures::LineFault;

// The request of every row, and how long a row may take.
constexpr int32_t kRequestId = 77;
constexpr double kEndsWithinMs = 12000; // from the fault to the end of the connection (or request)
constexpr double kAfterwardsMs = 3000;  // then the device runs on: no second notice, no more lines
// The refusals and notices (priority 3 and up) from the fault to the end of the row. The traces of
// each exchange (priority 2) come at the pace of the device's own polling, healthy or not; a
// babbling adapter keeps refusals coming for the whole row: each kind is said a few times a
// second, then summed up.
constexpr size_t kShownLinesQuiet = 30;   // unplugged, silent
constexpr size_t kShownLinesBabble = 200; // random bytes, endless line: about a dozen a second

// One device with its simulated adapter behind a fake line, as the rows drive it.
class Bench {
public:
    virtual ~Bench() = default;
    // Made, scanned and opened: true when alive.
    virtual bool start() = 0;
    // A logged-in connection by the login with this request id, or -1.
    virtual int32_t connect(int32_t loginId = 1) = 0;
    virtual std::string request() const = 0;
    virtual void tick() = 0; // one virtual millisecond
    virtual fixtures::FakeComPort& line() = 0;
    virtual fixtures::HostCapture& host() = 0;
    virtual Plugin::Hardware& device() = 0;
    // Ticks between the request and the fault: the device has written it and waits for its answer.
    // A device that sends and reads within one tick meets the fault on its way out.
    virtual int ticksInFlight() const { return 2; }
    // The fault comes once the request is confirmed written, before its answer (for a device that
    // waits a while before it writes).
    virtual bool faultOnceWritten() const { return false; }

    void send(int32_t connection, int32_t requestId = kRequestId) {
        Device::Packet packet(PT::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connection, 0.0, request(), -1), 4);
        packet.id = requestId;
        device().writeConnectionQueue(packet, false);
    }
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        for (double t = 0; t < limitMs; t += 1) {
            if (done())
                return true;
            tick();
        }
        return done();
    }
    int32_t loggedInConnection(int32_t requestId, double limitMs = 20000) {
        runUntil([&] { return !host().loginResults(requestId).empty(); }, limitMs);
        const auto r = host().loginResults(requestId);
        return r.size() == 1 && r[0].state == Device::LoginState::LoggedIn ? r[0].connectionId : -1;
    }
    void login(int32_t address, BusId bus, int32_t protocol, int32_t transport, int32_t requestId) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        p.protocol = protocol;
        p.transport = transport;
        device().login(p, requestId);
    }
};

// The cable devices' rigs share their shape: a CAN login to the ISO-TP ECU, 22 F1 90.
template <class Rig>
class CableBench : public Bench {
public:
    explicit CableBench(int32_t canAddress) : address_(canAddress) {}
    bool start() override {
        rig_.make();
        return rig_.connect();
    }
    int32_t connect(int32_t loginId) override {
        login(address_, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp, loginId);
        return loggedInConnection(loginId, 5000);
    }
    std::string request() const override { return fromHex("22 F1 90"); }
    void tick() override { rig_.tick(); }
    fixtures::FakeComPort& line() override { return rig_.line; }
    fixtures::HostCapture& host() override { return rig_.host; }
    Plugin::Hardware& device() override { return *rig_.device; }

protected:
    Rig rig_;
    int32_t address_;
};

// The cable devices' K-line side: a login to the K-line ECU (KWP2000), 01 00. Those that log in
// on the line themselves take an OBD login at 0x33; those whose interface logs in, a KWP2000 one.
template <class Rig>
class KlineCableBench : public CableBench<Rig> {
public:
    explicit KlineCableBench(int32_t address = 0x33, int32_t protocol = Device::Protocol::Obd2)
        : CableBench<Rig>(address), protocol_(protocol) {}
    bool start() override {
        this->rig_.klineEcu.useKwp2000().setAddress(this->address_).on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
        return CableBench<Rig>::start();
    }
    int32_t connect(int32_t loginId) override {
        this->login(this->address_, BusId(BusId::KLine, 1), protocol_, 1, loginId);
        return this->loggedInConnection(loginId, 20000);
    }
    std::string request() const override { return fromHex("01 00"); }
    // The session keeps a gap before its request: the fault comes between the write and the answer.
    bool faultOnceWritten() const override { return true; }
    int ticksInFlight() const override { return 0; }

private:
    int32_t protocol_;
};

class PindorBench : public Bench {
public:
    bool start() override { return rig_.device->scan() && rig_.device->open(); }
    int32_t connect(int32_t loginId) override {
        rig_.login(0x01, loginId, BusId(BusId::Can, 1));
        return loggedInConnection(loginId, 5000);
    }
    std::string request() const override { return fromHex("22 F1 90"); }
    void tick() override { rig_.iterate(1); }
    fixtures::FakeComPort& line() override { return rig_.line; }
    fixtures::HostCapture& host() override { return rig_.host; }
    Plugin::Hardware& device() override { return *rig_.device; }

private:
    pindor_test::DeviceRig rig_;
};

class HalvexBench : public Bench {
public:
    bool start() override {
        Halvex& d = rig_.make();
        d.canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        return d.scan() && d.open();
    }
    int32_t connect(int32_t loginId) override {
        login(0x01, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp, loginId);
        return loggedInConnection(loginId, 5000);
    }
    std::string request() const override { return fromHex("22 F1 90"); }
    void tick() override { rig_.tick(); }
    fixtures::FakeComPort& line() override { return *rig_.line; }
    fixtures::HostCapture& host() override { return rig_.host; }
    Plugin::Hardware& device() override { return *rig_.device; }

protected:
    halvex_test::HalvexRig rig_;
};

// Its K-line personality: an OBD login to the K-line ECU behind the interface (KWP2000), 01 00.
class HalvexKlineBench : public HalvexBench {
public:
    bool start() override {
        // Without the OBD personality, so the OBD login goes to the K-line.
        halvex_test::Box::Config c = halvex_test::Box::plain();
        c.modeA = false;
        rig_.setConfig(c);
        rig_.ecu.useKwp2000().on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
        return HalvexBench::start();
    }
    int32_t connect(int32_t loginId) override {
        login(0x33, BusId(BusId::KLine, 1), Device::Protocol::Obd2, 1, loginId);
        return loggedInConnection(loginId, 20000);
    }
    std::string request() const override { return fromHex("01 00"); }
    bool faultOnceWritten() const override { return true; }
    int ticksInFlight() const override { return 0; }
};

class VantryBench : public Bench {
public:
    bool start() override {
        VantryComport& d = rig_.make();
        return d.scan() && d.open();
    }
    int32_t connect(int32_t loginId) override {
        login(0x33, BusId(BusId::Any, -1), Device::Protocol::Obd2, 1, loginId);
        return loggedInConnection(loginId, 5000);
    }
    std::string request() const override { return fromHex("01 00"); }
    void tick() override {
        rig_.device->iterate();
        rig_.clock.advanceMs(1);
    }
    fixtures::FakeComPort& line() override { return rig_.line; }
    fixtures::HostCapture& host() override { return rig_.host; }
    Plugin::Hardware& device() override { return *rig_.device; }
    // Its driver sends a request and reads the answer within one turn.
    int ticksInFlight() const override { return 0; }

private:
    vantry_test::VantryDeviceRig rig_;
};

class SorvikBench : public Bench {
public:
    bool start() override { return rig_.connect(); }
    int32_t connect(int32_t loginId) override { return rig_.loginAndWait(loginId); }
    std::string request() const override { return fromHex("09 02"); }
    void tick() override { rig_.step(); }
    fixtures::FakeComPort& line() override { return rig_.line; }
    fixtures::HostCapture& host() override { return rig_.host; }
    Plugin::Hardware& device() override { return *rig_.device; }

private:
    sorvik_test::Rig rig_;
};

class WexleyBench : public Bench {
public:
    WexleyBench() { rig_.iface.heldProtocol = 128; } // CAN, 11-bit identifiers
    bool start() override { return rig_.connect(); }
    int32_t connect(int32_t loginId) override { return rig_.loginAndWait(loginId); }
    std::string request() const override { return fromHex("01 00"); }
    void tick() override { rig_.step(); }
    fixtures::FakeComPort& line() override { return rig_.line; }
    fixtures::HostCapture& host() override { return rig_.host; }
    Plugin::Hardware& device() override { return *rig_.device; }
    // It writes the request and waits for the acknowledgement within one turn.
    int ticksInFlight() const override { return 0; }

private:
    wexley_test::Rig rig_;
};

// The plain K-line cable: the cable is what can be lost (or the line fall silent, or carry noise).
class MarrowBench : public Bench {
public:
    bool start() override {
        rig_.ecu.useKwp2000().on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
        Marrow& d = rig_.make();
        bool found = false;
        for (int scans = 0; scans < 5 && !found; ++scans)
            found = d.scan();
        return found && d.open();
    }
    int32_t connect(int32_t loginId) override {
        login(0x33, BusId(BusId::KLine, 1), Device::Protocol::Obd2, 1, loginId);
        return loggedInConnection(loginId, 20000);
    }
    std::string request() const override { return fromHex("01 00"); }
    void tick() override { rig_.tick(); }
    fixtures::FakeComPort& line() override { return rig_.line; }
    fixtures::HostCapture& host() override { return rig_.host; }
    Plugin::Hardware& device() override { return *rig_.device; }
    // The session keeps a gap before its first request: the fault comes between the write and the
    // ECU's answer.
    bool faultOnceWritten() const override { return true; }
    int ticksInFlight() const override { return 0; }

private:
    marrow_test::MarrowRig rig_;
};

// What a row expects of the device.
enum class Ends {
    Connection, // the connection ends (loggedOut, Disconnected) with the row's line
    Request,    // the device keeps its connection by design: the request ends with the row's line
};

struct Row {
    const char* name;
    std::function<std::unique_ptr<Bench>()> bench;
    LineFault fault;
    const char* line; // the one line that names the cause (a part of it)
    Ends ends;
    // Instead of the line fault: the port takes no more writes (reads still work), from before
    // the request goes out.
    bool writesFail = false;
};

// The bench is code: the row's name tells it.
void PrintTo(const Row& row, std::ostream* os) {
    fixtures::printRow(os, "name", row.name, "fault", row.fault, "line", row.line, "ends", row.ends, "writesFail",
                       row.writesFail);
}

template <class B, class... Args>
std::function<std::unique_ptr<Bench>()> make(Args... args) {
    return [=] { return std::unique_ptr<Bench>(new B(args...)); };
}

void apply(fixtures::FakeComPort& line, LineFault fault) {
    switch (fault) {
    case LineFault::Unplugged: line.hangUp(true); break;
    case LineFault::Silent: line.setSilent(true); break;
    case LineFault::Babble:
    case LineFault::EndlessLine: line.babble(fault); break;
    case LineFault::None: break;
    }
}

class AdapterFaults : public ::testing::TestWithParam<Row> {};

int countOf(const std::vector<Device::Packet>& packets, int32_t type, const std::function<bool(const Device::Packet&)>& f) {
    int n = 0;
    for (const auto& p : packets)
        n += p.type == type && f(p);
    return n;
}

TEST_P(AdapterFaults, TheRequestEndsOnceTheCauseIsNamedOnceTheLogStaysBounded) {
    const Row& row = GetParam();
    std::unique_ptr<Bench> bench = row.bench();
    fixtures::HostCapture& host = bench->host();
    ASSERT_TRUE(bench->start()) << row.name;
    const int32_t connection = bench->connect();
    ASSERT_GE(connection, 0) << row.name;

    bench->send(connection);
    if (bench->faultOnceWritten()) {
        ASSERT_TRUE(bench->runUntil(
            [&] {
                host.collect();
                return countOf(host.packets(), PT::transmitConfirmationConnection,
                               [](const Device::Packet& p) { return p.id == kRequestId; }) > 0;
            },
            5000))
            << row.name << ": the request was not written";
    }
    if (row.writesFail)
        bench->line().failWrites(true);
    for (int i = 0; i < bench->ticksInFlight() && !row.writesFail; ++i)
        bench->tick();
    host.collect();
    const size_t entriesBefore = host.logEntries().size();
    apply(bench->line(), row.fault);

    const auto packets = [&] {
        host.collect();
        return host.packets();
    };
    const auto completes = [&] {
        return countOf(packets(), PT::responseComplete, [](const Device::Packet& p) { return p.id == kRequestId; });
    };
    const auto loggedOut = [&] {
        return countOf(packets(), PT::loggedOut,
                       [&](const Device::Packet& p) { return boost::any_cast<int32_t>(p.data) == connection; });
    };
    const bool ended = bench->runUntil(
        [&] { return row.ends == Ends::Connection ? loggedOut() > 0 : completes() > 0 || loggedOut() > 0; },
        kEndsWithinMs);
    bench->runUntil([] { return false; }, kAfterwardsMs);

    std::vector<std::string> shown;
    size_t named = 0;
    size_t exceptions = 0;
    const auto& entries = host.logEntries();
    for (size_t i = entriesBefore; i < entries.size(); ++i) {
        const std::string text = fixtures::HostCapture::unwrap(entries[i].text);
        named += text.find(row.line) != std::string::npos;
        exceptions += text.find("EXCEPTION") != std::string::npos || text.find("->exception") != std::string::npos;
        if (entries[i].priority >= int32_t(LogPriority::Notice))
            shown.push_back(text);
    }
    std::ostringstream log;
    for (size_t i = 0; i < shown.size() && i < 40; ++i)
        log << "  " << shown[i].substr(0, 200) << "\n";
    const std::string context = std::string(row.name) + ", lines shown since the fault: " +
                                std::to_string(shown.size()) + "\n" + log.str();

    EXPECT_TRUE(ended) << context;
    EXPECT_LE(completes(), 1) << context;
    EXPECT_TRUE(completes() == 1 || loggedOut() == 1) << context;
    EXPECT_EQ(countOf(packets(), PT::dataFromConnection, [](const Device::Packet& p) { return p.id == kRequestId; }),
              0)
        << context;
    EXPECT_LE(loggedOut(), 1) << context;
    if (row.ends == Ends::Connection) {
        EXPECT_EQ(loggedOut(), 1) << context;
        EXPECT_EQ(bench->device().status.load(), Device::HardwareStatus::Disconnected) << context;
    }
    // A lost adapter is named once; a request that a babbling adapter spoils ends with its own line
    // (the refusals that come with it may repeat that line).
    if (row.ends == Ends::Connection)
        EXPECT_EQ(named, 1u) << "the line naming the cause: \"" << row.line << "\"\n" << context;
    else
        EXPECT_GE(named, 1u) << "the line naming the cause: \"" << row.line << "\"\n" << context;
    // A port that fails under a named loss is that loss: no exception line of any layer besides.
    if (std::string(row.line).find("adapter lost (") != std::string::npos) {
        EXPECT_EQ(exceptions, 0u) << context;
    }
    const bool babbling = row.fault == LineFault::Babble || row.fault == LineFault::EndlessLine;
    EXPECT_LE(shown.size(), babbling ? kShownLinesBabble : kShownLinesQuiet) << context;
    // The host ends the connection as well (it may not have seen the loggedOut yet): the
    // connection is still logged out once, and a kept one is logged out now.
    bench->device().logout(connection);
    bench->runUntil([] { return false; }, 500);
    EXPECT_EQ(loggedOut(), 1) << "after the host's own logout\n" << context;

    // In order, the host's logout included: the request's confirmation (once, if it was written)
    // before its completion, and both before the connection's loggedOut.
    const auto all = packets();
    int confirmations = 0;
    bool completed = false, gone = false;
    for (const auto& p : all) {
        const bool ours = p.id == kRequestId;
        if (p.type == PT::transmitConfirmationConnection && ours) {
            ++confirmations;
            EXPECT_FALSE(completed) << "a confirmation after the completion\n" << context;
            EXPECT_FALSE(gone) << "a confirmation after the loggedOut\n" << context;
        } else if (p.type == PT::responseComplete && ours) {
            completed = true;
            EXPECT_FALSE(gone) << "the completion after the loggedOut\n" << context;
        } else if (p.type == PT::loggedOut && boost::any_cast<int32_t>(p.data) == connection) {
            gone = true;
        }
    }
    EXPECT_LE(confirmations, 1) << context;
    if (row.writesFail) {
        EXPECT_EQ(confirmations, 0) << "a confirmation of a request never written\n" << context;
    }

    if (row.fault == LineFault::Unplugged || row.fault == LineFault::Silent || row.writesFail) {
        EXPECT_FALSE(bench->device().scan()) << context;
        EXPECT_NE(bench->device().status.load(), Device::HardwareStatus::Alive) << context;
    }
}

// The lines: a keep-alive or poll without an answer, or a port that failed, names the loss; where
// the device keeps its connection (a babbling adapter still talks, so it answers the keep-alive),
// the request ends with its transport's last try or the device's refusal.
constexpr char kIsoTpLastTry[] = "CAN-Lib: ISO-TP: txTry: 3";

const Row kRows[] = {
    {"Pindor_unplugged", make<PindorBench>(), LineFault::Unplugged, "Pindor (ttyFAKE0): adapter lost (a read of the port failed)", Ends::Connection},
    {"Pindor_writes_fail", make<PindorBench>(), LineFault::None, "Pindor (ttyFAKE0): adapter lost (a write to the port failed)", Ends::Connection, true},
    {"Pindor_silent", make<PindorBench>(), LineFault::Silent, "Pindor (ttyFAKE0): adapter lost (no answer to the keep-alive within 2000 ms)", Ends::Connection},
    {"Pindor_babble", make<PindorBench>(), LineFault::Babble, kIsoTpLastTry, Ends::Request},
    {"Pindor_endless_line", make<PindorBench>(), LineFault::EndlessLine, "Pindor (ttyFAKE0): adapter lost (no answer to the keep-alive within 2000 ms)", Ends::Connection},
    {"Halvex_unplugged", make<HalvexBench>(), LineFault::Unplugged, "Pindor (ttyACM0): adapter lost (a read of the port failed)", Ends::Connection},
    {"Halvex_writes_fail", make<HalvexBench>(), LineFault::None, "Pindor (ttyACM0): adapter lost (a write to the port failed)", Ends::Connection, true},
    {"Halvex_silent", make<HalvexBench>(), LineFault::Silent, "Pindor (ttyACM0): adapter lost (no answer to the keep-alive within 2000 ms)", Ends::Connection},
    {"Halvex_babble", make<HalvexBench>(), LineFault::Babble, kIsoTpLastTry, Ends::Request},
    {"Halvex_endless_line", make<HalvexBench>(), LineFault::EndlessLine, "Pindor (ttyACM0): adapter lost (no answer to the keep-alive within 2000 ms)", Ends::Connection},
    {"Vantry_unplugged", make<VantryBench>(), LineFault::Unplugged, "Vantry (ttyUSB0): adapter lost (a write to the port failed)", Ends::Connection},
    {"Vantry_writes_fail", make<VantryBench>(), LineFault::None, "Vantry (ttyUSB0): adapter lost (a write to the port failed)", Ends::Connection, true},
    {"Vantry_silent", make<VantryBench>(), LineFault::Silent, "Vantry (ttyUSB0): adapter lost (no answer to the keep-alive within 1000 ms)", Ends::Connection},
    {"Vantry_babble", make<VantryBench>(), LineFault::Babble, "Vantry (ttyUSB0): adapter text: word 1 is not hexadecimal", Ends::Request},
    {"Vantry_endless_line", make<VantryBench>(), LineFault::EndlessLine, "Vantry (ttyUSB0): adapter lost (no answer to the keep-alive within 1000 ms)", Ends::Connection},
    {"Dornik_unplugged", make<CableBench<dornik_test::DornikRig>>(0x01), LineFault::Unplugged, "Dornik (ttyACM0): adapter lost (a read of the port failed)", Ends::Connection},
    {"Dornik_writes_fail", make<CableBench<dornik_test::DornikRig>>(0x01), LineFault::None, "Dornik (ttyACM0): adapter lost (a write to the port failed)", Ends::Connection, true},
    {"Dornik_silent", make<CableBench<dornik_test::DornikRig>>(0x01), LineFault::Silent, "Dornik (ttyACM0): Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty()) (CanMode)", Ends::Connection},
    {"Dornik_babble", make<CableBench<dornik_test::DornikRig>>(0x01), LineFault::Babble, kIsoTpLastTry, Ends::Request},
    {"Dornik_endless_line", make<CableBench<dornik_test::DornikRig>>(0x01), LineFault::EndlessLine, kIsoTpLastTry, Ends::Request},
    {"Fennry_unplugged", make<CableBench<fennry_test::FennryRig>>(0x33), LineFault::Unplugged, "Fennry (ttyACM0): adapter lost (a read of the port failed)", Ends::Connection},
    {"Fennry_writes_fail", make<CableBench<fennry_test::FennryRig>>(0x33), LineFault::None, "Fennry (ttyACM0): adapter lost (a write to the port failed)", Ends::Connection, true},
    {"Fennry_silent", make<CableBench<fennry_test::FennryRig>>(0x33), LineFault::Silent, "Fennry (ttyACM0): Disconnected (sm.execHwCmd(hwCmd::getVersionFirmware) -> answer.empty())", Ends::Connection},
    {"Fennry_babble", make<CableBench<fennry_test::FennryRig>>(0x33), LineFault::Babble, "Fennry (ttyACM0): Disconnected (sm.execHwCmd(hwCmd::getVersionFirmware) -> answer.empty())", Ends::Connection},
    {"Fennry_endless_line", make<CableBench<fennry_test::FennryRig>>(0x33), LineFault::EndlessLine, "Fennry (ttyACM0): Disconnected (sm.execHwCmd(hwCmd::getVersionFirmware) -> answer.empty())", Ends::Connection},
    {"Qadro_unplugged", make<CableBench<qadro_test::QadroRig>>(0x01), LineFault::Unplugged, "Qadro (ttyUSB0): adapter lost (a read of the port failed)", Ends::Connection},
    {"Qadro_writes_fail", make<CableBench<qadro_test::QadroRig>>(0x01), LineFault::None, "Qadro (ttyUSB0): adapter lost (a write to the port failed)", Ends::Connection, true},
    {"Qadro_silent", make<CableBench<qadro_test::QadroRig>>(0x01), LineFault::Silent, "Qadro (ttyUSB0): adapter lost (no answer to the keep-alive within 2000 ms)", Ends::Connection},
    {"Qadro_babble", make<CableBench<qadro_test::QadroRig>>(0x01), LineFault::Babble, "Qadro (ttyUSB0): adapter lost (no answer to the keep-alive within 2000 ms)", Ends::Connection},
    {"Qadro_endless_line", make<CableBench<qadro_test::QadroRig>>(0x01), LineFault::EndlessLine, "Qadro (ttyUSB0): adapter lost (no answer to the keep-alive within 2000 ms)", Ends::Connection},
    {"Teplo_unplugged", make<CableBench<teplo_test::TeploRig>>(0x01), LineFault::Unplugged, "Teplo (ttyUSB3): adapter lost (a read of the port failed)", Ends::Connection},
    {"Teplo_writes_fail", make<CableBench<teplo_test::TeploRig>>(0x01), LineFault::None, "Teplo (ttyUSB3): adapter lost (a write to the port failed)", Ends::Connection, true},
    {"Teplo_silent", make<CableBench<teplo_test::TeploRig>>(0x01), LineFault::Silent, "Teplo (FTDI): Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty()) (CanMode)", Ends::Connection},
    {"Teplo_babble", make<CableBench<teplo_test::TeploRig>>(0x01), LineFault::Babble, kIsoTpLastTry, Ends::Request},
    {"Teplo_endless_line", make<CableBench<teplo_test::TeploRig>>(0x01), LineFault::EndlessLine, kIsoTpLastTry, Ends::Request},
    {"Sorvik_unplugged", make<SorvikBench>(), LineFault::Unplugged, "Sorvik (ttyUSB3): adapter lost (a write to the port failed)", Ends::Connection},
    {"Sorvik_silent", make<SorvikBench>(), LineFault::Silent, "Sorvik (ttyUSB3): adapter lost (no answer to the poll within 2000 ms)", Ends::Connection},
    {"Sorvik_babble", make<SorvikBench>(), LineFault::Babble, kIsoTpLastTry, Ends::Request},
    {"Sorvik_endless_line", make<SorvikBench>(), LineFault::EndlessLine, kIsoTpLastTry, Ends::Request},
    {"Wexley_unplugged", make<WexleyBench>(), LineFault::Unplugged, "Wexley (ttyUSB5): adapter lost (a write to the port failed)", Ends::Connection},
    {"Wexley_silent", make<WexleyBench>(), LineFault::Silent, "Wexley (ttyUSB5): adapter lost (no answer to the identification within 1000 ms)", Ends::Connection},
    {"Wexley_babble", make<WexleyBench>(), LineFault::Babble, "Wexley FTDI: ISO9141: request refused 3 times, given up: 01 00", Ends::Request},
    {"Wexley_endless_line", make<WexleyBench>(), LineFault::EndlessLine, "Wexley FTDI: ISO9141: request refused 3 times, given up: 01 00", Ends::Request},
    {"Foo_unplugged", make<CableBench<foo_test::FooRig>>(0x01), LineFault::Unplugged, "Foo (ttyUSB0): Disconnected (no answer to the keep-alive)", Ends::Connection},
    {"Foo_silent", make<CableBench<foo_test::FooRig>>(0x01), LineFault::Silent, "Foo (ttyUSB0): Disconnected (no answer to the keep-alive)", Ends::Connection},
    {"Foo_babble", make<CableBench<foo_test::FooRig>>(0x01), LineFault::Babble, kIsoTpLastTry, Ends::Request},
    {"Foo_endless_line", make<CableBench<foo_test::FooRig>>(0x01), LineFault::EndlessLine, kIsoTpLastTry, Ends::Request},
    // Unplugged under a K-line session: the device names the loss, the K-line stack adds nothing.
    {"Dornik_kline_unplugged", make<KlineCableBench<dornik_test::DornikRig>>(), LineFault::Unplugged, "Dornik (ttyACM0): adapter lost (", Ends::Connection},
    {"Teplo_kline_unplugged", make<KlineCableBench<teplo_test::TeploRig>>(), LineFault::Unplugged, "Teplo (ttyUSB3): adapter lost (", Ends::Connection},
    {"Qadro_kline_unplugged", make<KlineCableBench<qadro_test::QadroRig>>(0x01, Device::Protocol::Kwp2000), LineFault::Unplugged, "Qadro (ttyUSB0): adapter lost (", Ends::Connection},
    {"Fennry_kline_unplugged", make<KlineCableBench<fennry_test::FennryRig>>(0x01, Device::Protocol::Kwp2000), LineFault::Unplugged, "Fennry (ttyACM0): adapter lost (", Ends::Connection},
    {"Halvex_kline_unplugged", make<HalvexKlineBench>(), LineFault::Unplugged, "Halvex (ttyACM0): adapter lost (", Ends::Connection},
    {"Marrow_unplugged", make<MarrowBench>(), LineFault::Unplugged, "KKL-Lib ttyUSB0: echoDetected->exception cannot set baudrate (Input/output error)", Ends::Connection},
    {"Marrow_silent", make<MarrowBench>(), LineFault::Silent, "KKL-Lib ttyUSB0: testEcho->exception no response received", Ends::Connection},
    {"Marrow_babble", make<MarrowBench>(), LineFault::Babble, "KKL-Lib ttyUSB0: KWP2000: (Idle: closeDiagnoseSession)", Ends::Connection},
    {"Marrow_endless_line", make<MarrowBench>(), LineFault::EndlessLine, "KKL-Lib ttyUSB0: KWP2000: (Idle: closeDiagnoseSession)", Ends::Connection},
};

INSTANTIATE_TEST_SUITE_P(EveryDevice, AdapterFaults, ::testing::ValuesIn(kRows), fixtures::RowName());

// Logins after a logout: a connection that was logged out no longer counts against the next login,
// whether it ended idle or under a request. Every device, and the K-line side of the cable devices.
struct ReloginRow {
    const char* name;
    std::function<std::unique_ptr<Bench>()> bench;
};

void PrintTo(const ReloginRow& row, std::ostream* os) { fixtures::printRow(os, "name", row.name); }

class Relogin : public ::testing::TestWithParam<ReloginRow> {};

TEST_P(Relogin, EveryLoginAfterALogoutIsServed) {
    const ReloginRow& row = GetParam();
    std::unique_ptr<Bench> bench = row.bench();
    fixtures::HostCapture& host = bench->host();
    ASSERT_TRUE(bench->start()) << row.name;

    const auto packets = [&] {
        host.collect();
        return host.packets();
    };
    const auto ofRequest = [&](int32_t type, int32_t id) {
        return countOf(packets(), type, [&](const Device::Packet& p) { return p.id == id; });
    };
    const auto loggedOut = [&](int32_t connection) {
        return countOf(packets(), PT::loggedOut,
                       [&](const Device::Packet& p) { return boost::any_cast<int32_t>(p.data) == connection; });
    };
    const auto context = [&] {
        std::ostringstream out;
        out << row.name << "\n";
        for (const auto& p : packets())
            out << "  " << fixtures::HostCapture::describe(p).substr(0, 160) << "\n";
        const auto& entries = host.logEntries();
        for (size_t i = entries.size() > 40 ? entries.size() - 40 : 0; i < entries.size(); ++i)
            out << "  " << fixtures::HostCapture::unwrap(entries[i].text).substr(0, 200) << "\n";
        return out.str();
    };
    // A request on the connection, answered (its data filed under it).
    const auto answered = [&](int32_t connection, int32_t requestId) {
        bench->send(connection, requestId);
        return bench->runUntil([&] { return ofRequest(PT::dataFromConnection, requestId) > 0; }, 8000);
    };
    const auto logout = [&](int32_t connection) {
        bench->device().logout(connection);
        return bench->runUntil([&] { return loggedOut(connection) > 0; }, 10000);
    };

    // Logged in, a request answered, logged out.
    const int32_t first = bench->connect(1);
    ASSERT_GE(first, 0) << context();
    ASSERT_TRUE(answered(first, 101)) << context();
    ASSERT_TRUE(logout(first)) << context();

    // Logged in again: served, and its request answered.
    const int32_t second = bench->connect(2);
    ASSERT_GE(second, 0) << "the login after a logout\n" << context();
    EXPECT_NE(second, first);
    ASSERT_TRUE(answered(second, 102)) << context();

    // A logout with a request in flight: the request ends at most once, the connection once.
    bench->send(second, 103);
    if (bench->faultOnceWritten())
        bench->runUntil([&] { return ofRequest(PT::transmitConfirmationConnection, 103) > 0; }, 5000);
    for (int i = 0; i < bench->ticksInFlight(); ++i)
        bench->tick();
    ASSERT_TRUE(logout(second)) << context();
    bench->runUntil([] { return false; }, 200);
    EXPECT_LE(ofRequest(PT::responseComplete, 103), 1) << context();
    EXPECT_EQ(loggedOut(second), 1) << context();

    // And again: served, answered.
    const int32_t third = bench->connect(3);
    ASSERT_GE(third, 0) << "the login after a logout under a request\n" << context();
    ASSERT_TRUE(answered(third, 104)) << context();
    for (const auto& e : host.logEntries())
        EXPECT_EQ(fixtures::HostCapture::unwrap(e.text).find("login refused"), std::string::npos) << context();
}

const ReloginRow kReloginRows[] = {
    {"Pindor", make<PindorBench>()},
    {"Halvex", make<HalvexBench>()},
    {"Halvex_kline", make<HalvexKlineBench>()},
    {"Vantry", make<VantryBench>()},
    {"Dornik", make<CableBench<dornik_test::DornikRig>>(0x01)},
    {"Dornik_kline", make<KlineCableBench<dornik_test::DornikRig>>()},
    {"Fennry", make<CableBench<fennry_test::FennryRig>>(0x33)},
    {"Fennry_kline", make<KlineCableBench<fennry_test::FennryRig>>(0x01, Device::Protocol::Kwp2000)},
    {"Qadro", make<CableBench<qadro_test::QadroRig>>(0x01)},
    {"Qadro_kline", make<KlineCableBench<qadro_test::QadroRig>>(0x01, Device::Protocol::Kwp2000)},
    {"Teplo", make<CableBench<teplo_test::TeploRig>>(0x01)},
    {"Teplo_kline", make<KlineCableBench<teplo_test::TeploRig>>()},
    {"Sorvik", make<SorvikBench>()},
    {"Wexley", make<WexleyBench>()},
    {"Foo", make<CableBench<foo_test::FooRig>>(0x01)},
    {"Marrow", make<MarrowBench>()},
};

INSTANTIATE_TEST_SUITE_P(EveryDevice, Relogin, ::testing::ValuesIn(kReloginRows), fixtures::RowName());

// A port that fails under a device in its CAN mode, idle or with a CAN connection up: reads that
// fail (the line hung up under a read) or writes the port refuses (the next write, a keep-alive
// at the latest). The failure is the loss: exactly one line names it, "<Name> (<port>): adapter
// lost (<why>)", with nothing besides it naming the same end (no keep-alive's "Disconnected (...)"
// a second later, no write or exception line); the connection gets one loggedOut; the line is let
// go, the device is Disconnected and a scan finds nothing while the port stays dead.
enum class PortFails { Reads, Writes };

struct CanLossRow {
    std::string name;
    std::function<std::unique_ptr<Bench>()> bench;
    PortFails fails;
    bool connected; // a CAN connection is up when the port fails
    std::string line;
};

void PrintTo(const CanLossRow& row, std::ostream* os) {
    fixtures::printRow(os, "name", row.name, "fails", row.fails, "connected", row.connected, "line", row.line);
}

class CanModeLoss : public ::testing::TestWithParam<CanLossRow> {};

// Lines that say a connection or the adapter ended, or that something failed.
bool namesAnEnd(const std::string& text) {
    for (const char* word : {"adapter lost", "Disconnected", "failed", "no response", "EXCEPTION", "exception"})
        if (text.find(word) != std::string::npos)
            return true;
    return false;
}

TEST_P(CanModeLoss, APortThatFailsIsTheLossNamedOnce) {
    const CanLossRow& row = GetParam();
    std::unique_ptr<Bench> bench = row.bench();
    fixtures::HostCapture& host = bench->host();
    ASSERT_TRUE(bench->start()) << row.name;
    const int32_t connection = row.connected ? bench->connect() : -1;
    if (row.connected) {
        ASSERT_GE(connection, 0) << row.name;
    }
    host.collect();
    const size_t entriesBefore = host.logEntries().size();
    if (row.fails == PortFails::Reads)
        bench->line().failReads(true);
    else
        bench->line().failWrites(true);

    const auto loggedOut = [&] {
        host.collect();
        return countOf(host.packets(), PT::loggedOut,
                       [&](const Device::Packet& p) { return boost::any_cast<int32_t>(p.data) == connection; });
    };
    const bool ended = bench->runUntil(
        [&] { return bench->device().status.load() == Device::HardwareStatus::Disconnected; }, kEndsWithinMs);
    bench->runUntil([] { return false; }, kAfterwardsMs);

    host.collect();
    std::vector<std::string> ends;
    std::ostringstream log;
    const auto& entries = host.logEntries();
    for (size_t i = entriesBefore; i < entries.size(); ++i) {
        const std::string text = fixtures::HostCapture::unwrap(entries[i].text);
        if (namesAnEnd(text))
            ends.push_back(text);
        if (entries[i].priority >= int32_t(LogPriority::Notice) && i - entriesBefore < 40)
            log << "  " << text.substr(0, 200) << "\n";
    }
    const std::string context = row.name + ", lines since the fault:\n" + log.str();

    EXPECT_TRUE(ended) << context;
    ASSERT_EQ(ends.size(), 1u) << context;
    EXPECT_NE(ends[0].find(row.line), std::string::npos) << "expected \"" << row.line << "\"\n" << context;
    if (row.connected) {
        EXPECT_EQ(loggedOut(), 1) << context;
        bench->device().logout(connection);
        bench->runUntil([] { return false; }, 500);
        EXPECT_EQ(loggedOut(), 1) << "after the host's own logout\n" << context;
    }
    EXPECT_FALSE(bench->line().isOpen()) << "the dead line is let go\n" << context;
    EXPECT_FALSE(bench->device().scan()) << context;
    EXPECT_NE(bench->device().status.load(), Device::HardwareStatus::Alive) << context;
}

// Each CAN mode with its port's reads failing and its writes failing, idle and with a connection.
std::vector<CanLossRow> canLossRows() {
    struct Mode {
        const char* name;
        std::function<std::unique_ptr<Bench>()> bench;
        const char* port; // the loss line's "<Name> (<port>)"
    };
    const Mode modes[] = {
        {"Fennry", make<CableBench<fennry_test::FennryRig>>(0x33), "Fennry (ttyACM0)"},
        {"Dornik", make<CableBench<dornik_test::DornikRig>>(0x01), "Dornik (ttyACM0)"},
        {"Teplo", make<CableBench<teplo_test::TeploRig>>(0x01), "Teplo (ttyUSB3)"},
        {"Qadro", make<CableBench<qadro_test::QadroRig>>(0x01), "Qadro (ttyUSB0)"},
        {"Halvex", make<HalvexBench>(), "Pindor (ttyACM0)"}, // its ASCII-CAN driver serves the CAN mode
        {"Pindor", make<PindorBench>(), "Pindor (ttyFAKE0)"},
        {"Sorvik", make<SorvikBench>(), "Sorvik (ttyUSB3)"},
    };
    std::vector<CanLossRow> rows;
    for (const Mode& m : modes)
        for (PortFails fails : {PortFails::Reads, PortFails::Writes})
            for (bool connected : {false, true}) {
                const std::string port = m.port;
                rows.push_back({std::string(m.name) + (fails == PortFails::Reads ? "_reads_fail" : "_writes_fail") +
                                    (connected ? "_connected" : "_idle"),
                                m.bench, fails, connected,
                                port + (fails == PortFails::Reads ? ": adapter lost (a read of the port failed)"
                                                                  : ": adapter lost (a write to the port failed)")});
            }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryCanMode, CanModeLoss, ::testing::ValuesIn(canLossRows()), fixtures::RowName());

} // namespace
