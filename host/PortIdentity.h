#pragma once
// The USB identity of a port on a line without a device tree (a pseudo-terminal, a plain UART):
// while an object lives, the machine's registry keys and the FTDI driver show the port exactly as
// the device tree would show a USB serial adapter: a USB serial port with its vendor and product
// id, or an FTDI virtual COM port with its serial whose device-list entry carries that id.
#include "platform/FtdiDriver.h"
#include "platform/Registry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace host {

struct PortIdentityFacts {
    std::string portName;     // as the port object reports it
    std::optional<uint32_t> usbId; // vendor << 16 | product
    std::string ftdiSerial;   // non-empty: the port is an FTDI port
};

// FTDI adapters the device tree gives without a USB id on the command line: the common chip's.
constexpr uint32_t kDefaultFtdiUsbId = 0x04036001;

class PortIdentity {
public:
    explicit PortIdentity(const PortIdentityFacts& facts);
    ~PortIdentity(); // the previous registry hive and FTDI driver again
    PortIdentity(const PortIdentity&) = delete;
    PortIdentity& operator=(const PortIdentity&) = delete;

    // The FTDI driver's handle of the added device (nullptr without --ftdi): the FTDI port's record
    // holds it, as a record opened on the device tree holds its device's.
    platform::FtdiHandle ftdiHandle() const;
    const PortIdentityFacts& facts() const { return facts_; }

private:
    class AddedFtdiDevice;
    PortIdentityFacts facts_;
    std::shared_ptr<platform::RegistryHive> previousHive_;
    std::unique_ptr<AddedFtdiDevice> ftdi_;
    platform::FtdiDriver* previousDriver_ = nullptr;
};

// "VVVV:PPPP" (four hex digits each) -> vendor << 16 | product; nothing when malformed.
std::optional<uint32_t> parseUsbId(const std::string& text);
// Why an FTDI serial cannot be used ("" when it can): 1 to 15 printable characters, no "\".
std::string checkFtdiSerial(const std::string& serial);

} // namespace host
