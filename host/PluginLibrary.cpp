#include "host/PluginLibrary.h"

#include <stdexcept>

namespace host {

PluginLibrary::PluginLibrary(const std::string& path)
    // Kept mapped: packets and payloads made by the plug-in's code may outlive the device.
    : library_(path, true) {
    getBuildTime_ = library_.function<GetPluginBuildTimeFn>(kGetPluginBuildTime);
    createSerial_ = library_.function<CreateInstanceHardwareSerialFn>(kCreateInstanceHardwareSerial);
    createUsb_ = library_.function<CreateInstanceHardwareUsbFn>(kCreateInstanceHardwareUsb);
    if (!getBuildTime_)
        throw std::runtime_error(path + " exports no " + kGetPluginBuildTime);
    if (!createSerial_ && !createUsb_)
        throw std::runtime_error(path + " exports no factory");
    if (createSerial_ && createUsb_)
        throw std::runtime_error(path + " exports two factories");
    kind_ = createSerial_ ? FactoryKind::HardwareSerial : FactoryKind::HardwareUsb;
}

const char* PluginLibrary::factoryName() const {
    return kind_ == FactoryKind::HardwareSerial ? kCreateInstanceHardwareSerial : kCreateInstanceHardwareUsb;
}

Plugin::Hardware* PluginLibrary::create(HostContext& c, zelq::ComPort* port) const {
    try {
        if (kind_ == FactoryKind::HardwareSerial)
            return createSerial_(&c.startTime, &c.exitFlag, port, c.basePath, &c.responseQueue, &c.logger, c.option);
        return createUsb_(&c.startTime, &c.exitFlag, c.basePath, &c.responseQueue, &c.logger, c.option);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(factoryName()) + " failed: " + e.what());
    }
}

} // namespace host
