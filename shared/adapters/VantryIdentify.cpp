// Classification of an AT-command adapter from its "ati" (or "at!01") answer: kind, identity texts,
// feature list, set-up commands, timing and the firmware-update hint.
#include "shared/adapters/Vantry.h"

#include "platform/Time.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/ComPort.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <map>
#include <optional>

namespace Vantry {

namespace {


const char* const kAtat1 = "atat1";
const char* const kAtst32 = "atst32";
const char* const kAtcaf1 = "atcaf1";
const char* const kAtpbC001 = "atpb c0 01";
const char* const kAtd0 = "atd0";
const char* const kAtpp19svff = "atpp19svff";
const char* const kAtpp19on = "atpp19on";

const std::vector<int32_t> kFeaturesX = {4, 5, 6, 2, 3, 7, 8, 9, 10, 11};
const std::vector<int32_t> kFeaturesY = {4, 5, 6};
const std::vector<int32_t> kFeaturesZ = {4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<int32_t> kFeaturesW = {4, 5, 6, 2};
const std::vector<int32_t> kFeaturesV = {4, 5, 6, 2, 3};

const std::map<std::string, std::string>& stnNames() {
    static const std::map<std::string, std::string> names = {{"1000", "OBD-Link CI"},
                                                             {"1100", "OBD-Link"},
                                                             {"1101", "OBD-Link S"},
                                                             {"1102", "microOBD"},
                                                             {"1110", "one-time programmable"}};
    return names;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The first line (bounded) on which the pattern is found; its match in m.
bool searchLines(const std::vector<std::string>& lines, const boost::regex& pattern, boost::smatch& m) {
    for (const std::string& line : lines)
        if (line.size() <= kMaxLine && boost::regex_search(line, m, pattern))
            return true;
    return false;
}

bool containsAny(const std::string& text, const std::vector<const char*>& parts) {
    for (const char* part : parts)
        if (contains(text, part))
            return true;
    return false;
}

const std::vector<const char*> kVantryCompatible = {"vantr", "obdkey", "obd "};
// The Diamex models with every feature, which give their key bytes through "atk".
const std::vector<const char*> kDiamexFullModels = {"dx35", "dx45", "dx60", "dx61", "dx65", "dx70", "dxm1", "grisbo"};

// Where the keywords of a family's rule are looked for: the answer (lower case), or the device
// name that identification left (case as stored).
enum class Look { Answer, DeviceName };

struct Keywords {
    Look look;
    std::vector<const char*> any; // one of them is enough; none: every adapter of the family
};

// The first model whose keyword the answer holds gives the kind and the feature list; the last
// model of a family names none and takes the rest.
struct Model {
    std::vector<const char*> keywords;
    AdapterKind kind;
    const std::vector<int32_t>* features;
};

constexpr int32_t kAnyPort = -1;

// The first rule that holds sets the reply timeout; when none holds the driver's stays.
struct TimeoutRule {
    int timeoutMs;
    Keywords who;
    int32_t portType; // kAnyPort: any
    int kind;         // KindUnknown: any (the kind after the family's identity step)
};

// Firmware older than the threshold gets the family's update hint.
struct FirmwareCheck {
    Keywords who;
    double threshold;
    std::string UpdateAddresses::*address;
};

// The family's own steps after the reset: set-up commands and identity texts. False: the adapter
// is not accepted after all (the rules of its family apply all the same).
using IdentityStep = bool (*)(Sm& m, const std::string& answer, const std::string& lower);

struct AdapterFamily {
    const char* name; // for the reader
    std::vector<const char*> match; // the answer (lower case) holds one of them
    std::vector<Model> models;
    IdentityStep identify;
    std::optional<Keywords> atkKeyBytes; // adapters that give their key bytes through "atk" (key-byte form 1)
    std::vector<TimeoutRule> timeouts;
    const char* closeCommand; // nullptr: the driver's stays
    std::optional<FirmwareCheck> firmware;
};

// Set-up commands, then the identity of an OBDKey, an STN chip or a plain chip. A generic chip is
// accepted only when its "atpps" answer lists its programmable parameters.
bool identifyVantryCompatible(Sm& m, const std::string& answer, const std::string& lower) {
    m.configureAdapter();
    if (m.adapterKind == KindObdKey) {
        m.parseObdKey(answer);
    } else if (m.adapterKind != KindOlderChip && m.isStn()) {
        const Reply sti = m.execAtCmd(kSti);
        const std::string stiText = sti.answered() ? sti.joined() : std::string();
        m.parseIdentity("stn", stiText);
        const std::string name = m.stnDeviceName(stiText);
        m.adapterKind = KindStn;
        m.device->hardwareInfo.deviceName = name.empty() ? "OBDLink" : name;
    } else {
        m.parseIdentity(contains(lower, "obd ") ? "obd" : "vantr", answer);
    }
    return m.adapterKind != KindGeneric || m.logProgrammableParams();
}

// A DXM1 first moves to 57600 baud and reports its adapter identity.
bool identifyDiamex(Sm& m, const std::string& answer, const std::string&) {
    m.handleDxm1(answer);
    m.parseIdentity("diamex", answer);
    m.logDxmParams();
    return true;
}

bool identifyByAdapterIdentity(Sm& m, const char* keyword, const std::string& answer) {
    m.readAdapterIdentity();
    m.parseIdentity(keyword, answer);
    m.logDxmParams();
    return true;
}

bool identifyTarnel(Sm& m, const std::string& answer, const std::string&) {
    return identifyByAdapterIdentity(m, "tarnel", answer);
}

bool identifyQorvFamily(Sm& m, const std::string& answer, const std::string&) {
    return identifyByAdapterIdentity(m, "qorv", answer);
}

// In the order tried: the first family whose keyword the answer holds and whose reset succeeds.
// Each row: name; match; models {keywords, kind, features}; identity step; "atk" key bytes;
// reply timeouts {ms, who, port, kind}; close command; firmware check {who, threshold, address}.
const std::vector<AdapterFamily>& adapterFamilies() {
    const int32_t ftdi = zelq::ComPort::FtdiDevice, bluetooth = zelq::ComPort::BluetoothPort;
    const Keywords everyAdapter{Look::Answer, {}};
    static const std::vector<AdapterFamily> families = {
        {"Vantry-compatible", kVantryCompatible,
         {{{"obdkey"}, KindObdKey, &kFeaturesX}, {{"vantra"}, KindOlderChip, &kFeaturesY},
          {{}, KindGeneric, &kFeaturesX}},
         identifyVantryCompatible, std::nullopt,
         {{100, everyAdapter, ftdi, KindGeneric}, {300, everyAdapter, bluetooth, KindGeneric},
          {100, everyAdapter, ftdi, KindStn}},
         nullptr, std::nullopt},
        {"Diamex", {"diamex"},
         {{kDiamexFullModels, KindDiamex, &kFeaturesX}, {{}, KindDiamex, &kFeaturesY}},
         identifyDiamex, Keywords{Look::Answer, kDiamexFullModels},
         {{80, {Look::Answer, {"dx35"}}, kAnyPort, KindUnknown},
          {80, {Look::Answer, {"grisbo"}}, kAnyPort, KindUnknown}},
         kAtp0, FirmwareCheck{{Look::Answer, {"grisbo"}}, 2.4, &UpdateAddresses::grisbo}},
        {"Tarnel", {"tarnel"}, {{{}, KindTarnel, &kFeaturesZ}}, identifyTarnel, std::nullopt, {}, kAtp0, std::nullopt},
        {"Qorv", {"qorv", "grisbo"},
         {{{"qorvd", "qorve", "qorvf"}, KindQorv, &kFeaturesX}, {{"qorva"}, KindQorv, &kFeaturesY},
          {{"qorvb"}, KindQorv, &kFeaturesW}, {{"qorvc"}, KindQorv, &kFeaturesV}, {{}, KindQorv, &kFeaturesY}},
         identifyQorvFamily, Keywords{Look::DeviceName, {"Halvex", "QORVF"}},
         {{80, {Look::DeviceName, {"Halvex"}}, kAnyPort, KindUnknown},
          {110, {Look::DeviceName, {"QORVD"}}, ftdi, KindUnknown}},
         kAtp0, FirmwareCheck{{Look::DeviceName, {"Halvex"}}, 1.3, &UpdateAddresses::halvex}},
    };
    return families;
}

bool holds(const Sm& m, const Keywords& keywords, const std::string& lower) {
    if (keywords.any.empty())
        return true;
    return containsAny(keywords.look == Look::Answer ? lower : m.device->hardwareInfo.deviceName, keywords.any);
}

const Model& modelOf(const AdapterFamily& family, const std::string& lower) {
    for (const Model& model : family.models)
        if (model.keywords.empty() || containsAny(lower, model.keywords))
            return model;
    return family.models.back();
}

void applyReplyTimeout(Sm& m, const std::vector<TimeoutRule>& rules, const std::string& lower) {
    const int32_t portType = m.port->portType();
    for (const TimeoutRule& rule : rules) {
        if ((rule.portType == kAnyPort || rule.portType == portType) &&
            (rule.kind == KindUnknown || rule.kind == m.adapterKind) && holds(m, rule.who, lower)) {
            m.replyTimeout = rule.timeoutMs;
            return;
        }
    }
}

// Identification as one family: its model, its own steps, then the rules the table gives it.
bool identifyAs(Sm& m, const AdapterFamily& family, const std::string& answer, const std::string& lower) {
    const Model& model = modelOf(family, lower);
    m.adapterKind = model.kind;
    m.device->hardwareInfo.features = *model.features;
    const bool accepted = family.identify(m, answer, lower);
    if (family.atkKeyBytes && holds(m, *family.atkKeyBytes, lower))
        m.keyByteForm = 1;
    applyReplyTimeout(m, family.timeouts, lower);
    if (family.closeCommand)
        m.closeCommand = family.closeCommand;
    if (family.firmware && holds(m, family.firmware->who, lower))
        m.checkFirmware(family.firmware->threshold, updateAddresses().*(family.firmware->address));
    return accepted;
}

} // namespace

bool Sm::isVantryCompatible(const std::string& text) {
    const std::string lower = boost::algorithm::to_lower_copy(text);
    return containsAny(lower, kVantryCompatible);
}

bool Sm::identifyAdapter(const Reply& reply) {
    if (!reply.hasText())
        return false;
    const std::string answer = reply.joined();
    const std::string lower = boost::algorithm::to_lower_copy(answer);
    for (const AdapterFamily& family : adapterFamilies())
        if (containsAny(lower, family.match) && resetAdapter())
            return identifyAs(*this, family, answer, lower);
    return false;
}

bool Sm::identifyQorv(const Reply& reply) {
    if (!reply.hasText())
        return false;
    const std::string answer = reply.joined();
    const std::string lower = boost::algorithm::to_lower_copy(answer);
    if (!contains(lower, "qorv") || !resetAdapter())
        return false;
    adapterKind = KindQorv;
    if (contains(lower, "qorvd") || contains(lower, "qorve") || contains(lower, "qorvf"))
        device->hardwareInfo.features = kFeaturesX;
    readAdapterIdentity();
    splitNameVersion(answer);
    logDxmParams();
    closeCommand = kAtp0;
    return true;
}

bool Sm::isStn() {
    const Reply r = execAtCmd(kStdi);
    return r.hasText() && r.text != kRejected;
}

std::string Sm::stnDeviceName(const std::string& stiAnswer) {
    static const boost::regex revision("^(.*)\\s+r(.\\..)\\s*$");
    static const boost::regex stn("^STN([0-9]{4}) *v.*$");
    std::string name;
    boost::smatch m;
    const Reply stdi = execAtCmd(kStdi);
    const std::vector<std::string> stiLines = splitLines(stiAnswer);
    if (stdi.answered() && searchLines(stdi.lines, revision, m)) {
        name = boost::algorithm::trim_copy(identityText(m[1].str()));
    } else if (searchLines(stiLines, stn, m)) {
        const auto it = stnNames().find(m[1].str());
        if (it != stnNames().end())
            name = it->second;
    }
    if (name.empty())
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Vantry (%s): stnDeviceName unknown %s", connName(), logText(stiAnswer).c_str());
    return name;
}

void Sm::parseIdentity(const std::string& keyword, const std::string& answer) {
    auto& info = device->hardwareInfo;
    const std::string lower = boost::algorithm::to_lower_copy(answer);
    const size_t at = lower.find(boost::algorithm::to_lower_copy(keyword));
    if (at == std::string::npos)
        return;
    const size_t before = answer.find_last_of("\r\n", at);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    const size_t cr = answer.find('\r', at);
    std::string line = answer.substr(start, (cr == std::string::npos ? answer.size() : cr) - start);
    if (!line.empty() && line[0] == '>')
        line.erase(0, 1);
    line = line.substr(0, kMaxLine);
    const size_t v = line.rfind('v');
    if (v != std::string::npos) {
        if (info.deviceName.empty())
            info.deviceName = identityText(line.substr(0, v));
        info.firmwareVersion = identityText(line.substr(v));
    } else {
        info.deviceName = identityText(line);
    }
    boost::algorithm::trim(info.deviceName);
    if (baudrate > 0)
        info.adapterBaudrate = baudrate;
}

void Sm::splitNameVersion(const std::string& text) {
    auto& info = device->hardwareInfo;
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        info.deviceName = identityText(text);
        return;
    }
    info.deviceName = identityText(text.substr(0, dash));
    std::string version = identityText(text.substr(dash + 1));
    if (version.size() == 2)
        version = std::string("v") + version[0] + "." + version[1];
    info.firmwareVersion = version;
}

void Sm::parseObdKey(const std::string& answer) {
    static const boost::regex pattern("^OBDKey ([0-9]+\\.[0-9]+)\\r([0-9]+)$");
    boost::smatch m;
    if (answer.size() > kMaxLine || !boost::regex_match(answer, m, pattern))
        return;
    auto& info = device->hardwareInfo;
    info.deviceName = "OBDKey";
    if (port->portType() == zelq::ComPort::BluetoothPort)
        info.deviceName += " Bluetooth";
    info.firmwareVersion = m[1].str();
}

void Sm::handleDxm1(const std::string& answer) {
    if (answer.find("DXM1") == std::string::npos)
        return;
    adapterKind = KindDxm1;
    if (baudrate != 57600 && execAtCmd(kAtsb3).hasText() && execAtCmd(kAtz).hasText()) {
        platform::sleepMs(10);
        baudrate = 57600;
        port->setBaudrate(57600);
        port->purge();
    }
    readAdapterIdentity();
}

void Sm::configureAdapter() {
    execAtCmd(kAts1);
    if (adapterKind != KindGeneric)
        return;
    for (const char* command : {kAtat1, kAtst32, kAtcaf1, kAtpbC001, kAtd0, kAtpp19svff, kAtpp19on})
        execAtCmd(command);
}

void Sm::readAdapterIdentity() {
    const Reply r = execAtCmd(kAtIdentity);
    if (r.hasText())
        device->hardwareInfo.adapterIdentity = identityText(r.joined());
}

void Sm::logDxmParams() {
    const Reply r = execAtCmd(kAtv);
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info, "Vantry (%s): DXM ProgrammableParams\n%s",
              connName(), logText(r.logForm(), 1024).c_str());
}

bool Sm::logProgrammableParams() {
    const Reply r = execAtCmd(kAtpps);
    if (!r.answered() || r.text.size() <= 9)
        return false;
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info, "Vantry (%s): ProgrammableParams\n%s",
              connName(), logText(r.text, 1024).c_str());
    return true;
}

void Sm::checkFirmware(double threshold, const std::string& address) {
    static const boost::regex pattern("v([0-9]\\.[0-9]+)");
    const std::string& version = device->hardwareInfo.firmwareVersion;
    boost::smatch m;
    if (version.size() > kMaxLine || !boost::regex_search(version, m, pattern))
        return;
    const double number = std::stod(m[1].str());
    if (number + 0.00001 < threshold)
        device->hardwareInfo.updateHint = std::make_pair(int32_t(1), address);
}

} // namespace Vantry
