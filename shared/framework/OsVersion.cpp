#include "shared/framework/OsVersion.h"

#include <sys/utsname.h>

#include <cstdio>

// Linux is never the older generation the workaround is for: it answers as the current system
// generation (10.0), and keeps the kernel's own numbers beside that.
OsVersion::OsVersion() {
    utsname u{};
    if (::uname(&u) == 0) {
        release = u.release;
        machine = u.machine;
        unsigned kernelMajor = 0, kernelMinor = 0, kernelPatch = 0;
        if (std::sscanf(u.release, "%u.%u.%u", &kernelMajor, &kernelMinor, &kernelPatch) >= 1)
            build = kernelMajor * 10000 + kernelMinor * 100 + kernelPatch;
        extendedQueryOk = true;
        source = 3;
    } else {
        source = 1;
    }
    major = 10;
    minor = 0;
    rawOldestQuery = major | (minor << 8);
}
