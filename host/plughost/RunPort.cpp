#include "host/plughost/RunPort.h"

#include "host/FtdiTtyPort.h"
#include "host/plughost/Words.h"
#include "platform/FtdiSysfs.h"
#include "platform/SerialLine.h"
#include "platform/Sysfs.h"
#include "shared/serial/ComPortWin32.h"

#include <unistd.h>

#include <cstring>
#include <ostream>

namespace plughost {

RunPort::~RunPort() {
    if (port && port->isOpen())
        port->close();
    port.reset();
    identity.reset();
}

namespace {

// Against the folder plughost runs in: the device opens the port again later, after a loss.
std::string absolutePath(const std::string& typed) {
    if (!typed.empty() && typed[0] == '/')
        return typed;
    std::string folder(4096, '\0');
    if (!::getcwd(&folder[0], folder.size()))
        return typed;
    folder.resize(std::strlen(folder.c_str()));
    return folder + (folder.size() > 1 ? "/" : "") + (typed.rfind("./", 0) == 0 ? typed.substr(2) : typed);
}

} // namespace

PortTarget findPortTarget(const std::string& typed) {
    PortTarget t;
    const std::string folder = platform::serialDeviceFolder();
    if (typed.find('/') == std::string::npos) {
        // A plain name, as the device tree names its ports: looked up in the device folder.
        t.why = platform::checkSerialPortName(typed);
        if (t.why.empty())
            platform::resolveSerialDevicePath(folder + "/" + typed, t.why);
        t.name = typed;
        return t;
    }
    const std::string resolved = platform::resolveSerialDevicePath(typed, t.why);
    if (resolved.empty())
        return t;
    t.path = absolutePath(typed);
    // A link into the device folder (/dev/serial/by-id/...) is that port, under its own name, so
    // that the facts the device tree holds about it are found.
    const std::string realFolder = platform::realPath(folder);
    const size_t slash = resolved.find_last_of('/');
    if (!realFolder.empty() && resolved.substr(0, slash == 0 ? 1 : slash) == realFolder) {
        t.name = resolved.substr(slash + 1);
        return t;
    }
    t.name = t.path;
    t.byPath = true;
    return t;
}

namespace {

// Where the port object opens its line, every time: by the path when one was typed.
template <class Port>
void place(Port& port, const PortTarget& target) {
    if (target.path.empty())
        port.setTtyName(target.name);
    else
        port.setTtyLink(target.path, target.name);
}

// A port the device tree names as an FTDI device (a tty of the kernel's FTDI driver) goes to the
// device as the host's FTDI port, its record filled from the device it holds open; null otherwise.
std::unique_ptr<zelq::ComPort> ftdiPortFromDeviceTree(const PortTarget& target) {
    if (target.byPath)
        return nullptr;
    const platform::FtdiHandle handle = platform::openFtdiDevice(target.name);
    if (!handle)
        return nullptr;
    auto ftdi = std::make_unique<host::FtdiTtyPort>();
    place(*ftdi, target);
    ftdi->ftdi().handle = handle;
    ftdi->ftdi().readDeviceInfo();
    return ftdi;
}

} // namespace

int openRunPort(const RunArgs& args, RunPort& out, std::ostream& err) {
    out.typed = *args.port;
    const PortTarget target = findPortTarget(out.typed);
    if (!target.why.empty()) {
        err << "plughost run: --port \"" << printable(out.typed) << "\": " << target.why << "\n";
        return 2;
    }
    if (args.usbId || !args.ftdiSerial.empty())
        out.identity = std::make_unique<host::PortIdentity>(
            host::PortIdentityFacts{target.name, args.usbId, args.ftdiSerial});
    try {
        if (!args.ftdiSerial.empty()) {
            auto ftdi = std::make_unique<host::FtdiTtyPort>();
            place(*ftdi, target);
            // The record as the host fills it before the factory call: the device's handle, then its facts.
            ftdi->ftdi().handle = out.identity->ftdiHandle();
            ftdi->ftdi().readDeviceInfo();
            out.port = std::move(ftdi);
        } else if (auto ftdi = ftdiPortFromDeviceTree(target)) {
            out.port = std::move(ftdi);
        } else {
            auto com = std::make_unique<zelq::ComPortWin32>();
            if (target.path.empty()) {
                com->setPortName(target.name);
            } else {
                com->setDevicePath(target.path);
                com->setPortName(target.name);
            }
            out.port = std::move(com);
        }
        out.port->open();
    } catch (const std::exception& e) {
        err << "plughost run: cannot open " << printable(out.typed) << ": " << printable(e.what()) << "\n";
        out.port.reset();
        return 1;
    }
    return 0;
}

} // namespace plughost
