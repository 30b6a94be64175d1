#pragma once
// The encrypted recording container and the compressed text inside it.
//   file      = IV (16 bytes) | AES-GCM ciphertext (at least one byte) | tag (16 bytes)
//   plaintext = uncompressed length (4 bytes, big-endian) | zlib stream     (the qCompress layout)
// The IV is also the additional authenticated data. Every length read from a file is checked
// against a bound and against the bytes actually there.
#include "plugins/gantry/RecordingKey.h"

#include <cstddef>
#include <string>

namespace GantryRecording {

constexpr size_t kIvBytes = 16;
constexpr size_t kTagBytes = 16;
constexpr size_t kMinContainerBytes = kIvBytes + 1 + kTagBytes;
// Larger files are refused before they are read.
constexpr size_t kMaxRecordingFileBytes = size_t(64) << 20;
// A declared uncompressed length above this is refused before anything is allocated.
constexpr size_t kMaxRecordingTextBytes = size_t(256) << 20;

// Decrypts a container. On any failure (length, key length, tag) returns false, leaves plain
// empty and says why.
bool decryptContainer(const RecordingKey& key, const std::string& container, std::string& plain,
                      std::string* why = nullptr);
// Builds a container with the given 16-byte IV.
std::string encryptContainer(const RecordingKey& key, const std::string& plain, const std::string& iv);
// A fresh random IV from the system's random source.
std::string randomIv();

// Undoes compressRecording; refuses a declared length above the bound and output that does not
// match the declared length.
bool uncompressRecording(const std::string& packed, std::string& text, std::string* why = nullptr,
                         size_t maxTextBytes = kMaxRecordingTextBytes);
std::string compressRecording(const std::string& text);

} // namespace GantryRecording
