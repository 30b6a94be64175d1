// FTDI record and the USB ids of the ports of the USB serial driver.
#include "shared/framework/Ftdi.h"

#include "shared/framework/Guarded.h"
#include "shared/framework/RegistryKey.h"

#include <cstring>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace zelq {
namespace {

// Maps a driver status code to its message. Status 0 and any code outside the table give the
// generic "FTDI: ERROR", so the empty first entry is never returned.
const char* statusText(int32_t status) {
    static const char* const texts[] = {"",
                                        "FTDI: INVALID HANDLE",
                                        "FTDI: DEVICE NOT FOUND",
                                        "FTDI: DEVICE NOT OPENED",
                                        "FTDI: IO ERROR",
                                        "FTDI: INSUFFICIENT RESOURCES",
                                        "FTDI: INVALID PARAMETER",
                                        "FTDI: INVALID BAUD RATE",
                                        "FTDI: DEVICE NOT OPENED FOR ERASE",
                                        "FTDI: DEVICE NOT OPENED FOR WRITE",
                                        "FTDI: FAILED TO WRITE DEVICE",
                                        "FTDI: EEPROM READ FAILED",
                                        "FTDI: EEPROM WRITE FAILED",
                                        "FTDI: EEPROM ERASE FAILED",
                                        "FTDI: EEPROM NOT PRESENT",
                                        "FTDI: EEPROM NOT PROGRAMMED",
                                        "FTDI: INVALID ARGS",
                                        "FTDI: NOT SUPPORTED",
                                        "FTDI: OTHER ERROR",
                                        "FTDI: DEVICE LIST NOT READY"};
    if (status >= 1 && status < int32_t(sizeof texts / sizeof texts[0]))
        return texts[status];
    return "FTDI: ERROR";
}

// A driver text buffer up to its first NUL, never beyond its size.
std::string bufferText(const char* buffer) { return std::string(buffer, strnlen(buffer, platform::kFtdiTextBuffer)); }

} // namespace

int32_t Ftdi::comPortNumber() {
    // A function-local mutex serialises every caller of comPortNumber across all Ftdi records, not
    // per record.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    int32_t number = 0;
    const platform::FtdiStatus status = platform::ftdiDriver().getComPortNumber(handle, &number);
    // checkStatus may close the handle or throw ExceptionDeviceNotFound or
    // ExceptionDeviceNotOpened before the runtime_error below is reached.
    checkStatus(int32_t(status));
    // A zero status with a number of 0 or below also counts as no virtual COM port.
    if (status == 0 && number > 0)
        return number;
    throw std::runtime_error("No VCP");
}

bool Ftdi::checkStatus(int32_t status) {
    if (status == 0)
        return true;
    // lastError keeps only the text of the latest failure; a later success does not clear it.
    lastError = statusText(status);
    switch (status) {
    case platform::FtdiStatusCode::InvalidHandle:
    case platform::FtdiStatusCode::IoError:
        // An invalid handle or an IO error drops the device: close releases it and clears the
        // information, and the caller gets false.
        close();
        readDeviceInfo(); // without a handle: the information is cleared even when none was held
        break;
    case platform::FtdiStatusCode::DeviceNotFound:
        // These two statuses surface as exceptions instead of false, so callers must catch them.
        throw ExceptionDeviceNotFound();
    case platform::FtdiStatusCode::DeviceNotOpened:
        throw ExceptionDeviceNotOpened();
    default:
        break;
    }
    return false;
}

void Ftdi::close() {
    // Closing twice does nothing the second time, because a null handle returns at once.
    if (!handle)
        return;
    platform::ftdiDriver().close(handle);
    handle = nullptr;
    // With the handle now null, this clears the EEPROM texts, the type and the USB id.
    readDeviceInfo();
}

void Ftdi::readDeviceInfo() {
    if (handle) {
        // Zero-initialised, so a text the driver leaves unwritten reads as empty in bufferText.
        char texts[4][platform::kFtdiTextBuffer] = {};
        platform::FtdiProgramData data{};
        // The fields are replaced only when the EEPROM read succeeds. Otherwise control falls
        // through to the clearing below, the same as without a handle.
        if (platform::ftdiDriver().readEeprom(handle, &data, texts[0], texts[1], texts[2], texts[3]) == 0) {
            programData = data;
            manufacturer = bufferText(texts[0]);
            manufacturerId = bufferText(texts[1]);
            description = bufferText(texts[2]);
            serialNumber = bufferText(texts[3]);
            uint32_t chipType = 0, id = 0;
            char serial[16] = {}, desc[64] = {};
            // Type and id come from a second query. If that query fails, the EEPROM texts are kept
            // but the type and id reset to 0 and -1.
            if (platform::ftdiDriver().getDeviceInfo(handle, &chipType, &id, serial, desc, nullptr) == 0) {
                deviceType = chipType;
                usbId = int32_t(id);
            } else {
                deviceType = 0;
                usbId = -1;
            }
            return;
        }
    }
    programData = platform::FtdiProgramData{};
    manufacturer.clear();
    manufacturerId.clear();
    description.clear();
    serialNumber.clear();
    deviceType = 0;
    usbId = -1;
}

} // namespace zelq

std::map<std::string, int32_t> usbSerialPortIds() {
    // The registry lookup is cached in these statics for the life of the process; the mutex guards
    // both the cache and the lookup.
    static std::mutex mutex;
    static std::map<std::string, std::string> rememberedEntries;
    static std::map<std::string, int32_t> rememberedResult;
    static bool haveResult = false;
    std::lock_guard<std::mutex> lock(mutex);

    std::map<std::string, std::string> entries;
    // Any exception while opening or reading the driver's Enum key becomes false without a log
    // line, and the cache is reset to an empty result.
    if (!Plugin::withoutLogLine([&] {
            RegistryKey driver(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\usbser\\Enum");
            entries = driver.values();
        })) {
        // No USB serial device was ever installed: nothing to look up.
        rememberedEntries.clear();
        rememberedResult.clear();
        haveResult = true;
        return rememberedResult;
    }
    // An unchanged set of registry entries reuses the cached map; any change rebuilds the map in
    // full.
    if (haveResult && entries == rememberedEntries)
        return rememberedResult;

    rememberedEntries = entries;
    std::map<std::string, int32_t> result;
    static const std::regex ids("VID_([0-9A-F]{4})&PID_([0-9A-F]{4})", std::regex::icase);
    // Named references, not a structured binding: the lambda below captures them.
    for (const auto& entry : entries) {
        const std::string& data = entry.second;
        if (data.compare(0, 4, "USB\\") != 0)
            continue;
        // A broken entry is left out.
        Plugin::withoutLogLine([&] {
            // An exception here skips just this entry, because each entry runs in its own
            // withoutLogLine.
            RegistryKey device(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\" + data + "\\Device Parameters");
            const std::string portName = device.value("PortName");
            std::smatch m;
            // For example, a path containing VID_1234&PID_ABCD gives 0x1234 << 16 | 0xABCD =
            // 0x1234ABCD.
            if (std::regex_search(data, m, ids)) {
                const int32_t vendor = int32_t(std::stoul(m[1].str(), nullptr, 16));
                const int32_t product = int32_t(std::stoul(m[2].str(), nullptr, 16));
                // A port name listed by two entries keeps the id of the later entry in map order.
                result[portName] = int32_t(uint32_t(vendor) << 16 | uint32_t(product));
            } else {
                // A USB entry without vendor and product ids still appears, with -1.
                result[portName] = -1;
            }
        });
    }
    rememberedResult = result;
    haveResult = true;
    return result;
}
