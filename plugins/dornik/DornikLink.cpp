/*
 * Turns the Dornik adapter's serial byte stream into JSON objects and acts on them. Link::pass
 * appends raw port reads to the receive buffer, the ObjectEndScanner finds where each object ends,
 * and cutObject parses and removes it. execHwCmd sends one command and keeps reading until the
 * answer whose "cmd" first word matches, holding events aside and handing them to handleEvent only
 * after the command ends. The free functions decode what comes back: adapter information from
 * "ai", CAN frames from "can1_rx", and the "c1f" filter command and its acceptance.
 */
#include "plugins/dornik/DornikLink.h"
#include "shared/adapters/LineLoss.h"

#include "platform/Time.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Timeout.h"
#include "shared/framework/ComPort.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace dornik {

namespace {


// True for an empty tail (from at or past the end), so callers check the digit count themselves.
bool allHex(const std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

void collectStrings(const Json& object, std::map<std::string, std::string>& into) {
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().is_string())
            into[it.key()] = it.value().get<std::string>();
}

} // namespace

// Function-local statics are built once, on first use, and live for the program.
const std::map<uint32_t, int>& ChipTypeTable::byNumber() {
    static const std::map<uint32_t, int> table = {
        {0x26113F37u, 1}, {0x26013F37u, 2}, {0x26012837u, 3},  {0x26013F33u, 4},
        {0x26013733u, 5}, {0x26011922u, 6}, {0x25113737u, 7},  {0x25013F37u, 8},
        {0x25011723u, 9}, {0x25011722u, 10}, {0x25001121u, 11}, {0x25001118u, 12},
    };
    return table;
}

const std::map<std::string, int>& ChipTypeTable::byName() {
    static const std::map<std::string, int> table = {{"STMicro STM32F072CB", 13}};
    return table;
}

std::optional<int> ChipTypeTable::lookup(const std::string& chipType) {
    // The prefix is skipped only when digits follow it, so "0x" alone keeps from at 0, fails
    // allHex on the 'x' and is looked up as a name.
    size_t from = (chipType.size() > 2 && chipType[0] == '0' && (chipType[1] == 'x' || chipType[1] == 'X')) ? 2 : 0;
    // At most 8 hex digits, so strtoul's result always fits the uint32_t. Text that is hex but not
    // in the number table gives nullopt without trying the names.
    if (chipType.size() > from && chipType.size() - from <= 8 && allHex(chipType, from)) {
        const auto number = uint32_t(std::strtoul(chipType.c_str() + from, nullptr, 16));
        const auto hit = byNumber().find(number);
        if (hit != byNumber().end())
            return hit->second;
        return std::nullopt;
    }
    const auto hit = byName().find(chipType);
    if (hit != byName().end())
        return hit->second;
    return std::nullopt;
}

DeviceKind deviceKindFor(int32_t usbId, int chipIndex, bool hasDornikSerial) {
    // The Fennry USB id is tested first, so it wins over a "dornik_serial" member.
    if (usbId == kUsbIdFennry)
        return chipIndex == kChipFennryRevB ? DeviceKind{4, "Fennry Rev. B"} : DeviceKind{3, "Fennry"};
    if (usbId == kUsbIdDornik || hasDornikSerial)
        return chipIndex == kChipDornikRevB ? DeviceKind{2, "Dornik Rev. B"} : DeviceKind{1, "Dornik"};
    // Neither id nor serial: the default kind 5, "Zelq compatible".
    return DeviceKind{};
}

bool answerSuccess(const Json& answer) {
    bool success = false;
    if (!answer.is_object())
        return false;
    // A "success" member that is not boolean is skipped rather than read as false.
    for (auto it = answer.begin(); it != answer.end(); ++it)
        if (it.key() == "success" && it.value().is_boolean())
            success = it.value().get<bool>();
    return success;
}

