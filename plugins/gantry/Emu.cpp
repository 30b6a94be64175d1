/*
 * Loads a recording of an ECU's traffic and answers requests as that ECU would. load resets the
 * state, reads the file (decrypting and decompressing a container), copies header fields into the
 * record and replays the recorded packets through a recording machine, whose table becomes
 * ecu.answers. The four emulation machines are built in the constructor on the address of
 * ecu.answers, so each later load swaps in a new table under them. lookup hands a request to the
 * machine that protocolType names, which setProtocol sets. Errors caught in any machine reach
 * reportMachineError, which logs only when a logger is set.
 */
#include "plugins/gantry/Emu.h"

#include "plugins/gantry/GantrySmKwp1281.h"
#include "plugins/gantry/RecordingContainer.h"
#include "plugins/gantry/SmGeneric.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <type_traits>

using namespace GantryRecording;

namespace {

// fillRecord reads these values by position (value[0] is the baud rate, value[1] the keyword and
// so on), so the order here and the indices there must change together.
const char* const kHeaderKeys[] = {"baudrate", "keyword",     "protocol", "transport_protocol", "description",
                                   "partnumber", "address", "wsc",      "coding",             "coding_type"};

// Used for the keyword, so "08 08" becomes "0808" before its length and digits are checked.
std::string withoutBlanks(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
    return text;
}

// The rest of a packet text after its direction and the blank, when it starts with the direction.
bool directionRest(const std::string& text, const char* direction, std::string& rest) {
    // With "to_ecu 22 f1 90" and direction "to_ecu", n is 6 and rest becomes "22 f1 90"; a text
    // that is exactly the direction gives an empty rest.
    const size_t n = std::char_traits<char>::length(direction);
    if (text.compare(0, n, direction) != 0) return false;
    rest = text.size() > n ? text.substr(n + 1) : std::string();
    return true;
}

// Whether an event carries the packet's source address is decided at compile time from its
// constructor; packets with neither direction are skipped.
template <class Machine, class EvCmd, class EvAns>
void feedPackets(Machine& sm, const std::vector<PacketRecord>& packets) {
    std::string rest;
    for (const PacketRecord& p : packets) {
        if (directionRest(p.text, "to_ecu", rest)) {
            if constexpr (std::is_constructible<EvCmd, std::string, int32_t>::value)
                sm.process_event(EvCmd(rest, p.sourceAddress));
            else
                sm.process_event(EvCmd(rest));
        } else if (directionRest(p.text, "from_ecu", rest)) {
            if constexpr (std::is_constructible<EvAns, std::string, int32_t>::value)
                sm.process_event(EvAns(rest, p.sourceAddress));
            else
                sm.process_event(EvAns(rest));
        }
    }
}

} // namespace

Emu::Emu() : kwp1281(&ecu.answers), kwp2000(&ecu.answers), uds(&ecu.answers), iso9141(&ecu.answers) {
    auto report = [this](const std::string& text) { reportMachineError(text); };
    kwp1281.report = report;
    kwp2000.report = report;
    uds.report = report;
    iso9141.report = report;
    // The report hooks are set before initiate so that errors in the initial states are logged
    // too.
    kwp1281.initiate();
    kwp2000.initiate();
    uds.initiate();
    iso9141.initiate();
}

Emu::~Emu() {
    kwp1281.terminate();
    kwp2000.terminate();
    uds.terminate();
    iso9141.terminate();
}

void Emu::reportMachineError(const std::string& text) {
    if (logger_) logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error, "Gantry: %s", text.c_str());
}

bool Emu::load(const std::string& path) { return load(path, RecordingKey()); }

bool Emu::load(const std::string& path, const RecordingKey& key) {
    loadError_.clear();
    // Only the part after the last '/' is kept for log lines; a path without '/' is kept whole.
    recordingName_ = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // The reset comes first so that any failure leaves an empty ECU and protocolType 0, for which
    // lookup answers nothing.
    ecu = EmulatedEcu();
    protocolType = 0;
    return Plugin::guardedOr([&] {
        std::string text;
        // A recording that cannot be had leaves the ECU empty, with the reason in loadError_.
        if (!loadText(path, key.empty() ? nullptr : &key, text)) return true;
        EmulatedEcu record;
        fillRecord(text, record);
        ecu = std::move(record);
        return true;
    }, [&](const char* what) {
        ecu = EmulatedEcu();
        protocolType = 0;
        loadError_ = std::string("recording could not be read: ") + what;
        return false;
    });
}

