// Firmware description files beside the plug-in and the flash through the adapter's bootloader:
// which file is chosen, which are refused and why, and that nothing is flashed unless every check
// passes and every step of the bootloader answers.
#include "plugins/dornik/DornikFirmware.h"

#include "shared/framework/Logger.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/dornik/DornikCommandCutter.h"
#include "tests/fixtures/dornik/DornikFlashSim.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using dornik::Json;
using fixtures::DornikFlashSim;
using fixtures::FakeComPort;

namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the trailing six X characters in place, so it needs a writable buffer
        // that ends in exactly those characters; the string's own storage serves as that buffer.
        std::string pattern = (fs::temp_directory_path() / "dornikfw-XXXXXX").string();
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        // The error_code overload of remove_all reports a failure through ec instead of throwing,
        // so a folder that cannot be removed does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const std::string& name, const std::string& text) const {
        // Binary mode lets CR, LF and NUL bytes reach the file unchanged; a file of the same name
        // is replaced.
        std::ofstream(path + "/" + name, std::ios::binary) << text;
    }
    std::string path;
};

// A description file that passes every check; members can be replaced or removed.
Json validFile(const std::string& version = "2.2.0", const std::string& type = "app") {
    Json file;
    file["version"] = version;
    file["type"] = type;
    file["hash"] = "9f86d081884c7d65";
    // Size 256 is what the flash tests see as 0x00000100 in the "bus" command, and shm 1 matches
    // the bootloader shm that dornikAt gives.
    file["size"] = 256;
    file["shm"] = 1;
    // Each block is [index, id, data], with indices 0..2 and no gap or repeat, the form the block
    // checks require.
    file["blocks"] = Json::array({Json::array({0, "b0", "00112233"}), Json::array({1, "b1", "44556677"}),
                                  Json::array({2, "b2", "8899aabb"})});
    return file;
}

// A Dornik of kind 1 with firmware 2.1.0, bootloader 1.0.0 and bootloader shm 1, so the default
// validFile (application 2.2.0, shm 1) is newer and matches.
dornik::FirmwareTarget dornikAt(const std::string& firmware = "2.1.0", const std::string& bootloader = "1.0.0") {
    dornik::FirmwareTarget target;
    target.usbId = dornik::kUsbIdDornik;
    target.deviceKind = 1;
    target.firmwareVersion = firmware;
    target.bootloaderVersion = bootloader;
    target.bootloaderShm = 1;
    return target;
}

// Keeps only the text of each entry the logger hands back, so tests can search the lines whatever
// their priority.
std::vector<std::string> drainTexts(Logger& logger) {
    std::vector<std::string> out;
    for (const auto& e : logger.drain())
        out.push_back(e.text);
    return out;
}

// Counts lines that contain the text, not occurrences: a line holding it twice still adds one.
int countContaining(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& line : lines)
        n += line.find(text) != std::string::npos;
    return n;
}

} // namespace

// The prefix is the start a description file's name must have for this adapter. The same USB id
// and kind can give different prefixes: for Fennry kind 4, chip 10, bootloader 1.0.8 gives plain
// "Fennry" while 1.0.9 gives "FennryRevB". An unknown USB id with kind 5 and no bootloader version
// gives "Zelq".
TEST(DornikFirmwarePrefix, FollowsUsbIdKindChipAndBootloader) {
    struct Case {
        int32_t usbId;
        int kind;
        int chip;
        const char* bootloader;
        const char* prefix;
    } cases[] = {
        {dornik::kUsbIdDornik, 1, 0, "1.0.9", "Dornik"},
        {dornik::kUsbIdDornik, 2, 13, "1.0.0", "DornikRevB"},
        {dornik::kUsbIdFennry, 3, 0, "1.0.9", "Fennry"},
        {dornik::kUsbIdFennry, 4, 10, "1.0.8", "Fennry"},
        {dornik::kUsbIdFennry, 4, 10, "1.0.9", "FennryRevB"},
        {0x04030201, 5, 0, "", "Zelq"},
    };
    for (const auto& c : cases) {
        dornik::FirmwareTarget target;
        target.usbId = c.usbId;
        target.deviceKind = c.kind;
        target.chipIndex = c.chip;
        target.bootloaderVersion = c.bootloader;
        // The expected prefix is streamed as the failure message so a failing row can be told
        // apart.
        EXPECT_EQ(dornik::firmwarePrefix(target), c.prefix) << c.prefix;
    }
}

