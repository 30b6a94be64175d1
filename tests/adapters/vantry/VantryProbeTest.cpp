// Finding and identifying the adapter: the rate search, its timing, the command exchange's faults
// and the classification of each family.
#include "tests/fixtures/adapters/VantryRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace {

using fixtures::SimAtAdapter;
using fixtures::VantryRig;
using Kind = fixtures::FakeComPort::LineEvent::Kind;
using Preset = SimAtAdapter::Preset;

// Collects, in order, every rate that was set on the fake port, taken from its timeline events of
// kind Baud.
std::vector<int> baudsSet(const fixtures::FakeComPort& port) {
    std::vector<int> out;
    for (const auto& ev : port.timeline())
        if (ev.kind == Kind::Baud)
            out.push_back(ev.value);
    return out;
}

// True when the command appears anywhere among the commands the rig recorded.
bool sent(VantryRig& rig, const std::string& command) {
    const auto c = rig.commands();
    return std::find(c.begin(), c.end(), command) != c.end();
}

// With the adapter silent, the scan sets each of the seven rates once in this fixed order, then
// reports nothing found and leaves the status Disconnected.
TEST(VantryProbe, TriesTheSevenRatesInOrderAndGivesUpOnSilence) {
    VantryRig rig;
    rig.core().faults().silent = true;
    rig.port.clearTimeline();
    EXPECT_FALSE(rig.scan());
    EXPECT_EQ(baudsSet(rig.port), (std::vector<int>{38400, 9600, 57600, 115200, 19200, 500000, 250000}));
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Disconnected);
}

TEST(VantryProbe, FindsTheAdapterAtItsOwnRate) {
    // These rates are the first, third and last of the search order. The last rate set is the
    // adapter's own, and both sm->baudrate and hardwareInfo.adapterBaudrate take it.
    for (int rate : {38400, 57600, 250000}) {
        VantryRig rig;
        rig.core().setRate(rate);
        EXPECT_TRUE(rig.scan()) << rate;
        EXPECT_EQ(baudsSet(rig.port).back(), rate);
        EXPECT_EQ(rig.sm->baudrate, rate);
        EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Detected);
        EXPECT_EQ(rig.device->hardwareInfo.adapterBaudrate, rate);
    }
}

// The time from the "ati" write at a rate to the next rate being set: the answer timeout at work.
std::vector<double> probeSpans(const fixtures::FakeComPort& port, std::vector<double>* crToAti = nullptr) {
    // Each span runs in milliseconds from an "ati\r" write to the next Baud event. atiAt goes back
    // to -1 after each span, so a Baud event with no ati write before it adds no span.
    std::vector<double> spans;
    int64_t atiAt = -1, crAt = -1;
    for (const auto& ev : port.timeline()) {
        // A lone CR written before ati is the line-clearing write. crToAti gets the time from the
        // latest such CR to each ati write, and only once a CR has been seen.
        if (ev.kind == Kind::Write && ev.bytes == "\r")
            crAt = ev.atNs;
        if (ev.kind == Kind::Write && ev.bytes == "ati\r") {
            atiAt = ev.atNs;
            if (crToAti && crAt >= 0)
                crToAti->push_back(double(atiAt - crAt) / 1e6);
        }
        if (ev.kind == Kind::Baud && atiAt >= 0) {
            // Timeline times are in nanoseconds, so dividing by 1e6 gives milliseconds.
            spans.push_back(double(ev.atNs - atiAt) / 1e6);
            atiAt = -1;
        }
    }
    return spans;
}

TEST(VantryProbe, AnswerTimeoutIsLongerAt9600AndOnBluetooth) {
    {
        VantryRig rig;
        rig.core().faults().silent = true;
        rig.scan();
        const auto spans = probeSpans(rig.port);
        // The span indexes follow the search order: 0 is 38400, 1 is 9600 and 2 is 57600.
        ASSERT_GE(spans.size(), 6u);
        EXPECT_LT(spans[0], 400) << "38400: 50 ms, a read and the drain";
        EXPECT_GE(spans[1], 1000) << "9600: 1000 ms";
        EXPECT_LT(spans[2], 400);
    }
    {
        // On Bluetooth, every answer wait must be at least 500 ms, and every pause between the
        // clearing CR and ati at least 250 ms.
        VantryRig rig(Preset::Generic, zelq::ComPort::BluetoothPort);
        rig.core().faults().silent = true;
        rig.scan();
        std::vector<double> waits;
        const auto spans = probeSpans(rig.port, &waits);
        for (double s : spans)
            EXPECT_GE(s, 500);
        for (double w : waits)
            EXPECT_GE(w, 250);
    }
}