// The recording text of the file, decrypted and decompressed when it is a container. False (with
// loadError_ set) when there is none to be had.
bool Emu::loadText(const std::string& path, const RecordingKey* key, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
        loadError_ = "no recording";
        return false;
    }
    // The size comes from seeking to the end; it is checked against the limit before any buffer is
    // allocated.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size_t(size) > kMaxRecordingFileBytes) {
        loadError_ = "recording larger than the limit of " + std::to_string(kMaxRecordingFileBytes) + " bytes";
        return false;
    }
    in.seekg(0);
    std::string data(size_t(size), '\0');
    // An empty file skips the read and goes on with empty data.
    if (size > 0 && !in.read(&data[0], size)) {
        loadError_ = "recording could not be read";
        return false;
    }
    in.close();
    if (!isContainerName(path)) {
        text.swap(data);
        return true;
    }
    RecordingKey fromSetting;
    // Without a caller's key the setting's key is used; an empty one fails, and fromSetting writes
    // its reason to loadError_.
    if (!key) {
        fromSetting = RecordingKey::fromSetting(&loadError_);
        if (fromSetting.empty()) return false;
        key = &fromSetting;
    }
    std::string plain, why;
    // Decryption runs before decompression; `why` holds the reason from whichever step failed.
    if (!decryptContainer(*key, data, plain, &why) || !uncompressRecording(plain, text, &why)) {
        loadError_ = "recording refused: " + why;
        return false;
    }
    return true;
}

void Emu::reportRecordingProblem(const std::string& text) {
    if (logger_)
        logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error, "Gantry: %s: %s",
                  logText(recordingName_, 64).c_str(), logText(text).c_str());
}

void Emu::fillRecord(const std::string& text, EmulatedEcu& record) {
    std::vector<std::string> problems;
    std::vector<PacketRecord> packets = readPackets(text, &problems);
    for (const std::string& problem : problems) reportRecordingProblem(problem);
    // Packets are replayed in time order, so they are sorted before they reach the recording
    // machine.
    sortByTime(packets);

    std::string value[sizeof kHeaderKeys / sizeof *kHeaderKeys];
    for (size_t i = 0; i < sizeof kHeaderKeys / sizeof *kHeaderKeys; ++i) value[i] = headerValue(text, kHeaderKeys[i]);
    const std::string& baudrate = value[0];
    const std::string keyword = withoutBlanks(value[1]);
    const std::string& protocol = value[2];
    const std::string& transport = value[3];

    EcuInfo& info = record.info;
    info.baudrate = baudrate;
    info.keyword = keyword;
    info.protocol = protocol;
    info.description = value[4];
    info.partnumber = value[5];
    info.address = value[6];
    info.wsc = value[7];
    info.coding = value[8];
    info.coding_type = value[9];

    // For "obd-2" the table is built as ISO 9141 when the transport says so or the keyword is 0808
    // or 9494, otherwise as KWP2000. Any other protocol name leaves the ids at their defaults, and
    // setProtocol builds no table.
    const std::string lower = lowerCase(protocol);
    std::string tableProtocol = protocol;
    if (lower == "kwp2000") {
        record.protocolId = 3;
        record.transportId = 6;
    } else if (lower == "uds") {
        record.protocolId = 5;
        record.transportId = 6;
    } else if (lower == "kwp1281") {
        record.protocolId = 2;
        record.transportId = 7;
    } else if (lower == "obd-2") {
        record.protocolId = 4;
        if (transport == "ISO 9141" || keyword == "0808" || keyword == "9494") {
            record.transportId = 8;
            tableProtocol = "ISO9141";
        } else {
            record.transportId = 6;
            tableProtocol = "KWP2000";
        }
    }
    setProtocol(tableProtocol, packets, record.answers);

    record.bus = BusId{4, 1};
    // A field that is there but malformed is left at its default and said so, not guessed at.
    record.baudrate = decimalOr(baudrate, -1);
    if (record.baudrate < 0) {
        if (!baudrate.empty()) reportRecordingProblem("baudrate \"" + baudrate + "\" is not a decimal number; left at 0");
        record.baudrate = 0;
    }
    // The first two characters are skipped: "0x17" gives 23, while a text of two characters or
    // fewer, or one that is not hex, gives -1.
    record.address = info.address.size() > 2 ? int32_t(hexOr(info.address.substr(2), -1)) : -1;
    const bool soundKeyword = keyword.size() == 4 && std::all_of(keyword.begin(), keyword.end(), [](char c) {
                                  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                              });
    if (soundKeyword) {
        // A keyword of "0808" gives key bytes 08 and 08.
        record.keyByte1 = uint8_t(hexOr(keyword.substr(0, 2), 0));
        record.keyByte2 = uint8_t(hexOr(keyword.substr(2), 0));
    } else if (!keyword.empty()) {
        reportRecordingProblem("keyword \"" + keyword + "\" is not four hexadecimal digits; key bytes left at 00 00");
    }
}

