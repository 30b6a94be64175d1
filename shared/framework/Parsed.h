#pragma once
// A frame or reply parsed from a peer's bytes, or the precise reason it is not one. Every codec at
// the edge (the CAN frame layers, the adapters' line and frame codecs) answers with this, so a
// state only ever sees checked values and a refusal always says why.
#include <cassert>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace Plugin {

// Not to be dropped unread: a refusal ignored is a frame lost without a word.
template <class T>
class [[nodiscard]] Parsed {
public:
    // The value is built where it stays, from what T's constructor takes (a T to move from, too).
    template <class... Args>
    static Parsed good(Args&&... args) {
        return Parsed(std::in_place, std::forward<Args>(args)...);
    }
    static Parsed bad(std::string why) { return Parsed(std::move(why)); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only for a good result: a refused one has no value (debug builds stop here).
    const T& value() const {
        assert(ok() && "value of a refused Parsed");
        return *value_;
    }
    T& value() {
        assert(ok() && "value of a refused Parsed");
        return *value_;
    }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    const T& operator*() const { return value(); }
    T& operator*() { return value(); }
    // Why it was refused; empty for a good result.
    const std::string& error() const { return error_; }

private:
    template <class... Args>
    explicit Parsed(std::in_place_t, Args&&... args) : value_(std::in_place, std::forward<Args>(args)...) {}
    explicit Parsed(std::string why) : error_(std::move(why)) {}

    std::optional<T> value_;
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

} // namespace Plugin
