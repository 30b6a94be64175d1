/*
 * Runs the Dornik adapter's device machine. Sm owns a dornik::Link on the COM port and moves the
 * port between the command baud rate and 9600 for the K-line. It reads the adapter's "ai"
 * information into the device's hardware info. Detected looks up a firmware image on entry; on
 * open it either flashes that image, goes to UpdateRequired, or switches the adapter to its
 * application and enters Connected. CanMode reads JSON events, sends queued CAN frames as "c1t"
 * commands and keeps an idle line alive. A CAN filter asked for outside command mode waits in
 * pendingFilter until the next CanMode entry.
 */
#include "plugins/dornik/DornikSm.h"

#include "platform/Paths.h"
#include "platform/Time.h"
#include "plugins/dornik/DornikFirmware.h"
#include "shared/adapters/CanDeviceMode.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/SmKkl.h"
#include "shared/framework/ComPort.h"

#include <cstdio>

namespace {

// Milliseconds each answer is waited for: the mode switches "ama" and "amb", "kab 1", one CAN
// transmit command, and the timer KklHwLogin starts on entry.
constexpr int kInfoTimeoutMs = 200;
constexpr int kKabTimeoutMs = 500;
constexpr int kTransmitTimeoutMs = 100;
constexpr int kHwLoginTimeoutMs = 2800;

namespace Reason = Device::FailureReason;

// Options for the shared K-line machine. With adapterLogin (KklModeWithHwLogin's case), the SmKkl
// is also set to skip its echo and latency tests and to clear noWriteEcho; plain KklMode gets none
// of that.
DeviceMachine::KlineOptions makeKlineOptions(const IoThreadOptions& io, bool adapterLogin) {
    DeviceMachine::KlineOptions o;
    o.noLineControl = 1;
    o.statusReport = 0; // the status word is the Dornik machine's
    o.io = io;
    if (adapterLogin)
        o.configure = [](SmKkl::Sm& k) {
            k.skipEchoTest = 1;
            k.noWriteEcho = 0;
            k.latencyTest = 0;
        };
    return o;
}

// An absent answer (no reply in time or a failed write) fails just like an answer
// dornik::answerSuccess rejects.
bool succeeded(const std::optional<dornik::Json>& answer) { return answer && dornik::answerSuccess(*answer); }

} // namespace

// The increment and the modulo test in Detected::react use the new value, so the first keep-alive
// goes out on the 500th iterate counted across all machines, not on the first.
std::atomic<uint32_t> Dornik::Sm::detectedIterations{0};

// ---- the machine ---------------------------------------------------------------------------------

Dornik::Sm::Sm(Dornik* d, zelq::ComPort* p, const IoThreadOptions& io)
    : Machine(d, p, "Dornik"),
      link(d->logger, d->hardwareInfo.connectionName),
      canManager(new Can::Manager(d, 1)),
      ioOptions(io),
      firmwareFolder(platform::moduleFolder()) {
    // The link writes and reads through the same port the base Machine holds.
    link.setPort(p);
    // Frames the link decodes from the adapter's events go to receiveCan, which stamps them with
    // the device's time and hands them on.
    link.setCanReceiver([this](const Plugin::CanPacket& frame) { receiveCan(frame); });
    link.setRepeatLimiter(&repeats);
    // A port that fails while connected is the adapter lost (the K-line stack's own line aside).
    link.setPortFailed([this](const char* why) { noteLoss(why); });
}

Dornik::Sm::~Sm() = default;

// KklMode is left out: it holds the line at 9600 for the K-line machine, so commands cannot go out
// there. state_cast yields null for a state that is not active.
bool Dornik::Sm::inCommandMode() const {
    return state_cast<const CanMode*>() != nullptr || state_cast<const KklModeWithHwLogin*>() != nullptr;
}

// The baud rate changes first. Then the port's errors, the next 10 ms of input and the link's
// buffer are cleared, so no bytes left from the other rate reach the JSON parser.
void Dornik::Sm::setCommandMode() {
    port->setBaudrate(kCommandBaud);
    port->clearErrors();
    port->readFor(10, nullptr, nullptr);
    link.clearReceiveBuffer();
}

void Dornik::Sm::setKklMode() {
    // An adapter still in its bootloader is first sent "ama" at the command rate; the result of
    // that switch is not checked before the line goes to 9600.
    if (bootloaderMode == 1)
        switchToApplication();
    port->setBaudrate(kKlineBaud);
    port->clearErrors();
    port->readFor(10, nullptr, nullptr);
    link.clearReceiveBuffer();
}

