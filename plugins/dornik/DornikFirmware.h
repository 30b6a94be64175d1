#pragma once
// Firmware description files beside the plug-in, and the flash through the adapter's bootloader.
#include "plugins/dornik/DornikLink.h"
#include "shared/framework/FirmwareImage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A description file's image as its members say, without judging it: members of another JSON type
// are ignored, a block element fills its entry only with an index in range and a block id.
FirmwareImage parseFirmwareImage(const Json& object);

// A file larger than this is not read.
constexpr uint64_t kMaxFirmwareFileBytes = 8u * 1024u * 1024u;
// No adapter chip has more flash than 512 KiB; a larger image size is a broken file.
constexpr int32_t kMaxFirmwareImageSize = 1024 * 1024;

// Why the image may not be flashed, empty when it may: a version of three numbers 0 to 999, type
// bootloader or app, a size above 0 and within kMaxFirmwareImageSize, a hash, at least one block, every
// block with an id; version, hash and block ids printable without blanks, block data without CR, LF
// or NUL, so that nothing from the file can end a command early or add one. The shm is the caller's.
std::string firmwareImageProblem(const FirmwareImage& image);
// The same for a whole description file, which also refuses members of the wrong JSON type and a
// block list that does not give every index 0..n-1 exactly once. image is filled when it returns "".
std::string firmwareFileProblem(const Json& object, FirmwareImage& image);
// Reads and checks one description file (a regular file of at most kMaxFirmwareFileBytes).
std::string readFirmwareFile(const std::string& path, FirmwareImage& image);

// Names in folder that are prefix + "_*.json" ignoring case, ordered by name ignoring case.
std::vector<std::string> listFirmwareFiles(const std::string& folder, const std::string& prefix);

// The image to flash from the description files in folder, or an empty one (size 0).
FirmwareImage lookupFirmware(const std::string& folder, const FirmwareTarget& target, Logger* logger,
                             const std::string& connection);

// What waitFirmwareBlockRequest reports for a "block" member that is not "0x" and hex digits.
constexpr int kBlockUnreadable = -2;

// Waits for a "request_firmware_block" event; block := its number, -1 when it names none.
bool waitFirmwareBlockRequest(Link& link, int timeoutMs, int* block);

// Flashes image. switchToBootloader sends "amb", reads the adapter information anew and says
// whether that fresh information reports bootloader mode; nothing is flashed unless it does. The
// first step that fails ends the flash: no command follows it. The blocks go in the image's order;
// a block request that names another block is logged once and changes nothing.
bool flashFirmware(Link& link, const FirmwareImage& image, const std::function<bool()>& switchToBootloader,
                   Logger* logger, const std::string& connection);

} // namespace dornik
