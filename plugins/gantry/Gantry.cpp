/*
 * Implements the ECU emulator device. The constructor advertises fixed hardware details, protocols
 * and baud rates. A login checks the address and refuses one that is already connected. It then
 * loads the address's recording into a new Emu and, if that yields answers, registers the
 * connection and hands the Emu to a new Worker, whose thread serves the connection. A logout
 * removes the connection under connectionsMutex and only afterwards stops and joins that
 * connection's workers, because the worker loop itself looks connections up.
 */
#include "plugins/gantry/Gantry.h"

#include "plugins/gantry/Emu.h"
#include "plugins/gantry/GantryWorker.h"
#include "plugins/gantry/RecordingText.h"
#include "platform/Time.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"

#include <cstdio>

namespace {

// The longest text that logSafe lets through to the log.
constexpr size_t kMaxLogText = 200;

} // namespace

Gantry::Gantry(const int64_t* hostStartTime, const ExitFlag* exitFlag, const std::string& basePath,
               HostResponseQueue* responseQueue, Logger* logger, uint8_t option)
    : Plugin::HardwareUsb(hostStartTime, exitFlag, basePath, responseQueue, logger, option),
      dataFolder(basePath + "/emu/") {
    hardwareInfo.deviceName = "ECU-Emulator";
    setName(hardwareInfo.deviceName);
    hardwareInfo.connectionName = "internal";
    hardwareInfo.firmwareVersion = "1.0.0";
    hardwareInfo.capabilityFlag = 1;
    hardwareInfo.interfaceId = "1234567890";
    status = 0;
    emulatorScanFlag = 0;

    // Autodetect sits on bus {1,1}; everything else sits on bus {4,1}, the bus that every login
    // result reports.
    addProtocol(BusId{1, 1}, Device::Protocol::Autodetect);
    addProtocol(BusId{4, 1}, Device::Protocol::Obd2);
    // Features 2 to 11 are listed here, and feature 0 is appended once the baud rates are in.
    for (int32_t feature = 2; feature <= 11; ++feature) hardwareInfo.features.push_back(feature);
    for (int32_t protocol : {Device::Protocol::Kwp1281, Device::Protocol::Kwp2000, Device::Protocol::Uds})
        addProtocol(BusId{4, 1}, protocol);
    for (int32_t baud : {-1, 10400, 9600, 4800, 2400, 1200, 250}) addBaudrate(BusId{4, 1}, baud);
    hardwareInfo.features.push_back(0);
}

// Swapping first leaves the member empty before any worker is stopped.
Gantry::~Gantry() {
    std::vector<std::shared_ptr<Worker>> stopping;
    stopping.swap(workers);
    stopAndJoin(stopping);
}

// Every worker is told to stop before any is joined, so they wind down together instead of one
// after another. Clearing drops these references; join checks joinable, so a Worker destructor
// that joins again does no harm.
void Gantry::stopAndJoin(std::vector<std::shared_ptr<Worker>>& stopping) {
    for (auto& worker : stopping) worker->requestStop();
    for (auto& worker : stopping) worker->join();
    stopping.clear();
}

std::string Gantry::logSafe(const std::string& text) { return logText(text, kMaxLogText); }

// Callers hold connectionsMutex. Null and closed entries are skipped, so an address whose
// connection has closed can log in again.
bool Gantry::addressConnected(int32_t address) const {
    for (const auto& entry : connections)
        if (entry.second && entry.second->isOpen() && entry.second->address == address) return true;
    return false;
}

bool Gantry::open() {
    logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Green, "Gantry: HardwareStatus::alive");
    status = Device::HardwareStatus::Alive;
    return true;
}

// False until emulatorScanFlag is set to nonzero; the constructor sets it to 0.
bool Gantry::scan() { return emulatorScanFlag != 0; }

