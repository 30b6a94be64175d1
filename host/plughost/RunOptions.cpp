/*
 * Parses the words of plughost run against one table of options. Each row names an option, its
 * value and whether it repeats, and carries its help and a take function that stores the value in
 * RunArgs or returns a refusal. parseRunArgs matches each word against rows that have a take
 * function and hands the value on; the first refusal ends parsing with exit code 2. The same table
 * yields the bracketed synopsis units and, through usageRow, the aligned options part of the help
 * text.
 */
#include "host/plughost/RunOptions.h"

#include "host/PortIdentity.h"
#include "host/plughost/Commands.h"
#include "host/plughost/Words.h"

#include <ostream>

namespace plughost {

namespace {
constexpr const char* kSeeHelp = "; see plughost run --help";
// "  --usb-id VVVV:PPPP" is 20 characters, so one space pads it to this column; "  --can-id
// ADDRESS:REQUEST:RESPONSE" is 35, so its help starts on the next line.
constexpr size_t kOptionHelpColumn = 21;

std::string takePort(RunArgs& a, const std::string& v) {
    a.port = v;
    return std::string();
}
std::string takeUsbId(RunArgs& a, const std::string& v) {
    // The parse result is stored even when it is empty; the refusal then stops parsing, so nothing
    // reads that field.
    a.usbId = host::parseUsbId(v);
    return a.usbId ? std::string() : "--usb-id wants VVVV:PPPP in hex (e.g. 0403:6001), not \"" + printable(v) + "\"";
}
std::string takeFtdi(RunArgs& a, const std::string& v) {
    a.ftdiSerial = v;
    const std::string why = host::checkFtdiSerial(v);
    return why.empty() ? why : "--ftdi \"" + printable(v) + "\": " + why;
}
std::string takeCanId(RunArgs& a, const std::string& v) {
    CanIdArg row;
    // parseCanId leaves row untouched on failure, and only a parsed row is appended, so repeated
    // --can-id words build the table in order.
    if (!parseCanId(v, row))
        return "--can-id wants ADDRESS:REQUEST:RESPONSE (e.g. 0x01:0x7E0:0x7E8), not \"" + printable(v) + "\"";
    a.canIds.push_back(row);
    return std::string();
}
std::string takeBase(RunArgs& a, const std::string& v) {
    a.base = v;
    return std::string();
}
std::string takeSet(RunArgs& a, const std::string& v) {
    const size_t eq = v.find('=');
    // An empty key ("=x") is refused, while an empty value ("KEY=") is kept; only the first '='
    // splits, so "a=b=c" gives key "a" and value "b=c".
    if (eq == std::string::npos || eq == 0)
        return "--set wants KEY=VALUE, not \"" + printable(v) + "\"";
    a.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    return std::string();
}
std::string takeStepTimeout(RunArgs& a, const std::string& v) {
    int32_t ms = 0;
    // Zero and negative values are refused, so the cast to unsigned never wraps.
    if (!parseNumber(v, ms) || ms <= 0)
        return "--step-timeout wants a number of milliseconds above 0, not \"" + printable(v) + "\"";
    a.stepTimeoutMs = uint32_t(ms);
    return std::string();
}
// A switch: parseRunArgs passes an empty string and nothing reads it.
std::string takeKeepGoing(RunArgs& a, const std::string&) {
    a.keepGoing = true;
    return std::string();
}
std::string takeLog(RunArgs& a, const std::string& v) {
    a.log = v;
    return std::string();
}

// Checked before the table lookup, so "-h" is caught as well as "--help".
bool isHelp(const std::string& word) { return word == "--help" || word == "-h"; }
} // namespace

const std::vector<RunOption>& runOptions() {
    // The --help row has no take function: parseRunArgs never matches it and runOptionsSynopsis
    // skips it, but runOptionsUsage still lists it.
    static const std::vector<RunOption> table = {
        {"--port", "PORT", false,
         "the serial port: a name in /dev (ttyUSB0) or a full path to a tty\n"
         "(/dev/pts/3, /dev/serial/by-id/usb-...-port0, /dev/rfcomm0); without it\n"
         "the device gets no port",
         takePort},
        {"--usb-id", "VVVV:PPPP", false,
         "the port reports this USB vendor and product id (hex), for lines\n"
         "without a device tree such as pseudo-terminals",
         takeUsbId},
        {"--ftdi", "SERIAL", false,
         "the port is an FTDI port with this serial (USB id from --usb-id,\n"
         "else 0403:6001)",
         takeFtdi},
        {"--can-id", "ADDRESS:REQUEST:RESPONSE", true,
         "CAN identifiers of one ECU address (repeatable), e.g. 0x01:0x7E0:0x7E8", takeCanId},
        {"--base", "DIR", false, "the base path handed to the device", takeBase},
        {"--set", "KEY=VALUE", true, "a preselection option set before the script (repeatable)", takeSet},
        {"--log", "FILE", false,
         "the device's log lines (\"log ...\") go to FILE instead of standard\n"
         "error, with what it says on its own (log messages such as logMsgCan,\n"
         "bus frames no frame step asked for: dataFromBus and its transports'\n"
         "transmit confirmations) and a copy of the run's own lines (\"run ...\"),\n"
         "so FILE tells how the run ended",
         takeLog},
        {"--step-timeout", "MS", false,
         "how long send, frame and logout wait with nothing coming for them\n"
         "(default 10000): the limit starts again with every packet for the\n"
         "request (send) or the connection (logout), so a request the device\n"
         "keeps alive (an ECU answering \"response pending\") is waited for",
         takeStepTimeout},
        {"--keep-going", nullptr, false,
         "a failed step (timed out, its connection ended) or a line that is no\n"
         "step is reported and the run goes on with the next line; exit status\n"
         "1 at the end when a step failed (2 when a line was refused). A\n"
         "script file is still checked whole before its first step; at a\n"
         "terminal the session always goes on",
         takeKeepGoing},
        {"--help", nullptr, false, "this text", nullptr},
    };
    return table;
}

std::string usageRow(const std::string& synopsis, const char* help, size_t helpColumn) {
    const std::string indent(helpColumn, ' ');
    std::string row = synopsis;
    // The synopsis needs at least one space before the column; if it reaches the column, the help
    // goes on a new line indented to the column.
    if (row.size() + 1 > helpColumn)
        row += "\n" + indent;
    else
        row.append(helpColumn - row.size(), ' ');
    for (const char* c = help; *c; ++c)
        row += *c == '\n' ? "\n" + indent : std::string(1, *c);
    return row + "\n";
}

std::vector<std::string> runOptionsSynopsis() {
    std::vector<std::string> units;
    // Rows without a take function are left out of the synopsis.
    for (const RunOption& o : runOptions())
        if (o.take)
            units.push_back("[" + std::string(o.name) + (o.value ? std::string(" ") + o.value : "") + "]" +
                            (o.repeatable ? "..." : ""));
    return units;
}

std::string runOptionsUsage() {
    std::string text = "options:\n";
    for (const RunOption& o : runOptions())
        text += usageRow("  " + std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), o.help,
                         kOptionHelpColumn);
    return text;
}

