#pragma once
// The Fennry interface: a USB CAN and K-line interface seen as a COM port that never leaves its
// text command protocol. CAN frames travel as commands and lines; the interface logs in to K-line
// ECUs itself (5-baud address, sync and key bytes reported as lines); the K-line session then
// runs in the shared K-line machine over a tunnelling port that turns every byte into a command.
#include "plugins/fennry/FennryLink.h"
#include "shared/adapters/DeviceBase.h"
#include "shared/kline/IoThread.h"

#include <cstdint>
#include <string>

class Fennry : public DeviceMachine::DeviceBase<Fennry> {
public:
    using Answer = FennryLink::Answer;
    using CommandLink = FennryLink::CommandLink;
    using RawComPort = FennryLink::RawComPort;

    struct States;
    struct Sm;
    struct Disconnected;
    struct Detected;
    struct UpdateRequired;
    struct Connected;
    struct CanMode;
    struct KklMode;
    struct KklIdle;
    struct KklLogin;
    struct LoginPause;
    struct LoginAttempt;
    struct AwaitLoginReport;
    struct AwaitSync;
    struct AwaitKeyByte1;
    struct AwaitKeyByte2;
    struct SendInvertedKeyByte;
    struct AwaitInvertedAddress;
    struct KklDiagnoseSession;

    static constexpr int32_t kUsbId = 0x16D00824;

    // The factory's seven values; the I/O thread options are for tests that step it by hand.
    Fennry(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option,
           const IoThreadOptions& ioOptions = IoThreadOptions());

    bool scan() override;
};
