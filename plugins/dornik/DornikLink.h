#pragma once
// The Dornik adapter's command mode (12345678 baud): CR-ended ASCII commands out, a stream of JSON
// objects back (answers whose "cmd" names the command, and events). The device's machine owns one
// link per port and forwards its commands, CAN filter and adapter information through it.
#include "shared/framework/CanPacket.h"
#include "shared/framework/Parsed.h"
#include "shared/framework/RepeatLimiter.h"
#include "shared/framework/Stopwatch.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

class Logger;
namespace zelq {
class ComPort;
}

namespace dornik {

// Member order matters: the first member tells an answer from an event.
using Json = nlohmann::ordered_json;

namespace hwCmd {
constexpr const char* getFilter = "x";
}

// Part identification numbers and part names of the adapter's microcontroller, to a chip index.
struct ChipTypeTable {
    static const std::map<uint32_t, int>& byNumber();
    static const std::map<std::string, int>& byName();
    // Hexadecimal text (with or without "0x") among the numbers, any other text among the names.
    static std::optional<int> lookup(const std::string& chipType);
};

constexpr int kChipFennryRevB = 10;
constexpr int kChipDornikRevB = 13;
constexpr int32_t kUsbIdFennry = int32_t(0xFE92DA01u);
constexpr int32_t kUsbIdDornik = int32_t(0xFE925201u);

struct DeviceKind {
    int kind = 5;
    std::string displayName = "Zelq compatible";
};
// Kind and display name from the USB id, the chip index and whether "dornik_serial" came.
DeviceKind deviceKindFor(int32_t usbId, int chipIndex, bool hasDornikSerial);

// What an "ai" answer says about the adapter; the device copies it into its hardware info.
struct AdapterInfo {
    std::map<std::string, std::string> strings;           // top-level string members
    std::map<std::string, std::string> bootloaderStrings; // of "bootloader_info"
    std::map<std::string, std::string> firmwareStrings;   // of "firmware_info"
    std::optional<std::string> bootloaderVersion;         // info text 11
    std::optional<std::string> firmwareVersion;
    bool firmwareVersionMissing = false; // "firmware_info" without "version": update hint {2, ""}
    std::optional<int64_t> bootloaderShm;
    std::optional<int64_t> firmwareShm;
    int chipIndex = 0;                   // unchanged on a miss
    std::optional<std::string> chipSerial; // info text 6
    DeviceKind kind;
    std::string adapterIdentity; // kinds 1 and 2: "dornik_serial", empty when absent
    bool bootloaderMode = false; // set by "mode" == "bootloader", never cleared here
};

// The last boolean member "success"; false when there is none.
bool answerSuccess(const Json& answer);
void parseBootloaderInfo(const Json& object, AdapterInfo& info);
void parseFirmwareInfo(const Json& object, AdapterInfo& info);
// Fills info from an "ai" answer; chipIndex and bootloaderMode keep what they held unless the
// answer changes them.
void parseAdapterInfo(const Json& answer, int32_t usbId, AdapterInfo& info);

// A "can1_rx" event as a frame; a malformed one is refused, saying why: "id" not "0x" and 1..3 hex
// digits up to 0x7ff (11 bit) or 4..8 digits up to 0x1fffffff (29 bit); "data" not "0x" and an even
// number of hex digits, at most 8 bytes.
Plugin::Parsed<Plugin::CanPacket> decodeCanRx(const Json& event);

// Where an object ends in buffer: after a NUL, after CR "}" CR when "{" CR follows, or after the
// closing brace (strings and escapes skipped). False and end 0 while no object is complete.
bool findObjectEnd(const std::string& buffer, int* end);

// findObjectEnd over a buffer that grows at its back while an object arrives: each look resumes
// where the last one stopped, so an object read in many small pieces is scanned once, not once per
// piece. Between two looks that found nothing the buffer may only grow at its back; after a look
// that found an end, or when the buffer is changed otherwise, the next look starts afresh (reset).
class ObjectEndScanner {
public:
    bool find(const std::string& buffer, int* end);
    void reset() { *this = ObjectEndScanner(); }

private:
    static constexpr size_t kNone = std::string::npos;

    size_t scanned_ = 0;   // bytes looked at: no NUL, no back-to-back pair and no closing brace there
    size_t open_ = kNone;  // the first "{"
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
    bool opened_ = false;
};

class Link {
public:
    static constexpr size_t kMaxReceiveBuffer = 64 * 1024;
    static constexpr size_t kMaxHeldEvents = 256;
    static constexpr int kMaxReadPerPass = 1024;

    Link(Logger* logger, std::string connectionName);

    void setPort(zelq::ComPort* port) { port_ = port; }
    void setConnectionName(const std::string& name) { connection_ = name; }
    // Events read during a command, handed over after it; "can1_rx" frames that decode.
    void setCanReceiver(std::function<void(const Plugin::CanPacket&)> receiver) { canReceiver_ = std::move(receiver); }
    // The owner's limiter for lines about refused input (the device flushes it); none: every line.
    void setRepeatLimiter(Plugin::RepeatLimiter* repeats) { repeats_ = repeats; }
    // Told of every read of the port that fails and every write the port refuses, with the cause
    // (kReadFailed, kWriteFailed): the owner's lost adapter to name. The link says nothing of it,
    // and a command whose line failed ends at once without its "no response" lines.
    void setPortFailed(std::function<void(const char* why)> failed) { portFailed_ = std::move(failed); }

    // The answer whose "cmd" word matches, or none within timeoutMs; resends every resendMs (> 0).
    std::optional<Json> execHwCmd(const std::string& command, int timeoutMs, int resendMs);
    // The next complete object from the port; text that is not a JSON object is dropped and logged.
    std::optional<Json> readJsonObject(int timeoutMs);
    // "can1_rx" to the CAN receiver; other events are read where they are expected.
    void handleEvent(const Json& event);

    // "ai": true and info filled when the adapter answered with success.
    bool updateAdapterInfo(int32_t usbId, AdapterInfo& info);

    // Sends "c1f" only for a set other than the one the adapter last accepted.
    void setCanFilter(const std::set<int>& ids);
    const std::optional<std::set<int>>& canFilter() const { return filter_; }
    void forgetCanFilter() { filter_.reset(); }

    bool lastWriteResult() const { return lastWrite_; }
    // Restarted whenever bytes arrive; the device's keep-alive asks how long the line has been quiet.
    const Stopwatch& activity() const { return activity_; }
    void restartActivity() { activity_.start(); }
    const std::string& receiveBuffer() const { return rcvBuf_; }
    void clearReceiveBuffer() {
        rcvBuf_.clear();
        scanner_.reset();
    }

private:
    bool pass();
    void failed(const char* why);
    std::optional<Json> cutObject();
    bool admit(const char* kind) { return !repeats_ || repeats_->admit(kind); }

    Logger* logger_;
    std::string connection_;
    zelq::ComPort* port_ = nullptr;
    std::string rcvBuf_;
    ObjectEndScanner scanner_; // of rcvBuf_
    Stopwatch activity_;
    bool lastWrite_ = false;
    std::optional<std::set<int>> filter_;
    std::function<void(const Plugin::CanPacket&)> canReceiver_;
    Plugin::RepeatLimiter* repeats_ = nullptr;
    std::function<void(const char*)> portFailed_;
    bool readFailed_ = false; // the last read of the port failed
};

// The "c1f" command for a set of 11-bit identifiers ("c1f 0x7ff" for none).
std::string canFilterCommand(const std::set<int>& ids);
// Exactly {"cmd": "c1f", "success": true}.
bool canFilterAccepted(const Json& answer);

} // namespace dornik
