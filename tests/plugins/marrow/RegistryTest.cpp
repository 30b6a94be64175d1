// The registry operations the remembered ports need, and the process-wide list on top of them,
// against the current user's registry file in a temporary folder.
#include "tests/plugins/marrow/MarrowRig.h"

#include "shared/framework/RegistryKey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace marrow_test {
namespace {

using platform::RegistryType;
using platform::RegistryValue;

// Reads the whole file into one string, so two reads of the registry file can be compared byte for
// byte.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// UTF-16LE of plain ASCII text written with embedded NULs ("a|b||" with '|' for NUL).
std::string utf16(const std::string& text) {
    // Each ASCII character becomes that byte plus a zero byte, and '|' becomes a zero character of
    // two zero bytes; for example "A1||" gives 'A',0,'1',0,0,0,0,0, which is eight bytes. Only
    // plain ASCII comes out right.
    std::string out;
    for (char c : text) {
        out.push_back(c == '|' ? '\0' : c);
        out.push_back('\0');
    }
    return out;
}

// Each case writes the list and then reads the stored bytes from the hive itself, not through the
// key. The stored form is every text followed by a zero character, and then one more zero
// character to close the list, so an empty list is "||".
TEST(RegistryKeyMultiString, WrittenFormat) {
    UserRegistryFile registry;
    RegistryKey key(HKEY_CURRENT_USER, "Software\\Zelq", true, true);
    struct Case {
        std::vector<std::string> texts;
        std::string stored;
    } cases[] = {
        {{}, utf16("||")},
        {{"A1"}, utf16("A1||")},
        {{"A1", "b+/c"}, utf16("A1|b+/c||")},
    };
    for (const auto& c : cases) {
        key.writeMultiString("KKL", c.texts);
        // Reading through the hive rather than readMultiString checks the stored format without
        // relying on the reader under test.
        const auto v = platform::registryHive(platform::RegistryRoot::CurrentUser)->value("Software\\Zelq", "KKL");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->type, RegistryType::MultiString);
        EXPECT_EQ(v->data, c.stored) << c.texts.size();
        EXPECT_EQ(key.readMultiString("KKL"), c.texts);
    }
    // Non-ASCII text is checked only by a round trip, because the utf16 helper handles only ASCII.
    key.writeMultiString("utf8", {"Größe"});
    EXPECT_EQ(key.readMultiString("utf8"), std::vector<std::string>{"Größe"});
}

