#pragma once
// A firmware image as the adapters' firmware description files give it, and the version number
// rule both the JSON-command and the text-command adapters compare versions with.
#include <cstdint>
#include <string>
#include <vector>

struct FirmwareBlock {
    std::string id;
    std::string data;
};

struct FirmwareImage {
    enum Type : int32_t { Other = 0, Bootloader = 1, Application = 2 };

    uint32_t versionNumber = 0;
    std::string versionText;
    int32_t shm = 1;
    int32_t type = Application;
    int32_t size = 0;
    std::string hash;
    std::vector<FirmwareBlock> blocks;

    bool empty() const { return size == 0; }
};

// Highest value a version part may have; a larger part would carry into the next one.
constexpr uint32_t kMaxVersionPart = 999;

// "a.b.c" -> a * 1000000 + b * 1000 + c. Any other number of parts gives 0; a part that is not a
// plain decimal number counts as 0, and a part above kMaxVersionPart counts as kMaxVersionPart, so
// a part never spills into its neighbour and the number never wraps.
uint32_t splitVersion(const std::string& text);
