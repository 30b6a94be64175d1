#include "host/plughost/RunOptions.h"

#include "host/PortIdentity.h"
#include "host/plughost/Words.h"

#include <ostream>

namespace plughost {

const char* const kRunUsage =
    "usage: plughost run PLUGIN.so [OPTIONS] [SCRIPT]\n"
    "  Creates the device and runs the script (a file, or standard input) one step a line.\n"
    "options:\n"
    "  --port PORT        the serial port: a name in /dev (ttyUSB0) or a full path to a tty\n"
    "                     (/dev/pts/3, /dev/serial/by-id/usb-...-port0, /dev/rfcomm0); without it\n"
    "                     the device gets no port\n"
    "  --usb-id VVVV:PPPP the port reports this USB vendor and product id (hex), for lines\n"
    "                     without a device tree such as pseudo-terminals\n"
    "  --ftdi SERIAL      the port is an FTDI port with this serial (USB id from --usb-id,\n"
    "                     else 0403:6001)\n"
    "  --can-id ADDRESS:REQUEST:RESPONSE\n"
    "                     CAN identifiers of one ECU address (repeatable), e.g. 0x01:0x7E0:0x7E8\n"
    "  --base DIR         the base path handed to the device\n"
    "  --set KEY=VALUE    a preselection option set before the script (repeatable)\n"
    "  --log FILE         the device's log lines go to FILE instead of standard error\n"
    "  --help             this text\n"
    "script steps ('#' starts a comment line; numbers are decimal or 0x-hex):\n"
    "  scan | open | close         call the device's operation, print its result and status\n"
    "  login BUSTYPE BUSNUMBER ADDRESS PROTOCOL TRANSPORT [BAUD]\n"
    "                              log in and wait for the one login result\n"
    "                              bus types: 1 any bus (number -1), 4 K-line, 5 second\n"
    "                              K-line, 6 CAN\n"
    "                              protocols: 1 autodetect, 2 KWP1281, 3 KWP2000, 4 OBD2,\n"
    "                              5 UDS, 6 raw\n"
    "                              transports: 1 any, 2 TP 2.0, 3 TP 1.6 & KWP2000, 4 TP 1.6\n"
    "                              & KWP1281, 5 ISO TP, 6 KWP2000, 7 KWP1281, 8 ISO 9141\n"
    "                              BAUD: the K-line rate, -1 or none for the device's choice\n"
    "  send CONNECTION HEX...      send a request, wait for its response-complete\n"
    "                              ($ = the connection of the last successful login);\n"
    "                              fails at once when the connection has ended (loggedOut)\n"
    "  frame ID HEX...             put a raw CAN frame on bus 6/1, wait for its transmit\n"
    "                              confirmation (ID over 0x7FF: 29-bit)\n"
    "  wait MS                     let the device run for MS milliseconds\n"
    "  logout CONNECTION           log out and wait for loggedOut\n"
    "  option KEY VALUE            set a preselection option\n"
    "exit status: 0 every step ran and every login succeeded, 1 a step or login failed\n"
    "  (timed out, or its connection ended),\n"
    "  2 a usage error (bad option, port or script)\n";

namespace {
constexpr const char* kSeeHelp = "; see plughost run --help";
}

bool parseCanId(const std::string& text, CanIdArg& out) {
    const size_t a = text.find(':');
    const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos || text.find(':', b + 1) != std::string::npos)
        return false;
    CanIdArg v;
    if (!parseNumber(text.substr(0, a), v.address) || !parseNumber(text.substr(a + 1, b - a - 1), v.request) ||
        !parseNumber(text.substr(b + 1), v.response))
        return false;
    constexpr int32_t kMaxCanId = 0x1FFFFFFF;
    if (v.address < 0 || v.address > 0xFFFF || v.request < 0 || v.request > kMaxCanId || v.response < 0 ||
        v.response > kMaxCanId)
        return false;
    out = v;
    return true;
}

std::optional<int> parseRunArgs(const std::vector<std::string>& args, RunArgs& out, std::ostream& outStream,
                                std::ostream& err) {
    auto usageError = [&](const std::string& what) {
        err << "plughost run: " << what << kSeeHelp << "\n";
        return std::optional<int>(2);
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            outStream << kRunUsage;
            return 0;
        }
        const bool takesValue = a == "--port" || a == "--base" || a == "--log" || a == "--set" || a == "--usb-id" ||
                                a == "--ftdi" || a == "--can-id";
        if (takesValue && i + 1 >= args.size())
            return usageError(a + " needs a value");
        if (a == "--port") {
            out.port = args[++i];
        } else if (a == "--base") {
            out.base = args[++i];
        } else if (a == "--log") {
            out.log = args[++i];
        } else if (a == "--set") {
            const std::string& kv = args[++i];
            const size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0)
                return usageError("--set wants KEY=VALUE, not \"" + printable(kv) + "\"");
            out.sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--usb-id") {
            out.usbId = host::parseUsbId(args[++i]);
            if (!out.usbId)
                return usageError("--usb-id wants VVVV:PPPP in hex (e.g. 0403:6001), not \"" + printable(args[i]) + "\"");
        } else if (a == "--ftdi") {
            out.ftdiSerial = args[++i];
            const std::string why = host::checkFtdiSerial(out.ftdiSerial);
            if (!why.empty())
                return usageError("--ftdi \"" + printable(out.ftdiSerial) + "\": " + why);
        } else if (a == "--can-id") {
            CanIdArg row;
            if (!parseCanId(args[++i], row))
                return usageError("--can-id wants ADDRESS:REQUEST:RESPONSE (e.g. 0x01:0x7E0:0x7E8), not \"" +
                                  printable(args[i]) + "\"");
            out.canIds.push_back(row);
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option \"" + printable(a) + "\"");
        } else if (out.plugin.empty()) {
            out.plugin = a;
        } else if (out.script.empty()) {
            out.script = a;
        } else {
            return usageError("one script only, \"" + printable(a) + "\" is a second");
        }
    }
    if (out.plugin.empty())
        return usageError("name the plug-in: plughost run PLUGIN.so [OPTIONS] [SCRIPT]");
    if ((out.usbId || !out.ftdiSerial.empty()) && !out.port)
        return usageError(std::string(out.usbId ? "--usb-id" : "--ftdi") + " describes a port: give --port too");
    return std::nullopt;
}

} // namespace plughost
