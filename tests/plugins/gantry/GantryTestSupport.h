#pragma once
// Small helpers for the emulator tests: a temporary folder, file I/O and the key setting.
#include "plugins/gantry/RecordingKey.h"
#include "platform/Time.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A recording text from short lines: ">1a 9b" is a request to the ECU, "<5a 9b" an answer, and
// "<@16 5a 9b" an answer from source address 16. Packets are 0.1 s apart, in line order.
inline std::string recordingText(const std::vector<std::pair<std::string, std::string>>& header,
                                 const std::vector<std::string>& lines) {
    std::string text = "<recording>\n  <ecu>\n";
    for (const auto& h : header) text += "    <" + h.first + ">" + h.second + "</" + h.first + ">\n";
    text += "  </ecu>\n";
    int n = 0;
    for (const std::string& line : lines) {
        std::string rest = line.substr(1), source;
        if (!rest.empty() && rest[0] == '@') {
            const size_t blank = rest.find(' ');
            source = rest.substr(1, blank - 1);
            rest = rest.substr(blank + 1);
        }
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", 0.1 * ++n);
        text += std::string("  <packet direction=\"") + (line[0] == '>' ? "to_ecu" : "from_ecu") + "\">";
        if (!source.empty()) text += "<source_address>" + source + "</source_address>";
        text += std::string("<time_s>") + time + "</time_s><raw>" + rest + "</raw></packet>\n";
    }
    return text + "</recording>\n";
}

inline GantryRecording::RecordingKey testKey() { return GantryRecording::RecordingKey::fromHex(kKeyHex); }

// Virtual time that runs 50 times faster than real time: every sleep advances it at once and also
// yields a little real time, so worker threads and the test's thread take turns as on the real clock.
// Every thread's sleeps move it, so how far it moves during a call depends on how long the call took
// in real time; what a call waited itself is what its own thread slept (sleptHereMs).
class FastClock : public platform::ClockSource {
public:
    FastClock() { previous_ = platform::installClock(this); }
    ~FastClock() override { platform::installClock(previous_); }
    int64_t counter() override { return nowNs_.load(); }
    int64_t frequency() override { return 1000000000LL; }
    void sleepMs(uint32_t ms) override {
        nowNs_.fetch_add(int64_t(ms) * 1000000);
        sleptHereMs_ += ms;
        std::this_thread::sleep_for(std::chrono::microseconds(20 * ms)); // 50 times faster than real
    }
    double nowMs() const { return double(nowNs_.load()) / 1e6; }
    // The sleeps of the calling thread so far (all clocks of this kind together).
    static double sleptHereMs() { return double(sleptHereMs_); }

private:
    static inline thread_local uint64_t sleptHereMs_ = 0;
    std::atomic<int64_t> nowNs_{1000000000000LL};
    platform::ClockSource* previous_ = nullptr;
};

} // namespace gantrytest
