#pragma once
// One function per plughost command; each lives in its own file and has one line in main.cpp's table.
#include <iosfwd>
#include <string>
#include <vector>

namespace plughost {

// args: the words after the command name. Returns the process exit code.
using CommandFn = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct Command {
    const char* name;
    CommandFn run;
    const char* usage; // "info PLUGIN.so"
    const char* help;  // one line
    const char* fullUsage = nullptr; // printed for "plughost CMD --help" when given, else usage and help
};

int portsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int infoCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int checkCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The command table and the dispatcher (main.cpp).
const std::vector<Command>& commands();
int dispatch(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

} // namespace plughost
