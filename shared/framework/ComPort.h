#pragma once
// The one serial-port interface, what the host hands a device: host port objects, the port-check
// program's port and the tunnelling ports of plug-ins implement it. Reads never wait; the inline
// helpers decide waiting. Which names are Bluetooth serial links only the port enumeration knows:
// the serial layer installs that rule (installBluetoothRule), so the framework needs no port layer.
#include "platform/Time.h"
#include "shared/framework/Stopwatch.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace zelq {

class ComPort {
public:
    enum PortType : int32_t { FtdiDevice = 1, ComPortDevice = 2, BluetoothPort = 3 };

    class ExceptionAlreadyOpened : public std::exception {};
    class ExceptionSetBaudrate : public std::exception {
    public:
        ExceptionSetBaudrate(const std::string& msg, int32_t baud) : message(msg), baudrate(baud) {}
        // Devices tell a refused rate from other port failures by this text.
        const char* what() const noexcept override { return message.c_str(); }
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

    // Non-virtual helpers. Every port object carries them, the host's own included; they decide all
    // waiting, since read() never waits.

    // Stores the name; a name of a Bluetooth serial link sets the type to 3 (never back to 2).
    void setPortName(const std::string& portName);
    // Whether a port name is a Bluetooth serial link. The port enumeration (shared/serial) installs
    // it when its module links the enumeration; one rule per module, since each plug-in carries its
    // own copy of this library. Until one is installed no name is. Returns the previous rule.
    using BluetoothRule = bool (*)(const std::string& portName);
    static BluetoothRule installBluetoothRule(BluetoothRule rule);
    const std::string& portName() const { return name; }
    bool isOpen() const { return handle != nullptr; }

    // The pushed-back byte stays; otherwise one read of one byte, which becomes the pushed-back byte.
    bool peekByte(uint8_t* out) {
        if (pushedBackByte) {
            *out = *pushedBackByte;
            return true;
        }
        uint8_t b = 0;
        if (read(&b, 1) != 1)
            return false;
        pushedBackByte = b;
        *out = b;
        return true;
    }

    // What is there now, the pushed-back byte first: the count, or -1 when the read fails.
    int32_t readAvailable(uint8_t* buffer, int32_t n) {
        if (n <= 0)
            return 0;
        if (!pushedBackByte)
            return read(buffer, n);
        buffer[0] = takePushedBack();
        if (n == 1)
            return 1;
        // The byte taken is the caller's even when the read of the rest fails.
        const int32_t rest = read(buffer + 1, n - 1);
        return 1 + (rest > 0 ? rest : 0);
    }

    // Polls for up to length bytes. totalMs bounds the wait for the first byte and, unless untilFull,
    // the whole read; interByteMs (> 0) ends the read at the first longer gap after a byte came.
    // untilFull without a positive interByteMs would wait for ever on a partial answer: totalMs then
    // bounds the whole read.
    int32_t readBytes(char* buffer, int32_t length, double totalMs, double interByteMs, bool untilFull,
                      int32_t pollSleepMs) {
        Stopwatch watch;
        watch.start(0);
        const bool waitForFull = untilFull && interByteMs > 0;
        int32_t sum = 0;
        // Whether a byte came is its own flag: the first one may come at 0 ms exactly (a fast
        // clock, a virtual one), and a gap measured from "no byte yet" would then never end.
        bool byteCame = false;
        double lastByteTime = 0;
        for (;;) {
            int32_t count = 0;
            if (length - sum > 0) {
                uint8_t* at = reinterpret_cast<uint8_t*>(buffer + sum);
                if (!pushedBackByte) {
                    count = read(at, length - sum);
                } else {
                    at[0] = takePushedBack();
                    const int32_t rest = length - sum > 1 ? read(at + 1, length - sum - 1) : 0;
                    count = 1 + (rest > 0 ? rest : 0);
                }
            }
            const double t = watch.elapsedMs();
            if (count > 0) {
                sum += count;
                if (interByteMs > 0 && byteCame && t - lastByteTime > interByteMs)
                    break;
                byteCame = true;
                lastByteTime = t;
            } else if (interByteMs > 0 && byteCame && t - lastByteTime > interByteMs) {
                break;
            }
            if (sum == 0 && t >= totalMs)
                break;
            // A read that completed the buffer, or the last one the time allows, is not followed by
            // a poll pause: the caller has its bytes now.
            if (sum >= length || (!waitForFull && t >= totalMs))
                break;
            if (pollSleepMs > 0)
                platform::sleepMs(uint32_t(pollSleepMs));
        }
        return sum;
    }

