#pragma once
// One KWP2000 frame on K-line: format byte, optional target/source, optional length byte, data,
// 8-bit additive checksum. A value class: no connection, no I/O.
#include <cstdint>
#include <string>

class Kwp2000Packet {
public:
    static constexpr int kMaxData = 255;

    explicit Kwp2000Packet(const std::string& bytes = std::string());
    Kwp2000Packet(const uint8_t* bytes, int32_t length);

    // Parses the bytes (stored unchanged, or with the checksum appended when exactly one byte short).
    // Returns whether the frame is complete with a matching checksum. Afterwards the packet is the
    // same as a new one made from these bytes, whatever it held before.
    bool setBytes(const std::string& bytes);
    bool setBytes(const uint8_t* bytes, int32_t length);
    void clear();

    void setTarget(uint8_t target);
    void setSource(uint8_t source);
    // Throws std::length_error for more than 255 bytes: such a request has no frame, and building an
    // empty one instead would be sent and confirmed as if it were the request.
    void setData(const std::string& data);
    void setFunctionalAddressing();
    void setPhysicalAddressing();
    void setLengthByte();

    std::string bytes();
    int32_t size();
    uint8_t target() const { return target_; }
    uint8_t source() const { return source_; }
    const uint8_t* data() const { return data_; }
    int32_t dataLength() const { return dataLength_; }
    bool checksumOk() const { return checksumOk_; }
    uint8_t checksum() const;
    void rebuild();

private:
    bool parse(const std::string& bytes);
    void rebuildIfDirty();

    bool dirty_ = false;
    std::string bytes_;
    uint8_t header_[4] = {0, 0, 0, 0};
    uint8_t data_[kMaxData] = {};
    uint8_t storedChecksum_ = 0;
    bool checksumOk_ = false;
    bool lengthByte_ = false;
    uint8_t addressingBits_ = 0;
    uint8_t headerLength_ = 0;
    uint8_t dataLength_ = 0;
    uint8_t format_ = 0;
    uint8_t target_ = 0;
    uint8_t source_ = 0;
    uint8_t lengthValue_ = 0;
    int32_t totalLength_ = 0;
};
