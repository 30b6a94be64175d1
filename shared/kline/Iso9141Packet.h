#pragma once
// One ISO 9141-2 OBD message: 68 6A (request) or 48 6B (response), address, payload, 8-bit sum.
// A value class: no connection, no I/O. The checksum of a received message is not checked here.
#include <cstdint>
#include <string>

class Iso9141Packet {
public:
    Iso9141Packet() = default;
    explicit Iso9141Packet(const std::string& bytes);
    ~Iso9141Packet() = default;

    void setHeader(bool request, bool updateChecksum);
    void setAddress(uint8_t address, bool updateChecksum);
    void setData(const std::string& payload, bool updateChecksum);

    uint8_t address() const;
    const std::string& data() const { return payload_; }
    const std::string& bytes() const { return bytes_; }
    uint8_t checksum() const;
    void extractPayload();

private:
    void padToMinimum();
    void updateChecksum();

    std::string bytes_;
    std::string payload_;
};
