// The registry back ends: the key tree, the file that keeps the user's keys, and the machine view
// built from a sysfs tree.
#include "platform/Registry.h"
#include "tests/fixtures/SysfsTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <map>

namespace {

using platform::RegistryType;
using platform::RegistryValue;

std::string text(const std::optional<RegistryValue>& v) {
    if (!v)
        return "<none>";
    std::string d = v->data;
    if (d.size() >= 2)
        d.resize(d.size() - 2);
    return platform::utf16leToUtf8(d);
}

// openKey is called first because the sysfs hive takes a fresh look on each open, as
// EveryOpenTakesAFreshLook shows. A key that does not exist yields an empty map, and only String
// values are taken.
std::map<std::string, std::string> texts(platform::RegistryHive& hive, const std::string& path) {
    std::map<std::string, std::string> out;
    hive.openKey(path);
    if (auto values = hive.values(path))
        for (auto& v : *values)
            if (v.second.type == RegistryType::String)
                out[v.first] = text(v.second);
    return out;
}

// text("abc") is 8 bytes: three little-endian UTF-16 units and a two-byte zero terminator. The
// round trips cover the empty string, two-byte UTF-8 sequences and a four-byte one that needs a
// surrogate pair. dword is stored little-endian, so 0x01020304 becomes 04 03 02 01.
TEST(RegistryValues, TextIsUtf16WithTerminatorAndRoundTrips) {
    auto v = RegistryValue::text("abc");
    EXPECT_EQ(v.data, std::string("a\0b\0c\0\0\0", 8));
    for (std::string s : {"", "COM5", "Gr\xc3\xbc\xc3\x9f" "e", "\xf0\x9f\x94\x8c plug"})
        EXPECT_EQ(platform::utf16leToUtf8(platform::utf8ToUtf16le(s)), s);
    EXPECT_EQ(platform::utf16leToUtf8(platform::utf8ToUtf16le("\xff")), "\xef\xbf\xbd"); // bad byte -> U+FFFD
    EXPECT_EQ(RegistryValue::dword(0x01020304).data, std::string("\x04\x03\x02\x01", 4));
}

// Names match ignoring case but keep the spelling they were created with. createKey makes the
// missing parents (Software and Zelq), and subKeyNames sorts ignoring case ("alpha", "Beta",
// "Ports"). setValue on a missing key fails without creating it.
TEST(MemoryHive, KeysValuesAndCaseInsensitiveNames) {
    auto hive = platform::makeMemoryHive();
    EXPECT_FALSE(hive->openKey("Software\\Zelq"));
    ASSERT_TRUE(hive->createKey("Software\\Zelq\\Ports"));
    EXPECT_TRUE(hive->openKey("SOFTWARE\\zelq"));
    EXPECT_TRUE(hive->createKey("Software\\Zelq\\Beta"));
    EXPECT_TRUE(hive->createKey("software\\ZELQ\\alpha"));
    EXPECT_EQ(*hive->subKeyNames("Software\\Zelq"), (std::vector<std::string>{"alpha", "Beta", "Ports"}));

    EXPECT_FALSE(hive->setValue("Software\\Missing", "x", RegistryValue::text("1")));
    ASSERT_TRUE(hive->setValue("Software\\Zelq", "Zeta", RegistryValue::text("1")));
    ASSERT_TRUE(hive->setValue("Software\\Zelq", "Alpha", RegistryValue::dword(7)));
    ASSERT_TRUE(hive->setValue("Software\\Zelq", "zeta", RegistryValue::text("2"))); // replaces, keeps place
    // Values keep insertion order, not sorted order: Zeta comes before Alpha, and the write under
    // "zeta" kept both the slot and the first spelling.
    auto values = *hive->values("Software\\Zelq");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].first, "Zeta");
    EXPECT_EQ(text(values[0].second), "2");
    EXPECT_EQ(values[1].second.type, RegistryType::Dword);
    EXPECT_EQ(text(hive->value("software\\zelq", "ZETA")), "2");
    EXPECT_FALSE(hive->value("Software\\Zelq", "nothing"));
    EXPECT_FALSE(hive->values("Nope"));
}

