#pragma once
// The port interface is the framework's (what the host hands a device); the serial layer keeps
// its helpers: setPortName's Bluetooth rule (ComPort.cpp), the tty port class, the enumeration.
#include "shared/framework/ComPort.h"