bool parseCanId(const std::string& text, CanIdArg& out) {
    const size_t a = text.find(':');
    const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    // Exactly two colons are required: "1:2" fails because b is npos, and "1:2:3:4" fails on the
    // third colon.
    if (b == std::string::npos || text.find(':', b + 1) != std::string::npos)
        return false;
    CanIdArg v;
    if (!parseNumber(text.substr(0, a), v.address) || !parseNumber(text.substr(a + 1, b - a - 1), v.request) ||
        !parseNumber(text.substr(b + 1), v.response))
        return false;
    constexpr int32_t kMaxCanId = 0x1FFFFFFF;
    // The address must fit in 16 bits; request and response ids must fit the 29-bit range up to
    // 0x1FFFFFFF.
    if (v.address < 0 || v.address > 0xFFFF || v.request < 0 || v.request > kMaxCanId || v.response < 0 ||
        v.response > kMaxCanId)
        return false;
    // out is written only once all three numbers are valid.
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
        // A help word anywhere returns 0 at once; words after it are never looked at, even
        // malformed ones.
        if (isHelp(a)) {
            outStream << runUsage();
            return 0;
        }
        const RunOption* option = nullptr;
        for (const RunOption& o : runOptions())
            if (o.take && a == o.name)
                option = &o;
        if (option && !option->value) {
            option->take(out, std::string());
        } else if (option) {
            // The next word is always taken as the value, even if it starts with '-': "--base
            // --help" sets base to "--help".
            if (i + 1 >= args.size())
                return usageError(a + " needs a value");
            const std::string refused = option->take(out, args[++i]);
            if (!refused.empty())
                return usageError(refused);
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
    // Both options only describe a port, so without --port they are refused; --usb-id is named
    // when both were given.
    if ((out.usbId || !out.ftdiSerial.empty()) && !out.port)
        return usageError(std::string(out.usbId ? "--usb-id" : "--ftdi") + " describes a port: give --port too");
    return std::nullopt;
}

} // namespace plughost