TEST(DornikFirmwareFile, ParsesTheMembersAndKeepsBlockOrder) {
    Json file = validFile("2.3.4", "bootloader");
    file["shm"] = 3;
    file["blocks"] = Json::array({Json::array({1, "b1", "bb", "ignored"}), Json::array({0, "b0", "aa"})});
    const FirmwareImage image = dornik::parseFirmwareImage(file);
    // The three parts are packed at 1000 steps each: 2.3.4 gives 2*1000000 + 3*1000 + 4 = 2003004.
    // The checks refuse a part above 999, which keeps the parts from running into each other.
    EXPECT_EQ(image.versionNumber, 2003004u);
    EXPECT_EQ(image.versionText, "2.3.4");
    EXPECT_EQ(image.type, FirmwareImage::Bootloader);
    EXPECT_EQ(image.shm, 3);
    EXPECT_EQ(image.size, 256);
    EXPECT_EQ(image.hash, "9f86d081884c7d65");
    // Blocks are put in index order: the element with index 0 comes first although it was listed
    // second. The fourth element "ignored" is not an error.
    ASSERT_EQ(image.blocks.size(), 2u);
    EXPECT_EQ(image.blocks[0].id, "b0");
    EXPECT_EQ(image.blocks[1].data, "bb");
    Json bare = validFile();
    bare.erase("type");
    bare.erase("shm");
    // Without a type the image counts as an application, and without shm it takes shm 1.
    EXPECT_EQ(dornik::parseFirmwareImage(bare).type, FirmwareImage::Application);
    EXPECT_EQ(dornik::parseFirmwareImage(bare).shm, 1);
    FirmwareImage checked;
    // An empty reason means the file passed, and only then is the image filled, here with the
    // three default blocks.
    EXPECT_EQ(dornik::firmwareFileProblem(bare, checked), "");
    EXPECT_EQ(checked.blocks.size(), 3u);
}

// Every check a file must pass, each failing alone: the reason names the check.
TEST(DornikFirmwareFile, EachCheckRefusesTheFile) {
    // Each case starts from a valid file, spoils one member and expects the reason to contain the
    // given text. Only containment is checked, so the cases pin the wording of the check, not the
    // whole message.
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
        const char* reason;
    };
    // Builds a spoiler that replaces the whole block list; the list is captured by value, so each
    // case keeps its own copy.
    const auto setBlocks = [](Json blocks) { return [blocks](Json& f) { f["blocks"] = blocks; }; };
    // The expected "size 1048577 above" for kMaxFirmwareImageSize + 1 shows the cap is 1048576.
    // With two blocks the indices must lie in 0..1, so index 2 is outside even though index 1 is
    // missing. In the CR and LF cases the text after the break is shaped like a bootloader
    // command, and each such file must be refused.
    const Case cases[] = {
        {"two-part version", [](Json& f) { f["version"] = "2.2"; }, "not three numbers"},
        {"four-part version", [](Json& f) { f["version"] = "2.2.0.1"; }, "not three numbers"},
        {"part above 999", [](Json& f) { f["version"] = "2.1000.0"; }, "not three numbers"},
        {"letters in version", [](Json& f) { f["version"] = "2.2.0b"; }, "not three numbers"},
        {"blank in version", [](Json& f) { f["version"] = "2.2.0 x"; }, "not three numbers"},
        {"no version", [](Json& f) { f.erase("version"); }, "no version"},
        {"version a number", [](Json& f) { f["version"] = 220; }, "version is not a text"},
        {"type other", [](Json& f) { f["type"] = "firmware"; }, "neither bootloader nor app"},
        {"type a number", [](Json& f) { f["type"] = 1; }, "type is not a text"},
        {"size 0", [](Json& f) { f["size"] = 0; }, "size missing or not above 0"},
        {"size absent", [](Json& f) { f.erase("size"); }, "size missing or not above 0"},
        {"size negative", [](Json& f) { f["size"] = -5; }, "size missing or not above 0"},
        {"size above the cap", [](Json& f) { f["size"] = dornik::kMaxFirmwareImageSize + 1; }, "size 1048577 above"},
        {"size beyond 64 bits", [](Json& f) { f["size"] = uint64_t(1) << 63; }, "above"},
        {"size as text", [](Json& f) { f["size"] = "256"; }, "size is not an integer"},
        {"no hash", [](Json& f) { f.erase("hash"); }, "no hash"},
        {"empty hash", [](Json& f) { f["hash"] = ""; }, "no hash"},
        {"blank in hash", [](Json& f) { f["hash"] = "ab cd"; }, "hash holds a blank"},
        {"CR in hash", [](Json& f) { f["hash"] = "ab\rbu 9.9.9"; }, "hash holds a blank"},
        {"shm as text", [](Json& f) { f["shm"] = "1"; }, "shm is not an integer"},
        {"shm beyond 32 bits", [](Json& f) { f["shm"] = int64_t(1) << 40; }, "out of range"},
        {"no blocks", [](Json& f) { f.erase("blocks"); }, "no blocks"},
        {"empty block list", setBlocks(Json::array()), "no blocks"},
        {"blocks not a list", [](Json& f) { f["blocks"] = "b0"; }, "blocks is not a list"},
        {"gap", setBlocks(Json::array({Json::array({0, "b0", "aa"}), Json::array({2, "b2", "cc"})})),
         "block index 2 outside 0..1"},
        {"index twice", setBlocks(Json::array({Json::array({0, "b0", "aa"}), Json::array({0, "b1", "bb"})})),
         "block index 0 given twice"},
        {"negative index", setBlocks(Json::array({Json::array({-1, "b0", "aa"})})), "outside 0..0"},
        {"index as text", setBlocks(Json::array({Json::array({"0", "b0", "aa"})})), "no integer index"},
        {"short element", setBlocks(Json::array({Json::array({0, "b0"})})), "is not [index, id, data]"},
        {"empty block id", setBlocks(Json::array({Json::array({0, "", "aa"})})), "block 0 has no id"},
        {"blank in block id", setBlocks(Json::array({Json::array({0, "b 0", "aa"})})), "id of block 0 holds"},
        {"CR in block data", setBlocks(Json::array({Json::array({0, "b0", "aa\rbus 0x00000001 x"})})),
         "data of block 0 holds CR, LF or NUL"},
        {"LF in block data", setBlocks(Json::array({Json::array({0, "b0", "aa\nama"})})), "CR, LF or NUL"},
        {"NUL in block data", setBlocks(Json::array({Json::array({0, "b0", std::string("aa\0bb", 5)})})),
         "CR, LF or NUL"},
        {"not an object", [](Json& f) { f = Json::array({1, 2}); }, "not a JSON object"},
    };
    for (const auto& c : cases) {
        Json file = validFile();
        c.spoil(file);
        FirmwareImage image;
        const std::string reason = dornik::firmwareFileProblem(file, image);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        // A refused file leaves the image empty, not partly filled with the members read before
        // the failing check.
        EXPECT_TRUE(image.empty()) << c.name;
    }
}

