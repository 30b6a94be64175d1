#pragma once
// A frame parsed from a peer's bytes, or the precise reason it is not one. Every frame layer of the
// CAN stack answers with this, so a state only ever sees checked values.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace Can {

template <class T>
class Parsed {
public:
    static Parsed good(T value) { Parsed p; p.ok_ = true; p.value_ = std::move(value); return p; }
    static Parsed bad(std::string why) { Parsed p; p.error_ = std::move(why); return p; }
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const T& value() const { return value_; }
    const T* operator->() const { return &value_; }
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

inline uint8_t byteAt(const std::string& data, size_t i) { return static_cast<uint8_t>(data[i]); }

} // namespace Can
