#pragma once
// Small helpers for the emulator tests: a temporary folder, file I/O and the key setting.
#include "plugins/gantry/RecordingKey.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace gantrytest {

// A 16-byte test key; the tests set it as the recording key setting.
inline const std::string kKeyHex = "00112233445566778899aabbccddeeff";

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "gantry-test-XXXXXX").string();
        if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets the key setting for the life of the scope (empty text: unset).
class ScopedKeySetting {
public:
    explicit ScopedKeySetting(const std::string& hex) {
        const char* old = std::getenv(GantryRecording::kKeySetting);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (hex.empty())
            unsetenv(GantryRecording::kKeySetting);
        else
            setenv(GantryRecording::kKeySetting, hex.c_str(), 1);
    }
    ~ScopedKeySetting() {
        if (had_)
            setenv(GantryRecording::kKeySetting, old_.c_str(), 1);
        else
            unsetenv(GantryRecording::kKeySetting);
    }

private:
    bool had_ = false;
    std::string old_;
};

inline GantryRecording::RecordingKey testKey() { return GantryRecording::RecordingKey::fromHex(kKeyHex); }

} // namespace gantrytest