// The second identification, "at!01", is tried only after an answer that ended with a prompt. With
// an unknown ati text and a Qorv identity, the adapter is classified as a Qorv with its own name,
// version and close command.
TEST(VantryProbe, SecondIdentificationOnlyAfterAnAnswerWithPrompt) {
    {
        VantryRig rig;
        rig.core().setIdentity("Unknown Box 3.1");
        rig.core().setQorvIdent("QORVD-21");
        EXPECT_TRUE(rig.scan());
        EXPECT_EQ(rig.sm->adapterKind, Vantry::KindQorv);
        EXPECT_EQ(rig.device->hardwareInfo.deviceName, "QORVD");
        EXPECT_EQ(rig.device->hardwareInfo.firmwareVersion, "v2.1");
        EXPECT_EQ(rig.sm->closeCommand, "atp0");
    }
    {
        VantryRig rig;
        rig.core().setIdentity("Unknown Box 3.1");
        EXPECT_FALSE(rig.scan());
        // at!01 is sent once, only at the rate where the adapter answered, not at each of the
        // seven rates.
        EXPECT_EQ(rig.count("at!01"), 1u) << "tried where the adapter answered";
    }
    {
        VantryRig rig;
        // With noPrompt the adapter answers without a prompt, so at!01 is never sent and the scan
        // fails.
        rig.core().faults().noPrompt = true;
        EXPECT_FALSE(rig.scan());
        EXPECT_EQ(rig.count("at!01"), 0u);
    }
}

// With exit already requested, the scan returns false before writing a single command.
TEST(VantryProbe, ExitFlagEndsTheProbe) {
    VantryRig rig;
    rig.host.requestExit();
    EXPECT_FALSE(rig.scan());
    EXPECT_TRUE(rig.commands().empty());
}

TEST(VantryProbe, RefusedRateIsSkippedQuietly) {
    VantryRig rig;
    rig.core().setRate(9600);
    // The next rate change, which is the first of the search, fails. The scan skips that rate
    // without logging an exception and still finds the adapter at 9600.
    rig.port.failNextSetBaud("cannot set baudrate");
    EXPECT_TRUE(rig.scan());
    EXPECT_EQ(rig.sm->baudrate, 9600);
    EXPECT_FALSE(rig.host.logContains("findHardware->exception"));
}

// ---------------------------------------------------------------------------------------------

struct FamilyCase {
    const char* name;
    Preset preset;
    std::string ati;
    int32_t portType;
    // deviceName is the name given to the rig before the scan, and nameAfter is the name expected
    // afterwards. nameAfter, version, replyTimeout and closeCommand are checked only for found
    // cases.
    std::string deviceName; // before identification
    bool found;
    int kind;
    std::vector<int32_t> features;
    std::string nameAfter;
    std::string version;
    std::vector<std::string> mustSend;
    std::vector<std::string> mustNotSend;
    int replyTimeout;
    std::string closeCommand;
};

