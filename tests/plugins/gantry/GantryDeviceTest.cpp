// The emulator device with its worker threads: logins, requests answered from the recordings,
// canned behaviours, logout, many connections, destruction.
#include "tests/plugins/gantry/EmulatorRig.h"

#include "plugins/gantry/Emu.h"

#include <gtest/gtest.h>

#include <climits>

using namespace gantrytest;
namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;

namespace {

// Engine recording at 0x10: answers to the 10 89 session request sent at login, to 1a 9b, two
// answers at addresses 16 and 17 to 22 f1 90, and the recorded routine 01 0a requests.
std::string kwp2000Recording() {
    return recordingText({{"address", "0x10"}, {"protocol", "KWP2000"}, {"baudrate", "10400"}, {"keyword", "EF 8F"},
                          {"description", "engine"}},
                         {">10 89", "<@16 50 89", ">1a 9b", "<@16 5a 9b 30 31", ">22 f1 90", "<@16 62 f1 90 41",
                          "<@17 62 f1 90 42", ">31 b9 01 0a", "<71 b9 01 0a", ">31 ba 01 0a", "<71 ba 01 0a 81",
                          ">31 b8 01 0a", "<71 b8 01 0a"});
}

// Two identification blocks before any request, then answers to 07 and 05; the 09 lines are
// acknowledgements.
std::string kwp1281Recording() {
    return recordingText({{"address", "0x01"}, {"protocol", "KWP1281"}, {"baudrate", "9600"}, {"keyword", "01 8A"}},
                         {"<0f 01 f6 b0", ">09", "<0f 02 f6 b1", ">09", "<09", ">07", "<fc 01 23 45", ">09", "<09",
                          ">05", "<09"});
}

// OBD-2 over the ISO 9141 transport, with answers for modes 03, 07 and 04.
std::string obdRecording() {
    return recordingText({{"address", "0x33"}, {"protocol", "OBD-2"}, {"transport_protocol", "ISO 9141"},
                          {"baudrate", "10400"}, {"keyword", "08 08"}},
                         {">03", "<@16 43 01 33 00 00 00 00", ">07", "<@16 47 01 33 00 00 00 00", ">04", "<@16 44"});
}

// Normalises hex text to toHex's form by a round trip through bytes.
std::string hex(const std::string& text) { return toHex(fromHex(text)); }

} // namespace

// Fixed description of the device; status moves from 0 to 5 once open succeeds, while scan reports
// false.
TEST(GantryDeviceTest, DescribesItself) {
    EmulatorRig rig;
    Gantry& d = rig.device();
    const Device::HardwareInfo& info = d.hardwareInfo;
    EXPECT_EQ(info.deviceName, "ECU-Emulator");
    EXPECT_EQ(d.name, "ECU-Emulator");
    EXPECT_EQ(info.connectionName, "internal");
    EXPECT_EQ(info.firmwareVersion, "1.0.0");
    EXPECT_EQ(info.capabilityFlag, 1);
    EXPECT_EQ(info.interfaceId, "1234567890");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(info.busCapabilities.at(BusId{1, 1}).protocols, (std::list<int32_t>{1}));
    EXPECT_EQ(info.busCapabilities.at(BusId{4, 1}).protocols, (std::list<int32_t>{4, 2, 3, 5}));
    EXPECT_EQ(info.busCapabilities.at(BusId{4, 1}).baudrates, (std::list<int32_t>{-1, 10400, 9600, 4800, 2400, 1200, 250}));
    EXPECT_EQ(info.features, (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}));
    EXPECT_EQ(d.dataFolder, rig.host().basePath() + "/emu/");
    EXPECT_FALSE(d.scan());
    EXPECT_TRUE(d.open());
    EXPECT_EQ(d.status, 5);
    EXPECT_TRUE(rig.host().logContains("Gantry: HardwareStatus::alive"));
}

