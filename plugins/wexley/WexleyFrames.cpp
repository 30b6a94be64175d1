/*
 * Holds the interface's command byte strings and decodes what it sends back. frameLength reads a
 * frame's size from its first byte. Four decoders cut a data frame's userdata into ECU answers:
 * one each for CAN 11-bit, CAN 29-bit, ISO9141 and KWP2000 sessions. Each decoder returns the
 * answers it could take, plus an error text for what it dropped. Nothing here touches the port:
 * the machine passes complete frames in and logs the errors.
 */
#include "plugins/wexley/WexleyFrames.h"

#include "shared/kline/Iso9141Packet.h"
#include "shared/kline/Kwp2000Packet.h"

namespace WexleyFrames {

namespace hwCmd {
const std::string identify("\x06", 1);
const std::string getVersion("\x04", 1);
const std::string getProtocol("\x05", 1);
const std::string searchProtocol("\x07", 1);
const std::string searchProtocol2800("\x0B", 1);
const std::string idle("\x08", 1);
const std::string sendRequest("\x02", 1);
const std::string ack("\x06", 1);
const std::string kwpStopCommunication("\x0D\x04\xC1\x33\xF1\x82", 6);
const std::string firmware2600Setup("\x13\x00\x00", 3);
} // namespace hwCmd

namespace {

// CAN 11-bit userdata needs at least 10 bytes and CAN 29-bit more than 11; a single frame carries
// at most 7 data bytes.
constexpr size_t kCan11MinAnswer = 10;
constexpr size_t kMaxSingleFrame = 7;
constexpr size_t kCan29MinAnswer = 11;

// The length of the KWP2000 frame at the front: format byte, optional target and source, optional
// length byte, data, checksum; 0 when the header is not all there.
size_t kwpFrameLength(const std::string& bytes) {
    if (bytes.empty()) return 0;
    const uint8_t format = at(bytes, 0);
    // Bit 7 of the format byte adds target and source to the header. The low six bits give the
    // data length, and 0 there means a length byte follows the header. E.g. format 0x83 gives
    // 3+3+1 = 7 bytes; format 0x80 with length byte 0x05 gives 4+5+1 = 10.
    size_t header = (format & 0x80) ? 3 : 1;
    size_t length = format & 0x3F;
    if (length == 0) {
        if (bytes.size() <= header) return 0;
        length = at(bytes, header);
        ++header;
    }
    return header + length + 1;
}

bool iso9141ChecksumOk(const std::string& message) {
    // The last byte must equal the sum of all bytes before it, wrapping at 256; fewer than two
    // bytes cannot hold both data and checksum.
    if (message.size() < 2) return false;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < message.size(); ++i) sum = uint8_t(sum + at(message, i));
    return sum == at(message, message.size() - 1);
}

} // namespace

// A data frame (first byte 0x02) needs its second byte before it can be measured: 02 0F means 17
// bytes, and 02 alone gives 0. First bytes outside the cases give -1, which readFrame drops as
// noise.
int frameLength(const std::string& bytes) {
    if (bytes.empty()) return 0;
    switch (at(bytes, 0)) {
    case 0x02: return bytes.size() < 2 ? 0 : int(at(bytes, 1)) + 2;
    case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x0B: return 3;
    case 0x08: return 2;
    case 0x09: return 4;
    default: return -1;
    }
}

// A frame counts as complete only when its size equals the length exactly. Trailing bytes, or an
// unknown first byte, make it incomplete.
bool frameComplete(const std::string& frame) {
    const int length = frameLength(frame);
    return length > 0 && frame.size() == size_t(length);
}