TEST(VantryIdentify, EachFamily) {
    // Two feature lists that several cases share; the unknown family expects an empty one.
    const std::vector<int32_t> X = {4, 5, 6, 2, 3, 7, 8, 9, 10, 11}, Y = {4, 5, 6};
    const std::vector<FamilyCase> cases = {
        {"generic on a COM port", Preset::Generic, "", zelq::ComPort::ComPortDevice, "", true, Vantry::KindGeneric, X,
         "Vantry", "v1.5",
         {"atz", "ate0", "atl0", "ath1", "ats1", "atat1", "atst32", "atcaf1", "atpb c0 01", "atd0", "atpp19svff",
          "atpp19on", "stdi", "atpps"},
         {}, 1000, "atpc"},
        {"generic keeps a given name", Preset::Generic, "", zelq::ComPort::ComPortDevice, "Vantry", true,
         Vantry::KindGeneric, X, "Vantry", "v1.5", {}, {}, 1000, "atpc"},
        {"generic on FTDI", Preset::Generic, "", zelq::ComPort::FtdiDevice, "", true, Vantry::KindGeneric, X, "Vantry",
         "v1.5", {}, {}, 100, "atpc"},
        {"generic on Bluetooth", Preset::Generic, "", zelq::ComPort::BluetoothPort, "", true, Vantry::KindGeneric, X,
         "Vantry", "v1.5", {}, {}, 300, "atpc"},
        {"older chip", Preset::OlderChip, "", zelq::ComPort::ComPortDevice, "", true, Vantry::KindOlderChip, Y,
         "Vantra", "v1.0", {"ats1"}, {"stdi", "atpps", "atat1"}, 1000, "atpc"},
        {"STN with revision", Preset::Stn, "", zelq::ComPort::FtdiDevice, "", true, Vantry::KindStn, X, "OBDLink SX",
         "v4.2.1", {"stdi", "sti"}, {"atpps"}, 100, "atpc"},
        {"OBDKey", Preset::ObdKey, "", zelq::ComPort::ComPortDevice, "", true, Vantry::KindObdKey, X, "OBDKey", "1.40",
         {"ats1"}, {"stdi", "atpps"}, 1000, "atpc"},
        {"OBDKey on Bluetooth", Preset::ObdKey, "", zelq::ComPort::BluetoothPort, "", true, Vantry::KindObdKey, X,
         "OBDKey Bluetooth", "1.40", {}, {}, 1000, "atpc"},
        {"DXM1", Preset::Dxm1, "", zelq::ComPort::ComPortDevice, "", true, Vantry::KindDxm1, X, "DIAMEX DXM1", "v1.2",
         {"atsb3", "at!00", "atv"}, {}, 1000, "atp0"},
        {"Qorv D", Preset::Qorv, "", zelq::ComPort::FtdiDevice, "", true, Vantry::KindQorv, X, "QORVD", "v2.1",
         {"at!00", "atv"}, {}, 110, "atp0"},
        {"clone rejecting atpps", Preset::Generic, "", zelq::ComPort::ComPortDevice, "", false, Vantry::KindGeneric, X,
         "Vantry", "v1.5", {"atpps"}, {}, 1000, "atpc"},
        {"unknown family", Preset::Generic, "Some Box 2.0", zelq::ComPort::ComPortDevice, "", false,
         Vantry::KindUnknown, {}, "", "", {"at!01"}, {"atz"}, 1000, "atpc"},
    };
    for (const auto& c : cases) {
        // The generic cases show that the reply timeout depends on the port type: 1000 on a COM
        // port, 100 on FTDI and 300 on Bluetooth. OBDKey on Bluetooth keeps 1000 and gets its own
        // name. DXM1 and Qorv close with "atp0" and the others with "atpc".
        VantryRig rig(c.preset, c.portType, c.deviceName);
        if (!c.ati.empty())
            rig.core().setIdentity(c.ati);
        // FamilyCase has no field for faults, so the one case that needs a fault is picked out by
        // its name.
        if (std::string(c.name) == "clone rejecting atpps")
            rig.core().faults().rejectPps = true;
        EXPECT_EQ(rig.scan(), c.found) << c.name;
        // Kind and features are checked even when the scan fails. A clone that rejects atpps is
        // still Generic with the full list, while the unknown family is KindUnknown and never gets
        // atz.
        EXPECT_EQ(rig.sm->adapterKind, c.kind) << c.name;
        EXPECT_EQ(rig.device->hardwareInfo.features, c.features) << c.name;
        if (c.found) {
            EXPECT_EQ(rig.device->hardwareInfo.deviceName, c.nameAfter) << c.name;
            EXPECT_EQ(rig.device->hardwareInfo.firmwareVersion, c.version) << c.name;
            EXPECT_EQ(rig.sm->replyTimeout, c.replyTimeout) << c.name;
            EXPECT_EQ(rig.sm->closeCommand, c.closeCommand) << c.name;
        }
        for (const auto& cmd : c.mustSend)
            EXPECT_TRUE(sent(rig, cmd)) << c.name << ": " << cmd;
        for (const auto& cmd : c.mustNotSend)
            EXPECT_FALSE(sent(rig, cmd)) << c.name << ": " << cmd;
    }
}