TEST(GantryDeviceTest, Kwp2000LoginRequestAndLogout) {
    EmulatorRig rig;
    rig.addRecording(0x10, kwp2000Recording());
    const LoginCommandResult r = rig.login(0x10, 5);
    // State 3 is a successful login; protocol, transport, baud rate and key bytes come from the
    // recording's header.
    ASSERT_EQ(r.state, 3);
    EXPECT_EQ(r.params.protocol, 3);
    EXPECT_EQ(r.params.transport, 6);
    EXPECT_EQ(r.params.bus, (BusId{4, 1}));
    EXPECT_EQ(r.params.address, 0x10);
    EXPECT_EQ(r.params.baudrate, 10400);
    EXPECT_EQ(r.baudrate, 10400);
    EXPECT_EQ(r.keyByte1, 0xEF);
    EXPECT_EQ(r.keyByte2, 0x8F);
    EXPECT_EQ(r.connectionParameter, -1);
    const int32_t conn = r.connectionId;
    ASSERT_GT(conn, 0);

    // The framework opens the diagnostic session first (request 10 89, id -4).
    ASSERT_TRUE(rig.waitFor([&] { return rig.completed(-4); }));
    EXPECT_EQ(rig.answers(conn), (std::vector<std::string>{"50 89@16"}));

    // Each request yields one transmit confirmation, its answers and one response-complete notice,
    // all carrying its id.
    EXPECT_EQ(rig.exchange(conn, b({0x1A, 0x9B}), 7), (std::vector<std::string>{"5a 9b 30 31@16"}));
    EXPECT_EQ(rig.countOf(PT::transmitConfirmationConnection, 7), 1u);
    EXPECT_EQ(rig.countOf(PT::dataFromConnection, 7), 1u);
    EXPECT_EQ(rig.countOf(PT::responseComplete, 7), 1u);
    for (const auto& c : rig.host().connectionPackets(PT::transmitConfirmationConnection))
        if (c.data == b({0x1A, 0x9B})) {
            EXPECT_EQ(c.connectionId, conn);
        }

    EXPECT_EQ(rig.exchange(conn, b({0x22, 0xF1, 0x90}), 8),
              (std::vector<std::string>{"62 f1 90 41@16", "62 f1 90 42@17"}));
    // 21 05 is not recorded, so the KWP2000 responder answers it, with no address.
    EXPECT_EQ(rig.exchange(conn, b({0x21, 0x05}), 9), (std::vector<std::string>{"7f 21 31@-1"}));
    EXPECT_EQ(rig.exchange(conn, b({0x3E}), 10), (std::vector<std::string>{"7e@-1"}));
    EXPECT_TRUE(rig.host().logContains("Gantry KWP2000: write [PC -> ECU] 1a 9b"));
    // Log text escapes "<" as "&lt;"; an answer without address is logged without the Addr part.
    EXPECT_TRUE(rig.host().logContains("Gantry KWP2000: read_  [PC &lt;- ECU] Addr: 0x10 Data: 5a 9b 30 31"));
    EXPECT_TRUE(rig.host().logContains("Gantry KWP2000: read_   [PC &lt;- ECU] 7f 21 31"));

    rig.device().logout(conn);
    // Logout reports loggedOut with id 0, drops the connection's worker and forgets the
    // connection.
    EXPECT_EQ(rig.countOf(PT::loggedOut, 0), 1u);
    EXPECT_TRUE(rig.device().workers.empty());
    EXPECT_FALSE(rig.device().findConnection(conn));
    // A request queued for the gone connection is dropped, and the address can be logged in again.
    rig.send(conn, b({0x1A, 0x9B}), 11);
    EXPECT_EQ(rig.login(0x10, 6).state, 3);
}

