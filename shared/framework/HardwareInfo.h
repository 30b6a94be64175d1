#pragma once
// What the host reads about a device: identity texts, ids and what each bus offers.
#include "shared/framework/BusId.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct BusCapabilities {
    std::list<int32_t> baudrates;  // -1 stands for automatic
    std::list<int32_t> protocols;  // Device::Protocol ids
    int32_t reserved = 0;
};

struct HardwarePreselectionOption {
    std::string key;                        // "interface", "fastInit"
    std::string type;                       // "string", "bool", "serialInterface"
    std::list<std::string> allowedValues;   // "$comPortList" asks the host for its COM ports
    std::string defaultValue;
    std::string currentValue;
    std::map<std::string, std::string> labels; // language code -> display text
    std::string extra;
    uint8_t flag = 0;
};

namespace Device {

struct HardwareInfo {
    std::string deviceName;
    std::string connectionName;     // "COM%d", "FTDI", a port name, "USB", "__DUMMY__"
    std::string portName;
    std::string adapterIdentity;
    std::string serialNumber;
    std::string infoText6;
    std::string infoText7;
    int32_t adapterBaudrate = -1;
    std::string infoText9;
    std::string firmwareVersion;
    std::string infoText11;
    std::string manufacturer;
    std::string description;
    std::string interfaceId;        // ten characters, see computeHardwareId
    int32_t usbId = -1;             // vendor << 16 | product
    int32_t capabilityFlag = 0;
    boost::optional<std::pair<int32_t, std::string>> updateHint;
    std::vector<int32_t> features;
    std::map<BusId, BusCapabilities> busCapabilities;
    std::map<BusId, BusCapabilities> secondBusCapabilities;

    // Fills the interface id from the identity texts (shared/framework/HardwareId.cpp).
    void computeHardwareId();
};

} // namespace Device