// The values are written straight into the hive, so the key must read forms that writeMultiString
// never produces itself.
TEST(RegistryKeyMultiString, ReadSkipsEmptyPiecesAndRefusesOversizedValues) {
    UserRegistryFile registry;
    RegistryKey key(HKEY_CURRENT_USER, "Software\\Zelq", true, true);
    auto hive = platform::registryHive(platform::RegistryRoot::CurrentUser);
    // One UTF-16 character takes two bytes. "atTheLimit" stores kChars-1 letters plus one zero
    // character, kChars characters in all, which fills the buffer exactly. "tooLong" stores
    // kChars+1 characters, one over, so the read gives an empty list and marks the value
    // unreadable.
    const size_t kChars = RegistryKey::kMultiStringBuffer / 2; // UTF-16 characters the query takes
    struct Case {
        const char* name;
        RegistryValue value;
        std::vector<std::string> texts;
        bool readable;
    } cases[] = {
        {"emptyPieces", {RegistryType::MultiString, utf16("|a||b|||")}, {"a", "b"}, true},
        {"noTerminator", {RegistryType::MultiString, utf16("a|b")}, {"a", "b"}, true},
        {"plainText", RegistryValue::text("one"), {"one"}, true},
        {"atTheLimit", {RegistryType::MultiString, utf16(std::string(kChars - 1, 'x') + "|")}, {std::string(kChars - 1, 'x')}, true},
        {"tooLong", {RegistryType::MultiString, utf16(std::string(kChars, 'x') + "|")}, {}, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(hive->setValue("Software\\Zelq", c.name, c.value));
        // The flag starts as the opposite of the expected answer, so each case shows that
        // readMultiString sets it rather than leaving it alone.
        bool readable = !c.readable;
        const auto texts = key.readMultiString(c.name, &readable);
        EXPECT_TRUE(texts == c.texts) << c.name << ": " << texts.size() << " texts";
        EXPECT_EQ(readable, c.readable) << c.name;
    }
    // A missing value must come back readable, unlike an oversized one, so the caller can tell
    // "nothing stored" apart from "cannot read".
    bool readable = false;
    EXPECT_TRUE(key.readMultiString("missing", &readable).empty());
    EXPECT_TRUE(readable) << "a missing value is an empty list, not an unreadable one";
}

// Creating the same subkey twice must leave a single entry, so a second createSubKey does not
// duplicate it.
TEST(RegistryKeySubKeys, CreatedOnceAndListed) {
    UserRegistryFile registry;
    RegistryKey software(HKEY_CURRENT_USER, "Software", false, true);
    EXPECT_FALSE(software.hasSubKey("Zelq"));
    software.createSubKey("Zelq");
    EXPECT_TRUE(software.hasSubKey("Zelq"));
    software.createSubKey("Zelq");
    EXPECT_EQ(software.subKeyNames(), std::vector<std::string>{"Zelq"});
    EXPECT_NO_THROW(RegistryKey(HKEY_CURRENT_USER, "Software\\Zelq"));

    // The machine's keys are a read-only view.
    auto previous = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, platform::makeSysfsMachineHive());
    {
        // The inner scope ends this key before the previous LocalMachine hive is put back, and
        // later tests see that previous hive.
        RegistryKey machine(HKEY_LOCAL_MACHINE, "");
        EXPECT_THROW(machine.createSubKey("SOFTWARE"), std::runtime_error);
    }
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previous);
}

// add() before load() is dropped, so contains() stays false. load() on a fresh registry gives an
// empty list and creates the Software\Zelq key.
TEST(KnownPortList, NothingBeforeLoadingThenLoadedFromAFreshRegistry) {
    UserRegistryFile registry;
    KnownPortList::add("AAAAAAAAAA");
    EXPECT_FALSE(KnownPortList::contains("AAAAAAAAAA"));
    KnownPortList::load();
    EXPECT_TRUE(KnownPortList::entries().empty());
    EXPECT_NO_THROW(RegistryKey(HKEY_CURRENT_USER, "Software\\Zelq")) << "the makers' key was created";

    // The empty id is ignored and the duplicate is kept once, with the order of first adds
    // preserved.
    KnownPortList::add("");
    KnownPortList::add("AAAAAAAAAA");
    KnownPortList::add("AAAAAAAAAA");
    KnownPortList::add("BBBBBBBBBB");
    EXPECT_EQ(KnownPortList::entries(), (std::vector<std::string>{"AAAAAAAAAA", "BBBBBBBBBB"}));
    KnownPortList::save();

    // reopen() reads the file again and forgets the list, so this load() sees only what save()
    // wrote.
    registry.reopen();
    KnownPortList::load();
    EXPECT_TRUE(KnownPortList::contains("BBBBBBBBBB"));
    EXPECT_FALSE(KnownPortList::contains("CCCCCCCCCC"));
}

// A load followed by a save with no change must not create the KKL value at all, not even as an
// empty list.
TEST(KnownPortList, SavesOnlyWhatChanged) {
    UserRegistryFile registry;
    KnownPortList::load();
    KnownPortList::save();
    EXPECT_TRUE(RegistryKey(HKEY_CURRENT_USER, "Software\\Zelq").value("KKL").empty());
    EXPECT_FALSE(platform::registryHive(platform::RegistryRoot::CurrentUser)->value("Software\\Zelq", "KKL"));
}

