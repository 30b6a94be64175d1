/*
 * Lists serial ports from the registry through RegistryKey. SERIALCOMM maps device paths to COM
 * names, FTDIBUS keys give the FTDI devices and their ports, and the Enum tree under the Bluetooth
 * enumerators gives Bluetooth links. Registry errors are contained in Plugin::withoutLogLine,
 * whose bool result is checked where a partial answer must not stand. Two function-local caches,
 * each behind its own mutex, keep FTDI membership and the Bluetooth list between calls. A static
 * initializer installs bluetoothPorts as ComPort's Bluetooth rule when the module loads.
 */
#include "shared/serial/PortEnumeration.h"

#include "shared/framework/ComPort.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/RegistryKey.h"

#include <algorithm>
#include <mutex>
#include <regex>

namespace {

const std::string kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const std::string kFtdiServiceEnum = "SYSTEM\\CurrentControlSet\\services\\FTDIBUS\\Enum";
const std::string kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
// Each of these is scanned by bluetoothPortsCached as an enumerator name under the Enum key.
const char* const kBluetoothEnumerators[] = {"BTHENUM", "{F12D3CF8-B11D-457e-8641-BE2AF2D6D204}", "Bluetooth"};

// Folds ASCII letters only; other bytes compare as they are.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Each cache is created on first use and lives until the process ends.
std::mutex& portListLock() {
    static std::mutex m;
    return m;
}

struct BluetoothCache {
    std::mutex mutex;
    std::set<std::string> comPorts;
    std::set<std::string> bluetooth;
};
BluetoothCache& bluetoothCache() {
    static BluetoothCache c;
    return c;
}

struct FtdiCache {
    std::mutex mutex;
    std::set<std::string> ftdi;
    std::set<std::string> notFtdi;
};
FtdiCache& ftdiCache() {
    static FtdiCache c;
    return c;
}

} // namespace