// Each test gets its own folder. The hive file sits in sub, which does not exist yet, so the first
// save has to create it.
class FileHiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/registry-file-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir_ = pattern;
        file_ = dir_ + "/sub/registry.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_, file_;
};

// The inner scope ends the first hive before a second one reads the same file, and no .tmp file
// remains once the saves are done.
TEST_F(FileHiveTest, EveryChangeIsSavedAndReadBack) {
    {
        auto hive = platform::makeFileHive(file_);
        ASSERT_TRUE(hive->createKey("Software\\Zelq\\KKL"));
        ASSERT_TRUE(hive->setValue("Software\\Zelq\\KKL", "ttyUSB0", RegistryValue::text("1")));
        ASSERT_TRUE(hive->setValue("Software\\Zelq\\KKL", "raw", RegistryValue::binary(std::string("\0\x01\xff", 3))));
        ASSERT_TRUE(hive->setValue("Software\\Zelq\\KKL", "odd", RegistryValue{RegistryType::String, "abc"}));
    }
    EXPECT_TRUE(std::filesystem::exists(file_));
    EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
    auto again = platform::makeFileHive(file_);
    EXPECT_EQ(text(again->value("Software\\Zelq\\KKL", "ttyUSB0")), "1");
    EXPECT_EQ(again->value("Software\\Zelq\\KKL", "raw")->data, std::string("\0\x01\xff", 3));
    // A text value without its terminator is kept byte for byte, not "mended".
    EXPECT_EQ(again->value("Software\\Zelq\\KKL", "odd")->data, "abc");
    // The order of values survives the reload too: ttyUSB0 was set first.
    EXPECT_EQ(again->values("Software\\Zelq\\KKL")->front().first, "ttyUSB0");
}

// Reads the whole file as bytes; a file that cannot be opened gives the empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry of a folder with its bytes, to show that nothing in it changed.
std::map<std::string, std::string> folderContents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out[e.path().filename().string()] = e.is_regular_file() ? fileText(e.path().string()) : "<not a file>";
    return out;
}

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& t : texts)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