bool Dornik::Sm::findHardware() {
    // A flashed bootloader restarts the adapter as another USB device: this object has lost it.
    if (reattach)
        return false;
    // A port that takes the writes but never answers is no adapter: only an "ai" answer counts.
    return guardFindHardware(
        [&] {
            // The probe always starts from the command rate, whatever rate the state before it
            // left on the port.
            setCommandMode();
            return updateAdapterInfo();
        },
        connName());
}

void Dornik::Sm::onDisconnected() {
    // Dropped so that the next detection, perhaps of another adapter, fills the version and hint
    // afresh from its own "ai" answer.
    device->hardwareInfo.firmwareVersion.clear();
    device->hardwareInfo.updateHint.reset();
    bootloaderMode = 0;
    // The adapter may have been reset or replaced: its filter is sent anew.
    link.forgetCanFilter();
}

DeviceMachine::KlineOptions Dornik::Sm::klineOptions() const { return makeKlineOptions(ioOptions, false); }

bool Dornik::Sm::switchToApplication() {
    // Each step fails the whole switch: "ama", then "kab 1" when kab is set, then a fresh "ai"
    // read. Kind 2 adapters get a 100 ms pause before the next command.
    setCommandMode();
    if (!succeeded(link.execHwCmd("ama", kInfoTimeoutMs, 0)))
        return false;
    if (deviceKind == 2)
        platform::sleepMs(100);
    if (kab && !succeeded(link.execHwCmd("kab 1", kKabTimeoutMs, 0)))
        return false;
    return updateAdapterInfo();
}

bool Dornik::Sm::switchToBootloader() {
    setCommandMode();
    if (!succeeded(link.execHwCmd("amb", kInfoTimeoutMs, 0)))
        return false;
    if (deviceKind == 2)
        platform::sleepMs(100);
    // The bootloader-mode flag may still hold a 1 from an earlier answer: only this answer counts.
    bool saysBootloader = false;
    // The && short-circuits: if the "ai" read fails, the result is false without the flag being
    // looked at.
    return updateAdapterInfo(&saysBootloader) && saysBootloader;
}

bool Dornik::Sm::updateAdapterInfo(bool* saysBootloader) {
    if (saysBootloader)
        *saysBootloader = false;
    auto& hw = device->hardwareInfo;
    // Set before the request so the link's log lines name the current connection.
    link.setConnectionName(hw.connectionName);
    dornik::AdapterInfo info;
    // The current index goes in and is read back at the end, so the link's parse can keep it or
    // replace it.
    info.chipIndex = chipIndex;
    if (!link.updateAdapterInfo(hw.usbId, info))
        return false;
    // Each optional field overwrites its value only when the answer carries it, so fields the
    // answer lacks keep earlier values. Kind, display name and chip index are overwritten every
    // time.
    if (info.bootloaderVersion)
        hw.infoText11 = *info.bootloaderVersion;
    if (info.bootloaderShm)
        bootloaderShm = *info.bootloaderShm;
    if (info.firmwareVersion)
        hw.firmwareVersion = *info.firmwareVersion;
    if (info.firmwareVersionMissing)
        hw.updateHint = std::make_pair(int32_t(2), std::string());
    if (info.firmwareShm)
        firmwareShm = *info.firmwareShm;
    chipIndex = info.chipIndex;
    if (info.chipSerial)
        hw.infoText6 = *info.chipSerial;
    deviceKind = info.kind.kind;
    hw.deviceName = info.kind.displayName;
    name = info.kind.displayName;
    // The adapter identity is taken only for kinds 1 and 2; other kinds keep whatever was there.
    if (deviceKind == 1 || deviceKind == 2)
        hw.adapterIdentity = info.adapterIdentity;
    // This only ever sets bootloaderMode: an answer without the flag leaves an earlier 1 in place.
    if (info.bootloaderMode) {
        bootloaderMode = 1;
        if (saysBootloader)
            *saysBootloader = true;
    }
    return true;
}

FirmwareImage Dornik::Sm::lookupFirmware() {
    // The target is built from the hardware info and the shm values of the last "ai" answer. An
    // exception is logged and yields an empty image, which Detected's open treats as nothing to
    // flash.
    const auto& hw = device->hardwareInfo;
    dornik::FirmwareTarget target;
    target.usbId = hw.usbId;
    target.deviceKind = deviceKind;
    target.chipIndex = chipIndex;
    target.bootloaderVersion = hw.infoText11;
    target.firmwareVersion = hw.firmwareVersion;
    target.bootloaderShm = bootloaderShm;
    return Plugin::guardedOr([&] {
        return dornik::lookupFirmware(firmwareFolder, target, logger, hw.connectionName);
    }, [&](const char* what) {
        logException(what);
        return FirmwareImage();
    });
}

