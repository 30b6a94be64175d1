#include "shared/framework/FtdiDeviceList.h"

#include "shared/framework/Ftdi.h"

#include <algorithm>

namespace {
// More devices than any bus carries: a driver reporting a larger count is not believed.
constexpr uint32_t kMaxDevices = 1024;
} // namespace

std::vector<platform::FtdiDeviceListNode> readFtdiDeviceList() {
    std::vector<platform::FtdiDeviceListNode> list;
    platform::FtdiDriver& driver = platform::ftdiDriver();
    uint32_t count = 0;
    if (driver.createDeviceInfoList(&count) != platform::FtdiStatusCode::Ok || count == 0)
        return list;
    count = std::min(count, kMaxDevices);
    std::vector<platform::FtdiDeviceListNode> buffer(count);
    uint32_t filled = count;
    if (driver.getDeviceInfoList(buffer.data(), &filled) != platform::FtdiStatusCode::Ok || filled == 0)
        return list;
    // The driver may report fewer records than first counted, never more than the buffer holds.
    buffer.resize(std::min(filled, count));
    return buffer;
}

uint32_t ftdiDeviceListUsbId(zelq::ComPort* port) {
    auto* ftdiPort = dynamic_cast<zelq::ComPortFtdi*>(port);
    if (!ftdiPort)
        return 0;
    const platform::FtdiHandle handle = ftdiPort->ftdi().handle;
    if (!handle)
        return 0;
    for (const auto& node : readFtdiDeviceList())
        if (node.handle == handle)
            return node.id;
    return 0;
}
