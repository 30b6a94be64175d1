#pragma once
// Byte strings: to and from hexadecimal text, and one byte read out of one.
#include <cstddef>
#include <cstdint>
#include <string>

// Two digits per byte; one blank between bytes when spaced.
std::string toHex(const std::string& bytes, bool spaced = true, bool upperCase = false);
// Pairs of hex digits, other characters skipped; digits pair up from the end, so an odd leading
// digit becomes a byte of its own ("123" -> 01 23).
std::string fromHex(const std::string& text);

// Byte i as a number 0..255 (a plain char may be signed); i must be in range.
inline uint8_t byteAt(const std::string& bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }
