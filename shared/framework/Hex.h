#pragma once
// Byte strings to and from hexadecimal text.
#include <string>

// Two digits per byte; one blank between bytes when spaced.
std::string toHex(const std::string& bytes, bool spaced = true, bool upperCase = false);
// Pairs of hex digits, other characters skipped; digits pair up from the end, so an odd leading
// digit becomes a byte of its own ("123" -> 01 23).
std::string fromHex(const std::string& text);
