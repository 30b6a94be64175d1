#include "plugins/qadro/QadroRawComPort.h"

#include "shared/framework/Guarded.h"

#include <algorithm>
#include <string>

namespace QadroFrames {

RawComPort::RawComPort(zelq::ComPort* port) : port_(port) {
    // The K-line machine checks isOpen() before it reads: the tunnel is open while the real port is.
    handle = port ? port->handle : nullptr;
    if (port)
        name = port->portName();
}

bool RawComPort::write(const uint8_t* bytes, int32_t count) {
    if (!port_ || count < 0)
        return false;
    // One prefix byte counts itself: a piece of more than 254 bytes would wrap it.
    int32_t done = 0;
    do {
        const int32_t n = std::min(count - done, kMaxPiece);
        std::string piece(1, char(uint8_t(n + 1)));
        piece.append(reinterpret_cast<const char*>(bytes) + done, size_t(n));
        if (!port_->writeBytes(piece.data(), int32_t(piece.size())))
            return false;
        done += n;
    } while (done < count);
    return true;
}

void RawComPort::putBack(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(putBackMutex_);
    putBack_ += bytes;
}

int32_t RawComPort::read(uint8_t* buffer, int32_t max) {
    if (!port_ || max < 0)
        return -1;
    {
        std::lock_guard<std::mutex> lock(putBackMutex_);
        if (!putBack_.empty()) {
            const size_t n = std::min(putBack_.size(), size_t(max));
            putBack_.copy(reinterpret_cast<char*>(buffer), n);
            putBack_.erase(0, n);
            return int32_t(n);
        }
    }
    // A failing port reads as a failed read; the K-line machine above says what that means.
    return Plugin::withoutLogLineOr(int32_t(-1), [&] { return port_->readAvailable(buffer, max); });
}

} // namespace QadroFrames
