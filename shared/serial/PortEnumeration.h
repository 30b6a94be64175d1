#pragma once
// Which serial ports exist, which are FTDI virtual COM ports and which are Bluetooth links, read
// from the machine's registry keys and cached process-wide.
#include <set>
#include <string>

// Bluetooth serial-link port names (cached; refreshed when the list of ports changes).
std::set<std::string> bluetoothPorts();
