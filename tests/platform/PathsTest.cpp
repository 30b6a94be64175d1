/*
 * Checks the platform layer on Linux, starting with the executable's path and folder. It also
 * covers how HOME, the XDG variables and the user-dirs file decide the config and documents
 * folders, and how paths are joined. The remaining tests load a shared library and resolve its
 * symbols, and check the FTDI driver, which has no devices by default and is replaced by a fake
 * while the fake lives. ScopedEnv lets a test change environment variables and puts them back when
 * its scope ends.
 */
#include "platform/FtdiDriver.h"
#include "platform/Paths.h"
#include "platform/SharedLibrary.h"
#include "tests/fixtures/FakeFtdiDriver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        // Remembers whether the variable existed at all, since an empty value and an unset
        // variable are restored differently.
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        // A null value unsets the variable.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        // Restores in reverse order, so a variable set twice in one scope ends with the value it
        // had before the first set.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};
} // namespace

TEST(Paths, ModuleFolderIsTheProgramsFolder) {
    char exe[4096];
    // readlink writes no terminating NUL, so the returned length builds the string.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string path(exe, size_t(n));
    EXPECT_EQ(platform::modulePath(), path);
    // The folder is the path up to, but not including, its last slash.
    EXPECT_EQ(platform::moduleFolder(), path.substr(0, path.find_last_of('/')));
}

TEST(Paths, DocumentsAndConfigFolders) {
    char tmpl[] = "/tmp/pathsXXXXXX";
    // mkdtemp replaces the X's with a unique name and creates the folder, which becomes HOME for
    // this test.
    const std::string home = mkdtemp(tmpl);
    ScopedEnv env;
    env.set("HOME", home.c_str());
    // Unset so that the defaults derived from HOME are checked first.
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("XDG_DOCUMENTS_DIR", nullptr);
    EXPECT_EQ(platform::configFolder(), home + "/.config");
    EXPECT_EQ(platform::documentsFolder(), home + "/Documents");

    // The user-dirs file names the documents folder relative to $HOME.
    std::system(("mkdir -p " + home + "/.config && printf '# x\\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\\n' > " + home +
                 "/.config/user-dirs.dirs")
                    .c_str());
    // The single quotes keep $HOME literal in the file, so documentsFolder() must expand it
    // against HOME itself.
    EXPECT_EQ(platform::documentsFolder(), home + "/Dokumente");

    env.set("XDG_DOCUMENTS_DIR", "/srv/docs");
    // An absolute XDG_DOCUMENTS_DIR takes precedence over the file.
    EXPECT_EQ(platform::documentsFolder(), "/srv/docs");
    env.set("XDG_DOCUMENTS_DIR", "relative/ignored");
    // A relative value is ignored, and the file's entry applies again.
    EXPECT_EQ(platform::documentsFolder(), home + "/Dokumente");
    env.set("XDG_CONFIG_HOME", "/etc/xdg-test");
    EXPECT_EQ(platform::configFolder(), "/etc/xdg-test");
    // EXPECT failures are not fatal, so the temporary HOME is removed even when a check above
    // fails.
    std::system(("rm -rf " + home).c_str());
}

TEST(Paths, JoinPath) {
    // Exactly one slash joins two non-empty parts, whichever side carries it, and an empty part
    // yields the other part unchanged.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a/", "/b", "a/b"}, {"a", "/b", "a/b"}, {"", "b", "b"}, {"a", "", "a"}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::joinPath(std::get<0>(c), std::get<1>(c)), std::get<2>(c));
}

TEST(SharedLibrary, LoadsResolvesAndReportsFailures) {
    platform::SharedLibrary libm("libm.so.6");
    EXPECT_TRUE(libm.isLoaded());
    auto cosFn = libm.function<double (*)(double)>("cos");
    ASSERT_NE(cosFn, nullptr);
    EXPECT_DOUBLE_EQ(cosFn(0.0), 1.0);
    EXPECT_EQ(libm.symbol("no_such_symbol_here"), nullptr);
    // The moved-from library no longer counts as loaded; only the new object holds the handle.
    platform::SharedLibrary moved(std::move(libm));
    EXPECT_FALSE(libm.isLoaded());
    EXPECT_TRUE(moved.isLoaded());
    moved.unload();
    // After unload, lookups find nothing.
    EXPECT_EQ(moved.symbol("cos"), nullptr);
    // A library that cannot be loaded throws from the constructor rather than giving an unloaded
    // object.
    EXPECT_THROW(platform::SharedLibrary("/no/such/lib.so"), std::runtime_error);
}

TEST(FtdiDriver, DefaultHasNoDevicesAndFakeInstallsForItsScope) {
    // Starts at 99 so the check below proves the default driver wrote zero.
    uint32_t count = 99;
    EXPECT_EQ(platform::ftdiDriver().createDeviceInfoList(&count), 0u);
    EXPECT_EQ(count, 0u);
    int32_t com = 0;
    EXPECT_NE(platform::ftdiDriver().getComPortNumber(nullptr, &com), 0u);
    {
        // While it lives, the fake is the driver platform::ftdiDriver() returns, as checked below.
        fixtures::FakeFtdiDriver fake;
        fixtures::FakeFtdiDriver::Device d;
        d.comPort = 4;
        d.usbId = 0x04036001;
        d.serialNumber = "A1B2C3";
        const auto h = fake.addDevice(d);
        EXPECT_EQ(&platform::ftdiDriver(), &fake);
        ASSERT_EQ(platform::ftdiDriver().getComPortNumber(h, &com), 0u);
        EXPECT_EQ(com, 4);
        char texts[4][platform::kFtdiTextBuffer];
        platform::FtdiProgramData data;
        ASSERT_EQ(platform::ftdiDriver().readEeprom(h, &data, texts[0], texts[1], texts[2], texts[3]), 0u);
        // The fourth text buffer receives the device's serial number.
        EXPECT_STREQ(texts[3], "A1B2C3");
        ASSERT_EQ(platform::ftdiDriver().createDeviceInfoList(&count), 0u);
        ASSERT_EQ(count, 1u);
        platform::FtdiDeviceListNode list[1];
        ASSERT_EQ(platform::ftdiDriver().getDeviceInfoList(list, &count), 0u);
        EXPECT_EQ(list[0].handle, h);
        EXPECT_EQ(list[0].id, 0x04036001u);
        EXPECT_EQ(platform::ftdiDriver().close(h), 0u);
        // Closing invalidates the handle, so the same call now fails.
        EXPECT_EQ(platform::ftdiDriver().getComPortNumber(h, &com), platform::FtdiStatusCode::InvalidHandle)
            << "a closed handle is invalid";
        // The fake records each call it serves, in order.
        EXPECT_EQ(fake.calls.front(), "getComPortNumber");
    }
    // Outside the fake's scope the default driver is back, with no devices again.
    EXPECT_NE(platform::ftdiDriver().getComPortNumber(nullptr, &com), 0u);
    EXPECT_EQ(platform::ftdiDriver().createDeviceInfoList(&count), 0u);
    EXPECT_EQ(count, 0u);
}
