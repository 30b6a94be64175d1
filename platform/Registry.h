#pragma once
// A tree of keys with typed values, in place of the system registry. Two roots: the current
// user's keys (a file, saved atomically) and the machine's keys (a read-only view built from the
// device tree: serial ports, FTDI devices, USB modems, Bluetooth links). Tests install hives of
// their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class RegistryType : uint32_t {
    None = 0,
    String = 1,       // UTF-16LE text, stored with its terminating NUL
    ExpandString = 2, // the same, with variables to expand
    Binary = 3,
    Dword = 4,
    MultiString = 7,
};

struct RegistryValue {
    RegistryType type = RegistryType::None;
    std::string data; // the raw bytes as stored

    static RegistryValue text(const std::string& utf8, RegistryType type = RegistryType::String);
    static RegistryValue binary(const std::string& bytes);
    static RegistryValue dword(uint32_t value);
    bool operator==(const RegistryValue& o) const { return type == o.type && data == o.data; }
};

// UTF-8 <-> UTF-16LE bytes (no terminator added or removed). Bad input becomes U+FFFD.
std::string utf8ToUtf16le(const std::string& utf8);
std::string utf16leToUtf8(const std::string& utf16le);

// One root's tree. Paths are key names joined by "\" ("" is the root); names of keys and values
// compare without regard to ASCII letter case, as the system's registry does.
class RegistryHive {
public:
    virtual ~RegistryHive() = default;
    virtual bool writable() const = 0;
    // Opening a key: a read-only view may take a fresh look at what it shows here.
    virtual bool openKey(const std::string& path) = 0;
    virtual bool createKey(const std::string& path) = 0; // false when read-only
    virtual std::optional<std::vector<std::string>> subKeyNames(const std::string& path) = 0;
    virtual std::optional<std::vector<std::pair<std::string, RegistryValue>>> values(const std::string& path) = 0;
    virtual std::optional<RegistryValue> value(const std::string& path, const std::string& name) = 0;
    virtual bool setValue(const std::string& path, const std::string& name, const RegistryValue& value) = 0;

    // Where the keys are kept, for messages (a file's path, "the machine's keys").
    virtual std::string location() const { return "the registry"; }
    // Why the last change failed, naming the file and the system's reason; empty when none did.
    virtual std::string lastFailure() const { return std::string(); }
    // What the back end met that the user should read (a file that cannot be read or was moved
    // aside, changes not saved); each text is handed out once.
    virtual std::vector<std::string> takeNotices() { return {}; }
};

enum class RegistryRoot { CurrentUser, LocalMachine };

// The hive behind a root; the defaults are made on first use.
std::shared_ptr<RegistryHive> registryHive(RegistryRoot root);
// Installs a hive for a root (nullptr: back to the default); returns the previous one.
std::shared_ptr<RegistryHive> installRegistryHive(RegistryRoot root, std::shared_ptr<RegistryHive> hive);

// Kept in memory only; sub-keys listed by name, values in the order they were first set.
std::shared_ptr<RegistryHive> makeMemoryHive();
// Loaded from and saved to a file after every change (written beside it, then renamed over it).
// A file that is not a valid hive is moved aside to the first free name of path + ".broken",
// ".broken.1", ...; one that cannot be read (no access, I/O error, not a regular file, larger
// than maxFileBytes) is left untouched and never saved over: changes then hold in memory only.
// Either is reported once through takeNotices().
constexpr size_t kMaxRegistryFileBytes = size_t(128) << 20;
std::shared_ptr<RegistryHive> makeFileHive(const std::string& path, size_t maxFileBytes = kMaxRegistryFileBytes);
// The machine's keys as the port enumeration reads them, built from sysfsRoot() + "/class/tty".
std::shared_ptr<RegistryHive> makeSysfsMachineHive();

// Where the current user's keys are kept by default: $XDG_CONFIG_HOME (or ~/.config) + "/zelq/registry.json".
std::string defaultUserRegistryFile();

} // namespace platform