// Four kinds of broken content: bad syntax, an unclosed array, a valid document of the wrong shape
// and 100000 levels of nesting. Each load moves the bad file aside under the first free name
// (.broken, then .broken.1 and so on), so no earlier copy is overwritten, and the hive starts
// empty.
TEST_F(FileHiveTest, EveryBrokenFileIsKeptUnderItsOwnName) {
    std::filesystem::create_directories(dir_ + "/sub");
    const std::string broken[] = {"{ not json", "[1, 2", "{\"values\": 7}",
                                  std::string(100000, '[') + std::string(100000, ']')};
    const char* names[] = {".broken", ".broken.1", ".broken.2", ".broken.3"};
    for (int i = 0; i < 4; ++i) {
        // Overwrites the sound file that the previous round's createKey saved.
        std::ofstream(file_) << broken[i];
        auto hive = platform::makeFileHive(file_);
        EXPECT_FALSE(hive->openKey("Software"));
        const auto notices = hive->takeNotices();
        ASSERT_EQ(notices.size(), 1u) << i;
        EXPECT_NE(notices[0].find("moved to " + file_ + names[i] + " and"), std::string::npos) << notices[0];
        EXPECT_TRUE(hive->takeNotices().empty()) << "each notice is given once";
        // Writes a fresh file at file_, which the next round replaces with broken content.
        ASSERT_TRUE(hive->createKey("Software"));
        EXPECT_TRUE(hive->takeNotices().empty());
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(fileText(file_ + names[i]), broken[i]) << names[i];
    // The last round's createKey left a readable file behind.
    EXPECT_TRUE(platform::makeFileHive(file_)->openKey("Software")) << "the new file is sound";
}

// A file that is there but cannot be read stays byte for byte what it was, and so does its
// folder; the hive works in memory and says once why nothing is saved.
TEST_F(FileHiveTest, AFileThatCannotBeReadIsNeverReplaced) {
    // make builds the case in the folder and returns the path to open. reason is text the load
    // notice must contain, limit is the size cap passed to makeFileHive, and needsNonRoot marks a
    // case that root would read anyway.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& dir)> make; // returns the hive's path
        const char* reason;
        size_t limit;
        bool needsNonRoot;
    } cases[] = {
        {"no read access",
         [](const std::string& dir) {
             // The content is valid, but after mode 0 this process cannot open it unless it runs
             // as root.
             std::ofstream(dir + "/registry.json") << "{\"values\": [], \"keys\": []}";
             ::chmod((dir + "/registry.json").c_str(), 0);
             return dir + "/registry.json";
         },
         "Permission denied", platform::kMaxRegistryFileBytes, true},
        {"a folder in its place",
         [](const std::string& dir) {
             std::filesystem::create_directory(dir + "/registry.json");
             std::ofstream(dir + "/registry.json/inside") << "keep";
             return dir + "/registry.json";
         },
         "not a regular file", platform::kMaxRegistryFileBytes, false},
        {"a pipe in its place",
         [](const std::string& dir) {
             ::mkfifo((dir + "/registry.json").c_str(), 0600);
             return dir + "/registry.json";
         },
         "not a regular file", platform::kMaxRegistryFileBytes, false},
        {"larger than the limit",
         [](const std::string& dir) {
             // 29 bytes of valid JSON against a limit of 20, so the size alone refuses it.
             std::ofstream(dir + "/registry.json") << "{\"values\": [], \"keys\": []}   ";
             return dir + "/registry.json";
         },
         "larger than the limit of 20 bytes", 20, false},
        {"a path under a file",
         [](const std::string& dir) {
             // A path whose parent is a regular file fails with ENOTDIR, reported as "Not a
             // directory".
             std::ofstream(dir + "/plain") << "not a folder";
             return dir + "/plain/registry.json";
         },
         "Not a directory", platform::kMaxRegistryFileBytes, false},
    };
    for (const Case& c : cases) {
        if (c.needsNonRoot && ::geteuid() == 0)
            continue; // access rights do not hold for root
        // A fresh folder for each case, so leftovers from one case cannot change the next.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const std::string path = c.make(dir_);
        // Snapshot taken before the hive exists; the same listing must come back after the
        // in-memory writes.
        const auto before = folderContents(dir_);
        auto hive = platform::makeFileHive(path, c.limit);
        const auto loadNotices = hive->takeNotices();
        ASSERT_EQ(loadNotices.size(), 1u) << c.name;
        EXPECT_NE(loadNotices[0].find(path), std::string::npos) << loadNotices[0];
        EXPECT_NE(loadNotices[0].find(c.reason), std::string::npos) << loadNotices[0];

        // Still usable, in memory.
        ASSERT_TRUE(hive->createKey("Software\\Zelq")) << c.name;
        ASSERT_TRUE(hive->setValue("Software\\Zelq", "KKL", RegistryValue::text("1"))) << c.name;
        EXPECT_EQ(text(hive->value("Software\\Zelq", "KKL")), "1");
        // The first write after a failed load gives one "not saved" notice, and the later write
        // adds none.
        const auto saveNotices = hive->takeNotices();
        ASSERT_EQ(saveNotices.size(), 1u) << c.name;
        EXPECT_NE(saveNotices[0].find("not saved"), std::string::npos) << saveNotices[0];
        ASSERT_TRUE(hive->setValue("Software\\Zelq", "KKL", RegistryValue::text("2")));
        EXPECT_TRUE(hive->takeNotices().empty()) << "the refusal is told once";

        EXPECT_EQ(folderContents(dir_), before) << c.name;
        ::chmod(path.c_str(), 0600);
    }
}

