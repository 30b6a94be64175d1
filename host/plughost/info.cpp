// plughost info PLUGIN.so: what a plug-in says of itself when created without a port.
#include "host/Host.h"
#include "host/plughost/Commands.h"
#include "host/plughost/Words.h"

#include <ostream>

namespace plughost {

int infoCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1) {
        err << "usage: plughost info PLUGIN.so\n";
        return 2;
    }
    try {
        // Making the Host loads the library and the device; a throw there or while printing ends
        // in the catch with exit code 1.
        host::Host host(args[0]);
        Plugin::Hardware& device = host.device();
        const char* built = host.library().buildTime();
        out << "plugin:      " << printable(args[0]) << "\n"
            << "build time:  " << printable(built ? built : "(none)") << "\n"
            << "factory:     " << printable(host.library().factoryName()) << "\n"
            << "device name: " << printable(device.hardwareInfo.deviceName) << "\n"
            << "device type: " << device.deviceType << "\n"
            << "status:      " << device.status.load() << "\n";
        // After the report the device is destroyed, and the packets and log entries the host
        // gathered are taken from it without being printed.
        host.destroyDevice();
        host.takePackets();
        host.takeLogEntries();
        return 0;
    } catch (const std::exception& e) {
        err << "plughost: " << printable(e.what()) << "\n";
        return 1;
    }
}

} // namespace plughost
