#pragma once
// Firmware description files beside the plug-in, and the flash through the adapter's bootloader.
#include "plugins/dornik/DornikLink.h"
#include "shared/framework/FirmwareImage.h"

#include <cstdint>
#include <functional>
#include <string>

class Logger;

namespace dornik {

// What the lookup needs to know of the adapter (filled from its adapter information).
struct FirmwareTarget {
    int32_t usbId = 0;
    int deviceKind = 0;
    int chipIndex = 0;
    std::string bootloaderVersion; // info text 11
    std::string firmwareVersion;
    int64_t bootloaderShm = 1;
};

// File-name prefix of the description files for this adapter ("Dornik", "DornikRevB", ...).
std::string firmwarePrefix(const FirmwareTarget& target);

FirmwareImage parseFirmwareImage(const Json& object);

// The image to flash from the description files in folder, or an empty one (size 0).
FirmwareImage lookupFirmware(const std::string& folder, const FirmwareTarget& target, Logger* logger,
                             const std::string& connection);

// Waits for a "request_firmware_block" event; block := its number, -1 when it names none.
bool waitFirmwareBlockRequest(Link& link, int timeoutMs, int* block);

// Flashes image. switchToBootloader sends "amb", reads the adapter information anew and says
// whether that fresh information reports bootloader mode.
bool flashFirmware(Link& link, const FirmwareImage& image, const std::function<bool()>& switchToBootloader,
                   Logger* logger, const std::string& connection);

} // namespace dornik
