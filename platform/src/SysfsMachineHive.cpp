// The machine's registry keys that the port enumeration reads, built from the tty class of sysfs:
// ttyS with a real UART as COM ports, ttyUSB on ftdi_sio as FTDI virtual COM ports, ttyACM on
// cdc_acm as USB modems with vendor and product id, rfcomm as Bluetooth links. Every key open
// takes a fresh look, so plugging a cable in shows at the next enumeration.
#include "platform/Registry.h"
#include "platform/Sysfs.h"
#include "platform/src/RegistryTree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace platform {
namespace {

using registry::Node;

constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\services\\";
constexpr const char* kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* kBluetoothSerial = "{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0000";
constexpr size_t kMaxText = 64; // texts from a device's EEPROM end up in key names

// Key names may not hold the separator; device texts are cut short and kept printable.
std::string keyText(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Stops after 64 kept characters, so a 100-character serial keeps only its first 64.
        if (out.size() >= kMaxText)
            break;
        unsigned char u = (unsigned char)c;
        // Backslashes, bytes below 0x20 and DEL become '_'. Bytes above 0x7F pass unchanged.
        out.push_back(c == '\\' || u < 0x20 || u == 0x7F ? '_' : c);
    }
    return out;
}

std::string upperHex4(const std::optional<std::string>& text) {
    std::string t = text.value_or("");
    // Anything but exactly four hex digits, such as "403", "12G4" or a missing attribute, yields
    // empty, which callers treat as unknown.
    if (t.size() != 4 || !std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit((unsigned char)c); }))
        return std::string();
    for (char& c : t)
        c = char(std::toupper((unsigned char)c));
    return t;
}

struct UsbInfo {
    std::string vendor, product; // four upper-case hex digits, empty when unknown
    std::string serial;
    std::string deviceDir; // name of the USB device folder ("1-1.2")
    int interfaceNumber = 0;
};

UsbInfo usbInfo(const std::string& ttyDir) {
    UsbInfo info;
    // usbDeviceFolder fills interfaceNumber as it climbs. With no USB folder, every text stays
    // empty and the interface stays 0.
    const std::string dir = usbDeviceFolder(ttyDir, &info.interfaceNumber);
    if (dir.empty())
        return info;
    info.vendor = upperHex4(readSysfsAttribute(dir + "/idVendor"));
    info.product = upperHex4(readSysfsAttribute(dir + "/idProduct"));
    info.serial = keyText(readSysfsAttribute(dir + "/serial").value_or(""));
    // The folder's own name, such as "1-1.2", serves as the instance name when the device has no
    // serial.
    info.deviceDir = keyText(dir.substr(dir.find_last_of('/') + 1));
    return info;
}

// Sorts ttyS2 before ttyS10 so the numbering of the device paths follows the ports.
bool lessTtyName(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        size_t i = s.size();
        // Splits off the trailing digits: "ttyS10" gives ("ttyS", 10) and "rfcomm" gives
        // ("rfcomm", -1), so a bare stem sorts before the numbered names that share it.
        while (i > 0 && std::isdigit((unsigned char)s[i - 1]))
            --i;
        long n = i < s.size() ? std::strtol(s.c_str() + i, nullptr, 10) : -1;
        return std::make_pair(s.substr(0, i), n);
    };
    auto x = split(a), y = split(b);
    // Pairs compare by stem, then by number. Equal pairs such as "ttyS02" and "ttyS2" fall back to
    // plain text, so the order stays strict.
    return x != y ? x < y : a < b;
}

// root.make creates the whole instance path, which callers build as Enum, then bus, then device,
// then instance.
void addPortInstance(Node& root, const std::string& instancePath, const std::string& portName) {
    Node* instance = root.make(instancePath);
    instance->setValue("Class", RegistryValue::text("Ports"));
    instance->addChild("Control");
    instance->addChild("Device Parameters")->setValue("PortName", RegistryValue::text(portName));
}