// KWP1281 sends the identification blocks unasked after login and sends no response-complete
// notice, so progress is watched through the answers themselves.
TEST(GantryDeviceTest, Kwp1281SendsIdentificationByItselfAndNoResponseComplete) {
    EmulatorRig rig;
    rig.addRecording(0x01, kwp1281Recording());
    const LoginCommandResult r = rig.login(0x01, 1);
    ASSERT_EQ(r.state, 3);
    EXPECT_EQ(r.params.protocol, 2);
    EXPECT_EQ(r.params.transport, 7);
    EXPECT_EQ(r.baudrate, 9600);
    EXPECT_EQ(r.keyByte1, 0x01);
    EXPECT_EQ(r.keyByte2, 0x8A);
    const int32_t conn = r.connectionId;
    rig.send(conn, b({0x09}), 2); // queued at once: the first block still comes first
    ASSERT_TRUE(rig.waitFor([&] { return rig.answers(conn).size() == 2; }));
    EXPECT_EQ(rig.answers(conn)[0], "0f 01 f6 b0@-1");
    EXPECT_EQ(rig.answers(conn)[1], "0f 02 f6 b1@-1");

    // Waits for exactly one more answer, since no response-complete notice marks the end of a
    // KWP1281 exchange.
    auto ask = [&](const std::string& data, int32_t id) {
        const size_t before = rig.answers(conn).size();
        rig.send(conn, data, id);
        EXPECT_TRUE(rig.waitFor([&] { return rig.answers(conn).size() == before + 1; })) << id;
        return rig.answers(conn).back();
    };
    // Once the identification is done, 09 is acknowledged with 09.
    EXPECT_EQ(ask(b({0x09}), 3), "09@-1");
    EXPECT_EQ(ask(b({0x07}), 4), "fc 01 23 45@-1");
    EXPECT_EQ(ask(b({0x05}), 5), "fc ff ff 88@-1"); // fault codes cleared
    EXPECT_EQ(ask(b({0x07}), 6), "fc ff ff 88@-1"); // and the memory stays empty
    EXPECT_EQ(ask(b({0x07}), 7), "fc ff ff 88@-1");
    EXPECT_TRUE(rig.host().packetsOfType(PT::responseComplete).empty());

    rig.device().logout(conn);
    const auto& packets = rig.host().packets();
    // Both indices start past the end, so a missing packet fails the checks below; 06 is the block
    // expected to be sent before loggedOut.
    size_t endOfCommunication = packets.size(), loggedOut = packets.size();
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto* c = boost::any_cast<ConnectionPacket>(&packets[i].data);
        if (packets[i].type == PT::transmitConfirmationConnection && c && c->data == b({0x06})) endOfCommunication = i;
        if (packets[i].type == PT::loggedOut) loggedOut = i;
    }
    ASSERT_LT(loggedOut, packets.size());
    EXPECT_LT(endOfCommunication, loggedOut);
}

// Trace: 03 is answered as recorded, 04 clears, and afterwards 03 and 07 come back with their
// first byte followed by zeros, at the same length; the unrecorded 09 02 gets no answer but still
// completes.
TEST(GantryDeviceTest, ObdClearedDiagnosticInformationPatchesModes3And7) {
    EmulatorRig rig;
    rig.addRecording(0x33, obdRecording());
    const LoginCommandResult r = rig.login(0x33, 1);
    ASSERT_EQ(r.state, 3);
    EXPECT_EQ(r.params.protocol, 4);
    EXPECT_EQ(r.params.transport, 8);
    const int32_t conn = r.connectionId;
    EXPECT_EQ(rig.exchange(conn, b({0x03}), 2), (std::vector<std::string>{"43 01 33 00 00 00 00@16"}));
    EXPECT_EQ(rig.exchange(conn, b({0x04}), 3), (std::vector<std::string>{"44@16"}));
    EXPECT_EQ(rig.exchange(conn, b({0x03}), 4), (std::vector<std::string>{"43 00 00 00 00 00 00@16"}));
    EXPECT_EQ(rig.exchange(conn, b({0x07}), 5), (std::vector<std::string>{"47 00 00 00 00 00 00@16"}));
    EXPECT_EQ(rig.exchange(conn, b({0x09, 0x02}), 6), std::vector<std::string>{}); // ISO 9141: no answer
}