// The failed result is prepared first because three exits below use it; -1 marks baudrate,
// connection id and connection parameter as not set.
void Gantry::login(const LoginParams& params, int32_t requestId) {
    LoginCommandResult failed(params);
    failed.sessionNumber = 0;
    failed.state = Device::LoginState::Failed;
    failed.reason = Device::FailureReason::NoReason;
    failed.baudrate = -1;
    failed.connectionId = -1;
    failed.connectionParameter = -1;
    failed.loginFlag = 0;
    failed.keyByte1 = failed.keyByte2 = 0;
    // A recording is named by one byte: a wider address must not reach another ECU's file.
    if (params.address < 0 || params.address > 0xFF) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Gantry: login to address %d (0x%x) refused: an ECU address is 0x00 to 0xff", params.address,
                  unsigned(params.address));
        failed.params.bus = BusId{4, 1};
        loginCommandResult(failed, requestId);
        return;
    }
    {
        // The lock covers only the duplicate check, so it is released before the file is read and
        // decrypted.
        Win32MutexLocker lock(connectionsMutex);
        if (addressConnected(params.address)) {
            // A duplicate is answered at once, without the failed-login delay and with the bus
            // taken from the request.
            loginCommandResult(failed, requestId);
            return;
        }
    }

    const std::string name = GantryRecording::recordingFileName(params.address);
    const std::string path = GantryRecording::findFileIgnoringCase(dataFolder, name);
    auto emu = std::make_shared<Emu>();
    emu->setLogger(logger);
    // load is tried only when a file was found. It fails only by throwing, so an unreadable file
    // is caught by the empty-answers test instead.
    bool loaded = !path.empty() && emu->load(path);
    if (!loaded || emu->ecu.answers.empty()) {
        // The reason is chosen in this order: no file, then the load error (for example a
        // decryption failure gives "<error> (<name>)"), then a recording that gave no answers.
        const std::string why = path.empty() ? "no recording " + name + " in " + dataFolder
                                : !emu->loadError().empty() ? emu->loadError() + " (" + name + ")"
                                                            : "recording " + name + " yields no answers";
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Gantry: login to 0x%02x failed: %s",
                  unsigned(params.address) & 0xFFu, logSafe(why).c_str());
        // Every failure that gets this far waits kFailedLoginDelayMs (2000 ms) before the host is
        // answered.
        platform::sleepMs(kFailedLoginDelayMs);
        failed.params.bus = BusId{4, 1};
        loginCommandResult(failed, requestId);
        return;
    }

    // Baud rate, protocol, transport and key bytes come from the loaded record, not from the
    // request.
    const EmulatedEcu& ecu = emu->ecu;
    LoginCommandResult result(params);
    result.params.bus = BusId{4, 1};
    result.params.address = params.address;
    result.params.baudrate = ecu.baudrate;
    result.params.protocol = ecu.protocolId;
    result.params.transport = ecu.transportId;
    result.sessionNumber = 0;
    result.state = Device::LoginState::LoggedIn;
    result.reason = Device::FailureReason::NoReason;
    result.baudrate = ecu.baudrate;
    result.connectionParameter = ecu.connectionParameter;
    result.loginFlag = 0;
    result.keyByte1 = ecu.keyByte1;
    result.keyByte2 = ecu.keyByte2;
    // A KWP1281 ECU sends its first identification block by itself after the initialisation.
    EmuAnswers initial;
    // The lookup key is a single zero byte; what it finds is given to the worker to send before
    // the first request.
    if (ecu.protocolId == Device::Protocol::Kwp1281) initial = emu->lookup(std::string(1, '\0'));

    int32_t connectionId;
    {
        // loginCommandResult registers the connection and returns its id, so it runs under the
        // same lock that the duplicate check uses.
        Win32MutexLocker lock(connectionsMutex);
        connectionId = loginCommandResult(result, requestId);
    }
    // The worker's thread starts inside its constructor, and from here the Emu belongs to the
    // worker.
    workers.push_back(std::make_shared<Worker>(this, connectionId, std::move(emu), std::move(initial)));
}

void Gantry::logout(int32_t connectionId) {
    {
        Win32MutexLocker lock(connectionsMutex);
        auto connection = findConnection(connectionId);
        if (connection && connection->protocol == Device::Protocol::Kwp1281)
            transmitConfirmationConnection(connectionId, std::string(1, '\x06'), -1); // end of communication
        // Forgotten here, so its worker sends nothing more and the address can be logged in again.
        removeConnection(connectionId);
        loggedOut(connectionId);
    }
    // Stopping happens after the lock is released, because each worker's loop calls
    // findConnection.
    std::vector<std::shared_ptr<Worker>> stopping;
    for (auto it = workers.begin(); it != workers.end();) {
        if ((*it)->connectionId == connectionId) {
            stopping.push_back(*it);
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    stopAndJoin(stopping);
}

// A connection that is already gone gets no packet. Otherwise it is marked confirmed, and the
// packet carries the request's own id instead of a new one.
void Gantry::transmitConfirmationConnectionWithId(int32_t id, int32_t connectionId, const std::string& data,
                                                  int32_t address) {
    const auto connection = findConnection(connectionId);
    if (!connection) return;
    connection->confirmed = 1;
    writeConnectionResponse(id, Device::PacketType::transmitConfirmationConnection, connectionId, data, address);
}
