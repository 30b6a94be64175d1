/*
 * Wraps one sub-key of a platform registry hive. The constructor looks up the hive for the root
 * and opens or creates the sub-key, and it throws a "Registry Access Error" std::runtime_error
 * when it cannot; every later call goes through that hive with the stored sub-key path. The hive
 * hands values over as raw UTF-16LE bytes. Readers keep whole two-byte units, strip NULs and
 * convert to UTF-8, and writers convert the other way. The buffer constants cap what a read or
 * listing returns.
 */
#include "shared/framework/RegistryKey.h"

#include <stdexcept>

namespace {

// "Registry Access Error: " + the key, then where the keys are kept and why it failed.
[[noreturn]] void accessError(const std::string& key, const std::string& why) {
    // For key "Software\\X" and reason "no registry", the message is "Registry Access Error:
    // Software\\X (no registry)".
    throw std::runtime_error("Registry Access Error: " + key + " (" + why + ")");
}

// A read-only hive is reported by its location. Otherwise the hive's own last failure text is
// used, or a generic phrase naming the location when the hive gave none.
std::string changeFailure(const platform::RegistryHive& hive) {
    if (!hive.writable())
        return hive.location() + " cannot be changed";
    const std::string why = hive.lastFailure();
    return why.empty() ? "cannot be changed in " + hive.location() : why;
}

} // namespace

RegistryKey::RegistryKey(HKEY rootKey, const std::string& path, bool writable, bool create)
    : handle(platform::registryHive(rootKey)), subKey(path) {
    if (!handle)
        accessError(subKey, "no registry");
    std::string why;
    // Only the first failing check sets the reason. A writable request on a read-only hive fails
    // before any open or create is tried, and create takes the place of open rather than following
    // it.
    if (writable && !handle->writable())
        why = handle->location() + " cannot be changed";
    else if (create && !handle->createKey(subKey))
        why = changeFailure(*handle);
    else if (!create && !handle->openKey(subKey))
        why = "no such key in " + handle->location();
    if (!why.empty()) {
        handle.reset();
        accessError(subKey, why);
    }
}

RegistryKey::~RegistryKey() = default;

std::string RegistryKey::value(const std::string& name) const {
    auto v = handle->value(subKey, name);
    // A missing value and one over kValueBuffer bytes both come back as empty text, the same as a
    // value that really is empty.
    if (!v || v->data.size() > kValueBuffer)
        return std::string();
    // Keeps whole UTF-16 units only: 7 bytes of data become the first 6.
    std::string units = v->data.substr(0, v->data.size() / 2 * 2);
    // For non-binary types, one trailing NUL unit is dropped. Stored bytes 41 00 00 00 become 41
    // 00, which reads as "A"; binary data keeps every unit.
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
        // Data is converted before the size check, so kListingBuffer is compared against its UTF-8
        // length.
        std::string data = platform::utf16leToUtf8(v.data.substr(0, v.data.size() / 2 * 2));
        // A name or data that does not fit the listing buffers ends the listing there.
        if (valueName.size() >= kListingBuffer || data.size() > kListingBuffer)
            break;
        // Non-text types are skipped only after the size check, so an oversized binary value still
        // ends the listing.
        if (v.type != platform::RegistryType::String && v.type != platform::RegistryType::ExpandString)
            continue;
        // Cuts at the first NUL, dropping the terminator and anything after it.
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
        // A name of kListingBuffer characters or more stops the listing. Names after it are never
        // returned, so hasSubKey cannot find them either.
        if (n.size() >= kListingBuffer)
            break;
        out.push_back(n);
    }
    return out;
}

bool RegistryKey::hasSubKey(const std::string& name) const {
    // Lists the sub-keys again on every call and compares names exactly.
    for (const auto& n : subKeyNames())
        if (n == name)
            return true;
    return false;
}

void RegistryKey::createSubKey(const std::string& name) {
    if (hasSubKey(name))
        return;
    // With an empty subKey the new key is made directly under the root; otherwise it is joined
    // with a backslash.
    const std::string path = subKey.empty() ? name : subKey + "\\" + name;
    // Writability is checked first, so a read-only hive is reported by its location before any
    // create is tried.
    if (!handle->writable() || !handle->createKey(path))
        accessError(path, changeFailure(*handle));
}

std::vector<std::string> RegistryKey::readMultiString(const std::string& valueName, bool* readable) const {
    std::vector<std::string> out;
    // Starts out true: a missing value gives an empty list with readable true, and only an
    // oversized value sets it false.
    if (readable)
        *readable = true;
    auto v = handle->value(subKey, valueName);
    if (!v)
        return out;
    if (v->data.size() > kMultiStringBuffer) {
        if (readable)
            *readable = false;
        return out;
    }
    const std::string text = platform::utf16leToUtf8(v->data.substr(0, v->data.size() / 2 * 2));
    size_t start = 0;
    // The loop uses <=, so a last piece with no NUL after it is still taken, while empty pieces
    // are skipped. "a\0b\0\0" gives start 0 -> "a", start 2 -> "b", start 4 and 5 -> nothing, then
    // start 6 ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void RegistryKey::writeMultiString(const std::string& valueName, const std::vector<std::string>& texts) {
    std::string data;
    for (const auto& t : texts) {
        data += platform::utf8ToUtf16le(t);
        data.append(2, '\0');
    }
    // One extra NUL unit ends the list; an empty list gets two units (4 bytes). The list ["a"]
    // becomes 61 00 00 00 00 00.
    data.append(texts.empty() ? 4 : 2, '\0');
    if (!handle->writable() ||
        !handle->setValue(subKey, valueName, platform::RegistryValue{platform::RegistryType::MultiString, data}))
        accessError(subKey, changeFailure(*handle));
}
