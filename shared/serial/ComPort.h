#pragma once
// The port interface is the framework's (what the host hands a device); the serial layer keeps
// its helpers: the tty port class and the enumeration, which installs setPortName's Bluetooth rule.
#include "shared/framework/ComPort.h"