// Example: "COM10" before "com2" because '1' < '2' after folding. "COM" before "COM1" as a prefix.
// "COM1" before "com1" because the first case difference is upper in a. Bytes are compared as
// signed char, so bytes of 0x80 and up sort before ASCII. Equal strings give false.
bool lessPortName(const std::string& a, const std::string& b) {
    // Both characters are folded (folding only one of them, as an earlier form did, is no strict
    // weak order: 'B' < '_' and '_' < 'B' both held, and sorting with it was undefined).
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const signed char x = static_cast<signed char>(fold(a[i]));
        const signed char y = static_cast<signed char>(fold(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    for (size_t i = 0; i < n; ++i)
        if (isUpper(a[i]) != isUpper(b[i]))
            return isUpper(a[i]);
    return false;
}

bool lessPortNameQt(const std::string& a, const std::string& b) { return lessPortName(a, b); }

// Errors from opening the key propagate to the caller.
std::map<std::string, std::string> serialCommPorts() {
    RegistryKey key(HKEY_LOCAL_MACHINE, kSerialComm);
    return key.values();
}

std::set<std::string> serialPortNames(bool withFtdiDevices) {
    // The lock serializes listings so concurrent callers do not scan the registry at the same
    // time.
    std::lock_guard<std::mutex> lock(portListLock());
    std::set<std::string> names;
    // What was gathered before a failure stands.
    Plugin::withoutLogLine([&] {
        // FTDI device id "A1" becomes "FTDI [A1]", and the FTDI COM ports themselves are left out
        // below.
        if (withFtdiDevices)
            for (const auto& id : ftdiDeviceIds())
                names.insert("FTDI [" + id + "]");
        for (const auto& entry : serialCommPorts())
            if (!withFtdiDevices || !isFtdiComPort(entry.second))
                names.insert(entry.second);
    });
    return names;
}

// Collects the value data, not the value names, of the FTDI service key. Any failure discards what
// was read.
std::vector<std::string> ftdiDeviceIds() {
    std::vector<std::string> ids;
    const bool read = Plugin::withoutLogLine([&] {
        RegistryKey key(HKEY_LOCAL_MACHINE, kFtdiServiceEnum);
        for (const auto& entry : key.values())
            ids.push_back(entry.second);
    });
    if (!read)
        return {};
    std::sort(ids.begin(), ids.end(), lessPortNameQt);
    return ids;
}

// The inner withoutLogLine means one unreadable device skips only itself, while a missing bus key
// ends the whole scan.
std::set<std::string> ftdiBusPortNames() {
    std::set<std::string> names;
    // Without the FTDI bus key there are no FTDI ports.
    Plugin::withoutLogLine([&] {
        RegistryKey bus(HKEY_LOCAL_MACHINE, kEnum + "FTDIBUS");
        for (const auto& device : bus.subKeyNames()) {
            // A device whose key cannot be opened is skipped.
            Plugin::withoutLogLine([&] {
                RegistryKey parameters(HKEY_LOCAL_MACHINE, kEnum + "FTDIBUS\\" + device + "\\0000\\Device Parameters");
                names.insert(parameters.value("PortName"));
            });
        }
    });
    return names;
}

// A SERIALCOMM entry counts only if its device path starts with the 11 characters "\Device\VCP"
// and its COM name is a PortName on the FTDI bus.
std::set<std::string> ftdiComPortNames() {
    std::set<std::string> names;
    const bool read = Plugin::withoutLogLine([&] {
        const auto busNames = ftdiBusPortNames();
        for (const auto& entry : serialCommPorts())
            if (entry.first.compare(0, 11, "\\Device\\VCP") == 0 && busNames.count(entry.second))
                names.insert(entry.second);
    });
    if (!read)
        return {};
    return names;
}

// A miss rescans the registry and replaces the whole positive set, so names no longer present drop
// out. Negative entries are never rescanned.
bool isFtdiComPort(const std::string& name) {
    FtdiCache& cache = ftdiCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.ftdi.count(name))
        return true;
    if (cache.notFtdi.count(name))
        return false;
    cache.ftdi = ftdiComPortNames();
    if (cache.ftdi.count(name))
        return true;
    cache.notFtdi.insert(name);
    return false;
}

// Requires both device class "Ports" and a "Control" sub-key. Either one missing adds nothing.
void collectPortName(const std::string& instanceKey, std::set<std::string>& out) {
    RegistryKey instance(HKEY_LOCAL_MACHINE, instanceKey);
    const std::string deviceClass = instance.value("Class");
    const auto subKeys = instance.subKeyNames();
    // Without a "Control" sub-key the device is not present.
    if (std::find(subKeys.begin(), subKeys.end(), "Control") == subKeys.end() || deviceClass != "Ports")
        return;
    RegistryKey parameters(HKEY_LOCAL_MACHINE, instanceKey + "\\Device Parameters");
    out.insert(parameters.value("PortName"));
}

void collectDevicePortNames(const std::string& deviceKey, std::set<std::string>& out) {
    RegistryKey device(HKEY_LOCAL_MACHINE, deviceKey);
    for (const auto& instance : device.subKeyNames())
        collectPortName(deviceKey + "\\" + instance, out);
}

// Failures while scanning an enumerator's devices end that scan; what was already collected stays
// in names.
std::set<std::string> portNamesOfEnumerator(const std::string& enumerator) {
    std::set<std::string> names;
    // On a failure the scan of this enumerator ends there; what it found stands.
    Plugin::withoutLogLine([&] {
        const std::string enumeratorKey = kEnum + enumerator;
        RegistryKey key(HKEY_LOCAL_MACHINE, enumeratorKey);
        for (const auto& device : key.subKeyNames())
            collectDevicePortNames(enumeratorKey + "\\" + device, names);
    });
    return names;
}

// The whole scan runs under the cache lock. Enumerator names not in the current COM list are
// dropped, so stale registry entries are never reported.
std::set<std::string> bluetoothPortsCached() {
    BluetoothCache& cache = bluetoothCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const std::set<std::string> current = serialPortNames(false);
    if (current == cache.comPorts)
        return cache.bluetooth;
    std::set<std::string> found;
    for (const char* enumerator : kBluetoothEnumerators)
        for (const auto& name : portNamesOfEnumerator(enumerator))
            if (current.count(name))
                found.insert(name);
    cache.comPorts = current;
    cache.bluetooth = found;
    return found;
}

std::set<std::string> bluetoothPorts() { return bluetoothPortsCached(); }

namespace {
// Every port of a module that enumerates ports names its Bluetooth links by this list.
const bool bluetoothRuleInstalled =
    (zelq::ComPort::installBluetoothRule([](const std::string& name) { return bluetoothPorts().count(name) > 0; }),
     true);
} // namespace

// The regex matches only a whole "FTDI [id]" with a non-empty id without ']'. "__DUMMY__" is
// checked only after isFtdiComPort, which may scan the registry.
int classifyPortName(const std::string& name) {
    static const std::regex ftdiDevice("^FTDI \\[([^\\]]+)\\]$");
    if (std::regex_match(name, ftdiDevice) || isFtdiComPort(name))
        return 1;
    if (name == "__DUMMY__")
        return 4;
    return 0;
}
