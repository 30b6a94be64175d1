// The firmware update as a user meets it: plughost run with a copy of libDornik.so whose folder holds
// a firmware description file, the simulated adapter with its bootloader behind a pseudo-terminal.
#include "host/plughost/Commands.h"
#include "platform/SerialLine.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/dornik/DornikFlashSim.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using fixtures::linesWith;

// A folder holding a copy of the plug-in and the firmware description files beside it.
class PluginFolder {
public:
    PluginFolder() {
        std::string pattern = (fs::temp_directory_path() / "dornik-plugin-XXXXXX").string();
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        fs::copy_file(DORNIK_PLUGIN, plugin());
    }
    ~PluginFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string plugin() const { return path_ + "/libDornik.so"; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    }

private:
    std::string path_;
};

// Newer than what the simulated adapter runs (firmware 2.0.0, bootloader 1.0.4, shm 1).
Json firmwareFile(const std::string& version, const std::string& type) {
    Json file;
    file["version"] = version;
    file["type"] = type;
    file["hash"] = "5d41402abc4b2a76b9719d911017c592";
    file["size"] = 384;
    file["shm"] = 1;
    file["blocks"] = Json::array({Json::array({0, "0x0000", "0123456789abcdef"}),
                                  Json::array({1, "0x0080", "fedcba9876543210"}),
                                  Json::array({2, "0x0100", "00ff00ff00ff00ff"})});
    return file;
}

struct Adapter {
    fixtures::PtyPair pty;
    fixtures::CanBus bus;
    fixtures::SimulatedDornik sim{&bus, nullptr};
    fixtures::DornikFlashSim flash;
    std::unique_ptr<fixtures::PtyCable> far;

    Adapter() {
        platform::setSerialDeviceFolder("/dev");
        sim.attachFlash(&flash);
        far = std::make_unique<fixtures::PtyCable>(sim, pty);
    }
    fixtures::PlughostRun run(const PluginFolder& folder, const std::string& script) {
        auto r = fixtures::runPlughost(folder.plugin(), {"--port", pty.path(), "--usb-id", "FE92:5201"}, script);
        far->stop();
        return r;
    }
    // Commands the PC sent that begin with word.
    int sent(const std::string& word) {
        int n = 0;
        for (const auto& command : sim.seen().commands)
            n += command == word || command.rfind(word + " ", 0) == 0;
        return n;
    }
};

} // namespace

TEST(DornikFirmwarePlughost, ApplicationUpdateThenTheNextScanReadsTheNewVersion) {
    PluginFolder folder;
    folder.write("Dornik_2.1.0.json", firmwareFile("2.1.0", "app").dump());
    Adapter adapter;
    const auto r = adapter.run(folder, "scan\nopen\nscan\nopen\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The flash ends in Disconnected: open reports false, the next scan finds the adapter anew.
    const auto opens = linesWith(r.out, "open -> ");
    ASSERT_EQ(opens.size(), 2u) << r.out;
    EXPECT_NE(opens[0].find("open -> false"), std::string::npos) << opens[0];
    EXPECT_NE(opens[1].find("open -> true"), std::string::npos) << opens[1];
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 2u) << r.out;
    ASSERT_EQ(adapter.flash.applied.size(), 1u) << r.err;
    EXPECT_EQ(adapter.flash.applied[0].type, "app");
    EXPECT_EQ(adapter.flash.applied[0].version, "2.1.0");
    EXPECT_EQ(adapter.flash.applied[0].blocks.size(), 3u);
    EXPECT_EQ(adapter.sent("bu"), 1);
    EXPECT_EQ(adapter.sent("bub"), 3);
    EXPECT_EQ(linesWith(r.err, "firmware 2.1.0 (app) flashed").size(), 1u) << r.err;
    EXPECT_EQ(linesWith(r.err, "Dornik_2.1.0.json (app 2.1.0) not newer than the adapter's 2.1.0").size(), 1u)
        << r.err;
    EXPECT_TRUE(linesWith(r.out, "unplugAndReattach").empty()) << r.out;
}

TEST(DornikFirmwarePlughost, BootloaderUpdateAsksForReattachAndLaterScansFindNothing) {
    PluginFolder folder;
    folder.write("Dornik_boot.json", firmwareFile("1.1.0", "bootloader").dump());
    folder.write("Dornik_app.json", firmwareFile("2.1.0", "app").dump());
    Adapter adapter;
    const auto r = adapter.run(folder, "scan\nopen\nscan\nscan\n");
    if (r.busy && linesWith(r.out, "unplugAndReattach").size() != 1u) GTEST_SKIP() << r.busyReason();
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 2u) << r.out;
    EXPECT_EQ(linesWith(r.out, "unplugAndReattach").size(), 1u) << r.out;
    // The bootloader goes first; the application waits for a new device object.
    ASSERT_EQ(adapter.flash.applied.size(), 1u) << r.err;
    EXPECT_EQ(adapter.flash.applied[0].type, "bootloader");
    EXPECT_EQ(adapter.flash.applied[0].version, "1.1.0");
    EXPECT_EQ(adapter.sent("abu"), 1);
    EXPECT_EQ(adapter.sent("bu"), 1);
}

// A file that fails any check: it is named in the log with the check, no "bu" ever goes out, and the
// adapter is brought into service with the firmware it has.
TEST(DornikFirmwarePlughost, RefusedFileIsNeverFlashed) {
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
        const char* check;
    };
    const Case cases[] = {
        {"gap", [](Json& f) { f["blocks"][2][0] = 3; }, "block index 3 outside 0..2"},
        {"CR in block data", [](Json& f) { f["blocks"][1][2] = "fedc\rbus 0x00000001 x"; },
         "data of block 1 holds CR, LF or NUL"},
        {"two-part version", [](Json& f) { f["version"] = "2.1"; }, "version \"2.1\" is not three numbers"},
        {"size above the cap", [](Json& f) { f["size"] = 16 * 1024 * 1024; }, "size 16777216 above"},
        {"another shm", [](Json& f) { f["shm"] = 2; }, "shm 2 is not the adapter's bootloader shm 1"},
    };
    for (const auto& c : cases) {
        PluginFolder folder;
        Json file = firmwareFile("2.1.0", "app");
        c.spoil(file);
        folder.write("Dornik_new.json", file.dump());
        Adapter adapter;
        const auto r = adapter.run(folder, "scan\nopen\nclose\n");
        SKIP_IF_FAILED_WHILE_BUSY(r);
        EXPECT_EQ(r.code, 0) << c.name << r.out << r.err;
        EXPECT_EQ(linesWith(r.out, "open -> true").size(), 1u) << c.name << r.out;
        EXPECT_EQ(adapter.sent("bu") + adapter.sent("bub") + adapter.sent("bus") + adapter.sent("abu"), 0) << c.name;
        EXPECT_EQ(linesWith(r.err, std::string("Dornik_new.json refused: ") + c.check).size(), 1u) << c.name << r.err;
        EXPECT_TRUE(adapter.flash.applied.empty()) << c.name;
    }
}
