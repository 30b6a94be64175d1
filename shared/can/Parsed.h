#pragma once
// A frame parsed from a peer's bytes, or the precise reason it is not one. Every frame layer of the
// CAN stack answers with this, so a state only ever sees checked values.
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

} // namespace Can