// /proc/self/mem opens, but its first read fails with EIO, and the path lies outside dir_. The
// hive still keeps changes in memory and reports that they are not saved.
TEST_F(FileHiveTest, AReadErrorLeavesTheFileAlone) {
    // Reading this file at its start fails with an I/O error, even for root.
    auto hive = platform::makeFileHive("/proc/self/mem");
    const auto notices = hive->takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("/proc/self/mem cannot be read (Input/output error)"), std::string::npos) << notices[0];
    EXPECT_TRUE(hive->createKey("Software"));
    EXPECT_TRUE(anyContains(hive->takeNotices(), "not saved"));
}

TEST_F(FileHiveTest, AFailedSaveNamesTheFileAndTheReason) {
    // A non-empty folder holds the .tmp name, so a save cannot write its temporary file. createKey
    // then fails, and lastFailure names that path with the errno text.
    std::filesystem::create_directories(dir_ + "/sub/registry.json.tmp/x"); // the temporary name is taken
    auto hive = platform::makeFileHive(file_);
    EXPECT_FALSE(hive->createKey("Software"));
    const std::string why = hive->lastFailure();
    EXPECT_NE(why.find(file_ + ".tmp"), std::string::npos) << why;
    EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
}

// Each kind of tty lands in the key the enumeration reads. UARTs become Serial<n>, counted over
// listed ports only (ttyS10 is Serial1 because the placeholder ttyS1 is left out). FTDI adapters
// become VCP<n>, other USB serial drivers UsbSerial<n>, ACM USBSER000 and rfcomm BthModem<n>; tty1
// appears nowhere. The view is read-only.
TEST(SysfsMachineHive, PortsOfEachKindAppearWhereTheEnumerationLooks) {
    fixtures::SysfsTree tree;
    tree.addUart("ttyS0");
    tree.addUart("ttyS1", "0"); // placeholder, no UART
    tree.addUart("ttyS10");
    tree.addFtdi("ttyUSB0", "A1B2C3");
    tree.addFtdi("ttyUSB1", "", "6010", 1); // no serial in the device, second interface
    tree.addUsbSerial("ttyUSB2", "pl2303", "067b", "2303", "");
    tree.addAcm("ttyACM0", "2341", "0043", "8503631");
    tree.addRfcomm("rfcomm0", "00:11:22:33:44:55");
    tree.addOther("tty1");
    auto hive = platform::makeSysfsMachineHive();
    EXPECT_FALSE(hive->writable());
    EXPECT_FALSE(hive->setValue("HARDWARE", "x", RegistryValue::text("y")));

    EXPECT_EQ(texts(*hive, "HARDWARE\\DEVICEMAP\\SERIALCOMM"),
              (std::map<std::string, std::string>{{"\\Device\\Serial0", "ttyS0"},
                                                  {"\\Device\\Serial1", "ttyS10"},
                                                  {"\\Device\\VCP0", "ttyUSB0"},
                                                  {"\\Device\\VCP1", "ttyUSB1"},
                                                  {"\\Device\\UsbSerial0", "ttyUSB2"},
                                                  {"\\Device\\USBSER000", "ttyACM0"},
                                                  {"\\Device\\BthModem0", "rfcomm0"}}));

    const std::string sys = "SYSTEM\\CurrentControlSet\\";
    auto ftdi = texts(*hive, sys + "services\\FTDIBUS\\Enum");
    EXPECT_EQ(ftdi["0"], "FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000");
    // Without a USB serial, the FTDI id starts with "1-" and ends in B for interface 1, where
    // interface 0 of A1B2C3 got A.
    EXPECT_EQ(ftdi["1"].rfind("FTDIBUS\\VID_0403+PID_6010+1-", 0), 0u) << ftdi["1"];
    EXPECT_EQ(ftdi["1"].substr(ftdi["1"].size() - 6), "B\\0000");
    EXPECT_EQ(text(hive->value(sys + "Enum\\FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000\\Device Parameters", "PortName")),
              "ttyUSB0");

    auto usbser = texts(*hive, sys + "services\\usbser\\Enum");
    // ACM devices are listed under usbser with an id built from VID, PID and the USB serial.
    EXPECT_EQ(usbser, (std::map<std::string, std::string>{{"0", "USB\\VID_2341&PID_0043\\8503631"}}));
    const std::string acm = sys + "Enum\\USB\\VID_2341&PID_0043\\8503631";
    EXPECT_EQ(text(hive->value(acm + "\\Device Parameters", "PortName")), "ttyACM0");

    const std::string bt = sys + "Enum\\BTHENUM";
    ASSERT_TRUE(hive->openKey(bt));
    // One service key under BTHENUM; its instance is named from the address without colons and the
    // tty name.
    auto services = *hive->subKeyNames(bt);
    ASSERT_EQ(services.size(), 1u);
    auto instances = *hive->subKeyNames(bt + "\\" + services[0]);
    ASSERT_EQ(instances, (std::vector<std::string>{"001122334455_rfcomm0"}));
    const std::string link = bt + "\\" + services[0] + "\\" + instances[0];
    EXPECT_EQ(text(hive->value(link, "Class")), "Ports");
    // Class Ports, a Control key and Device Parameters are what the Bluetooth port scan requires
    // of a present link.
    EXPECT_EQ(*hive->subKeyNames(link), (std::vector<std::string>{"Control", "Device Parameters"}));
}

