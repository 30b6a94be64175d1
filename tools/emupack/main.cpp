// emupack: turns a recording text into an encrypted .ecx container with a fresh random IV.
// The key comes from the same setting the emulator reads (GANTRY_RECORDING_KEY).
#include "plugins/gantry/RecordingContainer.h"
#include "plugins/gantry/RecordingKey.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using namespace GantryRecording;

namespace {

int usage() {
    std::cerr << "usage: emupack INPUT.xml OUTPUT.ecx\n"
                 "  the key is read from the environment variable " << kKeySetting
              << " (32 or 64 hexadecimal digits)\n";
    return 2;
}

bool readWhole(const std::string& path, std::string& out, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size_t(size) > kMaxRecordingTextBytes) {
        why = path + " is larger than the recording limit of " + std::to_string(kMaxRecordingTextBytes) + " bytes";
        return false;
    }
    in.seekg(0);
    out.assign(size_t(size), '\0');
    if (size > 0 && !in.read(&out[0], size)) {
        why = "cannot read " + path;
        return false;
    }
    return true;
}

// Written beside the target and renamed, so an interrupted run leaves no half file.
bool writeAtomically(const std::string& path, const std::string& data, std::string& why) {
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(data.data(), std::streamsize(data.size())) || !out.flush()) {
            why = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + tmp + " to " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string input = argv[1], output = argv[2];
    std::string why;
    RecordingKey key = RecordingKey::fromSetting(&why);
    if (key.empty()) {
        std::cerr << "emupack: " << why << "\n";
        return 1;
    }
    std::string text;
    if (!readWhole(input, text, why)) {
        std::cerr << "emupack: " << why << "\n";
        return 1;
    }
    if (text.empty()) {
        std::cerr << "emupack: " << input << " is empty\n";
        return 1;
    }
    try {
        const std::string container = encryptContainer(key, compressRecording(text), randomIv());
        if (!writeAtomically(output, container, why)) {
            std::cerr << "emupack: " << why << "\n";
            return 1;
        }
        std::cout << "emupack: " << output << " (" << text.size() << " bytes of text, " << container.size()
                  << " bytes packed)\n";
    } catch (const std::exception& e) {
        std::cerr << "emupack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
