#pragma once
// The digest and text encoding behind the ten-character interface id.
#include <string>

// The 16-byte MD5 digest (RFC 1321) of the text, as raw bytes.
std::string md5Digest(const std::string& text);
// Standard Base64 (RFC 4648 alphabet, "=" fill).
std::string base64Encode(const std::string& bytes);
