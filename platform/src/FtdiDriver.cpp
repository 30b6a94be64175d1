#include "platform/FtdiDriver.h"

#include "platform/ProcessSlots.h"


namespace platform {
namespace {

// No FTDI device attached: every handle is unknown, the device list is empty.
class NoDeviceDriver : public FtdiDriver {
public:
    FtdiStatus close(FtdiHandle) override { return FtdiStatusCode::InvalidHandle; }
    FtdiStatus getComPortNumber(FtdiHandle, int32_t*) override { return FtdiStatusCode::InvalidHandle; }
    FtdiStatus readEeprom(FtdiHandle, FtdiProgramData*, char*, char*, char*, char*) override {
        return FtdiStatusCode::InvalidHandle;
    }
    FtdiStatus getDeviceInfo(FtdiHandle, uint32_t*, uint32_t*, char*, char*, void*) override {
        return FtdiStatusCode::InvalidHandle;
    }
    FtdiStatus createDeviceInfoList(uint32_t* count) override {
        if (!count)
            return FtdiStatusCode::InvalidParameter;
        *count = 0;
        return FtdiStatusCode::Ok;
    }
    FtdiStatus getDeviceInfoList(FtdiDeviceListNode*, uint32_t* count) override {
        if (!count)
            return FtdiStatusCode::InvalidParameter;
        *count = 0;
        return FtdiStatusCode::Ok;
    }
};

NoDeviceDriver defaultDriver;

} // namespace

// The driver is one per process, as the system's driver library is: plug-ins see the host's.
FtdiDriver& ftdiDriver() {
    ProcessSlots& process = processSlots();
    std::lock_guard<std::mutex> lock(process.mutex);
    return process.ftdiDriver ? *process.ftdiDriver : defaultDriver;
}

FtdiDriver* installFtdiDriver(FtdiDriver* driver) {
    ProcessSlots& process = processSlots();
    std::lock_guard<std::mutex> lock(process.mutex);
    FtdiDriver* previous = process.ftdiDriver;
    process.ftdiDriver = driver;
    return previous;
}

} // namespace platform
