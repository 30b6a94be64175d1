#include "host/PortIdentity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace host {
namespace {

using platform::RegistryHive;
using platform::RegistryValue;

constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\services\\";
constexpr const char* kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
// Our entries' value names: they sort after the numbered ones, so they win for the same port.
constexpr const char* kEntryName = "plughost";
constexpr uint32_t kChipType232R = 5;

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

// The machine's keys as they were, with a few of our own laid over them; read-only like the view
// of the device tree, which it keeps asking afresh.
class OverlayHive : public RegistryHive {
public:
    OverlayHive(std::shared_ptr<RegistryHive> base) : base_(std::move(base)), extra_(platform::makeMemoryHive()) {}

    void add(const std::string& path, const std::string& name, const RegistryValue& value) {
        extra_->createKey(path);
        extra_->setValue(path, name, value);
    }
    void addKey(const std::string& path) { extra_->createKey(path); }

    bool writable() const override { return false; }
    bool openKey(const std::string& path) override {
        const bool inBase = base_ && base_->openKey(path);
        return extra_->openKey(path) || inBase;
    }
    bool createKey(const std::string&) override { return false; }
    bool setValue(const std::string&, const std::string&, const RegistryValue&) override { return false; }

    std::optional<std::vector<std::string>> subKeyNames(const std::string& path) override {
        auto names = base_ ? base_->subKeyNames(path) : std::nullopt;
        const auto extra = extra_->subKeyNames(path);
        if (!extra)
            return names;
        if (!names)
            names.emplace();
        for (const auto& n : *extra)
            if (std::none_of(names->begin(), names->end(), [&](const std::string& m) { return sameName(m, n); }))
                names->push_back(n);
        return names;
    }

    std::optional<std::vector<std::pair<std::string, RegistryValue>>> values(const std::string& path) override {
        auto all = base_ ? base_->values(path) : std::nullopt;
        const auto extra = extra_->values(path);
        if (!extra)
            return all;
        if (!all)
            all.emplace();
        for (const auto& v : *extra) {
            auto it = std::find_if(all->begin(), all->end(), [&](const auto& w) { return sameName(w.first, v.first); });
            if (it != all->end())
                it->second = v.second;
            else
                all->push_back(v);
        }
        return all;
    }

    std::optional<RegistryValue> value(const std::string& path, const std::string& name) override {
        if (auto v = extra_->value(path, name))
            return v;
        return base_ ? base_->value(path, name) : std::nullopt;
    }

private:
    std::shared_ptr<RegistryHive> base_;
    std::shared_ptr<RegistryHive> extra_;
};

void addPortInstance(OverlayHive& hive, const std::string& instancePath, const std::string& portName) {
    hive.add(instancePath, "Class", RegistryValue::text("Ports"));
    hive.addKey(instancePath + "\\Control");
    hive.add(instancePath + "\\Device Parameters", "PortName", RegistryValue::text(portName));
}

std::string hex4(uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(v & 0xFFFF));
    return text;
}

void copyText(char* out, size_t size, const std::string& text) {
    if (!out || size == 0)
        return;
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

// The driver in use, with one more device: the port's, opened, with the serial and id given.
class PortIdentity::AddedFtdiDevice : public platform::FtdiDriver {
public:
    AddedFtdiDevice(platform::FtdiDriver& inner, const PortIdentityFacts& facts) : inner_(inner), facts_(facts) {}

    platform::FtdiHandle handle() { return &tag_; }

    platform::FtdiStatus close(platform::FtdiHandle h) override {
        if (h != &tag_)
            return inner_.close(h);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_)
            return platform::FtdiStatusCode::InvalidHandle;
        open_ = false;
        return platform::FtdiStatusCode::Ok;
    }

    platform::FtdiStatus getComPortNumber(platform::FtdiHandle h, int32_t* number) override {
        if (h != &tag_)
            return inner_.getComPortNumber(h, number);
        if (!number)
            return platform::FtdiStatusCode::InvalidParameter;
        if (!isOpen())
            return platform::FtdiStatusCode::InvalidHandle;
        // COM numbers as the device tree gives them: ttyUSB<n> is n + 1; other lines have none.
        const std::string& name = facts_.portName;
        const bool usb = name.rfind("ttyUSB", 0) == 0 && name.size() > 6 &&
                         std::all_of(name.begin() + 6, name.end(), [](char c) { return std::isdigit((unsigned char)c); });
        *number = usb ? int32_t(std::strtol(name.c_str() + 6, nullptr, 10)) + 1 : 0;
        return platform::FtdiStatusCode::Ok;
    }

    platform::FtdiStatus readEeprom(platform::FtdiHandle h, platform::FtdiProgramData* data, char* manufacturer,
                                    char* manufacturerId, char* description, char* serialNumber) override {
        if (h != &tag_)
            return inner_.readEeprom(h, data, manufacturer, manufacturerId, description, serialNumber);
        if (!isOpen())
            return platform::FtdiStatusCode::InvalidHandle;
        if (data)
            std::memset(data->bytes, 0, sizeof data->bytes);
        copyText(manufacturer, platform::kFtdiTextBuffer, "");
        copyText(manufacturerId, platform::kFtdiTextBuffer, "");
        copyText(description, platform::kFtdiTextBuffer, "");
        copyText(serialNumber, platform::kFtdiTextBuffer, facts_.ftdiSerial);
        return platform::FtdiStatusCode::Ok;
    }

    platform::FtdiStatus getDeviceInfo(platform::FtdiHandle h, uint32_t* type, uint32_t* id, char* serialNumber,
                                       char* description, void* reserved) override {
        if (h != &tag_)
            return inner_.getDeviceInfo(h, type, id, serialNumber, description, reserved);
        if (!isOpen())
            return platform::FtdiStatusCode::InvalidHandle;
        if (type)
            *type = kChipType232R;
        if (id)
            *id = facts_.usbId.value_or(0);
        copyText(serialNumber, 16, facts_.ftdiSerial);
        copyText(description, 64, "");
        return platform::FtdiStatusCode::Ok;
    }

    platform::FtdiStatus createDeviceInfoList(uint32_t* count) override {
        if (!count)
            return platform::FtdiStatusCode::InvalidParameter;
        uint32_t n = 0;
        if (inner_.createDeviceInfoList(&n) != platform::FtdiStatusCode::Ok)
            n = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        innerCount_ = n;
        *count = n + 1;
        return platform::FtdiStatusCode::Ok;
    }

    platform::FtdiStatus getDeviceInfoList(platform::FtdiDeviceListNode* list, uint32_t* count) override {
        if (!list || !count)
            return platform::FtdiStatusCode::InvalidParameter;
        uint32_t innerCount = 0;
        bool open = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            innerCount = std::min(innerCount_, *count);
            open = open_;
        }
        if (innerCount > 0 && inner_.getDeviceInfoList(list, &innerCount) != platform::FtdiStatusCode::Ok)
            innerCount = 0;
        if (innerCount >= *count) {
            *count = innerCount;
            return platform::FtdiStatusCode::Ok;
        }
        platform::FtdiDeviceListNode node;
        node.type = kChipType232R;
        node.id = facts_.usbId.value_or(0);
        node.handle = open ? handle() : nullptr;
        node.flags = open ? 1 : 0;
        copyText(node.serialNumber, sizeof node.serialNumber, facts_.ftdiSerial);
        list[innerCount] = node;
        *count = innerCount + 1;
        return platform::FtdiStatusCode::Ok;
    }

