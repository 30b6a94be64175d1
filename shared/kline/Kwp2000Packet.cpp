/*
 * Parses and builds KWP2000 frames. parse reads the format byte, the optional addresses, the
 * optional length byte, the data and the checksum from raw bytes into fields. The setters change
 * fields and mark the frame dirty, and bytes() and size() then rebuild the header, data and
 * checksum from those fields. The checksum is the 8-bit sum of every byte before it.
 */
#include "shared/kline/Kwp2000Packet.h"

#include <cstring>
#include <stdexcept>

namespace {
// Format byte: 0x80 means target and source bytes follow; the low 6 bits give the data length, and
// 0 there means a separate length byte follows the header.
constexpr uint8_t kAddressesFollow = 0x80;
constexpr uint8_t kLengthBits = 0x3F;
constexpr int kLengthBitsMax = 63;
} // namespace

Kwp2000Packet::Kwp2000Packet(const std::string& bytes) { parse(bytes); }

Kwp2000Packet::Kwp2000Packet(const uint8_t* bytes, int32_t length) { setBytes(bytes, length); }

bool Kwp2000Packet::setBytes(const uint8_t* bytes, int32_t length) {
    // A null pointer with length 0 is accepted and parses as an empty frame.
    if (length < 0 || (bytes == nullptr && length > 0))
        throw std::invalid_argument("KWP2000 Packet: no bytes for a length of " + std::to_string(length));
    return setBytes(std::string(reinterpret_cast<const char*>(bytes), size_t(length)));
}

bool Kwp2000Packet::setBytes(const std::string& bytes) {
    // Parsed into a fresh frame: nothing of the previous frame (its addresses, its length, its
    // length-byte flag or addressing bits, a pending rebuild) survives, whether these bytes are
    // taken or refused.
    Kwp2000Packet fresh;
    const bool ok = fresh.parse(bytes);
    *this = std::move(fresh);
    return ok;
}

// On a frame with its initial fields only.
bool Kwp2000Packet::parse(const std::string& bytes) {
    const int32_t n = int32_t(bytes.size());
    auto at = [&bytes](int32_t i) { return uint8_t(bytes[size_t(i)]); };
    // Fewer than 4 bytes are kept as given, with every other field still at its initial value, and
    // the frame is refused.
    if (n < 4) {
        bytes_ = bytes;
        return false;
    }

    headerLength_ = 1;
    format_ = header_[0] = at(0);
    if (format_ & kAddressesFollow) {
        headerLength_ = 3;
        target_ = header_[1] = at(1);
        source_ = header_[2] = at(2);
    }
    lengthValue_ = 0;
    dataLength_ = format_ & kLengthBits;
    // For example, format 0x83 gives a 3-byte header and 3 data bytes, so totalLength_ is 7: with
    // 7 bytes the stored checksum is compared, with 6 one is appended, and any other count is
    // refused.
    if (headerLength_ < n) {
        if ((format_ & kLengthBits) == 0) {
            lengthByte_ = true;
            dataLength_ = lengthValue_ = header_[headerLength_] = at(headerLength_);
            ++headerLength_;
        }
        totalLength_ = headerLength_ + dataLength_ + 1;
        // Data is copied only when all data bytes are present, and the stored checksum is read
        // only when the frame is exactly complete.
        if (n >= headerLength_ + dataLength_) {
            std::memcpy(data_, bytes.data() + headerLength_, dataLength_);
            if (n == totalLength_)
                storedChecksum_ = at(n - 1);
        }
    }

    bytes_ = bytes;
    if (n == totalLength_) {
        checksumOk_ = checksum() == storedChecksum_;
        return checksumOk_;
    }
    if (n == totalLength_ - 1) {
        // checksum() sums totalLength_ - 1 bytes, which is exactly the n bytes held here, so the
        // computed sum can be appended.
        storedChecksum_ = checksum();
        bytes_.push_back(char(storedChecksum_));
        checksumOk_ = true;
        return true;
    }
    return false;
}

void Kwp2000Packet::clear() {
    bytes_.clear();
    target_ = source_ = 0;
    addressingBits_ = 0;
    lengthByte_ = false;
    headerLength_ = dataLength_ = 0;
    format_ = lengthValue_ = 0;
    checksumOk_ = false;
    // An empty frame has no length either; a stale one would be reported by size().
    totalLength_ = 0;
    // Not dirty, so bytes() returns the empty string instead of rebuilding from the cleared
    // fields.
    dirty_ = false;
}

void Kwp2000Packet::setTarget(uint8_t target) {
    target_ = target;
    dirty_ = true;
}

void Kwp2000Packet::setSource(uint8_t source) {
    source_ = source;
    dirty_ = true;
}

void Kwp2000Packet::setData(const std::string& data) {
    if (data.size() > size_t(kMaxData))
        throw std::length_error("KWP2000 Packet: " + std::to_string(data.size()) +
                                " data bytes do not fit a frame (at most 255)");
    std::memcpy(data_, data.data(), data.size());
    dataLength_ = uint8_t(data.size());
    dirty_ = true;
}

void Kwp2000Packet::setFunctionalAddressing() {
    addressingBits_ = 0x40;
    dirty_ = true;
}

void Kwp2000Packet::setPhysicalAddressing() {
    addressingBits_ = 0x00;
    dirty_ = true;
}

void Kwp2000Packet::setLengthByte() { lengthByte_ = true; }

std::string Kwp2000Packet::bytes() {
    rebuildIfDirty();
    return bytes_;
}

int32_t Kwp2000Packet::size() {
    rebuildIfDirty();
    return totalLength_;
}

uint8_t Kwp2000Packet::checksum() const {
    const int32_t n = totalLength_ - 1;
    // Throws when fewer bytes are held than the frame's length calls for.
    if (n > int32_t(bytes_.size()))
        throw std::runtime_error("KWP2000 Packet incomplete");
    uint8_t sum = 0;
    // The sum wraps modulo 256; for example, 0xF0 + 0x20 gives 0x10.
    for (int32_t i = 0; i < n; ++i)
        sum = uint8_t(sum + uint8_t(bytes_[size_t(i)]));
    return sum;
}

void Kwp2000Packet::rebuildIfDirty() {
    if (dirty_)
        rebuild();
}

void Kwp2000Packet::rebuild() {
    format_ = addressingBits_;
    lengthValue_ = dataLength_;
    headerLength_ = 1;
    // Addresses are written only when the target or source is non-zero; with both 0 the header is
    // the format byte alone.
    if (target_ != 0 || source_ != 0) {
        format_ |= kAddressesFollow;
        header_[1] = target_;
        header_[2] = source_;
        headerLength_ = 3;
    }
    // For example, 2 data bytes with a target give format 0x82, a 3-byte header and 6 bytes in
    // total; 100 data bytes need a length byte, giving a 4-byte header and 105 bytes in total.
    if (dataLength_ > kLengthBitsMax || lengthByte_)
        header_[headerLength_++] = lengthValue_;
    else
        format_ |= dataLength_;
    header_[0] = format_;
    totalLength_ = dataLength_ + headerLength_ + 1;

    bytes_.assign(reinterpret_cast<const char*>(header_), headerLength_);
    bytes_.append(reinterpret_cast<const char*>(data_), dataLength_);
    uint8_t sum = 0;
    for (char c : bytes_)
        sum = uint8_t(sum + uint8_t(c));
    bytes_.push_back(char(sum));
    storedChecksum_ = sum;
    checksumOk_ = true;
    dirty_ = false;
}