// Which file of a folder becomes the pending image.
TEST(DornikLookupFirmware, ChoosesTheNewestCheckedFile) {
    struct File {
        std::string name;
        Json content;
    };
    // withHash and withShm copy the file, change one member and return the copy, so one validFile
    // can seed several files.
    const auto withHash = [](Json f, const char* hash) {
        f["hash"] = hash;
        return f;
    };
    const auto withShm = [](Json f, int shm) {
        f["shm"] = shm;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        dornik::FirmwareTarget target;
        std::string version; // of the chosen image; "" none
        std::string hash;
        int32_t type;
    };
    // revB differs from the default only by kind 2, which selects the DornikRevB prefix; shm2
    // differs only by bootloader shm 2.
    dornik::FirmwareTarget revB = dornikAt();
    revB.deviceKind = 2;
    dornik::FirmwareTarget shm2 = dornikAt();
    shm2.bootloaderShm = 2;
    // A file counts only when its prefix, underscore and .json ending match the adapter, compared
    // without regard to case. It must pass every check and carry the adapter bootloader's shm. An
    // application must be newer than the firmware, a bootloader newer than the bootloader, and a
    // newer bootloader is taken before a newer application. Versions compare numerically, so
    // 2.10.0 beats 2.3.0. Equal versions go to the name first in case-insensitive order. Empty
    // adapter versions let even 0.0.1 count as newer.
    const Case cases[] = {
        {"equal versions: first by name ignoring case",
         {{"Dornik_b.json", withHash(validFile("2.2.0"), "B")}, {"dornik_A.JSON", withHash(validFile("2.2.0"), "A")}},
         dornikAt(), "2.2.0", "A", FirmwareImage::Application},
        {"newest of several",
         {{"Dornik_1.json", validFile("2.2.0")}, {"Dornik_2.json", validFile("2.10.0")}, {"Dornik_3.json", validFile("2.3.0")}},
         dornikAt(), "2.10.0", "9f86d081884c7d65", FirmwareImage::Application},
        {"bootloader before application",
         {{"Dornik_app.json", validFile("2.5.0")}, {"Dornik_boot.json", validFile("1.1.0", "bootloader")}},
         dornikAt(), "1.1.0", "9f86d081884c7d65", FirmwareImage::Bootloader},
        {"bootloader not newer: the application",
         {{"Dornik_app.json", validFile("2.5.0")}, {"Dornik_boot.json", validFile("1.0.0", "bootloader")}},
         dornikAt(), "2.5.0", "9f86d081884c7d65", FirmwareImage::Application},
        {"application compared with the firmware, bootloader with the bootloader",
         {{"Dornik_boot.json", validFile("2.0.0", "bootloader")}}, dornikAt("2.1.0", "1.9.0"), "2.0.0",
         "9f86d081884c7d65", FirmwareImage::Bootloader},
        {"not newer", {{"Dornik_same.json", validFile("2.1.0")}, {"Dornik_old.json", validFile("2.0.9")}},
         dornikAt(), "", "", 0},
        {"shm of the bootloader must match", {{"Dornik_a.json", withShm(validFile(), 2)}}, dornikAt(), "", "", 0},
        {"shm matching the bootloader shm", {{"Dornik_a.json", withShm(validFile(), 2)}}, shm2, "2.2.0",
         "9f86d081884c7d65", FirmwareImage::Application},
        {"refused newest leaves the older",
         {{"Dornik_a.json", validFile("2.2.0")}, {"Dornik_b.json", withHash(validFile("2.9.0"), "")}}, dornikAt(),
         "2.2.0", "9f86d081884c7d65", FirmwareImage::Application},
        {"other prefixes are not read",
         {{"DornikRevB_a.json", validFile("2.5.0")}, {"Dornik_a.txt", validFile("2.6.0")},
          {"Dornika.json", validFile("2.7.0")}, {"Fennry_a.json", validFile("2.8.0")}},
         dornikAt(), "", "", 0},
        {"Rev. B reads its own prefix", {{"Dornik_a.json", validFile("2.5.0")}, {"DornikRevB_a.json", validFile("2.6.0")}},
         revB, "2.6.0", "9f86d081884c7d65", FirmwareImage::Application},
        {"adapter without versions", {{"Dornik_a.json", validFile("0.0.1")}}, dornikAt("", ""), "0.0.1",
         "9f86d081884c7d65", FirmwareImage::Application},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps the files of one row from being seen by the next.
        TempFolder folder;
        for (const auto& f : c.files)
            folder.write(f.name, f.content.dump());
        Logger logger;
        logger.setEnabled(true);
        // "ttyD" is the port name lookup puts into its log lines; the logger is enabled so
        // refusals are recorded, though this test reads only the chosen image.
        const FirmwareImage image = dornik::lookupFirmware(folder.path, c.target, &logger, "ttyD");
        EXPECT_EQ(image.versionText, c.version) << c.name;
        EXPECT_EQ(image.hash, c.hash) << c.name;
        // An empty expected version means no file qualified and the image must be empty; otherwise
        // the type is checked as well.
        if (!c.version.empty()) {
            EXPECT_EQ(image.type, c.type) << c.name;
            EXPECT_FALSE(image.empty()) << c.name;
        } else {
            EXPECT_TRUE(image.empty()) << c.name;
        }
    }
}

