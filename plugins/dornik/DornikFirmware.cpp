#include "plugins/dornik/DornikFirmware.h"

namespace dornik {

std::string firmwarePrefix(const FirmwareTarget& target)
{
    if (target.usbId == kUsbIdFennry)
        return target.chipIndex == kChipFennryRevB && target.bootloaderVersion == "1.0.9" ? "FennryRevB" : "Fennry";
    if (target.usbId == kUsbIdDornik)
        return target.deviceKind == 2 ? "DornikRevB" : "Dornik";
    return "Zelq";
}

FirmwareImage parseFirmwareImage(const Json&)
{
    return FirmwareImage();
}

FirmwareImage lookupFirmware(const std::string&, const FirmwareTarget&, Logger*, const std::string&)
{
    return FirmwareImage();
}

bool waitFirmwareBlockRequest(Link&, int, int* block)
{
    if (block)
        *block = -1;
    return false;
}

bool flashFirmware(Link&, const FirmwareImage&, const std::function<bool()>&, Logger*, const std::string&)
{
    return false;
}

} // namespace dornik
