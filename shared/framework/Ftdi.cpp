// FTDI record, USB serial-port ids and interface id.
// The serial side completes these (status table, EEPROM read, registry walk, digest).
#include "shared/framework/Ftdi.h"

#include "shared/framework/HardwareInfo.h"

#include <stdexcept>

namespace zelq {

int32_t Ftdi::comPortNumber() {
    int32_t number = 0;
    const platform::FtdiStatus status = platform::ftdiDriver().getComPortNumber(handle, &number);
    checkStatus(int32_t(status));
    if (status == 0 && number > 0)
        return number;
    throw std::runtime_error("No VCP");
}

bool Ftdi::checkStatus(int32_t status) { return status == 0; }

void Ftdi::close() {
    if (!handle)
        return;
    platform::ftdiDriver().close(handle);
    handle = nullptr;
    readDeviceInfo();
}

void Ftdi::readDeviceInfo() {
    programData = platform::FtdiProgramData{};
    manufacturer.clear();
    manufacturerId.clear();
    description.clear();
    serialNumber.clear();
    deviceType = 0;
    usbId = -1;
}

} // namespace zelq

std::map<std::string, int32_t> usbSerialPortIds() { return {}; }

void Device::HardwareInfo::computeHardwareId() {
    if (adapterIdentity.empty() && serialNumber.empty() && infoText6.empty())
        interfaceId.clear();
}
