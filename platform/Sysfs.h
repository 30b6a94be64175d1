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

} // namespace platform