// Routine 00 01: before 31 b8 starts it, 31 b9 is refused with 7f 31 22, as is a second start;
// each 31 ba reports a frame whose fifth byte (6 or 7 here) depends on the 31 b9 steps taken, and
// after 32 b8 stops it 31 b9 is refused again. Routine 01 02 cycles short and long results and
// accepts 31 b8 while started; for 01 0a, 31 ba gives its recorded answer except right after 31
// b9, when a longer built answer comes.
TEST(GantryDeviceTest, RoutineSequences) {
    EmulatorRig rig;
    rig.addRecording(0x10, kwp2000Recording());
    const int32_t conn = rig.login(0x10, 1).connectionId;
    ASSERT_TRUE(rig.waitFor([&] { return rig.completed(-4); }));
    const std::string frame4 = "71 ba 00 01 04 01 69 00 27 46 88 31 c8 00 17 65 f2";
    const std::string frame6 = "71 ba 00 01 06 01 69 00 27 46 88 31 c8 00 17 65 f2";
    const std::string frame7 = "71 ba 00 01 07 01 69 00 27 46 88 31 c8 00 17 65 f2";
    const std::string shortResult = "71 ba 01 02 03 03 04 03 ff";
    const std::string longResult = "71 ba 01 02 02 01 69 00 25 00 87 31 c8 00 17 66 0c";
    const std::pair<const char*, std::string> steps[] = {
        {"31 b9 00 01", "7f 31 22"},       {"31 b8 00 01", "71 b8 00 01"}, {"31 b8 00 01", "7f 31 22"},
        {"31 ba 00 01", frame6},           {"31 b9 00 01", "71 b9 00 01"}, {"31 ba 00 01", frame7},
        {"31 ba 00 01", frame7},           {"31 b9 00 01", "71 b9 00 01"}, {"31 ba 00 01", frame6},
        {"31 b9 00 01", "71 b9 00 01"},    {"31 ba 00 01", frame7},        {"32 b8 00 01", "72 b8 00 01 62"},
        {"31 b9 00 01", "7f 31 22"},       {"31 b8 01 02", "71 b8 01 02"}, {"31 ba 01 02", shortResult},
        {"31 b9 01 02", "71 b9 01 02"},    {"31 ba 01 02", longResult},    {"31 b9 01 02", "71 b9 01 02"},
        {"31 ba 01 02", shortResult},      {"31 b9 01 02", "71 b9 01 02"}, {"31 b8 01 02", "71 b8 01 02"},
        {"31 ba 01 02", shortResult},      {"31 ba 01 0a", "71 ba 01 0a 81"},
        {"31 b9 01 0a", "71 b9 01 0a"},    {"31 ba 01 0a", hex("71 ba 01 0a 04 da 1b") + " " +
                                                           toHex("8K0915105F  MLA 291118IF26") + " ff"},
        {"31 b8 01 0a", "71 b8 01 0a"},    {"31 ba 01 0a", "71 ba 01 0a 81"},
    };
    int32_t id = 100;
    for (const auto& step : steps) {
        const auto got = rig.exchange(conn, fromHex(step.first), ++id);
        // Each step must give exactly one answer; its address is cut off before comparing.
        ASSERT_EQ(got.size(), 1u) << step.first;
        EXPECT_EQ(got[0].substr(0, got[0].find('@')), step.second) << "request " << step.first << " (" << id << ")";
    }

    // Polled long enough, a step-4 routine reports frame 6; an even step from 8 on, frame 4.
    std::string last;
    // Stopping and starting routine 00 01 again begins a fresh sequence for the steps counted
    // below.
    rig.exchange(conn, fromHex("32 b8 00 01"), ++id);
    rig.exchange(conn, fromHex("31 b8 00 01"), ++id);
    for (int i = 0; i < 3; ++i) rig.exchange(conn, fromHex("31 b9 00 01"), ++id); // step 4
    for (int i = 0; i < 21; ++i) last = rig.exchange(conn, fromHex("31 ba 00 01"), ++id).at(0);
    EXPECT_EQ(last.substr(0, last.find('@')), frame6);
    for (int i = 0; i < 4; ++i) rig.exchange(conn, fromHex("31 b9 00 01"), ++id); // step 8
    last = rig.exchange(conn, fromHex("31 ba 00 01"), ++id).at(0);
    EXPECT_EQ(last.substr(0, last.find('@')), frame4);
}