TEST(KnownPortList, AListTooLongToReadIsNeverOverwritten) {
    UserRegistryFile registry;
    std::vector<std::string> many(2000, "XXXXXXXXXX"); // 2000 * 11 characters, more than the read buffer
    {
        RegistryKey key(HKEY_CURRENT_USER, "Software\\Zelq", true, true);
        key.writeMultiString("KKL", many);
    }
    // The snapshot is taken after the oversized list is written and before anything loads it, so
    // the final comparison covers load, add and save together.
    const std::string before = fileText(registry.file());
    KnownPortList::load();
    EXPECT_TRUE(KnownPortList::storedListUnreadable());
    KnownPortList::add("NEWNEWNEW1");
    KnownPortList::save();
    EXPECT_TRUE(KnownPortList::contains("NEWNEWNEW1")) << "still known for this process";
    // The file is unchanged byte for byte, so the unreadable stored list is never replaced by the
    // short list kept in memory.
    EXPECT_EQ(fileText(registry.file()), before);
}

TEST(KnownPortList, ALoadThatFailsLeavesTheListUnloadedAndTheDeviceUsable) {
    MarrowRig rig;
    // A read-only current-user root: the makers' key can be neither opened nor created.
    auto previous = platform::installRegistryHive(platform::RegistryRoot::CurrentUser, platform::makeSysfsMachineHive());
    rig.make();
    EXPECT_FALSE(KnownPortList::loaded());
    rig.host.collect();
    // The error line is prefixed with the port's name, ttyUSB0, taken from the rig's line.
    EXPECT_TRUE(rig.host.logContains("KKL-Plugin ttyUSB0: std::exception Registry Access Error: "));
    EXPECT_EQ(rig.device->options.size(), 4u) << "the options do not depend on the registry";
    // The rig's file hive is put back before the rig ends.
    platform::installRegistryHive(platform::RegistryRoot::CurrentUser, previous);
}

// The device tells, in one line, which settings file it could not use and why; the file stays.
TEST(KnownPortList, AnUnusableSettingsFileIsNamedInTheLogAndKept) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> make;
        const char* expected;
    } cases[] = {
        {"malformed", [](const std::string& file) { std::ofstream(file) << "{\"values\": ["; },
         "is not valid"},
        {"a folder", [](const std::string& file) { std::system(("mkdir -p '" + file + "/inner'").c_str()); },
         "cannot be read (not a regular file)"},
    };
    // Each case gets its own folder and rig, so a file left behind by one case never reaches the
    // next.
    for (const Case& c : cases) {
        TempFolder folder;
        const std::string file = folder.path() + "/registry.json";
        // A folder with content sits where the file should be, so the path exists but is not a
        // regular file.
        c.make(file);
        {
            MarrowRig rig; // its own registry file is put back when it ends
            // This replaces the hive the rig installed; the rig's destructor restores the hive it
            // found when it was built.
            platform::installRegistryHive(platform::RegistryRoot::CurrentUser, platform::makeFileHive(file));
            // forget() makes make() load again from this hive instead of reusing a list already
            // loaded.
            KnownPortList::forget();
            rig.make();
            rig.host.collect();
            int told = 0, notSaved = 0;
            for (const auto& text : rig.host.logTexts()) {
                // Each bool adds 0 or 1. A line counts only if it names this exact file followed
                // by a space and also gives the expected reason.
                told += text.find("registry file " + file + " ") != std::string::npos &&
                        text.find(c.expected) != std::string::npos;
                notSaved += text.find("not saved") != std::string::npos;
            }
            EXPECT_EQ(told, 1) << c.name;
            // The "not saved" notice may appear at most once, never once per attempt.
            EXPECT_LE(notSaved, 1) << c.name;
            EXPECT_TRUE(KnownPortList::loaded()) << c.name << ": the device works from memory";
        }
    }
}

} // namespace
} // namespace marrow_test