// The models each family tells apart by its answer or by the name it reports: kind, feature
// list, key-byte form and reply timeout.
TEST(VantryIdentify, ModelsOfEachFamily) {
    const std::vector<int32_t> X = {4, 5, 6, 2, 3, 7, 8, 9, 10, 11}, Y = {4, 5, 6}, Z = {4, 5, 6, 7, 8, 9, 10, 11},
                               W = {4, 5, 6, 2}, V = {4, 5, 6, 2, 3};
    // Here the ati text alone decides the model within a preset. For example, DX35 gets
    // keyByteForm 1 and a reply timeout of 80 where DX20 gets 0 and 1000, and QORVF gets
    // keyByteForm 1.
    struct Case {
        std::string ati;
        Preset preset;
        int kind;
        std::vector<int32_t> features;
        int keyByteForm;
        int replyTimeout;
        std::string nameAfter;
        std::string adapterIdentity;
    };
    const std::vector<Case> cases = {
        {"DIAMEX DX20 v1.0", Preset::Dxm1, Vantry::KindDiamex, Y, 0, 1000, "DIAMEX DX20", ""},
        {"DIAMEX DX35 v2.0", Preset::Dxm1, Vantry::KindDiamex, X, 1, 80, "DIAMEX DX35", ""},
        {"TARNEL T1 v3.0", Preset::Dxm1, Vantry::KindTarnel, Z, 0, 1000, "TARNEL T1", "QV-0042"},
        {"QORVA v1.0", Preset::Qorv, Vantry::KindQorv, Y, 0, 1000, "QORVA", "QV-0042"},
        {"QORVB v1.0", Preset::Qorv, Vantry::KindQorv, W, 0, 1000, "QORVB", "QV-0042"},
        {"QORVC v1.0", Preset::Qorv, Vantry::KindQorv, V, 0, 1000, "QORVC", "QV-0042"},
        {"QORV v1.0", Preset::Qorv, Vantry::KindQorv, Y, 0, 1000, "QORV", "QV-0042"},
        {"QORVF v1.4", Preset::Qorv, Vantry::KindQorv, X, 1, 1000, "QORVF", "QV-0042"},
        {"QORVD v2.1", Preset::Qorv, Vantry::KindQorv, X, 0, 1000, "QORVD", "QV-0042"}, // 110 on FTDI only
        // A Grisbo answer without the maker's name: a Qorv, whose identity line it does not hold.
        {"GRISBO v2.5", Preset::Qorv, Vantry::KindQorv, Y, 0, 1000, "", "QV-0042"},
    };
    for (const auto& c : cases) {
        // Every model runs on a COM port with no given name; each must close with "atp0" and carry
        // no update hint.
        VantryRig rig(c.preset, zelq::ComPort::ComPortDevice, "");
        rig.core().setIdentity(c.ati);
        ASSERT_TRUE(rig.scan()) << c.ati;
        const auto& info = rig.device->hardwareInfo;
        EXPECT_EQ(rig.sm->adapterKind, c.kind) << c.ati;
        EXPECT_EQ(info.features, c.features) << c.ati;
        EXPECT_EQ(rig.sm->keyByteForm, c.keyByteForm) << c.ati;
        EXPECT_EQ(rig.sm->replyTimeout, c.replyTimeout) << c.ati;
        EXPECT_EQ(rig.sm->closeCommand, "atp0") << c.ati;
        EXPECT_EQ(info.deviceName, c.nameAfter) << c.ati;
        EXPECT_EQ(info.adapterIdentity, c.adapterIdentity) << c.ati;
        EXPECT_FALSE(info.updateHint) << c.ati;
    }
}

// When stdi gives no revision, the name comes from the chip number in sti, so STN1101 gives
// "OBD-Link S". An unlisted chip keeps the stdi text and logs "stnDeviceName unknown".
TEST(VantryIdentify, StnNameFromTheChipNumberWhenStdiHasNoRevision) {
    VantryRig rig(Preset::Stn);
    rig.core().setStdi("OBDLink");
    rig.core().setSti("STN1101 v2.1");
    ASSERT_TRUE(rig.scan());
    EXPECT_EQ(rig.device->hardwareInfo.deviceName, "OBD-Link S");

    VantryRig unknown(Preset::Stn);
    unknown.core().setStdi("OBDLink");
    unknown.core().setSti("STN9999 v1.0");
    ASSERT_TRUE(unknown.scan());
    EXPECT_EQ(unknown.device->hardwareInfo.deviceName, "OBDLink");
    EXPECT_TRUE(unknown.host.logContains("stnDeviceName unknown"));
}