TEST(GantryDeviceTest, FailedLoginsAreAnsweredOnceAndSayWhy) {
    EmulatorRig rig;
    rig.addRecording(0x10, kwp2000Recording());
    const int32_t conn = rig.login(0x10, 1).connectionId;
    ASSERT_GT(conn, 0);

    // Already connected: failed at once, bus as requested. (What a login waits is what the
    // calling thread slept: the worker's sleeps move the clock too.)
    double t0 = FastClock::sleptHereMs();
    LoginCommandResult again = rig.login(0x10, 2);
    EXPECT_EQ(again.state, 4);
    EXPECT_EQ(again.reason, 0);
    EXPECT_EQ(again.connectionId, -1);
    // Under a second of sleep: a duplicate login is refused without the wait a failed load costs.
    EXPECT_LT(FastClock::sleptHereMs() - t0, 1000.0);

    struct Case {
        const char* what;
        int32_t address;
        std::function<void()> prepare;
        const char* logPart;
    } cases[] = {
        {"no recording", 0x22, [] {}, "no recording 0x22.ecx"},
        {"damaged recording", 0x23, [&] { writeFile(rig.host().basePath() + "/emu/0x23.ecx", std::string(32, 'x')); },
         "32 bytes"},
        {"no answers", 0x24, [&] { rig.addRecording(0x24, recordingText({{"protocol", "CAN"}}, {">10", "<50"})); },
         "yields no answers"},
    };
    int32_t requestId = 10;
    for (const Case& c : cases) {
        c.prepare();
        // Cleared per case so the single login result and single log line belong to this login.
        rig.host().clear();
        t0 = FastClock::sleptHereMs();
        const LoginCommandResult r = rig.login(c.address, ++requestId);
        EXPECT_EQ(r.state, 4) << c.what;
        EXPECT_EQ(r.params.bus, (BusId{4, 1})) << c.what;
        EXPECT_EQ(r.params.address, c.address) << c.what;
        // A login that fails on its recording first waits at least two seconds of clock time.
        EXPECT_GE(FastClock::sleptHereMs() - t0, 2000.0) << c.what;
        EXPECT_EQ(rig.host().loginResults().size(), 1u) << c.what;
        size_t lines = 0;
        for (const auto& text : rig.host().logTexts())
            if (text.find("login to") != std::string::npos) {
                ++lines;
                EXPECT_NE(text.find(c.logPart), std::string::npos) << text;
            }
        EXPECT_EQ(lines, 1u) << c.what;
    }
    // Failed logins leave no worker behind; only the first connection's remains.
    EXPECT_EQ(rig.device().workers.size(), 1u);
}

// Recordings are named by one byte: an address beyond it must not reach the ECU of its low byte.
TEST(GantryDeviceTest, AnAddressOutsideOneByteFailsAtOnce) {
    EmulatorRig rig;
    rig.addRecording(0x10, kwp2000Recording());
    rig.addRecording(0xff, kwp2000Recording());
    struct Case {
        int32_t address;
        int32_t state;
    } cases[] = {{0x110, 4}, {-240, 4}, {0x7fffffff, 4}, {-1, 4}, {0x100, 4}, {INT32_MIN, 4}, {0xff, 3}, {0x10, 3}};
    int32_t requestId = 0;
    for (const Case& c : cases) {
        rig.host().clear();
        const double t0 = FastClock::sleptHereMs();
        const LoginCommandResult r = rig.login(c.address, ++requestId);
        EXPECT_EQ(r.state, c.state) << c.address;
        EXPECT_EQ(rig.host().loginResults().size(), 1u) << c.address;
        if (c.state != 4) continue;
        EXPECT_EQ(r.connectionId, -1) << c.address;
        EXPECT_LT(FastClock::sleptHereMs() - t0, 1000.0) << c.address;
        size_t lines = 0;
        for (const auto& text : rig.host().logTexts()) lines += text.find("refused") != std::string::npos;
        EXPECT_EQ(lines, 1u) << c.address;
    }
    // Only 0xff and 0x10 logged in, so two workers.
    EXPECT_EQ(rig.device().workers.size(), 2u);
}