void parseBootloaderInfo(const Json& object, AdapterInfo& info) {
    // Writes into the existing map: keys this object lacks keep whatever the map already held.
    collectStrings(object, info.bootloaderStrings);
    const auto shm = object.find("shm");
    if (shm != object.end() && shm->is_number_integer())
        info.bootloaderShm = shm->get<int64_t>();
    // The version is read from the merged map, not straight from the object, so it may be a value
    // kept from an earlier fill.
    const auto version = info.bootloaderStrings.find("version");
    if (version != info.bootloaderStrings.end())
        info.bootloaderVersion = version->second;
}

void parseFirmwareInfo(const Json& object, AdapterInfo& info) {
    collectStrings(object, info.firmwareStrings);
    const auto shm = object.find("shm");
    if (shm != object.end() && shm->is_number_integer())
        info.firmwareShm = shm->get<int64_t>();
    const auto version = info.firmwareStrings.find("version");
    // The missing flag is set afresh on each call, unlike the version itself, which is only ever
    // overwritten.
    if (version != info.firmwareStrings.end()) {
        info.firmwareVersion = version->second;
        info.firmwareVersionMissing = false;
    } else {
        info.firmwareVersionMissing = true;
    }
}

void parseAdapterInfo(const Json& answer, int32_t usbId, AdapterInfo& info) {
    if (!answer.is_object())
        return;
    // Members named "bootloader_info" or "firmware_info" are read only when they are objects;
    // numbers, arrays and other types at the top level are ignored.
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        if (it.value().is_string())
            info.strings[it.key()] = it.value().get<std::string>();
        else if (it.value().is_object() && it.key() == "bootloader_info")
            parseBootloaderInfo(it.value(), info);
        else if (it.value().is_object() && it.key() == "firmware_info")
            parseFirmwareInfo(it.value(), info);
    }
    const auto chip = info.strings.find("chip_type");
    if (chip != info.strings.end())
        if (const auto index = ChipTypeTable::lookup(chip->second))
            info.chipIndex = *index;
    const auto serial = info.strings.find("chip_serial");
    if (serial != info.strings.end())
        info.chipSerial = serial->second;
    const auto dornikSerial = info.strings.find("dornik_serial");
    const bool hasSerial = dornikSerial != info.strings.end();
    // Runs after the chip lookup, because the Rev. B choice depends on chipIndex.
    info.kind = deviceKindFor(usbId, info.chipIndex, hasSerial);
    // For any other kind, adapterIdentity keeps its earlier value.
    if (info.kind.kind == 1 || info.kind.kind == 2)
        info.adapterIdentity = hasSerial ? dornikSerial->second : std::string();
    const auto mode = info.strings.find("mode");
    if (mode != info.strings.end() && mode->second == "bootloader")
        info.bootloaderMode = true;
}

Plugin::Parsed<Plugin::CanPacket> decodeCanRx(const Json& event) {
    using Result = Plugin::Parsed<Plugin::CanPacket>;
    Plugin::CanPacket frame;
    const auto id = event.find("id");
    if (id == event.end() || !id->is_string())
        return Result::bad("no id");
    const std::string idText = id->get<std::string>();
    // The digit count after "0x" decides the frame format: "0x7ff" has 3 digits and is standard,
    // "0x0123" has 4 and is extended even though its value would fit in 11 bits.
    const size_t digits = idText.size() < 2 ? 0 : idText.size() - 2;
    if (idText.size() < 3 || idText[0] != '0' || (idText[1] != 'x' && idText[1] != 'X') || digits > 8 ||
        !allHex(idText, 2))
        return Result::bad("bad id " + idText);
    const auto value = uint32_t(std::strtoul(idText.c_str() + 2, nullptr, 16));
    frame.extended = digits > 3 ? 1 : 0;
    // The first test applies to standard ids only, the second to both: "0x800" (3 digits) is
    // refused, "0x0800" is accepted as extended.
    if ((!frame.extended && value > 0x7FF) || value > 0x1FFFFFFF)
        return Result::bad("id out of range " + idText);
    frame.canId = int32_t(value);
    const auto data = event.find("data");
    // No "data" member is a frame with no data bytes, and so is "0x" alone.
    if (data != event.end()) {
        if (!data->is_string())
            return Result::bad("data not text");
        const std::string dataText = data->get<std::string>();
        if (dataText.size() < 2 || dataText[0] != '0' || (dataText[1] != 'x' && dataText[1] != 'X') ||
            !allHex(dataText, 2) || dataText.size() % 2 != 0)
            return Result::bad("bad data " + dataText);
        // "0x" and 18 digits is 9 bytes and refused; 16 digits, 8 bytes, is the most accepted.
        if ((dataText.size() - 2) / 2 > 8)
            return Result::bad("more than 8 data bytes");
        frame.data = fromHex(dataText.substr(2));
    }
    return Result::good(std::move(frame));
}

