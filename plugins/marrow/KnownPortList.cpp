/*
 * Keeps, for the whole process, a list of interface ids stored as a multi-string value under the
 * user's makers registry key. load reads the list once, add appends unique, non-empty ids and
 * marks the list dirty, and save writes it back only when it is dirty and the stored value was
 * readable. Every call takes the same recursive mutex of one static State, and forget resets the
 * state so that a later load reads the registry again.
 */
#include "plugins/marrow/KnownPortList.h"

#include "shared/framework/Guarded.h"
#include "shared/framework/RegistryKey.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The makers' key, created under "Software" when it cannot be opened.
std::unique_ptr<RegistryKey> openMakersKey(bool writable) {
    // First tries to open the key directly; a runtime_error leads to creating it under its parent
    // and opening it again.
    std::unique_ptr<RegistryKey> key;
    // A key that cannot be opened is made below.
    if (Plugin::withoutLogLine<std::runtime_error>(
            [&] { key.reset(new RegistryKey(HKEY_CURRENT_USER, KnownPortList::kMakersKey, writable)); }))
        return key;
    {
        // A fresh user registry may not have "Software" yet, which the system's always has.
        RegistryKey parent(HKEY_CURRENT_USER, KnownPortList::kParentKey, false, true);
        parent.createSubKey(KnownPortList::kMakersSubKey);
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(HKEY_CURRENT_USER, KnownPortList::kMakersKey, writable));
}

} // namespace

KnownPortList::State& KnownPortList::state() {
    static State s; // lives until the process ends, like the devices that use it
    return s;
}

void KnownPortList::load() {
    State& s = state();
    Lock lock(s.mutex);
    if (s.loaded)
        return;
    auto key = openMakersKey(false);
    bool readable = true;
    s.ids = key->readMultiString(kValueName, &readable);
    // An unreadable stored value blocks save, so the value is never overwritten by a list that may
    // be incomplete.
    s.unreadable = !readable;
    s.loaded = true;
}

bool KnownPortList::loaded() {
    State& s = state();
    Lock lock(s.mutex);
    return s.loaded;
}

bool KnownPortList::contains(const std::string& interfaceId) {
    State& s = state();
    Lock lock(s.mutex);
    // Before load, or after forget, no id is known.
    return s.loaded && std::find(s.ids.begin(), s.ids.end(), interfaceId) != s.ids.end();
}

void KnownPortList::add(const std::string& interfaceId) {
    State& s = state();
    Lock lock(s.mutex);
    // Ids added before load are dropped, so a later load cannot discard them unnoticed.
    if (interfaceId.empty() || !s.loaded)
        return;
    if (std::find(s.ids.begin(), s.ids.end(), interfaceId) != s.ids.end())
        return;
    s.ids.push_back(interfaceId);
    s.dirty = true;
}

void KnownPortList::save() {
    State& s = state();
    Lock lock(s.mutex);
    if (!s.dirty || s.unreadable)
        return;
    auto key = openMakersKey(true);
    // The whole list is written each time, replacing the stored value.
    key->writeMultiString(kValueName, s.ids);
    s.dirty = false;
}

bool KnownPortList::storedListUnreadable() {
    State& s = state();
    Lock lock(s.mutex);
    return s.unreadable;
}

std::vector<std::string> KnownPortList::entries() {
    State& s = state();
    Lock lock(s.mutex);
    return s.ids;
}

void KnownPortList::forget() {
    State& s = state();
    Lock lock(s.mutex);
    // The next load reads the registry again; unsaved additions are lost.
    s.ids.clear();
    s.loaded = false;
    s.dirty = false;
    s.unreadable = false;
}

std::vector<std::string> KnownPortList::takeRegistryNotices() {
    auto hive = platform::registryHive(platform::RegistryRoot::CurrentUser);
    // Without a current-user hive, no notices are returned.
    return hive ? hive->takeNotices() : std::vector<std::string>();
}