private:
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

    platform::FtdiDriver& inner_;
    const PortIdentityFacts facts_;
    char tag_ = 0; // its address is the handle
    std::mutex mutex_;
    bool open_ = true;
    uint32_t innerCount_ = 0;
};

PortIdentity::PortIdentity(const PortIdentityFacts& facts) : facts_(facts) {
    const bool ftdi = !facts_.ftdiSerial.empty();
    if (ftdi && !facts_.usbId)
        facts_.usbId = kDefaultFtdiUsbId;
    auto hive = std::make_shared<OverlayHive>(platform::registryHive(platform::RegistryRoot::LocalMachine));
    const uint32_t id = facts_.usbId.value_or(0);
    const std::string vendor = hex4(id >> 16), product = hex4(id);
    if (ftdi) {
        // Laid out as the device tree's FTDI virtual COM ports: interface A of the device.
        const std::string device = "VID_" + vendor + "+PID_" + product + "+" + facts_.ftdiSerial + "A";
        hive->add(kSerialComm, std::string("\\Device\\VCP") + kEntryName, RegistryValue::text(facts_.portName));
        hive->add(std::string(kServices) + "FTDIBUS\\Enum", kEntryName,
                  RegistryValue::text("FTDIBUS\\" + device + "\\0000"));
        addPortInstance(*hive, std::string(kEnum) + "FTDIBUS\\" + device + "\\0000", facts_.portName);
    } else if (facts_.usbId) {
        // As a USB serial (modem class) port with its vendor and product id.
        const std::string instance = "USB\\VID_" + vendor + "&PID_" + product + "\\" + kEntryName;
        hive->add(kSerialComm, std::string("\\Device\\USBSER") + kEntryName, RegistryValue::text(facts_.portName));
        hive->add(std::string(kServices) + "usbser\\Enum", kEntryName, RegistryValue::text(instance));
        addPortInstance(*hive, std::string(kEnum) + instance, facts_.portName);
    }
    previousHive_ = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, hive);
    if (ftdi) {
        ftdi_ = std::make_unique<AddedFtdiDevice>(platform::ftdiDriver(), facts_);
        previousDriver_ = platform::installFtdiDriver(ftdi_.get());
    }
}

PortIdentity::~PortIdentity() {
    if (ftdi_)
        platform::installFtdiDriver(previousDriver_);
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previousHive_);
}

platform::FtdiHandle PortIdentity::ftdiHandle() const { return ftdi_ ? ftdi_->handle() : nullptr; }

std::optional<uint32_t> parseUsbId(const std::string& text) {
    if (text.size() != 9 || text[4] != ':')
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && !std::isxdigit((unsigned char)text[i]))
            return std::nullopt;
    const uint32_t vendor = uint32_t(std::strtoul(text.substr(0, 4).c_str(), nullptr, 16));
    const uint32_t product = uint32_t(std::strtoul(text.substr(5).c_str(), nullptr, 16));
    return vendor << 16 | product;
}

std::string checkFtdiSerial(const std::string& serial) {
    if (serial.empty())
        return "an FTDI serial cannot be empty";
    if (serial.size() > 15)
        return "an FTDI serial has at most 15 characters";
    for (char c : serial)
        if ((unsigned char)c <= 0x20 || (unsigned char)c >= 0x7F || c == '\\')
            return "an FTDI serial holds letters, digits and punctuation only (no blanks, no \"\\\")";
    return std::string();
}

} // namespace host
