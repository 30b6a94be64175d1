#pragma once
// One plug-in file: loaded, its build time and its one factory resolved by name.
#include "host/HostContext.h"
#include "platform/SharedLibrary.h"
#include "shared/framework/Export.h"

#include <string>

namespace zelq {
class ComPort;
}

namespace host {

enum class FactoryKind { HardwareSerial, HardwareUsb };

class PluginLibrary {
public:
    // std::runtime_error when the file cannot be loaded or does not export the build time and
    // exactly one factory.
    explicit PluginLibrary(const std::string& path);

    const std::string& path() const { return library_.path(); }
    const char* buildTime() const { return getBuildTime_(); }
    FactoryKind factoryKind() const { return kind_; }
    const char* factoryName() const;
    // Calls the factory with the context's values; the port is dropped for the emulator's factory.
    // nullptr when the factory made no device; std::runtime_error when it threw.
    Plugin::Hardware* create(HostContext& context, zelq::ComPort* port) const;

private:
    platform::SharedLibrary library_;
    GetPluginBuildTimeFn getBuildTime_ = nullptr;
    CreateInstanceHardwareSerialFn createSerial_ = nullptr;
    CreateInstanceHardwareUsbFn createUsb_ = nullptr;
    FactoryKind kind_ = FactoryKind::HardwareSerial;
};

} // namespace host
