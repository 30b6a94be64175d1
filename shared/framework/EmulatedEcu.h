#pragma once
// One ECU that the PC can emulate: its bus, address, timing of the login and identity texts.
#include "shared/framework/BusId.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct EcuInfo {
    std::string baudrate;
    std::string keyword;
    std::string protocol;
    std::string description;
    std::string partnumber;
    std::string address;
    std::string wsc;
    std::string coding;
    std::string coding_type;
};

// One recorded answer to a request: lower-case blank-separated hexadecimal, and the recorded
// source address of the answer (-1 when the recording has none).
struct EmuAnswer {
    std::string answer;
    int32_t address = -1;
};

// Request key ("22 f1 90", or "00_<group>" for KWP1281 identification groups) to its answers.
using EmuAnswerTable = std::map<std::string, std::vector<EmuAnswer>>;

struct EmulatedEcu {
    BusId bus{1, -1};
    int32_t address = -1;
    int32_t connectionParameter = -1;
    int32_t baudrate = -1;
    int32_t protocolId = 0;   // Device::Protocol
    int32_t transportId = 0;  // Device::TransportProtocol
    uint8_t keyByte1 = 0;
    uint8_t keyByte2 = 0;
    EmuAnswerTable answers; // filled by the emulator plug-in
    uint8_t stopAfterSync = 0;
    uint8_t stopAfterKeyBytes = 0;
    uint8_t stopAfterInvertedAddress = 0;
    uint8_t reserved = 0;
    EcuInfo info;
};