// The hive made before the device was added still shows it, so nothing is cached between opens. A
// lower-case product id comes out upper case (abcd becomes ABCD), and an empty serial gives the id
// 1-1. After removal even the usbser key is gone.
TEST(SysfsMachineHive, EveryOpenTakesAFreshLook) {
    fixtures::SysfsTree tree;
    auto hive = platform::makeSysfsMachineHive();
    const std::string key = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    EXPECT_TRUE(texts(*hive, key).empty());
    tree.addAcm("ttyACM3", "1234", "abcd", "");
    EXPECT_EQ(texts(*hive, key).size(), 1u);
    EXPECT_EQ(texts(*hive, "SYSTEM\\CurrentControlSet\\services\\usbser\\Enum").begin()->second,
              "USB\\VID_1234&PID_ABCD\\1-1");
    tree.remove("ttyACM3");
    EXPECT_TRUE(texts(*hive, key).empty());
    EXPECT_FALSE(hive->openKey("SYSTEM\\CurrentControlSet\\services\\usbser\\Enum"));
}

// The serial holds a backslash, a control byte and 200 x's. Both odd characters become _, the id
// stays under 120 characters, and the key under that id opens, so the backslash did not add a key
// level.
TEST(SysfsMachineHive, DeviceTextsCannotBreakTheKeyTree) {
    fixtures::SysfsTree tree;
    tree.addFtdi("ttyUSB0", "AB\\CD\x01" + std::string(200, 'x'));
    auto hive = platform::makeSysfsMachineHive();
    auto ftdi = texts(*hive, "SYSTEM\\CurrentControlSet\\services\\FTDIBUS\\Enum");
    ASSERT_EQ(ftdi.size(), 1u);
    const std::string id = ftdi.begin()->second;
    EXPECT_EQ(id.rfind("FTDIBUS\\VID_0403+PID_6001+AB_CD_xxx", 0), 0u) << id;
    EXPECT_LT(id.size(), 120u);
    EXPECT_TRUE(hive->openKey("SYSTEM\\CurrentControlSet\\Enum\\" + id + "\\Device Parameters"));
}

// installRegistryHive returns the hive it displaced; putting that one back removes this one from
// the root.
TEST(RegistryRoots, InstalledHiveServesItsRootUntilRemoved) {
    auto mine = platform::makeMemoryHive();
    auto previous = platform::installRegistryHive(platform::RegistryRoot::CurrentUser, mine);
    EXPECT_EQ(platform::registryHive(platform::RegistryRoot::CurrentUser), mine);
    platform::installRegistryHive(platform::RegistryRoot::CurrentUser, previous);
    EXPECT_NE(platform::registryHive(platform::RegistryRoot::CurrentUser), mine);
}

} // namespace
