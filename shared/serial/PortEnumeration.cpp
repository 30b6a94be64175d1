#include "shared/serial/PortEnumeration.h"

std::set<std::string> bluetoothPorts() { return {}; }
