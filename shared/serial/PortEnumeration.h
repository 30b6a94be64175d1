#pragma once
// Which serial ports exist, which are FTDI virtual COM ports and which are Bluetooth links, read
// from the machine's registry keys (platform/Registry.h) and cached process-wide.
// Lock order, never reversed: Bluetooth cache, port list, FTDI cache.
#include <map>
#include <set>
#include <string>
#include <vector>

// The port-name order: letters compared without case, a prefix first, then upper case first at
// the first letter that differs only in case. COM10 sorts before COM2 (not a numeric order).
bool lessPortName(const std::string& a, const std::string& b);
// The same order for the device instance lists.
bool lessPortNameQt(const std::string& a, const std::string& b);

struct PortNameLess {
    bool operator()(const std::string& a, const std::string& b) const { return lessPortName(a, b); }
};

// SERIALCOMM: device path -> COM port name. Throws the registry's error when the key is missing.
std::map<std::string, std::string> serialCommPorts();
// The COM port names; withFtdiDevices adds "FTDI [" + id + "]" per attached FTDI device and leaves
// out the COM ports of FTDI devices. Registry errors end the list where they happen.
std::set<std::string> serialPortNames(bool withFtdiDevices);
// Instance ids of the attached FTDI devices, in port-name order; empty on any registry error.
std::vector<std::string> ftdiDeviceIds();
// The "PortName" of every FTDI bus device (an absent value gives the empty name).
std::set<std::string> ftdiBusPortNames();
// COM port names of FTDI virtual COM ports; empty on any registry error.
std::set<std::string> ftdiComPortNames();
// Cached membership in ftdiComPortNames; a name once found not to be one stays so.
bool isFtdiComPort(const std::string& name);
// Port names of the present port-class devices of one enumerator ("BTHENUM", ...).
std::set<std::string> portNamesOfEnumerator(const std::string& enumerator);
void collectDevicePortNames(const std::string& deviceKey, std::set<std::string>& out);
void collectPortName(const std::string& instanceKey, std::set<std::string>& out);
// Bluetooth serial-link port names, recomputed only when the list of COM ports changed.
std::set<std::string> bluetoothPortsCached();
std::set<std::string> bluetoothPorts();
// 1 an FTDI device ("FTDI [id]") or FTDI COM port, 4 the placeholder "__DUMMY__", 0 anything else.
int classifyPortName(const std::string& name);
