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

} // namespace

bool Sm::isVantryCompatible(const std::string& text) {
    const std::string lower = boost::algorithm::to_lower_copy(text);
    return contains(lower, "vantr") || contains(lower, "obdkey") || contains(lower, "obd ");
}

bool Sm::identifyAdapter(const Reply& reply) {
    if (!reply.hasText())
        return false;
    const std::string answer = reply.joined();
    const std::string lower = boost::algorithm::to_lower_copy(answer);
    auto& info = device->hardwareInfo;
    const int32_t portType = port->portType();

    if (isVantryCompatible(answer) && resetAdapter()) {
        if (contains(lower, "obdkey")) {
            adapterKind = KindObdKey;
            info.features = kFeaturesX;
        } else if (contains(lower, "vantra")) {
            adapterKind = KindOlderChip;
            info.features = kFeaturesY;
        } else {
            adapterKind = KindGeneric;
            info.features = kFeaturesX;
        }
        configureAdapter();
        if (adapterKind == KindObdKey) {
            parseObdKey(answer);
        } else if (adapterKind != KindOlderChip && isStn()) {
            const Reply sti = execAtCmd(kSti);
            const std::string stiText = sti.answered() ? sti.joined() : std::string();
            parseIdentity("stn", stiText);
            const std::string name = stnDeviceName(stiText);
            adapterKind = KindStn;
            if (portType == zelq::ComPort::FtdiDevice)
                replyTimeout = 100;
            info.deviceName = name.empty() ? "OBDLink" : name;
        } else {
            parseIdentity(contains(lower, "obd ") ? "obd" : "vantr", answer);
            if (adapterKind != KindOlderChip) {
                if (portType == zelq::ComPort::FtdiDevice)
                    replyTimeout = 100;
                else if (portType == zelq::ComPort::BluetoothPort)
                    replyTimeout = 300;
            }
        }
        if (adapterKind == KindGeneric)
            return logProgrammableParams();
        return true;
    }

    if (contains(lower, "diamex") && resetAdapter()) {
        adapterKind = KindDiamex;
        bool full = false;
        for (const char* model : {"dx35", "dx45", "dx60", "dx61", "dx65", "dx70", "dxm1", "grisbo"})
            full = full || contains(lower, model);
        if (full) {
            keyByteForm = 1;
            info.features = kFeaturesX;
        } else {
            info.features = kFeaturesY;
        }
        handleDxm1(answer);
        parseIdentity("diamex", answer);
        if (contains(lower, "dx35"))
            replyTimeout = 80;
        logDxmParams();
        closeCommand = kAtp0;
        if (contains(lower, "grisbo")) {
            replyTimeout = 80;
            checkFirmware(2.4, updateAddresses().grisbo);
        }
        return true;
    }

    if (contains(lower, "tarnel") && resetAdapter()) {
        adapterKind = KindTarnel;
        info.features = kFeaturesZ;
        readAdapterIdentity();
        parseIdentity("tarnel", answer);
        logDxmParams();
        closeCommand = kAtp0;
        return true;
    }

    if (contains(lower, "qorv") || contains(lower, "grisbo")) {
        if (!resetAdapter())
            return false;
        adapterKind = KindQorv;
        if (contains(lower, "qorvd") || contains(lower, "qorve") || contains(lower, "qorvf"))
            info.features = kFeaturesX;
        else if (contains(lower, "qorva"))
            info.features = kFeaturesY;
        else if (contains(lower, "qorvb"))
            info.features = kFeaturesW;
        else if (contains(lower, "qorvc"))
            info.features = kFeaturesV;
        else
            info.features = kFeaturesY;
        readAdapterIdentity();
        parseIdentity("qorv", answer);
        logDxmParams();
        closeCommand = kAtp0;
        if (contains(info.deviceName, "Halvex") || contains(info.deviceName, "QORVF"))
            keyByteForm = 1;
        if (contains(info.deviceName, "Halvex")) {
            replyTimeout = 80;
            checkFirmware(1.3, updateAddresses().halvex);
        } else if (contains(info.deviceName, "QORVD") && portType == zelq::ComPort::FtdiDevice) {
            replyTimeout = 110;
        }
        return true;
    }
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
