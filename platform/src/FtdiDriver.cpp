#include "platform/FtdiDriver.h"

#include <atomic>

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
std::atomic<FtdiDriver*> current{&defaultDriver};

} // namespace

FtdiDriver& ftdiDriver() { return *current.load(); }

FtdiDriver* installFtdiDriver(FtdiDriver* driver) {
    FtdiDriver* previous = current.exchange(driver ? driver : &defaultDriver);
    return previous == &defaultDriver ? nullptr : previous;
}

} // namespace platform
