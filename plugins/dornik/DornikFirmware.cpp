/*
 * Finds, checks and flashes Dornik-family firmware images. Files named prefix_*.json are read with
 * size limits, checked strictly on the raw JSON, parsed into a FirmwareImage and vetted again.
 * lookupFirmware keeps the newest bootloader and the newest application above the adapter's
 * running versions, and it prefers a bootloader. flashFirmware then drives the adapter over the
 * Link in this order: bootloader mode, bu, one bub per block, bus with size and hash, ama, and
 * finally abu or amb. Failures come back as reason texts, or as false with a log line.
 */
#include "plugins/dornik/DornikFirmware.h"

#include "platform/Paths.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Timeout.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace dornik {

namespace {


// Command timeouts of the bootloader commands.
constexpr int kFlashCmdMs = 500;
// ama and amb must answer within this time. abu instead gets kApplyBootloaderMs.
constexpr int kModeCmdMs = 200;
constexpr int kApplyBootloaderMs = 5000;
// How long flashFirmware waits for a request_firmware_block event before it sends the next block
// anyway.
constexpr int kBlockRequestMs = 200;
// The number of attempts for each bub command before the flash is given up.
constexpr int kBlockTries = 3;

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool printableWithoutBlanks(const std::string& text)
{
    // Only bytes 0x21 to 0x7E pass. An empty text also passes, so callers test for emptiness
    // first.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool endsNoCommand(const std::string& text)
{
    // The length-3 constructor keeps the NUL in the set, which a plain C-string literal would cut
    // off. The result is true only when no CR, LF or NUL occurs.
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Three parts of one to three decimal digits each.
bool threePartVersion(const std::string& text)
{
    int parts = 0;
    size_t begin = 0;
    for (;;) {
        const size_t dot = text.find('.', begin);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        // An empty part or one with more than three digits fails: "1.0.9" passes, while "1..9",
        // "1.0" and "1000.0.0" fail.
        if (end == begin || end - begin > 3)
            return false;
        for (size_t i = begin; i < end; ++i)
            if (text[i] < '0' || text[i] > '9')
                return false;
        ++parts;
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    return parts == 3;
}

// File text inside a reason: bounded here, escaped where the reason is logged.
std::string quoted(const std::string& text) { return "\"" + text.substr(0, 40) + "\""; }

// A JSON integer as int64, none when it is not an integer or does not fit.
std::optional<int64_t> integerOf(const Json& value)
{
    if (value.is_number_unsigned()) {
        // Unsigned values above INT64_MAX give none rather than wrapping to negative. Floats and
        // non-numbers give none as well.
        const auto u = value.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return int64_t(u);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

int32_t clampToInt32(int64_t value)
{
    // Saturates rather than wrapping, so 5000000000 becomes 2147483647.
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

const char* typeName(int32_t type)
{
    return type == FirmwareImage::Bootloader ? "bootloader" : type == FirmwareImage::Application ? "app" : "other";
}

bool lessIgnoringCase(const std::string& a, const std::string& b)
{
    const std::string la = lower(a), lb = lower(b);
    // Names equal when lowered fall back to exact comparison, which keeps the ordering strict.
    return la != lb ? la < lb : a < b; // names equal but for case: still one fixed order
}

} // namespace

std::string firmwarePrefix(const FirmwareTarget& target)
{
    // Only a Fennry with chip revision B running bootloader 1.0.9 gets FennryRevB; every other
    // Fennry gets Fennry.
    if (target.usbId == kUsbIdFennry)
        return target.chipIndex == kChipFennryRevB && target.bootloaderVersion == "1.0.9" ? "FennryRevB" : "Fennry";
    if (target.usbId == kUsbIdDornik)
        return target.deviceKind == 2 ? "DornikRevB" : "Dornik";
    return "Zelq";
}

FirmwareImage parseFirmwareImage(const Json& object)
{
    // The parse is lenient: unknown keys and values of the wrong kind are skipped, and the
    // defaults left behind are reported by firmwareImageProblem.
    FirmwareImage image;
    if (!object.is_object())
        return image;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        if (key == "version" && value.is_string()) {
            image.versionText = value.get<std::string>();
            image.versionNumber = splitVersion(image.versionText);
        } else if (key == "type" && value.is_string()) {
            const std::string type = value.get<std::string>();
            image.type = type == "bootloader" ? FirmwareImage::Bootloader
                         : type == "app"      ? FirmwareImage::Application
                                              : FirmwareImage::Other;
        } else if (key == "hash" && value.is_string()) {
            image.hash = value.get<std::string>();
        } else if (key == "size") {
            if (const auto size = integerOf(value))
                image.size = clampToInt32(*size);
        } else if (key == "shm") {
            if (const auto shm = integerOf(value))
                image.shm = clampToInt32(*shm);
        } else if (key == "blocks" && value.is_array()) {
            // The list is sized first so each element lands at its own index. A malformed element,
            // an index out of range or an empty id leaves an empty block in that slot, which
            // firmwareImageProblem rejects as "has no id". When an index repeats, the last element
            // wins.
            image.blocks.assign(value.size(), FirmwareBlock());
            for (const Json& element : value) {
                if (!element.is_array() || element.size() < 3 || !element[1].is_string() || !element[2].is_string())
                    continue;
                const auto index = integerOf(element[0]);
                if (!index || *index < 0 || *index >= int64_t(image.blocks.size()))
                    continue;
                FirmwareBlock block{element[1].get<std::string>(), element[2].get<std::string>()};
                if (!block.id.empty())
                    image.blocks[size_t(*index)] = std::move(block);
            }
        }
    }
    return image;
}

std::string firmwareImageProblem(const FirmwareImage& image)
{
    // The checks run in a fixed order and the first failure is returned. An empty result means the
    // image may be flashed.
    if (image.versionText.empty())
        return "no version";
    if (!threePartVersion(image.versionText))
        return "version " + quoted(image.versionText) + " is not three numbers of 0 to 999";
    if (image.type != FirmwareImage::Bootloader && image.type != FirmwareImage::Application)
        return "type is neither bootloader nor app";
    // size must lie in 1..kMaxFirmwareImageSize.
    if (image.size <= 0)
        return "size missing or not above 0";
    if (image.size > kMaxFirmwareImageSize)
        return "size " + std::to_string(image.size) + " above " + std::to_string(kMaxFirmwareImageSize);
    if (image.hash.empty())
        return "no hash";
    // The hash and the block ids are placed into blank-separated bus and bub commands, so a blank
    // or a control character inside them would break those commands apart.
    if (!printableWithoutBlanks(image.hash))
        return "hash holds a blank or a control character";
    if (image.blocks.empty())
        return "no blocks";
    for (size_t i = 0; i < image.blocks.size(); ++i) {
        const FirmwareBlock& block = image.blocks[i];
        if (block.id.empty())
            return "block " + std::to_string(i) + " has no id";
        if (!printableWithoutBlanks(block.id))
            return "id of block " + std::to_string(i) + " holds a blank or a control character";
        if (!endsNoCommand(block.data))
            return "data of block " + std::to_string(i) + " holds CR, LF or NUL";
    }
    return std::string();
}

std::string firmwareFileProblem(const Json& object, FirmwareImage& image)
{
    // Resetting first means that every early return leaves the image empty.
    image = FirmwareImage();
    if (!object.is_object())
        return "not a JSON object";
    // True only when the key exists with a different kind. An absent key passes here and is
    // reported later, for example as "no version".
    const auto wrongType = [&](const char* key, bool (Json::*is)() const noexcept) {
        const auto it = object.find(key);
        return it != object.end() && !((*it).*is)();
    };
    if (wrongType("version", &Json::is_string))
        return "version is not a text";
    if (wrongType("type", &Json::is_string))
        return "type is not a text";
    if (wrongType("hash", &Json::is_string))
        return "hash is not a text";
    if (wrongType("size", &Json::is_number_integer))
        return "size is not an integer";
    if (wrongType("shm", &Json::is_number_integer))
        return "shm is not an integer";
    if (wrongType("blocks", &Json::is_array))
        return "blocks is not a list";
    const auto size = object.find("size");
    if (size != object.end()) {
        const auto value = integerOf(*size);
        // A size beyond the int64 range fails integerOf and is reported as too large. A negative
        // size passes here and fails later as "not above 0".
        if (!value || *value > kMaxFirmwareImageSize)
            return "size " + size->dump().substr(0, 24) + " above " + std::to_string(kMaxFirmwareImageSize);
    }
    const auto shm = object.find("shm");
    if (shm != object.end()) {
        const auto value = integerOf(*shm);
        // shm must survive int32 clamping unchanged, so 2147483648 fails.
        if (!value || *value != int64_t(clampToInt32(*value)))
            return "shm " + shm->dump().substr(0, 24) + " out of range";
    }
    const auto blocks = object.find("blocks");
    if (blocks != object.end()) {
        // The file format fills a missing index with an empty block; an image with a hole is broken.
        std::vector<bool> seen(blocks->size(), false);
        // Each index must fall in 0..n-1 and occur only once, and n distinct indices in that range
        // fill every slot. Indices 0, 2, 2 fail as "given twice", and 0, 3 in a list of two fail
        // as "outside 0..1".
        for (size_t k = 0; k < blocks->size(); ++k) {
            const Json& element = (*blocks)[k];
            if (!element.is_array() || element.size() < 3 || !element[1].is_string() || !element[2].is_string())
                return "element " + std::to_string(k) + " of blocks is not [index, id, data]";
            const auto index = integerOf(element[0]);
            if (!index)
                return "element " + std::to_string(k) + " of blocks has no integer index";
            if (*index < 0 || *index >= int64_t(seen.size()))
                return "block index " + std::to_string(*index) + " outside 0.." + std::to_string(seen.size() - 1);
            if (seen[size_t(*index)])
                return "block index " + std::to_string(*index) + " given twice";
            seen[size_t(*index)] = true;
        }
    }
    // The parsed image is vetted again and reset if it has a problem, so only an image without
    // problems leaves this function.
    image = parseFirmwareImage(object);
    std::string problem = firmwareImageProblem(image);
    if (!problem.empty())
        image = FirmwareImage();
    return problem;
}

std::string readFirmwareFile(const std::string& path, FirmwareImage& image)
{
    namespace fs = std::filesystem;
    image = FirmwareImage();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Directories, devices and missing paths all end here. fs::status follows symlinks, so a link
    // to a regular file passes.
    if (ec || !fs::is_regular_file(status))
        return "not a regular file";
    const uintmax_t bytes = fs::file_size(path, ec);
    if (ec)
        return "size cannot be read";
    if (bytes > kMaxFirmwareFileBytes)
        return "larger than " + std::to_string(kMaxFirmwareFileBytes) + " bytes";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot be opened";
    // Read at most one byte past the limit: the file may have grown since it was measured.
    std::string text;
    char chunk[64 * 1024];
    // Reads 64 KiB chunks until end of file or until the text grows past the limit, then the size
    // is checked again below.
    while (in && text.size() <= kMaxFirmwareFileBytes) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, size_t(in.gcount()));
    }
    if (in.bad())
        return "cannot be read";
    if (text.size() > kMaxFirmwareFileBytes)
        return "larger than " + std::to_string(kMaxFirmwareFileBytes) + " bytes";
    // With exceptions turned off, parse returns a discarded value on bad JSON instead of throwing.
    const Json object = Json::parse(text, nullptr, false);
    if (object.is_discarded())
        return "not valid JSON";
    return firmwareFileProblem(object, image);
}

std::vector<std::string> listFirmwareFiles(const std::string& folder, const std::string& prefix)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    // Matching ignores case. With prefix "Dornik", "DORNIK_1.2.3.Json" matches, but "Dornik.json"
    // and "DornikRevB_1.json" do not.
    const std::string head = lower(prefix) + "_";
    const std::string tail = ".json";
    std::error_code ec;
    // An empty folder means the current directory, and a folder that cannot be opened yields no
    // names.
    fs::directory_iterator it(folder.empty() ? std::string(".") : folder, ec);
    if (ec)
        return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string low = lower(name);
        if (low.size() >= head.size() + tail.size() && low.compare(0, head.size(), head) == 0 &&
            low.compare(low.size() - tail.size(), tail.size(), tail) == 0)
            names.push_back(name);
        // An error from advancing the iterator ends the listing with the names found so far.
        if (ec)
            break;
    }
    // Sorting fixes the order in which files are tried, and that order decides version ties in
    // lookupFirmware.
    std::sort(names.begin(), names.end(), lessIgnoringCase);
    return names;
}

FirmwareImage lookupFirmware(const std::string& folder, const FirmwareTarget& target, Logger* logger,
                             const std::string& connection)
{
    const uint32_t bootloaderVersion = splitVersion(target.bootloaderVersion);
    const uint32_t firmwareVersion = splitVersion(target.firmwareVersion);
    FirmwareImage bestBootloader;
    FirmwareImage bestApplication;
    std::string bootloaderName;
    std::string applicationName;
    for (const std::string& name : listFirmwareFiles(folder, firmwarePrefix(target))) {
        FirmwareImage image;
        // guardedOr turns an exception raised while reading into a refusal reason, so one bad file
        // does not stop the search.
        std::string problem = Plugin::guardedOr(
            [&] { return readFirmwareFile(platform::joinPath(folder, name), image); },
            [](const char* what) { return std::string("cannot be read: ") + what; });
        // A well-formed image built for a different bootloader shm is still refused.
        if (problem.empty() && int64_t(image.shm) != target.bootloaderShm)
            problem = "shm " + std::to_string(image.shm) + " is not the adapter's bootloader shm " +
                      std::to_string(target.bootloaderShm);
        if (!problem.empty()) {
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Dornik %s: firmware file %s refused: %s", connection.c_str(), logText(name).c_str(),
                      logText(problem).c_str());
            continue;
        }
        const bool bootloader = image.type == FirmwareImage::Bootloader;
        FirmwareImage& best = bootloader ? bestBootloader : bestApplication;
        std::string& bestName = bootloader ? bootloaderName : applicationName;
        const uint32_t running = bootloader ? bootloaderVersion : firmwareVersion;
        // Both comparisons are strict. An image equal to the running version is never taken, and
        // among equal versions the file met first is kept.
        if (image.versionNumber > running && image.versionNumber > best.versionNumber) {
            best = std::move(image);
            bestName = name;
        } else {
            // The log names what the file lost to: the adapter's running version, or the best file
            // found so far.
            const std::string bar = image.versionNumber <= running
                                        ? "the adapter's " + (bootloader ? target.bootloaderVersion : target.firmwareVersion)
                                        : bestName;
            logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Info,
                      "Dornik %s: firmware file %s (%s %s) not newer than %s", connection.c_str(),
                      logText(name).c_str(), typeName(image.type), logText(image.versionText).c_str(),
                      logText(bar).c_str());
        }
    }
    // Any newer bootloader wins over a newer application, whatever their version numbers.
    const bool takeBootloader = !bestBootloader.empty();
    FirmwareImage& chosen = takeBootloader ? bestBootloader : bestApplication;
    if (!chosen.empty())
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info,
                  "Dornik %s: firmware file %s (%s %s) is newer than the adapter's %s, update pending",
                  connection.c_str(), logText(takeBootloader ? bootloaderName : applicationName).c_str(),
                  typeName(chosen.type), logText(chosen.versionText).c_str(),
                  logText(takeBootloader ? target.bootloaderVersion : target.firmwareVersion).c_str());
    // chosen is a reference, so std::move is needed to move the image out instead of copying it.
    // An empty image means no update is pending.
    return std::move(chosen);
}

