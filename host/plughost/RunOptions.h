#pragma once
// The command line of plughost run.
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

struct RunArgs {
    std::string plugin, base, log, script;
    std::optional<std::string> port; // given (perhaps empty, which is refused) or not
    std::optional<uint32_t> usbId;   // --usb-id VVVV:PPPP
    std::string ftdiSerial;          // --ftdi SERIAL
    std::vector<CanIdArg> canIds;
    std::vector<std::pair<std::string, std::string>> sets;
};

// The usage of plughost run: every option and script step.
extern const char* const kRunUsage;

// Nothing when the run goes on; otherwise the exit code: 0 after --help (usage on out), 2 after a
// usage error (one line on err saying what to type instead).
std::optional<int> parseRunArgs(const std::vector<std::string>& args, RunArgs& out, std::ostream& outStream,
                                std::ostream& err);

// "ADDRESS:REQUEST:RESPONSE", each a number as in scripts; false when malformed or out of range.
bool parseCanId(const std::string& text, CanIdArg& out);

} // namespace plughost
