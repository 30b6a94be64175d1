#pragma once
// The one serial-port interface: host port objects, the port-check program's port and the
// tunnelling ports of two plug-ins implement it. Reads never wait; the inline helpers decide waiting.
#include "shared/framework/Stopwatch.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace zelq {

class ComPort {
public:
    enum PortType : int32_t { FtdiDevice = 1, ComPortDevice = 2, BluetoothPort = 3 };

    class ExceptionAlreadyOpened : public std::exception {};
    class ExceptionSetBaudrate : public std::exception {
    public:
        ExceptionSetBaudrate(const std::string& msg, int32_t baud) : message(msg), baudrate(baud) {}
        std::string message;
        int32_t baudrate;
    };

    ComPort() = default;
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // The twenty virtual operations, in slot order.
    virtual ~ComPort() { pushedBackByte.reset(); }
    virtual void open() = 0;
    virtual void openByName(const std::string& portName) {
        setPortName(portName);
        open();
    }
    virtual void close() = 0;
    virtual int32_t portType() = 0;
    virtual void setDtr(bool) {}
    virtual void setRts(bool) {}
    virtual void setParameters(int32_t baudrate, uint8_t bits, char parityLetter, uint8_t stop, int32_t readTimeout) {
        baud = baudrate;
        dataBits = bits;
        parity = parityLetter;
        stopBits = stop;
        readTimeoutMs = readTimeout;
    }
    virtual void setTimeouts(uint32_t /*readIntervalMs*/, uint32_t /*readMultiplierMs*/, uint32_t /*readConstantMs*/,
                             uint32_t /*writeMultiplierMs*/, uint32_t /*writeConstantMs*/) {}
    virtual void unusedOption(int32_t) {}
    virtual int32_t readBaudrate() { return 0; }
    virtual void purge() {}
    virtual void clearErrors() {}
    virtual void setBreak() {}
    virtual void clearBreak() {}
    virtual bool isAlive() { return true; }
    virtual std::string description() { return std::string(); }
    virtual bool write(const uint8_t* bytes, int32_t count) = 0;
    // Up to max bytes that are already there: the count, 0 when none, -1 when the read failed.
    virtual int32_t read(uint8_t* buffer, int32_t max) = 0;
    virtual void applyBaudrate(int32_t baudrate) = 0;

    // Non-virtual helpers.
    // Stores the name (Bluetooth port names set the type to 3; never back to 2).
    void setPortName(const std::string& portName) { name = portName; }
    const std::string& portName() const { return name; }
    bool isOpen() const { return handle != nullptr; }

    // Fields, in this order.
    void* handle = nullptr;          // null means closed
    std::string name;
    int32_t readTimeoutMs = 0;
    uint8_t dataBits = 8;
    char parity = 'n';
    uint8_t stopBits = 1;            // 1, 2, or 15 for one and a half
    int32_t baud = 9600;
    int32_t byteTimeMs = 1;          // (int)(10000.0 / baud + 0.5)
    std::optional<uint8_t> pushedBackByte;
    Stopwatch firstStopwatch;
    Stopwatch secondStopwatch;
    int32_t type = ComPortDevice;
};

} // namespace zelq