bool findObjectEnd(const std::string& buffer, int* end) { return ObjectEndScanner().find(buffer, end); }

bool ObjectEndScanner::find(const std::string& buffer, int* end) {
    *end = 0;
    // Nothing before `from` ends an object: each form is looked for in the new bytes only, in the
    // order of precedence a whole-buffer look has.
    const size_t from = scanned_;
    // A NUL ends whatever came before it, even inside an unfinished object or string, and all
    // brace state is dropped.
    const size_t nul = buffer.find('\0', from);
    if (nul != std::string::npos) {
        reset();
        *end = int(nul + 1);
        return true;
    }
    // A back-to-back pair may have begun in the last four bytes looked at.
    const size_t pretty = buffer.find("\r}\r{\r", from < 4 ? 0 : from - 4);
    if (pretty != std::string::npos) {
        reset();
        *end = int(pretty + 3);
        return true;
    }
    // From the first "{": bytes before it are dropped anyway, and a stray "}" or quote there
    // (line noise, an echo) must not shift every later object.
    if (open_ == kNone)
        open_ = buffer.find('{', from);
    if (open_ == kNone) {
        scanned_ = buffer.size();
        return false;
    }
    // Resumes after the bytes already looked at, with depth_, inString_ and escape_ kept from the
    // last call.
    for (size_t i = std::max(from, open_); i < buffer.size(); ++i) {
        const char c = buffer[i];
        if (inString_) {
            if (escape_)
                escape_ = false;
            else if (c == '\\')
                escape_ = true;
            else if (c == '"')
                inString_ = false;
        } else if (c == '"') {
            inString_ = true;
        } else if (c == '{') {
            ++depth_;
            opened_ = true;
        } else if (c == '}') {
            --depth_;
            // opened_ keeps a "}" from counting as an end before any "{" has raised the depth.
            if (opened_ && depth_ == 0) {
                reset();
                *end = int(i + 1);
                return true;
            }
        }
    }
    // Nothing ended yet: the next call starts from here, so the buffer must only grow at its back
    // until then.
    scanned_ = buffer.size();
    return false;
}

Link::Link(Logger* logger, std::string connectionName) : logger_(logger), connection_(std::move(connectionName)) {}

bool Link::pass() {
    if (!port_)
        return false;
    uint8_t chunk[kMaxReadPerPass];
    // A negative count is a failed read, zero is nothing waiting; readFailed_ is set afresh on
    // every pass.
    const int32_t n = port_->readAvailable(chunk, kMaxReadPerPass);
    readFailed_ = n < 0;
    if (readFailed_)
        failed(DeviceMachine::kReadFailed);
    if (n <= 0)
        return false;
    rcvBuf_.append(reinterpret_cast<const char*>(chunk), size_t(n));
    // The activity stopwatch restarts only when bytes actually arrive, not on an empty read.
    activity_.start();
    return true;
}

