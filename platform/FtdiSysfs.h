#pragma once
// The FTDI driver calls answered from the device tree: EEPROM strings, ids, chip type and the tty
// of every FTDI device that the kernel's ftdi_sio driver serves. No call needs the device itself
// opened over USB (which would take the tty away from the kernel driver and its user).
#include "platform/FtdiDriver.h"

#include <string>

namespace platform {

// The process-wide back end (install it with installFtdiDriver).
FtdiDriver& sysfsFtdiDriver();
// A handle for the FTDI device behind a tty ("ttyUSB0"); nullptr when it is none. Released by close.
FtdiHandle openFtdiDevice(const std::string& ttyName);

} // namespace platform
