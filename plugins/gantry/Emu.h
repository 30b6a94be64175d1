#pragma once
// The emulation engine of one emulated connection: the ECU record loaded from its recording,
// the answer table built from the recorded packets, and one responder per protocol.
#include "plugins/gantry/AnswerTable.h"
#include "plugins/gantry/RecordingKey.h"
#include "plugins/gantry/RecordingText.h"
#include "plugins/gantry/SmEcuIso9141.h"
#include "plugins/gantry/SmEcuKwp1281.h"
#include "plugins/gantry/SmEcuKwp2000.h"
#include "plugins/gantry/SmEcuUds.h"

#include <string>
#include <vector>

class Logger;

class Emu {
public:
    Emu();
    ~Emu();
    Emu(const Emu&) = delete;
    Emu& operator=(const Emu&) = delete;

    // Loads a recording (decrypting a .ecx file with the key setting). False only when loading
    // threw; a missing or unreadable file leaves an empty record and table (see loadError).
    bool load(const std::string& path);
    bool load(const std::string& path, const GantryRecording::RecordingKey& key);
    // Selects the responder by the protocol text and builds the table from the sorted packets.
    void setProtocol(const std::string& protocol, const std::vector<GantryRecording::PacketRecord>& packets,
                     AnswerTable& table);
    // The answers to one request; empty for none.
    EmuAnswers lookup(const std::string& request);

    // Why the last load left the record empty (empty text when it did not).
    const std::string& loadError() const { return loadError_; }
    // Where exceptions caught inside the machines are logged (none: dropped).
    void setLogger(Logger* logger) { logger_ = logger; }

    EmulatedEcu ecu;
    int32_t protocolType = 0; // 0 none, 2 KWP1281, 3 KWP2000, 4 ISO 9141, 5 UDS

private:
    bool loadText(const std::string& path, const GantryRecording::RecordingKey* key, std::string& text);
    void fillRecord(const std::string& text, EmulatedEcu& record);
    void reportMachineError(const std::string& text);
    // A packet or header field of the recording that was skipped, one log line each.
    void reportRecordingProblem(const std::string& text);

    SmEcuKwp1281::Sm kwp1281;
    SmEcuKwp2000::Sm kwp2000;
    SmEcuUds::Sm uds;
    SmEcuIso9141::Sm iso9141;
    std::string loadError_;
    std::string recordingName_; // the file's name, for log lines
    Logger* logger_ = nullptr;
};
