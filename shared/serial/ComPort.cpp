/*
 * Stores a port name and marks the port Bluetooth when bluetoothPorts() lists that name.
 */
#include "shared/framework/ComPort.h"

#include "shared/serial/PortEnumeration.h"

namespace zelq {

void ComPort::setPortName(const std::string& portName) {
    name = portName;
    if (bluetoothPorts().count(portName))
        type = BluetoothPort;
}

} // namespace zelq
