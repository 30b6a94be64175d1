#pragma once
// One function per plughost command; each lives in its own file and has one row in main.cpp's table.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace plughost {

// args: the words after the command name. Returns the process exit code.
using CommandFn = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct Command {
    const char* name;
    CommandFn run;
    std::string usage;     // "info PLUGIN.so"
    std::string help;      // one line
    std::string fullUsage = {}; // printed for "plughost CMD --help" when given, else usage and help
};

int portsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int infoCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int checkCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// plughost run, made from its tables of options and script steps (run.cpp): the command's line in
// the command table, its help line there, and all of plughost run --help.
std::string runSynopsis();
std::string runHelp();
std::string runUsage();
// Tests: called after every step of a run with the number of records it keeps of what the device
// sent (the connections its logins gave), which must not grow with the requests it sends; an
// empty function stops the calls.
void observeRunRecords(std::function<void(size_t kept)> observer);

// The command table and the dispatcher (main.cpp).
const std::vector<Command>& commands();
int dispatch(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

} // namespace plughost
