#pragma once
// The recording text: recorded packets and the ECU header, found by a plain scanner in one pass
// over the text, plus the file naming rules of the recordings folder.
#include <cstdint>
#include <string>
#include <vector>

namespace GantryRecording {

struct PacketRecord {
    float time = 0.0f;
    std::string text;          // direction, one blank, raw bytes: "to_ecu 10 89"
    int32_t sourceAddress = -1; // -1 when the packet carries none
};

// Every sound packet of the text in file order. A packet element that is not closed before the
// next opens, lacks <time_s> or <raw>, or whose raw bytes are not two-digit hexadecimal is
// skipped; problems (when given) receives one line for each of the first ten skipped, then a count.
std::vector<PacketRecord> readPackets(const std::string& text, std::vector<std::string>* problems = nullptr);
// Ascending by time; packets of equal time keep their order.
void sortByTime(std::vector<PacketRecord>& packets);
// The value of the first <key ...>value</key> element of the text; empty when missing.
std::string headerValue(const std::string& text, const std::string& key);

// "0x%02x.ecx" of the address masked with 0xFF.
std::string recordingFileName(int32_t address);
// True when the name ends in ".ecx" in any letter case.
bool isContainerName(const std::string& path);
// The path of name inside folder, matching the name in any letter case (the exact name first);
// empty when there is no such regular file.
std::string findFileIgnoringCase(const std::string& folder, const std::string& name);

std::string lowerCase(std::string text);
// A whole decimal or hexadecimal number (surrounding blanks allowed), else the fallback.
int32_t decimalOr(const std::string& text, int32_t fallback);
int64_t hexOr(const std::string& text, int64_t fallback);

} // namespace GantryRecording
