// plughost: the command line over the host stand-in.
#include "host/plughost/Commands.h"
#include "host/plughost/Words.h"

#include <iostream>
#include <ostream>

namespace plughost {

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"info", infoCommand, "info PLUGIN.so", "load a plug-in and print its build time, factory, device name, type and status"},
        {"ports", portsCommand, "ports [--sysfs DIR]", "list the serial ports with their class (COM, FTDI, Bluetooth), USB id and FTDI serial"},
        {"run", runCommand, runSynopsis(), runHelp(), runUsage()},
        {"check", checkCommand, "check [--quit] PORT...",
         "ask the port-check program (started when not running) whether each port can be opened; --quit ends it"},
    };
    return table;
}

namespace {
void usage(std::ostream& err) {
    err << "usage: plughost COMMAND [ARGS]   (plughost COMMAND --help for one command)\n";
    for (const auto& c : commands())
        err << "  plughost " << c.usage << "\n      " << c.help << "\n";
}

bool isHelp(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }
} // namespace

int dispatch(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    if (argv.empty() || isHelp(argv[0])) {
        usage(argv.empty() ? err : out);
        return argv.empty() ? 2 : 0;
    }
    for (const auto& c : commands()) {
        if (argv[0] != c.name)
            continue;
        if (argv.size() > 1 && (argv[1] == "--help" || argv[1] == "-h")) {
            if (!c.fullUsage.empty())
                out << c.fullUsage;
            else
                out << "usage: plughost " << c.usage << "\n  " << c.help << "\n";
            return 0;
        }
        return c.run(std::vector<std::string>(argv.begin() + 1, argv.end()), out, err);
    }
    err << "plughost: unknown command \"" << printable(argv[0], 40)
        << "\"; type plughost --help for the commands\n";
    return 2;
}

} // namespace plughost

#ifndef PLUGHOST_NO_MAIN
#include "host/plughost/StopSignals.h"
#include "platform/FtdiSysfs.h"

#include <cstdio>

int main(int argc, char** argv) {
    // Every line handed on as it is printed, to a file or a pipe as to a terminal: a run cut short
    // keeps all it said (standard error is unbuffered already).
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    plughost::enableStopSignals();
    // The real program reads FTDI devices from the kernel's device tree; tests keep the fake driver.
    platform::installFtdiDriver(&platform::sysfsFtdiDriver());
    return plughost::dispatch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
#endif
