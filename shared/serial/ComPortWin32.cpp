/*
 * Drives a platform SerialLine as a ComPort, keeping the last line settings in dcb and sending
 * them to the line through writeSettings. open() opens the line by name or by a set device path,
 * then applies defaults (9600 8N1, no flow control), a one-second write timeout, and clears
 * pending errors. setParameters and applyBaudrate change dcb and the line together. setParameters
 * also reads the rate back and throws when the line did not take it. The handle field points at
 * the line only while it is open. Bluetooth ports get pauses after most line changes and
 * byte-at-a-time writes, and their break state is never driven. isAlive reads a break-only error
 * status as a lost link and reopens the port on its next call.
 */
#include "shared/serial/ComPortWin32.h"

#include "platform/Time.h"
#include "shared/framework/Guarded.h"

#include <climits>
#include <cstdio>
#include <stdexcept>

namespace zelq {

// Takes ownership of the line; by default a tty line from the platform.
ComPortWin32::ComPortWin32(std::unique_ptr<platform::SerialLine> line) : line_(std::move(line)) {}

// Closes an open line so the platform line is released before line_ is destroyed.
ComPortWin32::~ComPortWin32() {
    if (isOpen())
        close();
}

void ComPortWin32::requireOpen() const {
    if (!isOpen())
        throw std::runtime_error(name + " Handle not set !");
}

// Writes the kept settings to the line; like the system's own call, a refusal is not reported here.
void ComPortWin32::writeSettings() {
    // Settings are sent in a fixed order: baud, framing, flow control, then the DTR and RTS
    // levels.
    Plugin::withoutLogLine([&] { line_->setBaud(dcb.baudRate); });
    line_->setFraming(dcb.dataBits, dcb.parity, dcb.stopBits);
    // Either the RTS handshake or CTS output flow turns on the line's hardware flow control.
    line_->setHardwareFlowControl(dcb.rtsHandshake || dcb.ctsOutFlow);
    line_->setDtr(dcb.dtrOn);
    // An RTS handshake also holds RTS on, whatever rtsOn says.
    line_->setRts(dcb.rtsOn || dcb.rtsHandshake);
}

void ComPortWin32::open() {
    if (isOpen())
        throw ExceptionAlreadyOpened();
    // Any open failure is rethrown with the port name, and handle stays unset, so the port still
    // counts as closed.
    try {
        if (devicePath_.empty())
            line_->open(name);
        else
            line_->openPath(devicePath_);
    } catch (const std::exception& e) {
        throw std::runtime_error("Could not open " + name + " (" + e.what() + ")");
    }
    // handle is set before the calls below because clearBreak and setRts do nothing while the port
    // is closed.
    handle = line_.get();
    if (bluetooth())
        platform::sleepMs(700);
    clearBreak();
    setRts(true);

    // Defaults: 9600 8N1, DTR and RTS off, no flow control.
    dcb = LineSettings{};
    writeSettings();
    if (bluetooth())
        platform::sleepMs(100);

    // Reads return at once with what is there; a write may take up to a second.
    setTimeouts(UINT32_MAX, 0, 0, 0, 1000);
    line_->clearErrors(); // only breaks from now on count for isAlive
    line_->purge();
    if (bluetooth())
        platform::sleepMs(100);
    platform::sleepMs(7);
    if (bluetooth())
        platform::sleepMs(100);
}

// setPortName runs first so the Bluetooth type is looked up for the path as typed.
void ComPortWin32::setDevicePath(const std::string& path) {
    setPortName(path);
    devicePath_ = path;
}

void ComPortWin32::openPath(const std::string& path) {
    setDevicePath(path);
    open();
}

// Closing an already closed port is a no-op.
void ComPortWin32::close() {
    if (!isOpen())
        return;
    line_->close();
    handle = nullptr;
    if (bluetooth())
        platform::sleepMs(700);
}

void ComPortWin32::setDtr(bool on) {
    if (!isOpen())
        return;
    line_->setDtr(on);
    if (bluetooth())
        platform::sleepMs(100);
}

void ComPortWin32::setRts(bool on) {
    if (!isOpen())
        return;
    line_->setRts(on);
    if (bluetooth())
        platform::sleepMs(100);
}

// The rate goes first through setBaudrate, then dcb is rebuilt and written in one go. Example: a
// parity letter of 'x' gives no parity and no parity check. A stop value of 3 keeps the previous
// stop bits.
void ComPortWin32::setParameters(int32_t baudrate, uint8_t bits, char parityLetter, uint8_t stop, int32_t readTimeout) {
    requireOpen();
    line_->clearErrors();
    setBaudrate(baudrate);

    dcb.baudRate = line_->readBaud();
    switch (parityLetter) {
    case 'E': case 'e': dcb.parity = platform::SerialParity::Even; break;
    case 'O': case 'o': dcb.parity = platform::SerialParity::Odd; break;
    case 'M': case 'm': dcb.parity = platform::SerialParity::Mark; break;
    case 'S': case 's': dcb.parity = platform::SerialParity::Space; break;
    default: dcb.parity = platform::SerialParity::None; break;
    }
    dcb.parityCheck = dcb.parity != platform::SerialParity::None;
    if (stop == 1 || stop == 2 || stop == 15)
        dcb.stopBits = stop;
    dcb.dataBits = bits;
    // Bluetooth ports hold RTS on and use CTS output flow; other ports get no flow control and
    // both lines off.
    dcb.rtsOn = bluetooth();
    dcb.rtsHandshake = false;
    dcb.ctsOutFlow = bluetooth();
    dcb.dtrOn = false;
    writeSettings();

    // The rate is read back after writing. A line that reports 57600 after a request for 115200
    // keeps 57600 in dcb, and the call throws "<name> UNABLE TO SET BAUDRATE 115200".
    const int32_t readBack = line_->readBaud();
    dcb.baudRate = readBack;
    if (readBack != baudrate) {
        char text[200];
        std::snprintf(text, sizeof text, "%s UNABLE TO SET BAUDRATE %d", name.c_str(), baudrate);
        throw std::runtime_error(text);
    }
    // readTimeout has no effect on this line (setTimeouts ignores read timeouts); it only reaches
    // the base class below.
    setTimeouts(uint32_t(readTimeout), 0, 0, 0, 1000);
    line_->clearErrors();
    // The base class is told of the new parameters only after the line took them; any throw above
    // skips this.
    ComPort::setParameters(baudrate, bits, parityLetter, stop, readTimeout);
}

void ComPortWin32::setTimeouts(uint32_t, uint32_t, uint32_t, uint32_t writeMultiplierMs, uint32_t writeConstantMs) {
    // Reads never wait on this line whatever the read timeouts say; the helpers poll.
    writeMultiplierMs_ = writeMultiplierMs;
    writeConstantMs_ = writeConstantMs;
    if (bluetooth())
        platform::sleepMs(300);
}

// Returns 0 on a closed port; otherwise refreshes both dcb and the base's baud from the line.
int32_t ComPortWin32::readBaudrate() {
    if (!isOpen())
        return 0;
    dcb.baudRate = line_->readBaud();
    baud = dcb.baudRate;
    return baud;
}

void ComPortWin32::purge() {
    if (isOpen())
        line_->purge();
}

// Purges first, then drops error counters and any break the line is sending.
void ComPortWin32::clearErrors() {
    purge();
    if (!isOpen())
        return;
    line_->clearErrors();
    line_->setBreak(false);
}

// Break is never driven on a Bluetooth port.
void ComPortWin32::setBreak() {
    if (isOpen() && !bluetooth())
        line_->setBreak(true);
}

void ComPortWin32::clearBreak() {
    if (isOpen() && !bluetooth())
        line_->setBreak(false);
}

// A closed port counts as alive. A status whose only errors are breaks sets reopenPending and
// returns false. The next call closes and reopens, then checks again; a clean status clears the
// flag. Errors other than breaks, even alongside breaks, count as alive.
bool ComPortWin32::isAlive() {
    if (!isOpen())
        return true;
    if (reopenPending) {
        close();
        open();
    } else {
        platform::sleepMs(2);
    }
    // Reading the status clears it, as the system's status call does.
    const platform::SerialErrorCounters errors = line_->errors();
    line_->clearErrors();
    platform::SerialErrorCounters breakOnly;
    breakOnly.breaks = errors.breaks;
    if (errors.breaks > 0 && errors == breakOnly) {
        reopenPending = true;
        return false;
    }
    reopenPending = false;
    return true;
}

// A zero count succeeds even on a closed port, and a negative count fails. Success means every
// byte was written.
bool ComPortWin32::write(const uint8_t* bytes, int32_t count) {
    if (count == 0)
        return true;
    if (!isOpen() || count < 0)
        return false;
    if (!bluetooth()) {
        // Example: constant 1000 ms, multiplier 2 ms, 100 bytes give 1200 ms. The 64-bit sum is
        // capped at INT_MAX, so huge values cannot overflow the int.
        const int timeout = int(std::min<uint64_t>(INT_MAX, uint64_t(writeConstantMs_) +
                                                                uint64_t(writeMultiplierMs_) * uint64_t(count)));
        return line_->write(bytes, count, timeout) == count;
    }
    // Bluetooth links lose bytes written in a burst: one at a time, three tries each.
    for (int32_t i = 0; i < count; ++i) {
        // Each byte gets up to three tries, each with only the constant timeout. A 10 ms pause
        // follows each byte, so 100 bytes take at least one second.
        bool sent = false;
        for (int attempt = 0; attempt < 3 && !sent; ++attempt)
            sent = line_->write(bytes + i, 1, int(writeConstantMs_)) == 1;
        if (!sent)
            return false;
        platform::sleepMs(10);
    }
    return true;
}

// -1 marks a closed port; otherwise the line's own count is returned.
int32_t ComPortWin32::read(uint8_t* buffer, int32_t max) {
    if (!isOpen())
        return -1;
    return line_->read(buffer, max);
}

// dcb.baudRate takes the requested rate before the line is touched. If setBaud fails, dcb holds
// the new rate while baud keeps the old one.
void ComPortWin32::applyBaudrate(int32_t baudrate) {
    requireOpen();
    if (baudrate <= 0)
        throw ExceptionSetBaudrate("Baudrate <= 0", baudrate);
    dcb.baudRate = baudrate;
    // On Bluetooth the RTS/CTS handshake is switched on in dcb and on the line.
    if (bluetooth()) {
        dcb.rtsHandshake = true;
        dcb.ctsOutFlow = true;
    }
    try {
        line_->setBaud(baudrate);
        if (bluetooth())
            line_->setHardwareFlowControl(true);
    } catch (const std::exception& e) {
        throw ExceptionSetBaudrate(std::string("cannot set baudrate (") + e.what() + ")", baudrate);
    }
    if (bluetooth())
        platform::sleepMs(100);
    // baud changes only after the line accepted the rate.
    baud = dcb.baudRate;
}

} // namespace zelq
