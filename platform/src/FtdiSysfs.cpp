/*
 * Answers the FTDI driver calls from the kernel's sysfs tree. A tty counts as FTDI when its
 * device's driver link is named ftdi_sio. openFtdiDevice hands out a handle that is the address of
 * a heap record holding the tty name and the real path of its USB device folder; the record lives
 * until close. The other calls look the handle up, copy the record under the mutex, check that the
 * device still sits at that folder, and read its serial, product, ids and release number from
 * there. createDeviceInfoList takes a snapshot of the FTDI tty names, and getDeviceInfoList then
 * fills one node for each.
 */
#include "platform/FtdiSysfs.h"

#include "platform/Sysfs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// One open handle; the handle is this record's address, which stays fixed because records are held
// by unique_ptr.
struct DeviceRecord {
    std::string tty;
    std::string usbDir; // real path of the USB device folder
};

// The USB device folder of an FTDI tty, or "" when the tty is not one.
std::string ftdiUsbDir(const std::string& tty) {
    // Goes through /class/tty/<name>, so a name that is no tty yields no driver link and an empty
    // answer.
    const std::string ttyDir = sysfsRoot() + "/class/tty/" + tty;
    if (linkTargetName(ttyDir + "/device/driver") != "ftdi_sio")
        return std::string();
    return usbDeviceFolder(ttyDir);
}

// Parses the attribute as hex; an unreadable attribute or text with no hex digits gives 0.
// Example: "1234" gives 0x1234.
unsigned hexAttribute(const std::string& path) {
    auto text = readSysfsAttribute(path);
    return text ? unsigned(std::strtoul(text->c_str(), nullptr, 16)) : 0;
}

// The chip type numbers of the driver, from the chip's release number.
uint32_t chipType(unsigned bcdDevice) {
    // Only the high byte of the release number picks the type: 0x0610 masks to 0x0600 and answers
    // 5.
    switch (bcdDevice & 0xFF00) {
    case 0x0200: return 1; // AM
    case 0x0400: return 0; // BM
    case 0x0500: return 4; // 2232C
    case 0x0600: return 5; // 232R
    case 0x0700: return 6; // 2232H
    case 0x0800: return 7; // 4232H
    case 0x0900: return 8; // 232H
    case 0x1000: return 9; // X series
    default: return 3;     // unknown
    }
}

