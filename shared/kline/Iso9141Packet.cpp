/*
 * Builds and reads ISO 9141-2 messages kept as one byte string. The setters write the header
 * bytes, the address and the payload in place, padding to the five-byte minimum first, and can
 * refresh the final checksum byte. The separate payload copy is refreshed by extractPayload.
 */
#include "shared/kline/Iso9141Packet.h"

namespace {
constexpr size_t kHeaderLength = 3;  // two header bytes and the address
constexpr size_t kMinimumLength = 5; // header, one payload byte, checksum
} // namespace

Iso9141Packet::Iso9141Packet(const std::string& bytes) : bytes_(bytes) { extractPayload(); }

void Iso9141Packet::padToMinimum() {
    if (bytes_.size() < kMinimumLength)
        bytes_.resize(kMinimumLength, '\0');
}

void Iso9141Packet::updateChecksum() {
    if (!bytes_.empty())
        bytes_.back() = char(checksum());
}

void Iso9141Packet::setHeader(bool request, bool withChecksum) {
    padToMinimum();
    bytes_[0] = char(request ? 0x68 : 0x48);
    bytes_[1] = char(request ? 0x6A : 0x6B);
    if (withChecksum)
        updateChecksum();
}

void Iso9141Packet::setAddress(uint8_t address, bool withChecksum) {
    padToMinimum();
    bytes_[2] = char(address);
    if (withChecksum)
        updateChecksum();
}

void Iso9141Packet::setData(const std::string& payload, bool withChecksum) {
    if (payload.empty())
        return;
    // Resizing to header, payload and one checksum slot drops the tail of any longer earlier
    // payload; a 2-byte payload gives a 6-byte message.
    bytes_.resize(payload.size() + kHeaderLength + 1, '\0');
    bytes_.replace(kHeaderLength, payload.size(), payload);
    if (withChecksum)
        updateChecksum();
    extractPayload();
}

uint8_t Iso9141Packet::address() const { return bytes_.size() < kHeaderLength ? 0xFF : uint8_t(bytes_[2]); }

uint8_t Iso9141Packet::checksum() const {
    if (bytes_.size() < 2)
        return 0;
    uint8_t sum = 0;
    // Sums every byte but the last, wrapping at 8 bits: 0xF0 plus 0x20 gives 0x10.
    for (size_t i = 0; i + 1 < bytes_.size(); ++i)
        sum = uint8_t(sum + uint8_t(bytes_[i]));
    return sum;
}

void Iso9141Packet::extractPayload() {
    if (bytes_.size() <= kHeaderLength + 1)
        payload_.clear();
    else
        payload_ = bytes_.substr(kHeaderLength, bytes_.size() - kHeaderLength - 1);
}
