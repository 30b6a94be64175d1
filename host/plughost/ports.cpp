// plughost ports: the serial ports the enumeration finds, with their class, USB id and FTDI serial.
#include "host/plughost/Commands.h"
#include "host/plughost/Words.h"

#include "platform/Sysfs.h"
#include "shared/framework/Ftdi.h"
#include "shared/framework/RegistryKey.h"
#include "shared/serial/PortEnumeration.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <regex>

namespace plughost {
namespace {

// usbId holds the vendor in its high 16 bits and the product in its low 16; it stays -1 when no
// FTDI device matches the port.
struct FtdiIdentity {
    int32_t usbId = -1;
    std::string serial;
};

// The FTDI bus device behind a port: its instance name holds vendor, product and serial
// ("VID_0403+PID_6001+A1B2C3A", the last letter naming the chip's interface).
FtdiIdentity ftdiIdentity(const std::string& portName) {
    FtdiIdentity identity;
    // The final [A-Z] drops the interface letter: "VID_0403+PID_6001+A1B2C3A" gives the serial
    // "A1B2C3".
    static const std::regex instance("^VID_([0-9A-F]{4})\\+PID_([0-9A-F]{4})\\+(.*)[A-Z]$", std::regex::icase);
    const std::string bus = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
    try {
        RegistryKey key(HKEY_LOCAL_MACHINE, bus);
        // A device whose parameters cannot be read, or whose PortName differs, is skipped. The
        // first match ends the search even when its name fails the pattern, and then the identity
        // stays empty.
        for (const auto& device : key.subKeyNames()) {
            try {
                RegistryKey parameters(HKEY_LOCAL_MACHINE, bus + "\\" + device + "\\0000\\Device Parameters");
                if (parameters.value("PortName") != portName)
                    continue;
            } catch (const std::exception&) {
                continue;
            }
            std::smatch m;
            if (std::regex_match(device, m, instance)) {
                // For example, 0x0403 << 16 | 0x6001 gives 0x04036001.
                identity.usbId = int32_t(std::stoul(m[1].str(), nullptr, 16) << 16 | std::stoul(m[2].str(), nullptr, 16));
                identity.serial = m[3].str();
            }
            break;
        }
    } catch (const std::exception&) {
    }
    return identity;
}

std::string usbText(int32_t id) {
    if (id < 0)
        return std::string();
    char text[16];
    // 0x04036001 prints as "0403:6001".
    std::snprintf(text, sizeof text, "%04x:%04x", unsigned(uint32_t(id) >> 16), unsigned(id & 0xFFFF));
    return text;
}

} // namespace

int portsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        // --sysfs needs a folder after it; a bare trailing --sysfs or any other word prints the
        // usage and returns 2. The root is set before the ports are enumerated.
        if (args[i] == "--sysfs" && i + 1 < args.size()) {
            platform::setSysfsRoot(args[++i]);
        } else {
            err << "usage: plughost ports [--sysfs DIR]\n";
            return 2;
        }
    }
    std::vector<std::string> names;
    for (const auto& n : serialPortNames(false))
        names.push_back(n);
    std::sort(names.begin(), names.end(), lessPortName);
    const auto bluetooth = bluetoothPorts();
    const auto usbIds = usbSerialPortIds();
    if (names.empty())
        out << "no serial ports found\n";
    for (const auto& name : names) {
        std::string kind = "COM";
        int32_t usbId = -1;
        std::string serial;
        // The class is chosen in this order: FTDI, with identity from the registry; then
        // Bluetooth; then a USB id from the USB serial list. Otherwise the port stays a plain COM
        // port with no id.
        if (isFtdiComPort(name)) {
            kind = "FTDI";
            const FtdiIdentity identity = ftdiIdentity(name);
            usbId = identity.usbId;
            serial = identity.serial;
        } else if (bluetooth.count(name)) {
            kind = "Bluetooth";
        } else if (auto it = usbIds.find(name); it != usbIds.end()) {
            usbId = it->second;
        }
        // Padded by hand: a cut of a fixed buffer could split a character of the name.
        std::string text = printable(name);
        // The name is padded to 12 bytes and the kind to 9; longer ones are not cut. Bytes are
        // counted, not columns.
        text.append(text.size() < 12 ? 12 - text.size() : 0, ' ');
        text += " " + kind;
        text.append(kind.size() < 9 ? 9 - kind.size() : 0, ' ');
        if (usbId >= 0)
            text += " usb " + usbText(usbId);
        if (!serial.empty())
            text += " serial " + printable(serial);
        // Trailing padding is trimmed, so a line without id or serial ends at its kind.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out << text << "\n";
    }
    return 0;
}

} // namespace plughost
