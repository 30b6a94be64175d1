/*
 * Builds the host-facing device for the interface and decides what reaches its machine. The
 * constructor starts the machine only when there is a port. login refuses requests the interface
 * cannot serve at once. iterate reports a login result the machine holds before ticking it. scan
 * probes only a non-Bluetooth port whose recorded USB id is kUsbId.
 */
#include "plugins/wexley/Wexley.h"

#include "plugins/wexley/WexleySm.h"
#include "shared/framework/ComPort.h"

#include <cstdio>

Wexley::Wexley(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
               const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option)
    : DeviceBase(DeviceMachine::OpenStatus::AliveOnly, hostStartTime, exitFlag, port, basePath, responseQueue, logger,
                 option) {
    setName("Wexley");
    hardwareInfo.deviceName = "Wexley";
    acceptedUsbIds.insert(kUsbId);
    deviceType = 6;
    status = Device::HardwareStatus::Constructed;
    addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
    addBaudrate(BusId(BusId::KLine, 1), -1);
    addBaudrate(BusId(BusId::Any, 1), -1);
    for (int32_t f = 2; f <= 11; ++f) hardwareInfo.features.push_back(f);
    if (port)
        startMachine("Wexley", port);
}

void Wexley::login(const LoginParams& params, int32_t requestId) {
    if (Sm* sm = machine()) {
        int32_t open = -1;
        // When several connections are open, the loop keeps the last open id it sees.
        for (const auto& [id, connection] : connectionsSnapshot())
            if (connection && connection->isOpen()) open = id;
        // The first failing check wins, in order: an open connection, then the bus, then the
        // address. E.g. bus {KLine,1}, address 0x10 and nothing open gives "address 0x10 is not
        // the OBD address 0x33".
        const bool busServed = params.bus == BusId(BusId::KLine, 1) || params.bus == BusId(BusId::Any, -1);
        char why[96] = "";
        if (open >= 0)
            std::snprintf(why, sizeof why, "connection %d is still open", int(open));
        else if (!busServed)
            std::snprintf(why, sizeof why, "bus {%d,%d} is not served", int(params.bus.type), int(params.bus.number));
        else if (params.address != kObdAddress)
            std::snprintf(why, sizeof why, "address 0x%02X is not the OBD address 0x%02X", unsigned(params.address),
                          unsigned(kObdAddress));
        if (why[0]) {
            // Refused at once; the machine's own connection stays what it is. Reason 0 tells the
            // host nothing: the line says why.
            sm->refuseLoginBecause(params, requestId, Device::FailureReason::NoReason, why);
            return;
        }
    }
    // Without a port there is no interface: the login is still answered.
    DeviceBase::login(params, requestId);
}

// A tick that reports a result does nothing else. The connection id is set from the host's answer
// even for a failed login, EvDiagnoseSession follows only a LoggedIn one, and the machine gets no
// EvIterate until the next call.
void Wexley::iterate() {
    if (!machine()) return;
    Sm& m = *machine();
    if (m.resultReady) {
        m.resultReady = 0;
        m.connectionId = loginCommandResult(m.loginResult, m.pendingRequestId);
        if (m.loginResult.state == Device::LoginState::LoggedIn) m.process_event(EvDiagnoseSession());
        return;
    }
    m.process_event(EvIterate());
    m.repeats.flush();
}

// No probe runs without a machine, on a Bluetooth port, or when the recorded USB id is not kUsbId.
// Otherwise one EvScan decides, using the machine's found flag.
bool Wexley::scan() {
    Sm* sm = machine();
    if (!sm || port->portType() == zelq::ComPort::BluetoothPort || hardwareInfo.usbId != kUsbId) return false;
    sm->process_event(EvScan());
    return sm->found != 0;
}
