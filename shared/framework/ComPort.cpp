#include "shared/framework/ComPort.h"

#include <atomic>

namespace zelq {

namespace {
// Constant-initialised, so a port named during another unit's start-up sees no stale value.
std::atomic<ComPort::BluetoothRule> bluetoothRule{nullptr};
} // namespace

ComPort::BluetoothRule ComPort::installBluetoothRule(BluetoothRule rule) { return bluetoothRule.exchange(rule); }

void ComPort::setPortName(const std::string& portName) {
    name = portName;
    const BluetoothRule isBluetooth = bluetoothRule.load();
    if (isBluetooth && isBluetooth(portName))
        type = BluetoothPort;
}

} // namespace zelq