// Every refused file: one line that names the file (escaped) and the check it failed.
TEST(DornikLookupFirmware, RefusedFilesAreLoggedOnceWithTheirCheck) {
    // Ten files, each failing a different check, and no valid one: the result must be empty and
    // each refusal logged exactly once.
    TempFolder folder;
    Json gap = validFile("2.5.0");
    gap["blocks"] = Json::array({Json::array({0, "b0", "aa"}), Json::array({2, "b2", "cc"})});
    Json cr = validFile("2.5.0");
    cr["blocks"] = Json::array({Json::array({0, "b0", "aa\rabu"})});
    Json shm = validFile("2.5.0");
    shm["shm"] = 7;
    folder.write("Dornik_gap.json", gap.dump());
    folder.write("Dornik_cr.json", cr.dump());
    folder.write("Dornik_shm.json", shm.dump());
    // The angle brackets show that file names are escaped in the log: the line reads &lt;b&gt;,
    // and no raw "<b>" appears anywhere. The content also fails, with a two-part version.
    folder.write("Dornik_<b>.json", validFile("2.5").dump());
    // Cut off in the middle of an object, so it fails at parsing, before any member check.
    folder.write("Dornik_broken.json", "{\"version\": \"2.5.0\",");
    folder.write("Dornik_list.json", "[1, 2]");
    // One byte above the file cap, which the expected reason gives as 8388608 bytes; the file is
    // refused on size rather than as invalid JSON, though it holds only blanks.
    folder.write("Dornik_big.json", std::string(dornik::kMaxFirmwareFileBytes + 1, ' '));
    // A directory with a matching name is refused as not a regular file and logged, not skipped
    // silently.
    fs::create_directory(folder.path + "/Dornik_dir.json");
    // Endless or blocking sources are never opened.
    ASSERT_EQ(mkfifo((folder.path + "/Dornik_fifo.json").c_str(), 0600), 0);
    // Whether or not the link is followed, neither the link nor the device it points to is a
    // regular file, so it fails that check.
    fs::create_symlink("/dev/zero", folder.path + "/Dornik_zero.json");
    Logger logger;
    logger.setEnabled(true);
    const FirmwareImage image = dornik::lookupFirmware(folder.path, dornikAt(), &logger, "ttyD");
    EXPECT_TRUE(image.empty());
    const auto lines = drainTexts(logger);
    const char* expected[][2] = {
        {"Dornik_gap.json refused: ", "block index 2 outside 0..1"},
        {"Dornik_cr.json refused: ", "data of block 0 holds CR, LF or NUL"},
        {"Dornik_shm.json refused: ", "shm 7 is not the adapter's bootloader shm 1"},
        {"Dornik_&lt;b&gt;.json refused: ", "version \"2.5\" is not three numbers"},
        {"Dornik_broken.json refused: ", "not valid JSON"},
        {"Dornik_list.json refused: ", "not a JSON object"},
        {"Dornik_big.json refused: ", "larger than 8388608 bytes"},
        {"Dornik_dir.json refused: ", "not a regular file"},
        {"Dornik_fifo.json refused: ", "not a regular file"},
        {"Dornik_zero.json refused: ", "not a regular file"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(countContaining(lines, std::string(e[0]) + e[1]), 1) << e[0];
    // Exactly ten refused lines, one per file, so no file is reported twice or under a second
    // check.
    EXPECT_EQ(countContaining(lines, "refused"), 10);
    EXPECT_EQ(countContaining(lines, "<b>"), 0);
}

TEST(DornikLookupFirmware, MissingFolderGivesNoImage) {
    Logger logger;
    // A folder that does not exist gives an empty image, not an error.
    EXPECT_TRUE(dornik::lookupFirmware("/nonexistent/dornikfw", dornikAt(), &logger, "ttyD").empty());
    // Adapter versions of 999.999.999 leave nothing that could be newer, so an empty path gives no
    // image whatever the current directory holds.
    EXPECT_TRUE(dornik::lookupFirmware("", dornikAt("999.999.999", "999.999.999"), &logger, "ttyD").empty());
}

namespace {

// The adapter in command mode, as far as a flash needs it: "ai" answered from a configurable
// object passed through the flash sim, every other command handed to the flash sim. Each object goes
// out in the end form of the rig: closing brace, NUL, or pretty-printed with CRs.
class FlashAdapter : public FakeComPort::Peer {
public:
    // The three forms in which each object sent back ends, applied by framed().
    enum class End { Brace, Nul, Pretty };

    DornikFlashSim sim;
    // The stored answer to "ai"; it reports bootloader 1.0.0 and firmware 2.1.0, both with shm 1,
    // which fits the rig's default application image 2.2.0.
    Json ai;
    End end = End::Brace;
    // Every command cut from the written bytes, in order, for comparison with the expected
    // sequence.
    std::vector<std::string> commands;

    FlashAdapter() {
        ai["cmd"] = "ai";
        ai["success"] = true;
        ai["bootloader_info"] = {{"version", "1.0.0"}, {"shm", 1}};
        ai["firmware_info"] = {{"version", "2.1.0"}, {"shm", 1}};
        ai["chip_type"] = "0x26113F37";
    }

    void onEvent(FakeComPort& port, const FakeComPort::LineEvent& ev) override {
        // Only bytes the link writes carry commands; other port events are ignored.
        if (ev.kind != FakeComPort::LineEvent::Write)
            return;
        // The cutter may hold part of a command until the rest is written and may return several
        // from one write, so each returned command is answered in turn.
        for (const std::string& command : cutter_.feed(ev.bytes)) {
            commands.push_back(command);
            std::vector<std::string> out;
            if (command == "ai") {
                Json answer = ai;
                // The sim adjusts a copy, not the stored ai, so the answer can follow the sim's
                // state while ai keeps its defaults.
                sim.adjustAdapterInfo(answer);
                out.push_back(answer.dump());
            } else {
                // The sim may put zero, one or several objects into out; an empty out means the
                // adapter stays silent.
                sim.handle(command, out);
            }
            std::string bytes;
            for (const std::string& object : out)
                bytes += framed(object);
            // Nothing is fed when out is empty; replies arrive 300000 ns, 0.3 ms, after the write
            // that caused them.
            if (!bytes.empty())
                port.feed(bytes, ev.atNs + 300000);
        }
    }

private:
    std::string framed(const std::string& object) const {
        if (end == End::Nul)
            return object + std::string(1, '\0');
        if (end == End::Pretty) {
            // Re-serialises with an indent of one, turns every LF into CR and adds a trailing CR,
            // giving the CR-separated pretty form.
            std::string text = Json::parse(object).dump(1);
            for (char& c : text)
                if (c == '\n')
                    c = '\r';
            return text + "\r";
        }
        return object;
    }
    // Keeps partial commands from one write to the next.
    fixtures::DornikCommandCutter cutter_;
};

// A fake port, the simulated adapter and a link wired together; each test builds a fresh rig, so
// the command list and the sim state start empty.
struct FlashRig {
    fixtures::VirtualClock clock;
    FakeComPort port{"ttyDORNIK"};
    FlashAdapter adapter;
    Logger logger;
    // Declared after logger, so the pointer handed to the link refers to a logger that is already
    // constructed.
    dornik::Link link{&logger, "ttyDORNIK"};

    FlashRig() {
        logger.setEnabled(true);
        port.setEcho(false);
        port.open();
        port.setParameters(12345678, 8, 'N', 1, 0);
        port.setPeer(&adapter);
        link.setPort(&port);
    }
    // Members are destroyed in reverse order, the adapter before the port, so the peer is detached
    // first and the port cannot call into a destroyed adapter.
    ~FlashRig() { port.setPeer(nullptr); }

    // As the machine does it: "amb", then a fresh "ai" that must say bootloader.
    bool switchToBootloader() {
        // A resend interval of 0 means "amb" is written once and waited for up to 200 ms.
        const auto answer = link.execHwCmd("amb", 200, 0);
        if (!answer || !dornik::answerSuccess(*answer))
            return false;
        dornik::AdapterInfo fresh;
        // A fresh AdapterInfo keeps earlier state from passing the check: only a new "ai" answer
        // reporting bootloader mode gives true.
        return link.updateAdapterInfo(dornik::kUsbIdDornik, fresh) && fresh.bootloaderMode;
    }
    bool flash(const FirmwareImage& image) {
        // The switch goes in as a callback, so other tests can replace it to see whether
        // flashFirmware reaches the switch at all.
        return dornik::flashFirmware(
            link, image, [this] { return switchToBootloader(); }, &logger, "ttyDORNIK");
    }
};

// Images for the flash tests pass through firmwareFileProblem, so they are checked images; a
// failing check marks the calling test failed.
FirmwareImage validImage(const std::string& version = "2.2.0", const std::string& type = "app") {
    FirmwareImage image;
    EXPECT_EQ(dornik::firmwareFileProblem(validFile(version, type), image), "");
    return image;
}

} // namespace

TEST(DornikFlashFirmware, ApplicationImageCommandByCommand) {
    // The same flash runs with each end form, so the reader must cut the replies alike whichever
    // form the adapter uses.
    for (const auto end : {FlashAdapter::End::Brace, FlashAdapter::End::Nul, FlashAdapter::End::Pretty}) {
        FlashRig rig;
        rig.adapter.end = end;
        ASSERT_TRUE(rig.flash(validImage("2.2.0")));
        // Switch (amb, ai), then bu with the version and one bub per block with its id and data in
        // image order. Then bus with the size as eight hex digits (256 gives 0x00000100) and the
        // hash, then ama and amb.
        const std::vector<std::string> expected = {
            "amb", "ai", "bu 2.2.0", "bub b0 00112233", "bub b1 44556677", "bub b2 8899aabb",
            "bus 0x00000100 9f86d081884c7d65", "ama", "amb",
        };
        EXPECT_EQ(rig.adapter.commands, expected);
        // The sim records one applied image: an application with all three blocks.
        ASSERT_EQ(rig.adapter.sim.applied.size(), 1u);
        EXPECT_EQ(rig.adapter.sim.applied[0].type, "app");
        EXPECT_EQ(rig.adapter.sim.applied[0].blocks.size(), 3u);
        // The next adapter information reads the new version.
        dornik::AdapterInfo info;
        // The rig's ai object still says 2.1.0, so the 2.2.0 read here comes from the sim's
        // adjustment after the flash.
        ASSERT_TRUE(rig.link.updateAdapterInfo(dornik::kUsbIdDornik, info));
        EXPECT_EQ(info.firmwareVersion, std::optional<std::string>("2.2.0"));
    }
}

TEST(DornikFlashFirmware, BootloaderImageEndsWithAbu) {
    FlashRig rig;
    // A bootloader image ends with ama followed by abu, where an application flash ends with amb.
    // The sim then reports bootloader version 1.1.0.
    ASSERT_TRUE(rig.flash(validImage("1.1.0", "bootloader")));
    // Guards the index arithmetic below, which needs at least two commands.
    ASSERT_GE(rig.adapter.commands.size(), 2u);
    EXPECT_EQ(rig.adapter.commands[rig.adapter.commands.size() - 2], "ama");
    EXPECT_EQ(rig.adapter.commands.back(), "abu");
    ASSERT_EQ(rig.adapter.sim.applied.size(), 1u);
    EXPECT_EQ(rig.adapter.sim.applied[0].type, "bootloader");
    EXPECT_EQ(rig.adapter.sim.bootloaderVersion, std::optional<std::string>("1.1.0"));
}

// Every fault of the bootloader: the flash fails, and the failing command is the last one sent.
TEST(DornikFlashFirmware, EachFaultEndsTheFlashAtOnce) {
    using Reply = DornikFlashSim::Reply;
    // A fault is set in the sim before the flash. Each case checks the result, the last command
    // sent and, on failure, one logged line.
    struct Case {
        const char* name;
        std::function<void(DornikFlashSim&)> fault;
        const char* type;
        bool result;
        std::string lastCommand;
        const char* logged;
    };
    // bub failures are counted per block: block 1 failing three times ends the flash after three
    // tries, while two failures still pass on the third. noBlockRequests shows the blocks go out
    // without the adapter asking. Cases that pass end with the usual final amb.
    const Case cases[] = {
        {"amb refused", [](DornikFlashSim& s) { s.faults.replies["amb"] = Reply::Failure; }, "app", false, "amb",
         "does not report bootloader mode"},
        {"amb silent", [](DornikFlashSim& s) { s.faults.replies["amb"] = Reply::Silent; }, "app", false, "amb",
         "does not report bootloader mode"},
        {"no bootloader after amb", [](DornikFlashSim& s) { s.faults.noBootloaderAfterAmb = true; }, "app", false,
         "ai", "does not report bootloader mode"},
        {"bu refused", [](DornikFlashSim& s) { s.faults.replies["bu"] = Reply::Failure; }, "app", false, "bu 2.2.0",
         "bu without success"},
        {"bu silent", [](DornikFlashSim& s) { s.faults.replies["bu"] = Reply::Silent; }, "app", false, "bu 2.2.0",
         "bu without success"},
        {"bub fails three times", [](DornikFlashSim& s) { s.faults.bubFailures[1] = 3; }, "app", false,
         "bub b1 44556677", "block 1 of 3 without success after 3 tries"},
        {"bub fails twice, third try passes", [](DornikFlashSim& s) { s.faults.bubFailures[1] = 2; }, "app", true,
         "amb", ""},
        {"no block requests: the blocks still go", [](DornikFlashSim& s) { s.faults.noBlockRequests = true; }, "app",
         true, "amb", ""},
        {"bus refused", [](DornikFlashSim& s) { s.faults.replies["bus"] = Reply::Failure; }, "app", false,
         "bus 0x00000100 9f86d081884c7d65", "bus without success"},
        {"ama refused", [](DornikFlashSim& s) { s.faults.replies["ama"] = Reply::Failure; }, "app", false, "ama",
         "ama without success"},
        {"abu silent", [](DornikFlashSim& s) { s.faults.replies["abu"] = Reply::Silent; }, "bootloader", false, "abu",
         "abu without success"},
    };
    for (const auto& c : cases) {
        FlashRig rig;
        c.fault(rig.adapter.sim);
        // Bootloader cases flash 1.1.0 and the others 2.2.0, the same images as the passing tests.
        const bool bootloader = std::string(c.type) == "bootloader";
        EXPECT_EQ(rig.flash(validImage(bootloader ? "1.1.0" : "2.2.0", c.type)), c.result) << c.name;
        ASSERT_FALSE(rig.adapter.commands.empty()) << c.name;
        EXPECT_EQ(rig.adapter.commands.back(), c.lastCommand) << c.name;
        const auto lines = drainTexts(rig.logger);
        if (!c.result) {
            // One "firmware flash of" line for the failure, plus a second once the sim has seen
            // bu, so the expected count follows how far the flash got.
            EXPECT_EQ(countContaining(lines, "firmware flash of"), 1 + (rig.adapter.sim.count("bu") > 0)) << c.name;
            EXPECT_EQ(countContaining(lines, c.logged), 1) << c.name;
            // A failed flash applies no image, even when only the last step failed.
            EXPECT_TRUE(rig.adapter.sim.applied.empty()) << c.name;
            // Let any late bytes arrive: nothing more is sent once the flash has ended.
            const size_t sent = rig.adapter.commands.size();
            rig.link.readJsonObject(50);
            EXPECT_EQ(rig.adapter.commands.size(), sent) << c.name;
        }
    }
}

// The blocks go in the image's order whatever a block request names: the adapter checks size and
// hash at "bus". A request that names another block is said once, at priority 2.
TEST(DornikFlashFirmware, BlockRequestsNumberedOtherwiseChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(DornikFlashSim&)> numbering;
        const char* logged;
    };
    // requestBase 1 numbers every request one too high, yet only one line may be logged.
    // wrongRequestBefore makes one request name the block after the one due: 1 gives block 2 for
    // 1, 0 gives block 1 for 0.
    const Case cases[] = {
        {"numbered from 1", [](DornikFlashSim& s) { s.faults.requestBase = 1; },
         "asks for block 1 where block 0 is next"},
        {"one request names the block after", [](DornikFlashSim& s) { s.faults.wrongRequestBefore = 1; },
         "asks for block 2 where block 1 is next"},
        {"the first names the block after", [](DornikFlashSim& s) { s.faults.wrongRequestBefore = 0; },
         "asks for block 1 where block 0 is next"},
    };
    for (const auto& c : cases) {
        FlashRig rig;
        // Lowers the minimum priority to Data so the mismatch line is kept for the check below.
        rig.logger.setMinimumPriority(LogPriority::Data);
        c.numbering(rig.adapter.sim);
        ASSERT_TRUE(rig.flash(validImage("2.2.0"))) << c.name;
        const std::vector<std::string> expected = {
            "amb", "ai", "bu 2.2.0", "bub b0 00112233", "bub b1 44556677", "bub b2 8899aabb",
            "bus 0x00000100 9f86d081884c7d65", "ama", "amb",
        };
        // The same command sequence as an undisturbed flash: a request that names another block
        // changes nothing that is sent.
        EXPECT_EQ(rig.adapter.commands, expected) << c.name;
        ASSERT_EQ(rig.adapter.sim.applied.size(), 1u) << c.name;
        EXPECT_EQ(rig.adapter.sim.applied[0].blocks.size(), 3u) << c.name;
        int said = 0;
        for (const auto& e : rig.logger.drain())
            if (e.text.find("asks for block") != std::string::npos) {
                ++said;
                EXPECT_EQ(e.priority, 2) << c.name;
                EXPECT_NE(e.text.find(c.logged), std::string::npos) << c.name << ": " << e.text;
            }
        // Exactly one such line, even when every request is off, as with numbering from 1.
        EXPECT_EQ(said, 1) << c.name;
    }
}

// An image that did not pass every check is never flashed, not even "amb" goes out.
TEST(DornikFlashFirmware, UncheckedImageSendsNothing) {
    // Each spoil breaks one rule after the image passed firmwareFileProblem, so flashFirmware must
    // check the image again itself.
    struct Case {
        const char* name;
        std::function<void(FirmwareImage&)> spoil;
    } cases[] = {
        {"empty", [](FirmwareImage& i) { i = FirmwareImage(); }},
        {"no hash", [](FirmwareImage& i) { i.hash.clear(); }},
        {"size 0", [](FirmwareImage& i) { i.size = 0; }},
        {"no blocks", [](FirmwareImage& i) { i.blocks.clear(); }},
        {"no version", [](FirmwareImage& i) { i.versionText.clear(); }},
        {"gap as an empty block", [](FirmwareImage& i) { i.blocks[1] = FirmwareBlock(); }},
        {"CR in block data", [](FirmwareImage& i) { i.blocks[0].data += "\rabu"; }},
        {"CR in version", [](FirmwareImage& i) { i.versionText = "2.2.0\rama"; }},
        {"type other", [](FirmwareImage& i) { i.type = FirmwareImage::Other; }},
    };
    for (const auto& c : cases) {
        FlashRig rig;
        FirmwareImage image = validImage();
        c.spoil(image);
        // The callback records that it was called; "asked = true" also yields true, so a call
        // would let the flash go on.
        bool asked = false;
        EXPECT_FALSE(dornik::flashFirmware(
            rig.link, image, [&] { return asked = true; }, &rig.logger, "ttyDORNIK"))
            << c.name;
        EXPECT_FALSE(asked) << c.name;
        // The refusal comes before the switch callback, so the adapter's command list stays empty.
        EXPECT_TRUE(rig.adapter.commands.empty()) << c.name;
        // Exactly one refusal line per image.
        EXPECT_EQ(countContaining(drainTexts(rig.logger), "firmware image not flashed"), 1) << c.name;
    }
}

TEST(DornikFlashFirmware, ExceptionFromTheSwitchFailsTheFlash) {
    FlashRig rig;
    // The switch throws instead of returning. flashFirmware catches it, returns false and logs the
    // exception's text.
    EXPECT_FALSE(dornik::flashFirmware(
        rig.link, validImage(), []() -> bool { throw std::runtime_error("port gone"); }, &rig.logger, "ttyDORNIK"));
    // The throwing callback stands where "amb" would be sent, so nothing is written.
    EXPECT_TRUE(rig.adapter.commands.empty());
    EXPECT_EQ(countContaining(drainTexts(rig.logger), "exception: port gone"), 1);
}

TEST(DornikWaitFirmwareBlockRequest, ReadsTheBlockNumber) {
    // Block numbers are hex text with 0x or 0X: "0x1a" gives 26, "0X0F" gives 15. A request
    // without a block, or with a number instead of text, still counts but gives -1. Text that is
    // not such hex, lacks the prefix or needs more than 32 bits gives kBlockUnreadable. Objects
    // before the request are passed over, and an object with block before event is not taken as a
    // request.
    struct Case {
        const char* name;
        std::string bytes;
        bool result;
        int block;
    } cases[] = {
        {"hex block", R"({"event":"request_firmware_block","block":"0x1a"})", true, 26},
        {"upper-case hex", R"({"event":"request_firmware_block","block":"0X0F"})", true, 15},
        {"no block member", R"({"event":"request_firmware_block"})", true, -1},
        {"block not a text", R"({"event":"request_firmware_block","block":3})", true, -1},
        {"unreadable block", R"({"event":"request_firmware_block","block":"0xzz"})", true, dornik::kBlockUnreadable},
        {"block without 0x", R"({"event":"request_firmware_block","block":"12"})", true, dornik::kBlockUnreadable},
        {"block too large", R"({"event":"request_firmware_block","block":"0x1ffffffff"})", true,
         dornik::kBlockUnreadable},
        {"other objects first", R"({"cmd":"bub","success":true}{"event":"can1_rx","id":"0x7e8"})"
                                R"({"event":"request_firmware_block","block":"0x2"})", true, 2},
        {"event name elsewhere", R"({"block":"0x2","event":"request_firmware_block"})", false, -1},
        {"nothing", "", false, -1},
    };
    for (const auto& c : cases) {
        FlashRig rig;
        // The bytes arrive 5 ms from now, inside the 200 ms wait.
        if (!c.bytes.empty())
            rig.port.feed(c.bytes, FakeComPort::nowNs() + 5000000);
        // Starts at 99 so the test sees that the block is written even when the wait fails; it is
        // -1 then.
        int block = 99;
        const double before = rig.clock.nowMs();
        EXPECT_EQ(dornik::waitFirmwareBlockRequest(rig.link, 200, &block), c.result) << c.name;
        EXPECT_EQ(block, c.block) << c.name;
        if (!c.result) {
            // A failed wait lasts the full 200 ms on the virtual clock, with less than 10 ms over.
            EXPECT_GE(rig.clock.nowMs() - before, 200.0) << c.name;
            EXPECT_LT(rig.clock.nowMs() - before, 210.0) << c.name;
        }
    }
}