FirmwareImage Dornik::Sm::parseFirmwareImage(const dornik::Json& object) const {
    return dornik::parseFirmwareImage(object);
}

bool Dornik::Sm::flashFirmware() {
    return Plugin::guardedOr([&] {
        // The flashing code is handed the pending image and a way to put the adapter into its
        // bootloader. An exception counts as a failed flash.
        return dornik::flashFirmware(link, pendingImage, [this] { return switchToBootloader(); }, logger,
                                     device->hardwareInfo.connectionName);
    }, [&](const char* what) {
        logException(what);
        return false;
    });
}

bool Dornik::Sm::waitFirmwareBlockRequest(int timeoutMs, int* block) {
    return dornik::waitFirmwareBlockRequest(link, timeoutMs, block);
}

void Dornik::Sm::setCanFilter(const std::set<int32_t>& ids) {
    // Only command mode has the line for commands: a K-line session may own it now.
    if (!inCommandMode()) {
        // A later call replaces an earlier pending set, so only the last one asked for is sent.
        pendingFilter = ids;
        return;
    }
    // Cleared so the next CanMode entry does not send an older set over this one.
    pendingFilter.reset();
    link.setCanFilter(ids);
}

void Dornik::Sm::receiveCan(const Plugin::CanPacket& received) {
    // Copied so the arrival time can be set to the device's clock before the frame goes to the
    // device (bus 1) and then to the CAN manager.
    Plugin::CanPacket frame = received;
    frame.time = device->now();
    device->dataFromBus(frame, 1, -1);
    canManager->onReceive(frame);
}

void Dornik::Sm::readEvents() {
    // At most 64 objects per call. Reads do not wait (timeout 0), and the loop ends at the first
    // call with no whole object. Only objects whose first key is "event" are handled; any other
    // object is read and dropped.
    for (int i = 0; i < kObjectsPerTick; ++i) {
        const auto object = link.readJsonObject(0);
        if (!object)
            return;
        if (!object->empty() && object->begin().key() == "event")
            link.handleEvent(*object);
    }
}

void Dornik::Sm::transmitCanFrames() {
    Plugin::CanPacket frame;
    int32_t packetId = 0;
    // Drains the device's bus-1 queue. A frame this command form cannot carry is logged with at
    // most 16 of its bytes and reported as written with false, so it is not retried.
    while (device->readCanPacket(1, frame, packetId)) {
        if (frame.data.size() > 8 || frame.extended) {
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Dornik %s: CAN TX dropped (%s): %03x %s", connName(),
                      frame.extended ? "29-bit id" : "more than 8 bytes", unsigned(frame.canId),
                      toHex(frame.data.substr(0, 16)).c_str());
            device->canPacketWritten(1, false);
            continue;
        }
        char head[32];
        // For example, id 0x7E0 gives "c1t 0x7e0 0x" followed by the frame's bytes in hex. The
        // buffer holds the prefix for any unsigned id.
        std::snprintf(head, sizeof head, "c1t 0x%03x 0x", unsigned(frame.canId));
        // Sent once: a resend would put the frame on the bus a second time.
        const std::string command = head + toHex(frame.data, false, false);
        // Any answer in time counts as sent, whatever its success flag. The frame is confirmed to
        // the host only then.
        if (device->writeTakenCanPacket(1, [&] { return link.execHwCmd(command, kTransmitTimeoutMs, 0).has_value(); }))
            confirmCanTransmit(frame, packetId);
    }
}

void Dornik::Sm::confirmCanTransmit(const Plugin::CanPacket& frame, int32_t packetId) {
    DeviceMachine::confirmBusTransmit(*device, frame, packetId);
    logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Sent, "Dornik %s: CAN TX: %03x %s", connName(),
              unsigned(frame.canId), toHex(frame.data).c_str());
}

// ---- Disconnected, Detected, UpdateRequired --------------------------------------------------------

Dornik::Detected::Detected(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.loss.disarm(); // as the shared Detected does: a probe's failure is no loss
    // Clears the adapter's firmware and mode information: the next open reads it again.
    sm.enterDetected();
    // Restarts the link's activity clock, so the idle keep-alive check measures from this entry.
    sm.link.restartActivity();
    // Looked up once per entry into Detected; the open below uses it up.
    sm.pendingImage = sm.lookupFirmware();
}