TEST(VantryIdentify, Dxm1SwitchesTo57600OnlyWhenFoundElsewhere) {
    {
        // Found at another rate, the DXM1 ends at 57600, with the last rate set on the port, the
        // driver's baudrate and the simulated adapter's rate all agreeing; the ati that follows
        // proves the link still works.
        VantryRig rig(Preset::Dxm1);
        ASSERT_TRUE(rig.scan());
        EXPECT_EQ(baudsSet(rig.port).back(), 57600);
        EXPECT_EQ(rig.sm->baudrate, 57600);
        EXPECT_EQ(rig.core().rate(), 57600);
        EXPECT_EQ(rig.sm->keyByteForm, 1);
        // The adapter still answers at its new rate.
        EXPECT_TRUE(rig.sm->execAtCmd("ati").is("DIAMEX DXM1 v1.2"));
    }
    {
        // Already at 57600, no atsb3 is sent.
        VantryRig rig(Preset::Dxm1);
        rig.core().setRate(57600);
        ASSERT_TRUE(rig.scan());
        EXPECT_EQ(rig.count("atsb3"), 0u);
    }
}

TEST(VantryIdentify, FirmwareUpdateHintBelowTheThreshold) {
    struct Case {
        std::string ati;
        std::string deviceName;
        bool hint;
        std::string address;
    };
    // A hint carries 1 and the family's update address. "v2.39" gets a hint where "v2.4" does not,
    // so 2.39 counts as lower than 2.4. All four cases end with a reply timeout of 80.
    const std::vector<Case> cases = {
        {"QORVF v1.2", "Halvex", true, Vantry::updateAddresses().halvex},
        {"QORVF v1.3", "Halvex", false, ""},
        {"DIAMEX GRISBO v2.39", "", true, Vantry::updateAddresses().grisbo},
        {"DIAMEX GRISBO v2.4", "", false, ""},
    };
    for (const auto& c : cases) {
        // The preset is chosen by whether the ati text begins with "QORV".
        VantryRig rig(c.ati.find("QORV") == 0 ? Preset::Qorv : Preset::Dxm1, zelq::ComPort::ComPortDevice,
                      c.deviceName);
        rig.core().setIdentity(c.ati);
        ASSERT_TRUE(rig.scan()) << c.ati;
        const auto& hint = rig.device->hardwareInfo.updateHint;
        EXPECT_EQ(bool(hint), c.hint) << c.ati;
        if (hint) {
            EXPECT_EQ(hint->first, 1);
            EXPECT_EQ(hint->second, c.address);
        }
        EXPECT_EQ(rig.sm->replyTimeout, 80) << c.ati;
    }
}

TEST(VantryIdentify, AdapterTextEntersLogAndDeviceInformationClean) {
    VantryRig rig(Preset::Generic, zelq::ComPort::ComPortDevice, "");
    // The identity holds markup, a control byte and 300 'x' characters. The stored name must stay
    // within kMaxIdentityText and contain no byte below 0x20, and no log text, including those
    // from logDxmParams, may contain "<b>".
    rig.core().setIdentity("Vantry<b>\x01" + std::string(300, 'x') + " v1.5");
    ASSERT_TRUE(rig.scan());
    const std::string& name = rig.device->hardwareInfo.deviceName;
    EXPECT_LE(name.size(), Vantry::kMaxIdentityText);
    for (char c : name)
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    rig.sm->logDxmParams();
    for (const auto& t : rig.host.logTexts())
        EXPECT_EQ(t.find("<b>"), std::string::npos) << t;
}

// ---------------------------------------------------------------------------------------------

