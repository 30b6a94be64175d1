#pragma once
// The FTDI device record that the host's FTDI port carries, and the USB ids of plain COM ports.
#include "platform/FtdiDriver.h"
#include "shared/framework/ComPort.h"

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace zelq {

class Ftdi {
public:
    class ExceptionDeviceNotFound : public std::exception {};
    class ExceptionDeviceNotOpened : public std::exception {};

    // Number of the virtual COM port of the held device; std::runtime_error "No VCP" when none.
    int32_t comPortNumber();
    // True for 0; otherwise stores the status text and applies its effect (throws for 2 and 3).
    bool checkStatus(int32_t status);
    // Closes the held device and clears the information.
    void close();
    // Reads EEPROM texts, type and USB id of the held device; clears them without one.
    void readDeviceInfo();

    std::string manufacturer;
    std::string manufacturerId;
    std::string description;
    std::string serialNumber;
    uint32_t deviceType = 0;
    int32_t usbId = -1;
    uint8_t echoTestFlag = 0;
    platform::FtdiHandle handle = nullptr;
    platform::FtdiProgramData programData{};
    std::string lastError;
};

// The host's FTDI port class (port type 1): it opens and fills its Ftdi record before the factory call.
class ComPortFtdi : public ComPort {
public:
    Ftdi& ftdi() { return ftdiRecord; }
    int32_t portType() override { return FtdiDevice; }

protected:
    Ftdi ftdiRecord;
};

} // namespace zelq

// Port name (e.g. "COM5") -> USB id (vendor << 16 | product, -1 when none) of the USB serial driver's ports.
std::map<std::string, int32_t> usbSerialPortIds();