// Each port family keeps its own counter, so its SERIALCOMM names run 0, 1, 2 in the sorted order.
// FTDI, modem and Bluetooth ports also get an instance key under Enum.
std::unique_ptr<Node> buildTree(const std::string& sysRoot) {
    auto root = std::make_unique<Node>();
    const std::string classDir = sysRoot + "/class/tty";

    std::vector<std::string> names;
    if (DIR* d = ::opendir(classDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // Names holding a backslash are skipped because they would split a key path.
            if (n != "." && n != ".." && n.find('\\') == std::string::npos)
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end(), lessTtyName);

    Node* serialComm = root->make(kSerialComm);
    Node* ftdiEnum = nullptr;
    Node* usbserEnum = nullptr;
    int uarts = 0, ftdis = 0, modems = 0, usbSerials = 0, links = 0;
    auto startsWith = [](const std::string& s, const char* p) { return s.rfind(p, 0) == 0; };

    for (const auto& name : names) {
        const std::string dir = classDir + "/" + name;
        if (startsWith(name, "ttyS")) {
            // Most ttyS entries are placeholders without a UART behind them (type 0).
            auto type = readSysfsAttribute(dir + "/type");
            // A missing or empty type counts the same as "0", and a skipped port takes no Serial
            // number.
            if (!type || *type == "0" || type->empty())
                continue;
            serialComm->setValue("\\Device\\Serial" + std::to_string(uarts++), RegistryValue::text(name));
        } else if (startsWith(name, "ttyUSB")) {
            const std::string driver = linkTargetName(dir + "/device/driver");
            // ttyUSB ports on any other driver get only a UsbSerial name, with no services or Enum
            // keys.
            if (driver != "ftdi_sio") {
                serialComm->setValue("\\Device\\UsbSerial" + std::to_string(usbSerials++), RegistryValue::text(name));
                continue;
            }
            UsbInfo usb = usbInfo(dir);
            // Unknown ids become 0000, and the interface adds a letter counted from A and clamped
            // to A..Z. For example, vendor 1234, product 5678, serial "X9" and interface 1 give
            // "VID_1234+PID_5678+X9B".
            std::string device = "VID_" + (usb.vendor.empty() ? std::string("0000") : usb.vendor) + "+PID_" +
                                 (usb.product.empty() ? std::string("0000") : usb.product) + "+" +
                                 (usb.serial.empty() ? usb.deviceDir : usb.serial) +
                                 char('A' + std::clamp(usb.interfaceNumber, 0, 25));
            const int index = ftdis++;
            serialComm->setValue("\\Device\\VCP" + std::to_string(index), RegistryValue::text(name));
            // The FTDIBUS services key is created only when the first FTDI port turns up.
            if (!ftdiEnum)
                ftdiEnum = root->make(std::string(kServices) + "FTDIBUS\\Enum");
            ftdiEnum->setValue(std::to_string(index), RegistryValue::text("FTDIBUS\\" + device + "\\0000"));
            addPortInstance(*root, std::string(kEnum) + "FTDIBUS\\" + device + "\\0000", name);
        } else if (startsWith(name, "ttyACM")) {
            UsbInfo usb = usbInfo(dir);
            char index[8];
            // Uses three digits that wrap at 1000: the fourth modem gets "003", and modem number
            // 1000 gets "000" again.
            std::snprintf(index, sizeof index, "%03d", modems % 1000);
            const int enumIndex = modems++;
            serialComm->setValue(std::string("\\Device\\USBSER") + index, RegistryValue::text(name));
            // A modem without both ids keeps its SERIALCOMM name and uses up an index, and it is
            // still counted in the final Count.
            if (usb.vendor.empty() || usb.product.empty())
                continue;
            std::string instance = usb.serial.empty() ? usb.deviceDir : usb.serial;
            // Interface 0 adds nothing, while interface 2 turns "X9" into "X9&MI_2".
            if (usb.interfaceNumber != 0)
                instance += "&MI_" + std::to_string(usb.interfaceNumber);
            const std::string id = "USB\\VID_" + usb.vendor + "&PID_" + usb.product + "\\" + instance;
            if (!usbserEnum)
                usbserEnum = root->make(std::string(kServices) + "usbser\\Enum");
            usbserEnum->setValue(std::to_string(enumIndex), RegistryValue::text(id));
            addPortInstance(*root, std::string(kEnum) + id, name);
        } else if (startsWith(name, "rfcomm")) {
            serialComm->setValue("\\Device\\BthModem" + std::to_string(links++), RegistryValue::text(name));
            std::string address = readSysfsAttribute(dir + "/address").value_or("");
            // Colons are dropped, so address "00:11:22:33:44:55" on rfcomm0 gives the instance
            // "001122334455_rfcomm0".
            address.erase(std::remove(address.begin(), address.end(), ':'), address.end());
            const std::string instance = keyText(address.empty() ? name : address + "_" + name);
            addPortInstance(*root, std::string(kEnum) + "BTHENUM\\" + kBluetoothSerial + "\\" + instance, name);
        }
    }
    // Each Count is written only when its services key exists. It holds every port of that family
    // that received a SERIALCOMM name.
    if (ftdiEnum)
        ftdiEnum->setValue("Count", RegistryValue::dword(uint32_t(ftdis)));
    if (usbserEnum)
        usbserEnum->setValue("Count", RegistryValue::dword(uint32_t(modems)));
    return root;
}

class SysfsMachineHive : public registry::TreeHive {
public:
    // Read-only, because the tree is derived from sysfs and every open replaces it.
    bool writable() const override { return false; }
    std::string location() const override { return "the machine's keys"; }
    bool openKey(const std::string& path) override {
        // replaceTree drops the previous tree on every open, and the lookup then runs on the new
        // one built from the current root.
        replaceTree(buildTree(sysfsRoot()));
        return TreeHive::openKey(path);
    }
};

} // namespace

// Each call creates a separate hive. The hives share only the sysfs root setting.
std::shared_ptr<RegistryHive> makeSysfsMachineHive() { return std::make_shared<SysfsMachineHive>(); }

} // namespace platform
