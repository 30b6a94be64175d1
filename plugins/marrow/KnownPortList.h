#pragma once
// The ports on which a K-line ECU was once found, by interface id, remembered for the current user
// and shared by every device of the plug-in in this process.
#include <mutex>
#include <string>
#include <vector>

class KnownPortList {
public:
    // Where the list is kept: the value "KKL" of the makers' key under the current user.
    static constexpr const char* kParentKey = "Software";
    static constexpr const char* kMakersSubKey = "Zelq";
    static constexpr const char* kMakersKey = "Software\\Zelq";
    static constexpr const char* kValueName = "KKL";

    // Reads the list once per process; std::runtime_error on a registry error (not loaded then).
    static void load();
    static bool loaded();
    // False before loading.
    static bool contains(const std::string& interfaceId);
    // Ignored for an empty id or before loading.
    static void add(const std::string& interfaceId);
    // Writes the list back when it changed; std::runtime_error on a registry error (it stays
    // changed, so the next save tries again). A stored list that could not be read is never
    // overwritten: what it holds would be lost.
    static void save();
    // True when the stored list was there but could not be read (too long).
    static bool storedListUnreadable();
    static std::vector<std::string> entries();
    // What the current user's registry reported since last asked (each text once).
    static std::vector<std::string> takeRegistryNotices();

    // Forgets what was loaded, so the next load reads the registry again (tests).
    static void forget();

private:
    struct State {
        std::recursive_mutex mutex;
        std::vector<std::string> ids;
        bool loaded = false;
        bool dirty = false;
        bool unreadable = false;
    };
    static State& state();
};
