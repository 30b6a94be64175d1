#pragma once
// A frame or reply parsed from a peer's bytes, or the precise reason it is not one. Every codec at
// the edge (the CAN frame layers, the adapters' line and frame codecs) answers with this, so a
// state only ever sees checked values and a refusal always says why.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace Plugin {

template <class T>
class Parsed {
public:
    static Parsed good(T value) { Parsed p; p.ok_ = true; p.value_ = std::move(value); return p; }
    static Parsed bad(std::string why) { Parsed p; p.error_ = std::move(why); return p; }
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const T& value() const { return value_; }
    T& value() { return value_; }
    const T* operator->() const { return &value_; }
    T* operator->() { return &value_; }
    const T& operator*() const { return value_; }
    T& operator*() { return value_; }
    const std::string& error() const { return error_; }

private:
    bool ok_ = false;
    T value_{};
    std::string error_;
};

// The text of a refusal, from a format with up to two numbers ("single frame says %d bytes, %d there").
inline std::string refusal(const char* fmt, int a, int b = 0) {
    char text[96];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

// A refusal as every device logs it after its own prefix: what was dropped, why, and what came
// ("CAN RX refused: CAN frame says 9 data bytes, 8 there [0f 00 07 e8 09 ...]"). Peer text in `why`
// or `shown` is the caller's to escape. A refusal that repeats goes through the owner's
// Plugin::RepeatLimiter (RepeatLimiter.h): a few a second, then a count.
inline std::string refusalLine(const std::string& what, const std::string& why, const std::string& shown = {}) {
    std::string line = what + ": " + why;
    if (!shown.empty())
        line += " [" + shown + "]";
    return line;
}

inline uint8_t byteAt(const std::string& data, size_t i) { return static_cast<uint8_t>(data[i]); }

} // namespace Plugin