// Copies at most size-1 bytes and always terminates. Example: size 16 with a 20-byte serial keeps
// the first 15 bytes. A null buffer or zero size writes nothing.
void copyText(char* out, size_t size, const std::string& text) {
    if (!out || size == 0)
        return;
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Lists the FTDI ttys among the ttyUSB* names; the result is empty when the class folder cannot be
// opened.
std::vector<std::string> ftdiTtys() {
    std::vector<std::string> ttys;
    if (DIR* d = ::opendir((sysfsRoot() + "/class/tty").c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("ttyUSB", 0) == 0 && !ftdiUsbDir(n).empty())
                ttys.push_back(n);
        }
        ::closedir(d);
    }
    // Shorter names sort first, so ttyUSB2 comes before ttyUSB10, which plain text order would
    // reverse.
    std::sort(ttys.begin(), ttys.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return ttys;
}

class SysfsFtdiDriver : public FtdiDriver {
public:
    // Not an override: handles are made only through openFtdiDevice. Opening the same tty twice
    // gives two separate records and two handles.
    FtdiHandle open(const std::string& tty) {
        // Only a plain name inside the tty class folder is taken, so the name cannot walk out of
        // the sysfs tree.
        if (tty.empty() || tty.find('/') != std::string::npos || tty.find("..") != std::string::npos)
            return nullptr;
        std::string dir = ftdiUsbDir(tty);
        if (dir.empty())
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::make_unique<DeviceRecord>(DeviceRecord{tty, dir}));
        return records_.back().get();
    }

    // Frees the record, so the handle is dead afterwards; an unknown or already closed handle
    // answers InvalidHandle.
    FtdiStatus close(FtdiHandle handle) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.get() == handle; });
        if (it == records_.end())
            return FtdiStatusCode::InvalidHandle;
        records_.erase(it);
        return FtdiStatusCode::Ok;
    }

    // A null output answers InvalidParameter before the handle is looked at; otherwise an unknown
    // handle answers InvalidHandle.
    FtdiStatus getComPortNumber(FtdiHandle handle, int32_t* number) override {
        DeviceRecord r;
        if (!number || !find(handle, r))
            return number ? FtdiStatusCode::InvalidHandle : FtdiStatusCode::InvalidParameter;
        // COM numbers start at 1: ttyUSB<n> is number n + 1.
        *number = int32_t(std::strtol(r.tty.c_str() + 6, nullptr, 10)) + 1;
        return FtdiStatusCode::Ok;
    }

    // The program-data bytes are zeroed, not read; the four texts come from the USB folder's
    // attributes, each cut to kFtdiTextBuffer.
    FtdiStatus readEeprom(FtdiHandle handle, FtdiProgramData* data, char* manufacturer, char* manufacturerId,
                          char* description, char* serialNumber) override {
        DeviceRecord r;
        if (!find(handle, r))
            return FtdiStatusCode::InvalidHandle;
        // The device may have been unplugged, or plugged in elsewhere, since open; both answer
        // IoError.
        if (!present(r))
            return FtdiStatusCode::IoError;
        if (data)
            std::memset(data->bytes, 0, sizeof data->bytes);
        copyText(manufacturer, kFtdiTextBuffer, readSysfsAttribute(r.usbDir + "/manufacturer").value_or(""));
        copyText(manufacturerId, kFtdiTextBuffer, ""); // not shown by the kernel
        copyText(description, kFtdiTextBuffer, readSysfsAttribute(r.usbDir + "/product").value_or(""));
        copyText(serialNumber, kFtdiTextBuffer, readSysfsAttribute(r.usbDir + "/serial").value_or(""));
        return FtdiStatusCode::Ok;
    }

    FtdiStatus getDeviceInfo(FtdiHandle handle, uint32_t* type, uint32_t* id, char* serialNumber, char* description,
                             void*) override {
        DeviceRecord r;
        if (!find(handle, r))
            return FtdiStatusCode::InvalidHandle;
        if (!present(r))
            return FtdiStatusCode::IoError;
        // Each output is filled only when its pointer is given.
        if (type)
            *type = chipType(hexAttribute(r.usbDir + "/bcdDevice"));
        // Vendor in the high 16 bits, product in the low 16: vendor 0x1234 with product 0x5678
        // gives 0x12345678.
        if (id)
            *id = uint32_t(hexAttribute(r.usbDir + "/idVendor")) << 16 | hexAttribute(r.usbDir + "/idProduct");
        // The buffer sizes 16 and 64 are fixed here, so callers must pass buffers at least that
        // large.
        copyText(serialNumber, 16, readSysfsAttribute(r.usbDir + "/serial").value_or(""));
        copyText(description, 64, readSysfsAttribute(r.usbDir + "/product").value_or(""));
        return FtdiStatusCode::Ok;
    }

    // Refreshes the snapshot that getDeviceInfoList reads; before the first call the list is
    // empty.
    FtdiStatus createDeviceInfoList(uint32_t* count) override {
        if (!count)
            return FtdiStatusCode::InvalidParameter;
        std::lock_guard<std::mutex> lock(mutex_);
        list_ = ftdiTtys();
        *count = uint32_t(list_.size());
        return FtdiStatusCode::Ok;
    }

    // count holds the room in list on entry and the number of nodes filled on return; attributes
    // are read fresh for each node.
    FtdiStatus getDeviceInfoList(FtdiDeviceListNode* list, uint32_t* count) override {
        if (!list || !count)
            return FtdiStatusCode::InvalidParameter;
        std::lock_guard<std::mutex> lock(mutex_);
        const uint32_t n = std::min<uint32_t>(*count, uint32_t(list_.size()));
        for (uint32_t i = 0; i < n; ++i) {
            FtdiDeviceListNode node;
            const std::string dir = ftdiUsbDir(list_[i]);
            node.type = chipType(hexAttribute(dir + "/bcdDevice"));
            node.id = uint32_t(hexAttribute(dir + "/idVendor")) << 16 | hexAttribute(dir + "/idProduct");
            // Bus in the bits above the low four, device number in the low four: bus 3, device 5
            // gives 0x35.
            node.locationId = hexAttribute(dir + "/busnum") << 4 | (hexAttribute(dir + "/devnum") & 0xF);
            copyText(node.serialNumber, sizeof node.serialNumber, readSysfsAttribute(dir + "/serial").value_or(""));
            copyText(node.description, sizeof node.description, readSysfsAttribute(dir + "/product").value_or(""));
            // When the tty is open more than once, the last record found supplies the handle.
            for (const auto& r : records_)
                if (r->tty == list_[i])
                    node.handle = r.get();
            node.flags = node.handle ? 1 : 0; // opened
            list[i] = node;
        }
        *count = n;
        return FtdiStatusCode::Ok;
    }

private:
    // Copies the record while the lock is held, so callers can read sysfs afterwards without
    // holding the lock and without a record that close may free.
    bool find(FtdiHandle handle, DeviceRecord& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& r : records_)
            if (r.get() == handle) {
                out = *r;
                return true;
            }
        return false;
    }
    // Unplugged since it was opened: the driver's I/O error.
    static bool present(const DeviceRecord& r) { return ftdiUsbDir(r.tty) == r.usbDir; }

    std::mutex mutex_;
    std::vector<std::unique_ptr<DeviceRecord>> records_;
    std::vector<std::string> list_;
};

// One driver for the whole module, built on the first call; sysfsFtdiDriver and openFtdiDevice
// share it.
SysfsFtdiDriver& instance() {
    static SysfsFtdiDriver driver;
    return driver;
}

} // namespace

FtdiDriver& sysfsFtdiDriver() { return instance(); }
FtdiHandle openFtdiDevice(const std::string& ttyName) { return instance().open(ttyName); }

} // namespace platform