Decoded decodeCan11(const std::string& u) {
    Decoded out;
    if (u.size() < kCan11MinAnswer) {
        out.error = "CAN 11-Bit (userdata.size()&lt;-can11BitMinAnswerLength)";
        return out;
    }
    // The identifier is the first two bytes, big-endian: 07 E8 gives 2024.
    const int32_t id = at(u, 0) * 256 + at(u, 1);
    const uint8_t pci = at(u, 2);
    // PCI 0x10 starts a multi-frame answer whose length is byte 3. The first frame holds six data
    // bytes, and each later frame brings two identifier bytes and a sequence PCI, which are
    // checked and cut out.
    if (pci == 0x10) {
        const size_t total = at(u, 3);
        std::string data = u.substr(4);
        // Every consecutive frame came with its identifier and its PCI: 0x21, 0x22, ... 0x2F, 0x20.
        uint8_t sequence = 1;
        // E.g. six data bytes, then id, id, 21 and seven bytes: the three header bytes are erased
        // at position 6, and the next check is at 13 for 0x22.
        for (size_t pos = 6; pos < data.size(); pos += 7, sequence = uint8_t((sequence + 1) & 0x0F)) {
            if (pos + 3 > data.size() || at(data, pos) != at(u, 0) || at(data, pos + 1) != at(u, 1) ||
                at(data, pos + 2) != (0x20 | sequence)) {
                out.error = "CAN 11-Bit (Multi-Frame Decoding Error)";
                return out;
            }
            data.erase(pos, 3);
        }
        if (data.size() < total) {
            // A lost consecutive frame: zeros in its place would be taken for ECU data.
            out.error = "CAN 11-Bit (Multi-Frame answer shorter than its length, dropped)";
            return out;
        }
        // Bytes past the stated length, such as padding in the last frame, are cut off.
        data.resize(total);
        out.answers.push_back({data, id});
        return out;
    }
    // A single frame needs a PCI of 1 to 7 and that many bytes after the three header bytes. E.g.
    // PCI 3 in 07 E8 03 41 0C 1A ... yields 41 0C 1A.
    if (pci == 0 || pci > kMaxSingleFrame || size_t(pci) + 3 > u.size()) {
        out.error = "CAN 11-Bit (obd2AnswerSize>maxSingleFrameSize)";
        return out;
    }
    out.answers.push_back({u.substr(3, pci), id});
    return out;
}

Decoded decodeCan29(const std::string& u) {
    Decoded out;
    if (u.size() <= kCan29MinAnswer) {
        out.error = "CAN 29-Bit (userdata.size()&lt;can29BitMinAnswerLength)";
        return out;
    }
    // Byte 4 is the answer length and the data starts at byte 5; only byte 3 is kept as the
    // address. E.g. n = 6 would need 11 bytes, but the first check already demands 12.
    const size_t n = at(u, 4);
    if (u.size() < n + 5) {
        out.error = "CAN 29-Bit (userdata.size()&lt;(can11BitIdBytes+obd2AnswerSizeBytes+obd2AnswerSize))";
        return out;
    }
    out.answers.push_back({u.substr(5, n), at(u, 3)});
    return out;
}

Decoded decodeIso9141(const std::string& u) {
    Decoded out;
    // Three bytes or fewer yield neither answers nor an error.
    if (u.size() <= 3) return out;
    const uint8_t h0 = at(u, 0), h1 = at(u, 1), service = at(u, 3);
    std::vector<std::string> messages;
    size_t start = 0;
    for (;;) {
        size_t next = std::string::npos;
        // A new message starts where the first two header bytes and the service byte at offset 3
        // repeat. The search begins five bytes into the current message and needs p+3 inside the
        // data.
        for (size_t p = start + 5; p + 3 < u.size(); ++p)
            if (at(u, p) == h0 && at(u, p + 1) == h1 && at(u, p + 3) == service) {
                next = p;
                break;
            }
        messages.push_back(u.substr(start, next == std::string::npos ? std::string::npos : next - start));
        if (next == std::string::npos) break;
        start = next;
    }
    for (const auto& m : messages) {
        // A message with a wrong sum is dropped on its own: the others are still delivered, and
        // the error keeps the text for the log.
        if (!iso9141ChecksumOk(m)) {
            out.error = "ISO9141 (checksum wrong, message dropped)";
            continue;
        }
        const Iso9141Packet packet(m);
        out.answers.push_back({packet.data(), packet.address()});
    }
    return out;
}

Decoded decodeKwp(const std::string& u) {
    Decoded out;
    std::string rest = u;
    // Frames are taken from the front while at least four bytes remain; a trailing piece of one to
    // three bytes is ignored without an error.
    while (rest.size() >= 4) {
        const size_t length = kwpFrameLength(rest);
        Kwp2000Packet packet;
        // The length must be known and fit, and Kwp2000Packet must accept the bytes. Each answer
        // is the packet's data, with its source as the address.
        if (length == 0 || length > rest.size() || !packet.setBytes(rest.substr(0, length))) {
            // What follows a frame that does not parse cannot be told apart: the rest is dropped.
            out.error = "KWP2000 (frame does not parse, rest dropped)";
            return out;
        }
        out.answers.push_back({std::string(reinterpret_cast<const char*>(packet.data()), size_t(packet.dataLength())),
                               packet.source()});
        rest.erase(0, length);
    }
    return out;
}

} // namespace WexleyFrames
