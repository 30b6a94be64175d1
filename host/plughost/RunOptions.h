#pragma once
// The command line of plughost run: one table of its options, from which their parser and their
// part of the usage text are made.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plughost {

// One row of the device's CAN identifier table: ECU address -> (request id, response id).
struct CanIdArg {
    int32_t address = 0;
    int32_t request = 0;
    int32_t response = 0;
};

// How long send, frame and logout wait with nothing coming for them, unless --step-timeout says.
constexpr uint32_t kDefaultStepTimeoutMs = 10000;

struct RunArgs {
    std::string plugin, base, log, script;
    uint32_t stepTimeoutMs = kDefaultStepTimeoutMs; // --step-timeout MS
    bool keepGoing = false;                          // --keep-going
    std::optional<std::string> port; // given (perhaps empty, which is refused) or not
    std::optional<uint32_t> usbId;   // --usb-id VVVV:PPPP
    std::string ftdiSerial;          // --ftdi SERIAL
    std::vector<CanIdArg> canIds;
    std::vector<std::pair<std::string, std::string>> sets;
};

// One option: its name, the value it takes (none: a switch), whether it may come again, its help
// (lines after the first start with '\n') and what it does with its value (the refusal, empty when
// taken).
struct RunOption {
    const char* name;
    const char* value;
    bool repeatable;
    const char* help;
    std::string (*take)(RunArgs& args, const std::string& value);
};
const std::vector<RunOption>& runOptions();

// "[--port PORT]", "[--can-id ADDRESS:REQUEST:RESPONSE]...": every option in table order.
std::vector<std::string> runOptionsSynopsis();
// The "options:" part of plughost run --help.
std::string runOptionsUsage();

// Nothing when the run goes on; otherwise the exit code: 0 after --help (usage on out), 2 after a
// usage error (one line on err saying what to type instead).
std::optional<int> parseRunArgs(const std::vector<std::string>& args, RunArgs& out, std::ostream& outStream,
                                std::ostream& err);

// "ADDRESS:REQUEST:RESPONSE", each a number as in scripts; false when malformed or out of range.
bool parseCanId(const std::string& text, CanIdArg& out);

// A table row for a usage text: the synopsis, then the help at helpColumn (on the next line when
// the synopsis reaches that column), each further help line at that column too.
std::string usageRow(const std::string& synopsis, const char* help, size_t helpColumn);

} // namespace plughost