TEST(GantryDeviceTest, MissingOrWrongKeyFailsEveryLoginWithOneClearLine) {
    for (const std::string& setting : {std::string(), std::string("ffeeddccbbaa99887766554433221100")}) {
        EmulatorRig rig;
        rig.addRecording(0x10, kwp2000Recording());
        // Set after the rig, so it overrides the rig's key while the recording stays encrypted
        // with the test key.
        ScopedKeySetting key(setting);
        // Two logins in a row: each failure is reported again, with exactly one line naming the
        // missing setting or the wrong key and not echoing the key.
        for (int32_t id : {1, 2}) {
            rig.host().clear();
            EXPECT_EQ(rig.login(0x10, id).state, 4);
            std::vector<std::string> lines;
            for (const auto& text : rig.host().logTexts())
                if (text.find("Gantry: login to 0x10 failed") != std::string::npos) lines.push_back(text);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(setting.empty() ? "GANTRY_RECORDING_KEY" : "wrong recording key"), std::string::npos)
                << lines[0];
            if (!setting.empty()) {
                EXPECT_EQ(lines[0].find(setting), std::string::npos);
            }
        }
    }
}

// Twelve ECUs at 0x40 to 0x4b, alternating KWP2000 and UDS, each answering 1a 9b with its index as
// last byte at its own address.
TEST(GantryDeviceTest, ManyConnectionsAtOnce) {
    EmulatorRig rig;
    const int kEcus = 12;
    for (int i = 0; i < kEcus; ++i) {
        char answer[16];
        std::snprintf(answer, sizeof answer, "<@%d 5a 9b %02x", 0x40 + i, i);
        rig.addRecording(0x40 + i, recordingText({{"protocol", i % 2 ? "UDS" : "KWP2000"}}, {">1a 9b", answer}));
    }
    std::vector<int32_t> conns;
    for (int i = 0; i < kEcus; ++i) conns.push_back(rig.login(0x40 + i, 1000 + i).connectionId);
    EXPECT_EQ(rig.device().workers.size(), size_t(kEcus));
    const int kRounds = 3;
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kEcus; ++i) rig.send(conns[i], b({0x1A, 0x9B}), 10000 * (round + 1) + i);
    ASSERT_TRUE(rig.waitFor([&] {
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < kEcus; ++i)
                if (!rig.completed(10000 * (round + 1) + i)) return false;
        return true;
    }));
    for (int i = 0; i < kEcus; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "5a 9b %02x@%d", i, 0x40 + i);
        std::vector<std::string> got;
        for (const auto& a : rig.answers(conns[i]))
            if (a.compare(0, 5, "5a 9b") == 0) got.push_back(a);
        EXPECT_EQ(got, std::vector<std::string>(kRounds, expected)) << "connection " << conns[i];
    }
    // Logging one out leaves the others running.
    rig.device().logout(conns[3]);
    EXPECT_EQ(rig.device().workers.size(), size_t(kEcus - 1));
    // The next connection still answers after the logout.
    EXPECT_EQ(rig.exchange(conns[4], b({0x1A, 0x9B}), 99).size(), 1u);
}

// Six connections with twenty requests each are queued, then the device is destroyed after waiting
// only for request 0; the test passes if destruction returns.
TEST(GantryDeviceTest, DestructionStopsBusyWorkers) {
    EmulatorRig rig;
    for (int i = 0; i < 6; ++i) rig.addRecording(0x50 + i, kwp2000Recording());
    for (int i = 0; i < 6; ++i) {
        const int32_t conn = rig.login(0x50 + i, i + 1).connectionId;
        for (int k = 0; k < 20; ++k) rig.send(conn, b({0x1A, 0x9B}), 100 * i + k);
    }
    // The wait's result is not checked: the point is to destroy while much is still queued.
    rig.waitFor([&] { return rig.completed(0); });
    rig.destroyDevice(); // joins every worker while they still have requests queued
    SUCCEED();
}