TEST(VantryExchange, FaultsOfTheLine) {
    {
        VantryRig rig;
        rig.core().faults().silent = true;
        // With no answer at all, the reply is TimedOut and its log form is "ERROR: TIMEOUT".
        const auto r = rig.sm->execAtCmd("ati", 200);
        EXPECT_EQ(r.status, Vantry::Reply::Status::TimedOut);
        EXPECT_EQ(r.logForm(), "ERROR: TIMEOUT");
    }
    {
        VantryRig rig;
        // Text after the prompt does not spoil the answer before it; it is dropped, and the drop
        // is logged.
        rig.core().faults().afterPrompt = "STRAY";
        const auto r = rig.sm->execAtCmd("ati", 200);
        EXPECT_TRUE(r.is("Vantry v1.5"));
        EXPECT_TRUE(rig.host.logContains("bytes after the prompt dropped"));
    }
    {
        VantryRig rig;
        rig.core().faults().nuls = true;
        EXPECT_TRUE(rig.sm->execAtCmd("ati", 200).is("Vantry v1.5"));
    }
    {
        VantryRig rig;
        // outOfStep = 2 makes ati go out three times: twice while the answers are out of step,
        // then once answered properly.
        rig.core().faults().outOfStep = 2;
        const auto r = rig.sm->execAtCmd("ati", 200);
        EXPECT_TRUE(r.is("Vantry v1.5"));
        EXPECT_EQ(rig.count("ati"), 3u) << "repeated while out of step";
    }
    // With endless output, the 2000 ms timeout ends the call at 38400, while at 500000 the
    // kMaxLine bound is reached first. raw never grows past kMaxLine, and the call ends within
    // 5000 virtual ms.
    for (int rate : {38400, 500000}) {
        // Slow, it talks beyond the timeout; fast, beyond the size bound. Either way the call ends.
        VantryRig rig;
        rig.core().setRate(rate);
        rig.port.setBaudrate(rate);
        rig.core().faults().endless = true;
        const double before = rig.clock.nowMs();
        const auto r = rig.sm->execAtCmd("ati", 2000);
        EXPECT_EQ(r.status, rate == 38400 ? Vantry::Reply::Status::TimedOut : Vantry::Reply::Status::Overflow);
        EXPECT_LE(r.raw.size(), Vantry::kMaxLine);
        EXPECT_LT(rig.clock.nowMs() - before, 5000) << "bounded, however long the adapter talks";
    }
    {
        VantryRig rig;
        // A failed write gives WriteFailed, with the log form "ERROR: WRITE".
        rig.port.failNextWrite();
        const auto r = rig.sm->execAtCmd("ati", 200);
        EXPECT_EQ(r.status, Vantry::Reply::Status::WriteFailed);
        EXPECT_EQ(r.logForm(), "ERROR: WRITE");
    }
    {
        VantryRig rig;
        // A command containing CR, LF or NUL is refused before anything is written, so the adapter
        // sees no command at all. The NUL case needs an explicit length of 4 to keep the zero
        // byte.
        for (const std::string& bad : {std::string("at\rz"), std::string("at\nz"), std::string("at\0z", 4)}) {
            EXPECT_EQ(rig.sm->execAtCmd(bad, 200).status, Vantry::Reply::Status::Refused);
        }
        EXPECT_TRUE(rig.commands().empty());
    }
}

TEST(VantryExchange, LateAnswerIsNeverTheNextCommands) {
    VantryRig rig;
    rig.core().faults().lateMs = 250;
    // The answer comes 250 ms after a 150 ms timeout. It must not be taken as the answer to atdpn,
    // which gets its own "A6".
    const auto first = rig.sm->execAtCmd("ati", 150);
    EXPECT_FALSE(first.answered());
    rig.core().faults().lateMs = 0;
    const auto second = rig.sm->execAtCmd("atdpn", 500);
    EXPECT_TRUE(second.is("A6")) << second.raw;
}

// With a silent adapter, each helper treats the missing answer as a failure, and handleDxm1 leaves
// the port rate at 38400.
TEST(VantryExchange, FailureTextsAreNoAnswers) {
    VantryRig rig;
    rig.core().faults().silent = true;
    EXPECT_FALSE(rig.sm->resetAdapter());
    EXPECT_FALSE(rig.sm->isStn());
    EXPECT_FALSE(rig.sm->logProgrammableParams());
    rig.sm->readAdapterIdentity();
    EXPECT_EQ(rig.device->hardwareInfo.adapterIdentity, "");
    rig.sm->adapterKind = Vantry::KindDxm1;
    rig.sm->baudrate = 38400;
    rig.sm->handleDxm1("DIAMEX DXM1 v1.2");
    EXPECT_EQ(rig.port.currentBaud(), 38400) << "no switch without an answer";
}

