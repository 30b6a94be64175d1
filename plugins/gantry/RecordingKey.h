#pragma once
// The AES key of the recordings. It is a setting, never part of the code and never logged:
// the environment variable GANTRY_RECORDING_KEY holds it as 32 (AES-128) or 64 (AES-256)
// hexadecimal digits. The plug-in and the emupack tool read the same setting.
#include <crypto++/secblock.h>

#include <cstddef>
#include <string>

namespace GantryRecording {

extern const char* const kKeySetting; // "GANTRY_RECORDING_KEY"

class RecordingKey {
public:
    RecordingKey() = default;

    // Reads the setting. On failure returns an empty key and says why (without the value).
    static RecordingKey fromSetting(std::string* why = nullptr);
    // Parses hexadecimal digits (blanks allowed between them) into a 16- or 32-byte key.
    static RecordingKey fromHex(const std::string& text, std::string* why = nullptr);
    static RecordingKey fromBytes(const std::string& bytes);

    bool empty() const { return bytes_.empty(); }
    size_t size() const { return bytes_.size(); }
    const unsigned char* data() const { return bytes_.data(); }

private:
    CryptoPP::SecByteBlock bytes_; // wiped on destruction
};

} // namespace GantryRecording