// The next object in the receive buffer, dropping (with a log line) text that is not one.
std::optional<Json> Link::cutObject() {
    int end = 0;
    while (scanner_.find(rcvBuf_, &end)) {
        std::string text;
        // Bytes before the first "{" inside the cut (echoed command text) are discarded with the
        // rest of the cut.
        const size_t open = std::string_view(rcvBuf_.data(), size_t(end)).find('{');
        if (open != std::string_view::npos)
            text = rcvBuf_.substr(open, size_t(end) - open);
        // Erasing from the front changes the buffer other than at its back; the scanner has
        // already reset itself because it found an end.
        rcvBuf_.erase(0, size_t(end));
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (text.empty())
            continue; // a NUL after echo only: nothing to read
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            if (admit("JSON-RX not valid"))
                logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                          "Dornik %s: JSON-RX not valid: \r%s", connection_.c_str(), logText(text).c_str());
            // An unparsable cut is dropped, and the loop tries the next complete object already in
            // the buffer.
            continue;
        }
        if (value.empty() && admit("JSON-RX not valid"))
            logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Dornik %s: JSON-RX not valid: \r%s", connection_.c_str(), logText(text).c_str());
        return value;
    }
    // Only reached when no complete object is left, so every whole object is read before the cap
    // clears the buffer.
    if (rcvBuf_.size() >= kMaxReceiveBuffer) {
        // An object that never ends must not hold the link: its bytes go, reading starts afresh.
        if (admit("receive buffer full"))
            logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Dornik %s: receive buffer full, %d bytes dropped", connection_.c_str(), int(rcvBuf_.size()));
        clearReceiveBuffer();
    }
    return std::nullopt;
}

void Link::failed(const char* why) {
    if (portFailed_)
        portFailed_(why);
}

std::optional<Json> Link::readJsonObject(int timeoutMs) {
    Timeout timeout;
    timeout.start(timeoutMs);
    for (;;) {
        // One read and one cut per turn; cutObject also returns objects already buffered by an
        // earlier read.
        pass();
        if (auto object = cutObject())
            return object;
        // No pause after the last read the time allows, nor on a dead line.
        if (!timeout.isRunning() || readFailed_)
            return std::nullopt;
        platform::sleepMs(1);
    }
}

std::optional<Json> Link::execHwCmd(const std::string& command, int timeoutMs, int resendMs) {
    // An empty command is never sent.
    if (command.empty())
        return std::nullopt;
    // Without a port lastWrite_ becomes false and the failure callback is not told.
    lastWrite_ = port_ && port_->writeString(command + "\r");
    if (!lastWrite_) {
        if (port_)
            failed(DeviceMachine::kWriteFailed);
        return std::nullopt;
    }
    // Answers are matched on the first word only: "c1f 0x123" matches an answer whose cmd is
    // "c1f".
    const std::string word = firstWord(command);
    Stopwatch total;
    Stopwatch sinceSend;
    total.start();
    sinceSend.start();
    int objects = 0;
    std::deque<Json> events;
    bool eventsDropped = false;
    std::optional<Json> answer;
    do {
        std::optional<Json> object =
            readJsonObject(resendMs > 0 ? resendMs : int(double(timeoutMs) - total.elapsedMs()));
        if (object) {
            ++objects;
            // Any object restarts the resend clock, so a resend happens only after resendMs with
            // nothing received.
            sinceSend.start();
            const auto first = object->begin();
            if (first != object->end() && first.key() == "cmd") {
                // A non-string cmd is compared by its JSON text.
                const std::string value = first.value().is_string() ? first.value().get<std::string>() : first.value().dump();
                if (firstWord(value) == word) {
                    answer = std::move(object);
                    break;
                }
                // A mismatched answer is logged and dropped, and reading goes on.
                if (admit("expected response"))
                    logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                              "Dornik %s: expected response: %s, actual response %s", connection_.c_str(),
                              logText(word).c_str(), logText(value).c_str());
            } else if (first != object->end() && first.key() == "event") {
                // Events are held, not handled at once, so the CAN receiver runs only after the
                // command ends. The cap bounds memory while the answer is awaited.
                if (events.size() < kMaxHeldEvents) {
                    events.push_back(std::move(*object));
                } else if (!eventsDropped) {
                    eventsDropped = true;
                    logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                              "Dornik %s: more than %d events during %s, later ones dropped", connection_.c_str(),
                              int(kMaxHeldEvents), logText(word).c_str());
                }
            }
        }
        // The port is known to be set here, since the first write succeeded.
        if (resendMs > 0 && sinceSend.elapsedMs() > resendMs) {
            Stopwatch write;
            write.start();
            if (!port_->writeString(command + "\r")) {
                lastWrite_ = false;
                failed(DeviceMachine::kWriteFailed);
                return std::nullopt;
            }
            logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Dornik %s: resend cmd: %s, sendTime: %f, timeout: %f, jsonObjects: %d", connection_.c_str(),
                      logText(command).c_str(), write.elapsedMs(), total.elapsedMs(), objects);
            sinceSend.start();
        }
    } while (total.elapsedMs() < timeoutMs && !readFailed_);
    // A dead line is its owner's to name (setPortFailed), not a command without a response.
    if (!answer && !readFailed_) {
        logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Dornik %s: no response: %s, last serial activity: %f", connection_.c_str(), logText(command).c_str(),
                  activity_.isIdle() ? -1.0 : activity_.elapsedMs());
        logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error, "Dornik %s: rcvBuf: %d\r%s",
                  connection_.c_str(), int(rcvBuf_.size()), logText(rcvBuf_).c_str());
    }
    // Held events are handed over whether or not an answer came, in the order they arrived.
    for (const Json& event : events)
        handleEvent(event);
    return answer;
}

