// The framework library on its own: this program links every object of it and nothing of the
// layers above (no serial layer, no fixtures), so a tie to another project library fails its link.
// The one thing the serial layer used to supply, the Bluetooth rule of port names, is a hook here.
#include "shared/framework/ComPort.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Only what naming touches.
class NamedPort : public zelq::ComPort {
public:
    void open() override { ++opens; }
    void close() override {}
    int32_t portType() override { return type; }
    bool write(const uint8_t*, int32_t) override { return true; }
    int32_t read(uint8_t*, int32_t) override { return 0; }
    void applyBaudrate(int32_t b) override { baud = b; }
    int opens = 0;
};

bool namedLikeALink(const std::string& name) { return name.rfind("BT", 0) == 0; }

// Installs a rule for one test and puts back whatever was there.
struct RuleScope {
    explicit RuleScope(zelq::ComPort::BluetoothRule rule) : previous(zelq::ComPort::installBluetoothRule(rule)) {}
    ~RuleScope() { zelq::ComPort::installBluetoothRule(previous); }
    zelq::ComPort::BluetoothRule previous;
};

TEST(FrameworkAlone, WithoutARuleNoNameIsABluetoothLink) {
    // No serial layer in this program: nothing installed a rule.
    RuleScope none(nullptr);
    EXPECT_EQ(none.previous, nullptr);
    NamedPort port;
    for (const char* name : {"BT1", "rfcomm0", "COM7"}) {
        port.setPortName(name);
        EXPECT_EQ(port.portName(), name);
        EXPECT_EQ(port.portType(), zelq::ComPort::ComPortDevice) << name;
    }
}

TEST(FrameworkAlone, AnInstalledRuleGivesTypeThreeAndNeverBack) {
    RuleScope rule(&namedLikeALink);
    NamedPort port;
    struct Step {
        const char* name;
        int32_t type;
    } steps[] = {{"COM1", zelq::ComPort::ComPortDevice},
                 {"BT1", zelq::ComPort::BluetoothPort},
                 {"COM1", zelq::ComPort::BluetoothPort}};
    for (const auto& s : steps) {
        port.setPortName(s.name);
        EXPECT_EQ(port.portName(), s.name);
        EXPECT_EQ(port.portType(), s.type) << s.name;
    }
    // Opening by name names the port first.
    NamedPort other;
    other.openByName("BT2");
    EXPECT_EQ(other.opens, 1);
    EXPECT_EQ(other.portName(), "BT2");
    EXPECT_EQ(other.portType(), zelq::ComPort::BluetoothPort);
}

TEST(FrameworkAlone, InstallingHandsBackThePreviousRule) {
    RuleScope first(&namedLikeALink);
    EXPECT_EQ(zelq::ComPort::installBluetoothRule(nullptr), &namedLikeALink);
    NamedPort port;
    port.setPortName("BT1");
    EXPECT_EQ(port.portType(), zelq::ComPort::ComPortDevice);
}

} // namespace