    // After delayMs: the pushed-back byte or what one read of one byte brings.
    bool readByteAfter(uint8_t* out, int32_t delayMs) {
        if (!isOpen())
            return false;
        if (delayMs > 0)
            platform::sleepMs(uint32_t(delayMs));
        return takeOneByte(out);
    }

    // Waits up to timeoutMs for one byte; waitedMs gets the reading before the last poll (0 when the
    // byte was there at once), or the time waited in vain.
    bool readByte(uint8_t* out, double timeoutMs, double* waitedMs) {
        if (timeoutMs < 0)
            return false;
        secondStopwatch.start(0);
        double previous = 0;
        double reported = 0;
        bool result = false;
        for (;;) {
            if (isOpen() && takeOneByte(out)) {
                result = true;
                reported = previous;
                break;
            }
            const double t = secondStopwatch.elapsedMs();
            if (t >= timeoutMs) {
                reported = t;
                break;
            }
            platform::sleepMs(1);
            previous = t;
        }
        if (waitedMs)
            *waitedMs = reported;
        return result;
    }

    // Collects bytes for durationMs; waits (when given) gets each byte's wait. The span is measured
    // on its own stopwatch: a line that keeps sending must not hold the caller beyond it.
    bool readFor(double durationMs, std::string* bytes, std::vector<double>* waits) {
        if (bytes)
            bytes->clear();
        if (waits)
            waits->clear();
        if (durationMs <= 0)
            return false;
        Stopwatch span;
        span.start(0);
        bool any = false;
        double remaining = durationMs;
        while (remaining > 0) {
            uint8_t b = 0;
            double w = 0;
            if (readByte(&b, remaining, &w)) {
                any = true;
                if (bytes)
                    bytes->push_back(char(b));
                if (waits)
                    waits->push_back(w);
            }
            remaining = durationMs - span.elapsedMs();
        }
        return any;
    }

    // Sets the line speed, then the byte time: ten bit times in whole milliseconds.
    void setBaudrate(int32_t baudrate) {
        applyBaudrate(baudrate);
        if (baud > 0)
            byteTimeMs = int32_t(10000.0 / baud + 0.5);
    }

    bool writeString(const std::string& bytes) {
        return write(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
    }
    bool writeBytes(const char* bytes, int32_t count) { return write(reinterpret_cast<const uint8_t*>(bytes), count); }

    // One byte after delayMs; with expectEcho the same byte must come back within byte time + 40 ms.
    bool writeByte(const char* byte, bool expectEcho, int32_t delayMs) {
        if (delayMs > 0)
            platform::sleepMs(uint32_t(delayMs));
        if (!write(reinterpret_cast<const uint8_t*>(byte), 1))
            return false;
        if (!expectEcho)
            return true;
        char echo = 0;
        return readBytes(&echo, 1, byteTimeMs + 40.0, 0, false, 1) == 1 && echo == *byte;
    }


private:
    uint8_t takePushedBack() {
        uint8_t b = *pushedBackByte;
        pushedBackByte.reset();
        return b;
    }
    bool takeOneByte(uint8_t* out) {
        if (pushedBackByte) {
            *out = takePushedBack();
            return true;
        }
        return read(out, 1) == 1;
    }

public:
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