void Link::handleEvent(const Json& event) {
    if (!event.is_object() || event.empty())
        return;
    // The first member's value names the event; only "can1_rx" is handled here.
    const Json& name = event.begin().value();
    if (!name.is_string() || name.get<std::string>() != "can1_rx")
        return;
    const auto decoded = decodeCanRx(event);
    if (!decoded) {
        if (admit("CAN RX dropped"))
            logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error, "Dornik %s: %s", connection_.c_str(),
                      Plugin::refusalLine("CAN RX dropped", logText(decoded.error()), logText(event.dump())).c_str());
        return;
    }
    const Plugin::CanPacket& frame = *decoded;
    logPrintf(logger_, LogType::Device, LogPriority::Trace, LogColour::Received, "Dornik %s: CAN RX: %03x %s",
              connection_.c_str(), unsigned(frame.canId), toHex(frame.data, true, false).c_str());
    if (canReceiver_)
        canReceiver_(frame);
}

bool Link::updateAdapterInfo(int32_t usbId, AdapterInfo& info) {
    // An exception inside the command or the parse is logged and reported as false, like a failed
    // answer.
    return Plugin::guardedOr([&] {
        // A single send with 200 ms to answer and no resends.
        const auto answer = execHwCmd("ai", 200, 0);
        if (!answer || !answerSuccess(*answer))
            return false;
        parseAdapterInfo(*answer, usbId, info);
        return true;
    }, [&](const char* what) {
        logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Dornik %s: updateAdapterInfo -> exception: %s", connection_.c_str(), logText(what).c_str());
        return false;
    });
}

std::string canFilterCommand(const std::set<int>& ids) {
    if (ids.empty())
        return "c1f 0x7ff";
    std::string command = "c1f";
    // 16 bytes hold " 0x" and the eight hex digits any unsigned int can need, plus the NUL.
    char word[16];
    // std::set gives each id once, ascending: {0x7df, 0x12} becomes "c1f 0x012 0x7df".
    for (int id : ids) {
        std::snprintf(word, sizeof word, " 0x%03x", unsigned(id));
        command += word;
    }
    return command;
}

bool canFilterAccepted(const Json& answer) {
    // A member beyond "cmd" and "success" makes the answer not count as accepted.
    if (!answer.is_object() || answer.size() != 2)
        return false;
    bool cmd = false;
    bool success = false;
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        if (it.key() == "cmd" && it.value().is_string() && it.value().get<std::string>() == "c1f")
            cmd = true;
        if (it.key() == "success" && it.value().is_boolean() && it.value().get<bool>())
            success = true;
    }
    return cmd && success;
}

void Link::setCanFilter(const std::set<int>& ids) {
    // Skips the command only when the adapter last accepted this exact set; after forgetCanFilter
    // it is always sent.
    if (filter_ && *filter_ == ids)
        return;
    // Up to 500 ms in all, resending every 10 ms of silence.
    const auto answer = execHwCmd(canFilterCommand(ids), 500, 10);
    // A refused or missing answer leaves filter_ as it was, so the next call tries again.
    if (answer && canFilterAccepted(*answer))
        filter_ = ids;
}

} // namespace dornik
