#include "host/FtdiTtyPort.h"

namespace host {

FtdiTtyPort::FtdiTtyPort(std::unique_ptr<zelq::ComPortWin32> line) : line_(std::move(line)) {}

FtdiTtyPort::~FtdiTtyPort() {
    if (line_->isOpen())
        line_->close();
    handle = nullptr;
    ftdiRecord.close();
}

void FtdiTtyPort::setTtyName(const std::string& ttyName) {
    line_->setPortName(ttyName);
    name = ttyName;
}

void FtdiTtyPort::setTtyPath(const std::string& path) {
    line_->setDevicePath(path);
    name = path;
}

void FtdiTtyPort::setTtyLink(const std::string& path, const std::string& ttyName) {
    line_->setDevicePath(path);
    line_->setPortName(ttyName);
    name = ttyName;
}

void FtdiTtyPort::sync() {
    handle = line_->isOpen() ? static_cast<void*>(line_.get()) : nullptr;
    baud = line_->baud;
    byteTimeMs = line_->byteTimeMs;
    dataBits = line_->dataBits;
    parity = line_->parity;
    stopBits = line_->stopBits;
    readTimeoutMs = line_->readTimeoutMs;
}

void FtdiTtyPort::open() {
    // The base class may have been given a new name since (openByName).
    if (line_->devicePath().empty())
        line_->setPortName(name);
    try {
        line_->open();
    } catch (...) {
        sync();
        throw;
    }
    sync();
}

void FtdiTtyPort::close() {
    line_->close();
    sync();
}

void FtdiTtyPort::setDtr(bool on) { line_->setDtr(on); }
void FtdiTtyPort::setRts(bool on) { line_->setRts(on); }

void FtdiTtyPort::setParameters(int32_t baudrate, uint8_t bits, char parityLetter, uint8_t stop, int32_t readTimeout) {
    try {
        line_->setParameters(baudrate, bits, parityLetter, stop, readTimeout);
    } catch (...) {
        sync();
        throw;
    }
    sync();
}

void FtdiTtyPort::setTimeouts(uint32_t readIntervalMs, uint32_t readMultiplierMs, uint32_t readConstantMs,
                              uint32_t writeMultiplierMs, uint32_t writeConstantMs) {
    line_->setTimeouts(readIntervalMs, readMultiplierMs, readConstantMs, writeMultiplierMs, writeConstantMs);
}

void FtdiTtyPort::unusedOption(int32_t value) { line_->unusedOption(value); }

int32_t FtdiTtyPort::readBaudrate() {
    const int32_t b = line_->readBaudrate();
    sync();
    return b;
}

void FtdiTtyPort::purge() { line_->purge(); }
void FtdiTtyPort::clearErrors() { line_->clearErrors(); }
void FtdiTtyPort::setBreak() { line_->setBreak(); }
void FtdiTtyPort::clearBreak() { line_->clearBreak(); }

bool FtdiTtyPort::isAlive() {
    const bool alive = line_->isAlive(); // may reopen the line
    sync();
    return alive;
}

std::string FtdiTtyPort::description() { return line_->description(); }
bool FtdiTtyPort::write(const uint8_t* bytes, int32_t count) { return line_->write(bytes, count); }
int32_t FtdiTtyPort::read(uint8_t* buffer, int32_t max) { return line_->read(buffer, max); }

void FtdiTtyPort::applyBaudrate(int32_t baudrate) {
    try {
        line_->applyBaudrate(baudrate);
    } catch (...) {
        sync();
        throw;
    }
    sync();
}

} // namespace host
