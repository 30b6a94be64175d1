#include "shared/framework/RegistryKey.h"

#include <stdexcept>

RegistryKey::RegistryKey(HKEY rootKey, const std::string& path, bool writable, bool create)
    : root(rootKey), handle(platform::registryHive(rootKey)), subKey(path) {
    bool ok = handle != nullptr;
    if (ok && writable && !handle->writable())
        ok = false;
    if (ok)
        ok = create ? handle->createKey(subKey) : handle->openKey(subKey);
    if (!ok) {
        handle.reset();
        throw std::runtime_error("Registry Access Error: " + subKey);
    }
}

RegistryKey::~RegistryKey() = default;

std::string RegistryKey::value(const std::string& name) const {
    auto v = handle->value(subKey, name);
    if (!v || v->data.size() > kValueBuffer)
        return std::string();
    std::string units = v->data.substr(0, v->data.size() / 2 * 2);
    if (v->type != platform::RegistryType::Binary && units.size() >= 2 && units[units.size() - 2] == '\0' &&
        units[units.size() - 1] == '\0')
        units.resize(units.size() - 2);
    return platform::utf16leToUtf8(units);
}

std::map<std::string, std::string> RegistryKey::values() const {
    std::map<std::string, std::string> out;
    auto all = handle->values(subKey);
    if (!all)
        return out;
    for (const auto& [valueName, v] : *all) {
        std::string data = platform::utf16leToUtf8(v.data.substr(0, v.data.size() / 2 * 2));
        // A name or data that does not fit the listing buffers ends the listing there.
        if (valueName.size() >= kListingBuffer || data.size() > kListingBuffer)
            break;
        if (v.type != platform::RegistryType::String && v.type != platform::RegistryType::ExpandString)
            continue;
        const size_t nul = data.find('\0');
        if (nul != std::string::npos)
            data.resize(nul);
        out[valueName] = data;
    }
    return out;
}

std::vector<std::string> RegistryKey::subKeyNames() const {
    std::vector<std::string> out;
    auto names = handle->subKeyNames(subKey);
    if (!names)
        return out;
    for (const auto& n : *names) {
        if (n.size() >= kListingBuffer)
            break;
        out.push_back(n);
    }
    return out;
}
