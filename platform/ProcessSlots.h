#pragma once
// What the operating system keeps once per process, kept once per process here too: the machine's
// registry keys and the FTDI driver. Every plug-in carries its own copy of the platform library, so
// a setting kept in that copy would be seen by the host alone; these slots live in one small shared
// library that the host and every plug-in load once. Only the host installs into them (a plug-in
// may be unloaded while its objects sat there); each module keeps its own default.
#include <memory>
#include <mutex>

namespace platform {

class RegistryHive;
class FtdiDriver;

struct ProcessSlots {
    std::mutex mutex;
    std::shared_ptr<RegistryHive> machineHive; // empty: each module's own view of the device tree
    FtdiDriver* ftdiDriver = nullptr;          // null: each module's default (no device)
};

__attribute__((visibility("default"))) ProcessSlots& processSlots();

} // namespace platform
