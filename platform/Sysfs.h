#pragma once
// Where the machine's device tree is read from (default "/sys"). A setting, so tests can point it
// at a small tree in a temporary folder.
#include <optional>
#include <string>

namespace platform {

std::string sysfsRoot();
void setSysfsRoot(const std::string& root);

// First line of a sysfs attribute file, trailing white space removed; nothing when unreadable.
// Reads at most 4 KiB: attributes are short, and a bogus file must not cost more.
std::optional<std::string> readSysfsAttribute(const std::string& path);

// The resolved path ("" when it does not resolve), and the last name of a link's target.
std::string realPath(const std::string& path);
std::string linkTargetName(const std::string& link);

// The USB device folder (the one with idVendor) above a tty's device, never above the sysfs root;
// "" when there is none. interfaceNumber (when given) gets the USB interface met on the way up.
std::string usbDeviceFolder(const std::string& ttyDir, int* interfaceNumber = nullptr);

} // namespace platform