TEST(VantryExchange, NoDataOfAGenericAdapterIsAskedOnceMore) {
    VantryRig rig;
    ASSERT_TRUE(rig.scan());
    rig.restartConnected();
    rig.core().setVehicle(SimAtAdapter::Vehicle::Can11);
    const double before = rig.clock.nowMs();
    // On this vehicle, NO DATA for 0120 makes the generic adapter's driver ask again, so 0120 goes
    // out twice, and the exchanges take at least 2000 virtual ms.
    rig.sm->execAtCmd("0100");
    EXPECT_TRUE(rig.sm->execAtCmd("0120").is("NO DATA"));
    EXPECT_EQ(rig.count("0120"), 2u) << "NO DATA was asked again";
    EXPECT_GE(rig.clock.nowMs() - before, 2000);
}

TEST(VantryKeepAlive, AtiOncePer256IteratesAfterHalfASecondQuiet) {
    VantryRig rig;
    ASSERT_TRUE(rig.scan());
    rig.restartConnected();
    const size_t before = rig.count("ati");
    // 255 iterates send no ati. After 600 ms of quiet, the 256th iterate sends one.
    for (int i = 0; i < 255; ++i)
        rig.sm->process_event(Vantry::EvIterate());
    EXPECT_EQ(rig.count("ati"), before);
    rig.clock.advanceMs(600);
    rig.sm->process_event(Vantry::EvIterate());
    EXPECT_EQ(rig.count("ati"), before + 1);
    for (int i = 0; i < 256; ++i)
        rig.sm->process_event(Vantry::EvIterate());
    EXPECT_EQ(rig.count("ati"), before + 1) << "the answer just came: not idle";

    // Once the adapter falls silent, the next keep-alive after 600 ms of quiet goes unanswered,
    // and the driver ends in CodeDisconnected.
    rig.core().faults().silent = true;
    rig.clock.advanceMs(600);
    for (int i = 0; i < 256; ++i)
        rig.sm->process_event(Vantry::EvIterate());
    EXPECT_EQ(rig.sm->stateCode, Vantry::CodeDisconnected) << "an unanswered keep-alive";
}

TEST(VantryLogFile, ProbeLogOnlyWhileProbing) {
    char folder[] = "/tmp/vantry_log_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // XDG_DOCUMENTS_DIR points at a fresh temporary folder, so the driver's log file is written
    // there.
    setenv("XDG_DOCUMENTS_DIR", folder, 1);
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::FakeComPort port("ttyUSB7");
    fixtures::SimAtAdapterPeer adapter;
    port.open();
    adapter.attach(port);
    Plugin::HardwareSerial device(host.startTime(), host.exitFlag(), &port, host.basePath(), host.queue(),
                                  host.logger(), 0);
    std::string path;
    {
        // The block scope destroys sm, which ends its use of the log, before the file is read.
        // After terminate, the driver is started again with reconnect set to 1, and its atdpn must
        // not appear in the log.
        Vantry::Sm sm(&device, &port, 1, 0);
        sm.initiate();
        ASSERT_TRUE(sm.logFile.isOpen());
        path = sm.logFile.path();
        sm.process_event(Vantry::EvScan());
        ASSERT_TRUE(sm.found);
        sm.terminate();
        sm.reconnect = 1;
        sm.initiate();
        sm.execAtCmd("atdpn");
    }
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buffer[4096];
    // Reads the whole file in chunks of 4096 bytes.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    std::fclose(f);
    // The file, the folder and the environment variable are removed before the expectations run.
    std::remove(path.c_str());
    rmdir(folder);
    unsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_NE(text.find("Interface: ttyUSB7"), std::string::npos);
    EXPECT_NE(text.find("Type: Standard"), std::string::npos);
    EXPECT_NE(text.find("Baudrate 38400"), std::string::npos);
    EXPECT_NE(text.find("WRITE ati"), std::string::npos);
    EXPECT_EQ(text.find("WRITE atdpn"), std::string::npos) << "after the probe nothing is written";
    // The adapter is declared after the port and so is destroyed first; clearing the peer here
    // unlinks the port from it while it still exists.
    port.setPeer(nullptr);
}

} // namespace
