#pragma once
// The version of the system the plug-ins run on, as the device machines ask for it: a major
// version below 6 is the older generation that needs their K-line workaround.
#include <cstdint>
#include <string>

struct OsVersion {
    OsVersion();
    uint32_t majorVersion() const { return major; }

    uint32_t build = 0;
    uint32_t rawOldestQuery = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string release;     // the kernel's release text
    std::string machine;     // the processor architecture
    bool extendedQueryOk = false;
    int32_t source = 0;      // 3 extended query, 2 plain query, 1 oldest query
};
