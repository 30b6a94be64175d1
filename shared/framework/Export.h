#pragma once
// The plug-in boundary: the three exports and the macros a plug-in uses to define its two.
// Everything else in a plug-in stays hidden (the build compiles with -fvisibility=hidden).
#include "shared/framework/Hardware.h"

#include <cstdint>
#include <new>
#include <string>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace zelq {
class ComPort;
}

// Factory signatures, in the host's order of values.
using CreateInstanceHardwareSerialFn = Plugin::Hardware* (*)(const int64_t* hostStartTime, const ExitFlag* exitFlag,
                                                            zelq::ComPort* port, const std::string& basePath,
                                                            HostResponseQueue* responseQueue, Logger* logger,
                                                            uint8_t option);
using CreateInstanceHardwareUsbFn = Plugin::Hardware* (*)(const int64_t* hostStartTime, const ExitFlag* exitFlag,
                                                         const std::string& basePath,
                                                         HostResponseQueue* responseQueue, Logger* logger,
                                                         uint8_t option);
using GetPluginBuildTimeFn = const char* (*)();

constexpr const char* kCreateInstanceHardwareSerial = "createInstanceHardwareSerial";
constexpr const char* kCreateInstanceHardwareUsb = "createInstanceHardwareUsb";
constexpr const char* kGetPluginBuildTime = "getPluginBuildTime";

// Build date and time of this plug-in file, e.g. "Mar 29 2016 15:13:10"; the same pointer every call.
#define PLUGIN_BUILD_TIME_EXPORT()                                          \
    PLUGIN_EXPORT const char* getPluginBuildTime() {                        \
        static const char buildTime[] = __DATE__ " " __TIME__;              \
        return buildTime;                                                   \
    }

// The factory of a serial-port device class: allocate, construct, nothing more.
#define PLUGIN_HARDWARE_SERIAL_EXPORT(DeviceClass)                                                          \
    PLUGIN_EXPORT Plugin::Hardware* createInstanceHardwareSerial(                                           \
        const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,                        \
        const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option) {   \
        return new (std::nothrow) DeviceClass(hostStartTime, exitFlag, port, basePath, responseQueue, logger, \
                                              option);                                                      \
    }

// The emulator's factory: the same values without the port.
#define PLUGIN_HARDWARE_USB_EXPORT(DeviceClass)                                                              \
    PLUGIN_EXPORT Plugin::Hardware* createInstanceHardwareUsb(const int64_t* hostStartTime,                 \
                                                              const ExitFlag* exitFlag,                     \
                                                              const std::string& basePath,                  \
                                                              HostResponseQueue* responseQueue,             \
                                                              Logger* logger, uint8_t option) {             \
        return new (std::nothrow) DeviceClass(hostStartTime, exitFlag, basePath, responseQueue, logger, option); \
    }
