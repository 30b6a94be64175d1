#pragma once
// One opened registry key: its values and sub-key names. Texts are UTF-8; the registry keeps them
// as UTF-16 (platform/Registry.h).
#include "platform/Registry.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

using HKEY = platform::RegistryRoot;
constexpr HKEY HKEY_CURRENT_USER = platform::RegistryRoot::CurrentUser;
constexpr HKEY HKEY_LOCAL_MACHINE = platform::RegistryRoot::LocalMachine;

class RegistryKey {
public:
    // Opens (or, with create, creates) the key; std::runtime_error "Registry Access Error: " + subKey
    // + " (where and why)" when it cannot, or when writable is asked of a read-only root.
    RegistryKey(HKEY root, const std::string& subKey, bool writable = false, bool create = false);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // The value as text (one trailing NUL dropped except for binary values); empty when the query fails.
    std::string value(const std::string& name) const;
    // The text values (string and expandable string), name to data, each up to its first NUL.
    std::map<std::string, std::string> values() const;
    // The sub-key names in the registry's order.
    std::vector<std::string> subKeyNames() const;
    bool hasSubKey(const std::string& name) const;
    // Creates path + "\\" + name under the key's root unless it is listed already;
    // std::runtime_error "Registry Access Error: " + that path when it cannot.
    void createSubKey(const std::string& name);
    // A multi-string value as its list of texts, empty pieces skipped. Nothing when the value is
    // missing or larger than kMultiStringBuffer; `readable` (when given) is false only for a value
    // that is there but cannot be read, so a caller does not mistake it for an empty list.
    std::vector<std::string> readMultiString(const std::string& valueName, bool* readable = nullptr) const;
    // Stores the texts as a multi-string: each followed by a NUL character, then a final NUL
    // (an empty list is two NULs). std::runtime_error "Registry Access Error: " + path on failure.
    void writeMultiString(const std::string& valueName, const std::vector<std::string>& texts);

    const std::string& path() const { return subKey; }

    static constexpr size_t kValueBuffer = 8192;   // bytes a value query takes
    static constexpr size_t kListingBuffer = 1024; // characters of a listed name or value
    static constexpr size_t kMultiStringBuffer = 20480; // bytes a multi-string query takes

private:
    std::shared_ptr<platform::RegistryHive> handle; // the hive of the root the key was opened under
    std::string subKey;
};
