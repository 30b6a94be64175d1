// plughost: the command line over the host stand-in.
#include "host/plughost/Commands.h"

#include <iostream>
#include <ostream>

namespace plughost {

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"info", infoCommand, "info PLUGIN.so", "load a plug-in and print its build time, factory, device name, type and status"},
        {"ports", portsCommand, "ports [--sysfs DIR]", "list the serial ports with their class (COM, FTDI, Bluetooth), USB id and FTDI serial"},
        {"run", runCommand, "run PLUGIN.so [--port NAME] [--base DIR] [--set KEY=VALUE]... [--log FILE] [SCRIPT]",
         "create the device and run a script of host steps (scan, open, login, send, wait, logout, option, close)"},
        {"check", checkCommand, "check [--quit] PORT...",
         "ask the port-check program (started when not running) whether each port can be opened; --quit ends it"},
    };
    return table;
}

namespace {
void usage(std::ostream& err) {
    err << "usage: plughost COMMAND [ARGS]\n";
    for (const auto& c : commands())
        err << "  plughost " << c.usage << "\n      " << c.help << "\n";
}
} // namespace

int dispatch(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    if (argv.empty() || argv[0] == "-h" || argv[0] == "--help" || argv[0] == "help") {
        usage(argv.empty() ? err : out);
        return argv.empty() ? 2 : 0;
    }
    for (const auto& c : commands())
        if (argv[0] == c.name)
            return c.run(std::vector<std::string>(argv.begin() + 1, argv.end()), out, err);
    err << "plughost: unknown command \"" << argv[0] << "\"\n";
    usage(err);
    return 2;
}

} // namespace plughost

#ifndef PLUGHOST_NO_MAIN
#include "platform/FtdiSysfs.h"

int main(int argc, char** argv) {
    // The real program reads FTDI devices from the kernel's device tree; tests keep the fake driver.
    platform::installFtdiDriver(&platform::sysfsFtdiDriver());
    return plughost::dispatch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
#endif
