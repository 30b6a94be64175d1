#pragma once
// The Qadro interface: an FTDI-based box with firmware of its own, one CAN channel and one K-line,
// spoken to at 500000 baud in XOR-checked byte frames. The interface logs in to K-line ECUs
// itself; the K-line session then runs in the shared K-line machine over a tunnelling port.
// CAN connections run in the CAN stack, which this device feeds.
#include "plugins/qadro/QadroFrames.h"
#include "plugins/qadro/QadroRawComPort.h"
#include "shared/adapters/DeviceBase.h"
#include "shared/kline/IoThread.h"

#include <cstdint>
#include <string>

class Qadro : public DeviceMachine::DeviceBase<Qadro> {
public:
    using HwCommand = QadroFrames::HwCommand;
    using CommandTable = QadroFrames::CommandTable;
    using RawComPort = QadroFrames::RawComPort;

    struct States;
    struct Sm;
    struct Disconnected;
    struct Detected;
    struct Connected;
    struct CommandMode;
    struct CanMode;
    struct KklMode;
    struct KklIdle;
    struct KklLogin;
    struct LoginPause;
    struct AwaitLoginAnswer;
    struct KklDiagnoseSession;

    static constexpr int32_t kUsbId = 0x24931011;

    // The factory's seven values; the I/O thread options are for tests that step it by hand.
    Qadro(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
          HostResponseQueue* responseQueue, Logger* logger, uint8_t option,
          const IoThreadOptions& ioOptions = IoThreadOptions());

    bool scan() override;
};