void Emu::setProtocol(const std::string& protocol, const std::vector<PacketRecord>& packets, AnswerTable& table) {
    const std::string lower = lowerCase(protocol);
    const bool kwp = lower == "kwp2000" || lower == "uds";
    if (lower == "kwp1281") {
        protocolType = 2;
        Gantry::SmKwp1281::Sm sm;
        sm.report = [this](const std::string& text) { reportMachineError(text); };
        sm.initiate();
        feedPackets<Gantry::SmKwp1281::Sm, Gantry::SmKwp1281::EvCmd, Gantry::SmKwp1281::EvAns>(sm, packets);
        // This last command makes the machine store the request and answers it still holds, so the
        // final exchange of the recording is not lost.
        sm.process_event(Gantry::SmKwp1281::EvCmd(Gantry::SmKwp1281::Sm::kIdentification)); // flush
        sm.terminate();
        table = std::move(sm.table);
    } else if (kwp || lower == "iso9141") {
        protocolType = lower == "kwp2000" ? 3 : lower == "uds" ? 5 : 4;
        SmGeneric::Sm sm;
        sm.report = [this](const std::string& text) { reportMachineError(text); };
        sm.initiate();
        feedPackets<SmGeneric::Sm, SmGeneric::EvCmd, SmGeneric::EvAns>(sm, packets);
        // The same final command as above, here a tester present for KWP2000 and UDS or "01 01" at
        // address 241 for ISO 9141.
        sm.process_event(SmGeneric::EvCmd(kwp ? "3e" : "01 01", 241)); // flush
        sm.terminate();
        table = std::move(sm.table);
        if (kwp) {
            // Tester present and stop communication are always answered positively.
            table["3e"] = AnswerList{{"7e", -1}};
            table["82"] = AnswerList{{"c2", -1}};
        }
    }
}

EmuAnswers Emu::lookup(const std::string& request) {
    switch (protocolType) {
    case 2:
        // The answer is cleared first so that a request the machine does not answer returns
        // nothing instead of the previous answer.
        kwp1281.answer.clear();
        kwp1281.process_event(SmEcuKwp1281::EvCmd(request));
        if (kwp1281.answer.empty()) return {};
        // KWP1281 gives a single answer, with no source address (-1).
        return {{kwp1281.answer, -1}};
    case 3:
        kwp2000.process_event(SmEcuKwp2000::EvCmd(request));
        return kwp2000.answers;
    case 5:
        uds.process_event(SmEcuUds::EvCmd(request));
        return uds.answers;
    case 4:
        iso9141.process_event(SmEcuIso9141::EvCmd(request));
        return iso9141.answers;
    // protocolType 0, after a failed or empty load or an unknown protocol, answers nothing.
    default:
        return {};
    }
}
