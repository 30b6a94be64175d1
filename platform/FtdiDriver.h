#pragma once
// The six FTDI driver calls the system uses, behind one interface. Every call returns the
// driver status: 0 success, other values as the FTDI status table (1 invalid handle, 2 not found ...).
// Tests install a fake; the default answers as if no FTDI device were attached.
#include <cstdint>

namespace platform {

using FtdiHandle = void*;
using FtdiStatus = uint32_t;

namespace FtdiStatusCode {
enum : FtdiStatus {
    Ok = 0, InvalidHandle = 1, DeviceNotFound = 2, DeviceNotOpened = 3, IoError = 4,
    InsufficientResources = 5, InvalidParameter = 6, InvalidBaudRate = 7, DeviceNotOpenedForErase = 8,
    DeviceNotOpenedForWrite = 9, FailedToWriteDevice = 10, EepromReadFailed = 11, EepromWriteFailed = 12,
    EepromEraseFailed = 13, EepromNotPresent = 14, EepromNotProgrammed = 15, InvalidArgs = 16,
    NotSupported = 17, OtherError = 18, DeviceListNotReady = 19
};
}

// The EEPROM program-data record (160 bytes, its contents the driver's matter).
struct FtdiProgramData {
    uint8_t bytes[160];
};

// Size of each EEPROM text buffer handed to readEeprom.
constexpr int kFtdiTextBuffer = 100;

// One entry of the driver's device list.
struct FtdiDeviceListNode {
    uint32_t flags = 0;
    uint32_t type = 0;
    uint32_t id = 0;          // vendor << 16 | product
    uint32_t locationId = 0;
    char serialNumber[16] = {};
    char description[64] = {};
    FtdiHandle handle = nullptr;
};

class FtdiDriver {
public:
    virtual ~FtdiDriver() = default;
    // The handle is invalid afterwards, whatever the status.
    virtual FtdiStatus close(FtdiHandle handle) = 0;
    // On success the virtual COM port number; <= 0 means none.
    virtual FtdiStatus getComPortNumber(FtdiHandle handle, int32_t* number) = 0;
    // Four NUL-terminated texts into buffers of kFtdiTextBuffer bytes.
    virtual FtdiStatus readEeprom(FtdiHandle handle, FtdiProgramData* data, char* manufacturer,
                                  char* manufacturerId, char* description, char* serialNumber) = 0;
    virtual FtdiStatus getDeviceInfo(FtdiHandle handle, uint32_t* type, uint32_t* id, char* serialNumber,
                                     char* description, void* reserved) = 0;
    // Counts attached devices and builds the driver's list.
    virtual FtdiStatus createDeviceInfoList(uint32_t* count) = 0;
    // Copies up to *count records of the list built last; *count becomes the number copied.
    virtual FtdiStatus getDeviceInfoList(FtdiDeviceListNode* list, uint32_t* count) = 0;
};

// The driver in use.
FtdiDriver& ftdiDriver();
// nullptr restores the default driver; returns the previous one (nullptr for the default).
FtdiDriver* installFtdiDriver(FtdiDriver* driver);

} // namespace platform