// A scan while detected goes back to Disconnected and reposts the scan there, so the adapter is
// probed anew.
sc::result Dornik::Detected::react(const EvScan& ev) { return DeviceMachine::repostAndEnter<Disconnected>(*this, ev); }

sc::result Dornik::Detected::react(const EvOpen&) {
    Sm& sm = context<Sm>();
    auto& hw = sm.device->hardwareInfo;
    // An adapter that fails while opened is gone: back to looking for it.
    return Plugin::withoutLogLine<Disconnected>(*this, [&]() -> sc::result {
        // The result is not checked: if the read fails, the values from the probe stand.
        sm.updateAdapterInfo();
        const uint32_t version = splitVersion(hw.firmwareVersion);
        if (!sm.pendingImage.empty()) {
            // Flashed once: a later open of this device object does not try the same file again.
            const FirmwareImage image = sm.pendingImage;
            const bool flashed = sm.flashFirmware();
            sm.pendingImage = FirmwareImage();
            // A failed flash in application mode keeps the adapter usable as is: the state stays
            // Detected with the port open. A failed flash that left the bootloader running can
            // only end in UpdateRequired.
            if (!flashed) {
                if (sm.bootloaderMode == 0) {
                    sm.setStatus(Device::HardwareStatus::PortOpen);
                    return discard_event();
                }
                hw.updateHint = std::make_pair(int32_t(2), std::string());
                return transit<UpdateRequired>();
            }
            // A new bootloader restarts the adapter as another USB device. The host is told to
            // replug it, and reattach makes every later probe of this object fail.
            if (image.type == FirmwareImage::Bootloader) {
                sm.device->writePluginResponse(Device::Packet(Device::PacketType::unplugAndReattach, boost::any(), 4));
                sm.reattach = 1;
                return transit<UpdateRequired>();
            }
            // Flashed application firmware is probed anew from Disconnected, which reads the new
            // version.
            return transit<Disconnected>();
        }
        // Worked with the constants: a version value of 2000500 sets kab only, and 2001000 sets
        // both kab and hardwareLogin.
        if (version > Sm::kKabFrom)
            sm.kab = 1;
        if (version > Sm::kHwLoginFrom)
            sm.hardwareLogin = 1;
        // If no update is required, the adapter is switched to its application. A failed switch
        // marks the update hint and still ends in UpdateRequired.
        if (!sm.updateRequired()) {
            if (sm.switchToApplication())
                return transit<Connected>();
            hw.updateHint = std::make_pair(int32_t(2), std::string());
        }
        return transit<UpdateRequired>();
    });
}

sc::result Dornik::Detected::react(const EvIterate&) {
    Sm& sm = context<Sm>();
    return sm.guardedReaction<Disconnected>(*this, [&]() -> sc::result {
        // Whatever the keep-alive's answer, the next check reads the result of the last write, so
        // only a port that no longer takes writes ends the Detected state.
        if (++Sm::detectedIterations % Sm::kDetectedKeepAliveEvery == 0)
            sm.link.execHwCmd(dornik::hwCmd::getFilter, Sm::kKeepAliveMs, 0);
        if (!sm.link.lastWriteResult())
            return transit<Disconnected>();
        return discard_event();
    });
}

sc::result Dornik::Detected::react(const EvLogin& ev) {
    // Logins are refused and logouts answered until the device is open.
    context<Sm>().refuseLogin(ev);
    return discard_event();
}

