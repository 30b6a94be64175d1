/*
 * Packs and unpacks recording data. The container functions use AES-GCM with the layout IV,
 * ciphertext, tag, and the IV also serves as the authenticated extra data. The compression
 * functions put a four-byte big-endian text length in front of zlib data. The reading functions
 * return false and, when given a why pointer, store a reason. The writing functions throw on bad
 * input.
 */
#include "plugins/gantry/RecordingContainer.h"

#include "shared/framework/Guarded.h"

#include <crypto++/aes.h>
#include <crypto++/gcm.h>
#include <crypto++/osrng.h>
#include <zlib.h>

#include <climits>
#include <stdexcept>

namespace GantryRecording {

namespace {
// The reason is optional; a null pointer just drops it.
void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}
const CryptoPP::byte* bytesOf(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }
} // namespace

bool decryptContainer(const RecordingKey& key, const std::string& container, std::string& plain, std::string* why) {
    plain.clear();
    // Only 16- or 32-byte keys are taken, the two AES key lengths allowed here.
    if (key.size() != 16 && key.size() != 32) {
        say(why, "no usable recording key");
        return false;
    }
    if (container.size() < kMinContainerBytes) {
        say(why, "container of " + std::to_string(container.size()) + " bytes, at least " +
                     std::to_string(kMinContainerBytes) + " needed");
        return false;
    }
    // The subtraction is unchecked, so it relies on kMinContainerBytes being at least kIvBytes
    // plus kTagBytes.
    const size_t cipherBytes = container.size() - kIvBytes - kTagBytes;
    const CryptoPP::byte* iv = bytesOf(container);
    const CryptoPP::byte* cipher = iv + kIvBytes;
    const CryptoPP::byte* tag = cipher + cipherBytes;
    // The library's own failures say what went wrong; anything else goes on to the caller.
    return Plugin::guardedOr<CryptoPP::Exception>([&] {
        CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
        gcm.SetKeyWithIV(key.data(), key.size(), iv, kIvBytes);
        std::string out(cipherBytes, '\0');
        bool good = gcm.DecryptAndVerify(reinterpret_cast<CryptoPP::byte*>(&out[0]), tag, kTagBytes, iv,
                                         int(kIvBytes), iv, kIvBytes, cipher, cipherBytes);
        if (!good) {
            say(why, "authentication tag does not match (wrong recording key or damaged file)");
            return false;
        }
        if (out.size() != cipherBytes) {
            say(why, "plaintext of the wrong length");
            return false;
        }
        // plain was cleared on entry and is filled only here, so every failure leaves it empty.
        plain.swap(out);
        return true;
    }, [&](const char* what) {
        say(why, std::string("decryption failed: ") + what);
        return false;
    });
}

// The caller supplies the IV, for example from randomIv; the output is that IV, then the
// ciphertext, then the tag.
std::string encryptContainer(const RecordingKey& key, const std::string& plain, const std::string& iv) {
    if (key.size() != 16 && key.size() != 32) throw std::invalid_argument("recording key must have 16 or 32 bytes");
    if (iv.size() != kIvBytes) throw std::invalid_argument("IV must have 16 bytes");
    if (plain.empty()) throw std::invalid_argument("nothing to encrypt");
    CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
    gcm.SetKeyWithIV(key.data(), key.size(), bytesOf(iv), kIvBytes);
    std::string out(kIvBytes + plain.size() + kTagBytes, '\0');
    auto* dst = reinterpret_cast<CryptoPP::byte*>(&out[0]);
    std::copy(iv.begin(), iv.end(), out.begin());
    gcm.EncryptAndAuthenticate(dst + kIvBytes, dst + kIvBytes + plain.size(), kTagBytes, bytesOf(iv), int(kIvBytes),
                               bytesOf(iv), kIvBytes, bytesOf(plain), plain.size());
    return out;
}

std::string randomIv() {
    CryptoPP::AutoSeededRandomPool rng;
    std::string iv(kIvBytes, '\0');
    rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(&iv[0]), iv.size());
    return iv;
}

// For example, a header of 00 00 01 00 declares 256 bytes. The declared length is checked against
// maxTextBytes before any buffer is allocated.
bool uncompressRecording(const std::string& packed, std::string& text, std::string* why, size_t maxTextBytes) {
    text.clear();
    if (packed.size() < 4) {
        say(why, "compressed data of " + std::to_string(packed.size()) + " bytes, no length header");
        return false;
    }
    const auto* p = bytesOf(packed);
    const size_t declared = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | size_t(p[3]);
    if (declared > maxTextBytes) {
        say(why, "declared length " + std::to_string(declared) + " exceeds the limit of " +
                     std::to_string(maxTextBytes) + " bytes");
        return false;
    }
    // zlib counts its input in uInt, so larger input cannot be passed in one call.
    if (packed.size() - 4 > UINT_MAX) {
        say(why, "compressed data too large");
        return false;
    }
    // One spare byte, so a stream that runs longer than declared is caught.
    std::string out(declared + 1, '\0');
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        say(why, "decompressor could not start");
        return false;
    }
    zs.next_in = const_cast<Bytef*>(p + 4);
    zs.avail_in = static_cast<uInt>(packed.size() - 4);
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH in one call the whole output must fit the buffer. A stream longer than
    // declared fills the spare byte and stops without Z_STREAM_END; a shorter one ends cleanly and
    // fails the length check below.
    const int rc = inflate(&zs, Z_FINISH);
    const size_t produced = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        if (produced > declared)
            say(why, "data longer than the declared " + std::to_string(declared) + " bytes");
        else
            say(why, "corrupt or truncated compressed data");
        return false;
    }
    if (produced != declared) {
        say(why, "declared length " + std::to_string(declared) + ", " + std::to_string(produced) + " bytes there");
        return false;
    }
    out.resize(produced);
    text.swap(out);
    return true;
}

std::string compressRecording(const std::string& text) {
    if (text.size() > kMaxRecordingTextBytes) throw std::invalid_argument("recording text too large");
    // compress2 lowers bound to the bytes it actually wrote, and the result is then cut to four
    // plus that.
    uLongf bound = compressBound(static_cast<uLong>(text.size()));
    std::string out(4 + bound, '\0');
    const size_t n = text.size();
    out[0] = char(n >> 24 & 0xFF);
    out[1] = char(n >> 16 & 0xFF);
    out[2] = char(n >> 8 & 0xFF);
    out[3] = char(n & 0xFF);
    if (compress2(reinterpret_cast<Bytef*>(&out[4]), &bound, bytesOf(text), static_cast<uLong>(n),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("compression failed");
    out.resize(4 + bound);
    return out;
}

} // namespace GantryRecording