bool waitFirmwareBlockRequest(Link& link, int timeoutMs, int* block)
{
    // A null block pointer makes the function write into a local instead, so the body needs no
    // null checks.
    int dummy = -1;
    int& number = block ? *block : dummy;
    number = -1;
    Timeout timeout;
    timeout.start(timeoutMs);
    for (;;) {
        // The time left is recomputed before each read so the whole wait stays within timeoutMs.
        const int left = int(double(timeoutMs) - timeout.elapsedMs());
        const std::optional<Json> object = link.readJsonObject(left);
        // Only an object whose first key is event, holding the text request_firmware_block, counts
        // as a request. Any other object is dropped and reading continues.
        if (object && !object->empty() && object->begin().key() == "event" && object->begin().value().is_string() &&
            object->begin().value().get<std::string>() == "request_firmware_block") {
            const auto named = object->find("block");
            if (named != object->end() && named->is_string()) {
                const std::string text = named->get<std::string>();
                // The block must be "0x" followed by one to eight hex digits, so "0x1A" gives 26.
                // "0xFFFFFFFF" exceeds INT_MAX and "26" lacks the prefix; both give
                // kBlockUnreadable. Without a block field the number stays -1, but the request
                // still counts.
                const bool readable = text.size() > 2 && text.size() <= 10 && text[0] == '0' &&
                                      (text[1] == 'x' || text[1] == 'X') &&
                                      std::all_of(text.begin() + 2, text.end(),
                                                  [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
                const unsigned long value = readable ? std::strtoul(text.c_str() + 2, nullptr, 16) : 0;
                number = readable && value <= unsigned(std::numeric_limits<int>::max()) ? int(value) : kBlockUnreadable;
            }
            return true;
        }
        // The check comes after the read, so at least one read happens even with a zero timeout.
        if (!timeout.isRunning())
            return false;
    }
}

bool flashFirmware(Link& link, const FirmwareImage& image, const std::function<bool()>& switchToBootloader,
                   Logger* logger, const std::string& connection)
{
    const char* name = connection.c_str();
    const auto failed = [&](const std::string& why) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Dornik %s: firmware flash of %s ended: %s", name, logText(image.versionText).c_str(),
                  logText(why).c_str());
        return false;
    };
    // A command succeeds only when an answer arrives within the timeout and answerSuccess accepts
    // it.
    const auto succeeded = [&](const std::string& command, int timeoutMs) {
        const std::optional<Json> answer = link.execHwCmd(command, timeoutMs, 0);
        return answer && answerSuccess(*answer);
    };
    // guardedOr catches an exception from any step, logs it through failed and returns false.
    return Plugin::guardedOr([&] {
        // The image is vetted again before anything is sent to the adapter.
        const std::string problem = firmwareImageProblem(image);
        if (!problem.empty()) {
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Dornik %s: firmware image not flashed: %s", name, logText(problem).c_str());
            return false;
        }
        // A missing callback fails the same way as one that returns false.
        if (!switchToBootloader || !switchToBootloader())
            return failed("the adapter information after amb does not report bootloader mode");
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info,
                  "Dornik %s: firmware flash of %s (%s), %d blocks", name, logText(image.versionText).c_str(),
                  typeName(image.type), int(image.blocks.size()));
        if (!succeeded("bu " + image.versionText, kFlashCmdMs))
            return failed("bu without success");
        bool mismatchSaid = false;
        for (size_t i = 0; i < image.blocks.size(); ++i) {
            int asked = -1;
            // The result is ignored, so the block is sent after the wait whether or not a request
            // arrived.
            waitFirmwareBlockRequest(link, kBlockRequestMs, &asked);
            // The blocks go in the image's order whatever the request names: an adapter may number
            // them otherwise (from 1, by id), and it checks size and hash when "bus" closes the image.
            if (asked != -1 && asked != int(i) && !mismatchSaid) {
                mismatchSaid = true;
                logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Info,
                          "Dornik %s: the adapter asks for block %s where block %d is next; the blocks go in "
                          "their order",
                          name, asked == kBlockUnreadable ? "?" : std::to_string(asked).c_str(), int(i));
            }
            const std::string command = "bub " + image.blocks[i].id + " " + image.blocks[i].data;
            int tries = 0;
            // tries reaches kBlockTries only when every attempt has failed.
            while (tries < kBlockTries && !succeeded(command, kFlashCmdMs))
                ++tries;
            if (tries == kBlockTries)
                return failed("block " + std::to_string(i) + " of " + std::to_string(image.blocks.size()) +
                              " without success after " + std::to_string(kBlockTries) + " tries");
        }
        char bus[32];
        // The size is sent as eight hex digits followed by the hash, so size 4096 gives "bus
        // 0x00001000 " and then the hash.
        std::snprintf(bus, sizeof bus, "bus 0x%08x ", unsigned(image.size));
        if (!succeeded(bus + image.hash, kFlashCmdMs))
            return failed("bus without success (size or hash refused)");
        // ama comes before the final step for either image type. After it, a bootloader image gets
        // abu with five seconds to answer, and an application image gets amb.
        if (!succeeded("ama", kModeCmdMs))
            return failed("ama without success");
        const bool bootloader = image.type == FirmwareImage::Bootloader;
        if (!succeeded(bootloader ? "abu" : "amb", bootloader ? kApplyBootloaderMs : kModeCmdMs))
            return failed(bootloader ? "abu without success" : "amb without success");
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info, "Dornik %s: firmware %s (%s) flashed",
                  name, logText(image.versionText).c_str(), typeName(image.type));
        return true;
    }, [&](const char* what) { return failed(std::string("exception: ") + what); });
}

} // namespace dornik
