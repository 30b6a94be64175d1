#pragma once
// plughost's own input, bounded: the script file and its lines. A script is read whole before it
// runs, so an endless source (a device, an endless line on standard input) must end in a refusal,
// never in memory growing without bound.
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace plughost {

constexpr size_t kMaxScriptLineBytes = size_t(1) << 20;
constexpr size_t kMaxScriptBytes = size_t(16) << 20;
// The most one request can carry (an ISO-TP message); longer ones are refused when the script is read.
constexpr size_t kMaxRequestBytes = 4095;
// Outside data (payload bytes) shown on one printed line.
constexpr size_t kMaxPrintedBytes = 4095;

// Checks that the path names something a script can be read from (not a folder); the reason when not.
bool scriptPathUsable(const std::string& path, std::string& why);

// Reads lines of at most kMaxScriptLineBytes, kMaxScriptBytes in all.
class ScriptReader {
public:
    explicit ScriptReader(std::istream& in) : in_(in) {}
    // The next line without its end; false at the end of the input or on a refusal (see error()).
    bool next(std::string& line);
    // Why reading stopped early; empty at a plain end.
    const std::string& error() const { return error_; }
    // The number of the line read last (or refused).
    int lineNumber() const { return line_; }

private:
    std::istream& in_;
    std::string error_;
    size_t total_ = 0;
    int line_ = 0;
};

// One script step: its line number and its words.
struct Step {
    int line;
    std::vector<std::string> words;
};

// Reads a whole script and checks every line against plughost run's steps before anything runs
// (run.cpp), so a bad script is refused whole: false, with one line on err naming the script, the
// line and what is wrong.
bool parseScript(std::istream& in, const std::string& name, std::vector<Step>& out, std::ostream& err);

// Bytes as hex for one printed line: at most kMaxPrintedBytes, then how many there were.
std::string printableHex(const std::string& bytes);

} // namespace plughost
