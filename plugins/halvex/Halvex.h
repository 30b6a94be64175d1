#pragma once
// The multi-mode USB interface: one serial port, three personalities (plain K-line, AT-command
// OBD interpreter, ASCII-CAN adapter) chosen by reserved baud rates. The device turns the host's
// calls into events of its machine (Halvex::Sm, plugins/halvex/HalvexSm.h), which picks the
// personality each request needs.
#include "shared/adapters/DeviceBase.h"
#include "shared/kline/IoThread.h"

#include <cstdint>
#include <string>

class Halvex : public DeviceMachine::DeviceBase<Halvex> {
public:
    // The machine, its states and events (defined in HalvexSm.h).
    struct States;
    class Sm;
    struct Disconnected;
    struct Detected;
    struct UpdateRequired;
    struct Connected;
    struct CanMode;
    struct KklMode;
    struct Obd2Mode;

    static constexpr int32_t kUsbIdPlain = 0x16C02AA2;
    static constexpr int32_t kUsbIdGrisbo = 0x16C02AA7;
    static constexpr int32_t kUsbIdTarnel = 0x16C02AAE;

    // The factory's seven values; the K-line I/O options are for tests that step its thread by hand.
    Halvex(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option,
           const IoThreadOptions& klineIo = IoThreadOptions());

    bool scan() override;
};