sc::result Dornik::Detected::react(const EvLogout& ev) {
    context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

sc::result Dornik::UpdateRequired::tick() {
    Sm& sm = context<Sm>();
    return sm.guardedIterate<Disconnected>(*this, sm.connName(), "CanMode", [&]() -> sc::result {
        // Checked on ticks whose counter has a low byte of zero (every 256th), and only after more
        // than 1000 ms without line activity. An unanswered getFilter means the adapter is gone.
        if ((counter & 0xFF) == 0 && sm.link.activity().elapsedMs() > Sm::kKeepAliveIdleMs &&
            !sm.link.execHwCmd(dornik::hwCmd::getFilter, Sm::kKeepAliveMs, 0)) {
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Dornik (%s): UpdateRequired -> Disconnected", sm.connName());
            return transit<Disconnected>();
        }
        return discard_event();
    });
}

// ---- CanMode, KklMode ----------------------------------------------------------------------------

Dornik::CanMode::CanMode(my_context ctx) : CableCanMode(ctx) {
    Sm& sm = context<Sm>();
    // On entry, an adapter in its bootloader is switched to its application, which also sets
    // command mode; otherwise only command mode is set. Then the filter held back during a K-line
    // session is sent.
    sm.guardModeEntry<EvClose>(*this, [&] {
        if (sm.bootloaderMode == 1)
            sm.switchToApplication();
        else
            sm.setCommandMode();
        if (sm.pendingFilter) {
            const std::set<int> ids = *sm.pendingFilter;
            // Reset before sending, so an exception in the send cannot leave it pending to be
            // resent.
            sm.pendingFilter.reset();
            sm.link.setCanFilter(ids);
        }
    });
}

sc::result Dornik::CanMode::enterKline(const EvLogin& ev) {
    // The login is reposted into the chosen K-line state, which handles it there.
    if (context<Sm>().hardwareLogin)
        return DeviceMachine::repostAndEnter<KklModeWithHwLogin>(*this, ev);
    return DeviceMachine::repostAndEnter<KklMode>(*this, ev);
}

sc::result Dornik::CanMode::tick() {
    Sm& sm = context<Sm>();
    // Events are read first, so received frames and any port loss are seen before the tick's work.
    // The loss is checked again after sending, as a failed write can be what names it.
    sm.readEvents();
    if (sm.loss.lost())
        return discard_event(); // named; EvClose is on its way
    sm.canManager->iterate();
    sm.transmitCanFrames();
    if (sm.loss.lost())
        return discard_event();
    // An unanswered keep-alive on a live line; a dead one was named as the loss it is.
    if ((counter & 0xFF) == 0 && sm.link.activity().elapsedMs() > Sm::kKeepAliveIdleMs &&
        !sm.link.execHwCmd(dornik::hwCmd::getFilter, Sm::kKeepAliveMs, 0) && !sm.loss.lost()) {
        logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Dornik (%s): Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty()) (CanMode)",
                  sm.connName());
        return transit<Disconnected>();
    }
    return discard_event();
}

Dornik::KklMode::KklMode(my_context ctx) : CableKlineMode(ctx) {
    Sm& sm = context<Sm>();
    // The line goes to 9600 for the K-line machine, passing through the application switch first
    // if a bootloader is still running.
    sm.guardModeEntry<EvClose>(*this, [&] { sm.setKklMode(); });
}

// ---- KklModeWithHwLogin --------------------------------------------------------------------------

Dornik::KklModeWithHwLogin::KklModeWithHwLogin(my_context ctx)
    : my_base(ctx), kline(context<Sm>(), makeKlineOptions(context<Sm>().ioOptions, true)) {
    // The port stays at the command rate: in this mode the adapter logs in on the K-line itself.
    Sm& sm = context<Sm>();
    sm.guardModeEntry<EvClose>(*this, [&] { sm.setCommandMode(); });
}

sc::result Dornik::KklModeWithHwLogin::react(const EvScan& ev) {
    // Both scan and close shut the K-line machine down first, then repost the event in
    // Disconnected.
    return DeviceMachine::closeAndRepost<Disconnected>(kline, *this, ev);
}
sc::result Dornik::KklModeWithHwLogin::react(const EvClose& ev) {
    return DeviceMachine::closeAndRepost<Disconnected>(kline, *this, ev);
}

sc::result Dornik::KklIdle::react(const EvLogin& ev) { return DeviceMachine::repostAndEnter<KklHwLogin>(*this, ev); }

sc::result Dornik::KklIdle::react(const EvIterate&) {
    // While idle, iterates only advance the K-line machine's counter.
    ++context<KklModeWithHwLogin>().kline.counter;
    return discard_event();
}

// Entered through a reposted login, which the reaction below answers.
Dornik::KklHwLogin::KklHwLogin(my_context ctx) : my_base(ctx) { timeout.start(kHwLoginTimeoutMs); }

sc::result Dornik::KklHwLogin::react(const EvLogin& ev) {
    Sm& sm = context<Sm>();
    logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
              "Dornik %s: K-line login refused: firmware %s logs in on the K-line itself, and no command for it is "
              "known",
              sm.connName(), logText(sm.device->hardwareInfo.firmwareVersion).c_str());
    // Answered as failed with InterfaceLoginFailed. The transition to CanMode brings the port back
    // through CanMode's entry.
    sm.writeLoginFailed(ev.params, ev.requestId, Reason::InterfaceLoginFailed);
    return transit<CanMode>();
}

// An iterate reaching this state returns to CanMode without answering any login.
sc::result Dornik::KklHwLogin::react(const EvIterate&) { return transit<CanMode>(); }
