#pragma once
// The Dornik USB CAN/K-line adapter (and the JSON-firmware edition of the Fennry interface). The
// baud rate picks its way of working: at 12345678 it takes CR-ended commands and answers with JSON
// objects (CAN frames travel as commands and events); at 9600 the port is the K-line itself, for
// the shared K-line machine.
#include "shared/adapters/DeviceBase.h"
#include "shared/kline/IoThread.h"

#include <cstdint>
#include <string>

class Dornik : public DeviceMachine::DeviceBase<Dornik> {
public:
    struct States;
    struct Sm;
    struct Disconnected;
    struct Detected;
    struct UpdateRequired;
    struct Connected;
    struct CanMode;
    struct KklMode;
    struct KklModeWithHwLogin;
    struct KklIdle;
    struct KklHwLogin;

    static constexpr int32_t kUsbIdDornik = int32_t(0xFE925201u);
    static constexpr int32_t kUsbIdFennry = int32_t(0xFE92DA01u);

    // The factory's seven values; the I/O thread options are for tests that step it by hand.
    Dornik(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option,
           const IoThreadOptions& ioOptions = IoThreadOptions());

    bool scan() override;
};
