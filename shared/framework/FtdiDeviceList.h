#pragma once
// The FTDI driver's device list, and the USB id of the device a host FTDI port holds open.
// Used by the cable plug-ins that tell cable models apart by the id the driver reports for the
// open device (the id in the port's own record is the EEPROM's, which clones may change).
#include "platform/FtdiDriver.h"

#include <cstdint>
#include <vector>

namespace zelq {
class ComPort;
}

// One record per attached device, as the driver lists them; empty when the driver cannot list.
std::vector<platform::FtdiDeviceListNode> readFtdiDeviceList();

// The USB id (vendor << 16 | product) of the list record whose handle is the one the port's FTDI
// record holds open; 0 when the port is no FTDI port, holds no open device, or no record matches
// (an unopened device's record has a null handle and must not match a closed port).
uint32_t ftdiDeviceListUsbId(zelq::ComPort* port);
