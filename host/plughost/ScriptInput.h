#pragma once
// plughost's own input, bounded: the script file and its lines. A script or a stream is read one
// line at a time and nothing of it is kept past the step in progress, so a stream may go on for a
// day; only one line is bounded, so an endless line (a device, a stream without line ends) ends in
// a refusal, never in memory growing without bound.
#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace plughost {

constexpr size_t kMaxScriptLineBytes = size_t(1) << 20;
// The most one request can carry (an ISO-TP message); longer ones are refused when the script is read.
constexpr size_t kMaxRequestBytes = 4095;
// Outside data (payload bytes) shown on one printed line.
constexpr size_t kMaxPrintedBytes = 4095;

// Checks that the path names something a script can be read from (not a folder); the reason when not.
bool scriptPathUsable(const std::string& path, std::string& why);

// Reads lines of at most kMaxScriptLineBytes each, as many as come.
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
    int line_ = 0;
};

// A descriptor read as it comes (standard input, a pipe, a terminal), for a ScriptReader: each read
// hands on what is there. While nothing is, idle is called about every millisecond (the host keeps
// ticking the device, as a host does between its user's requests), and the input ends early once
// stopped says so (a signal), so a read never blocks the run.
class WaitingInput : public std::streambuf {
public:
    WaitingInput(int fd, std::function<void()> idle, std::function<bool()> stopped)
        : fd_(fd), idle_(std::move(idle)), stopped_(std::move(stopped)) {}
    // Bytes read but not yet taken by the reader.
    size_t held() const { return size_t(egptr() - gptr()); }

protected:
    int_type underflow() override;

private:
    int fd_;
    std::function<void()> idle_;
    std::function<bool()> stopped_;
    char buffer_[64 * 1024];
};

// One script step: its line number and its words.
struct Step {
    int line;
    std::vector<std::string> words;
};

// One line checked against plughost run's steps (run.cpp): Blank for an empty or comment line; Step
// with step filled in; Refused with why ("unknown step \"fly\"").
enum class LineKind { Blank, Step, Refused };
LineKind checkLine(const std::string& text, int line, Step& step, std::string& why);

// Reads a whole script and checks every line before anything runs, keeping nothing of it: a script
// whose last line is wrong sends nothing to a car. false, with one line on err naming the script,
// the line and what is wrong, when a line is refused.
bool checkScript(std::istream& in, const std::string& name, std::ostream& err);

// Bytes as hex for one printed line: at most kMaxPrintedBytes, then how many there were.
std::string printableHex(const std::string& bytes);

} // namespace plughost
