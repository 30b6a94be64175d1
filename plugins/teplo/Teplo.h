#pragma once
// The Teplo family of FTDI K-line/CAN cables. The serial line itself picks the personality: CAN
// mode at 833333 baud with RTS on and DTR off (a small byte-framed command protocol), K-line mode
// at 9600 baud with RTS off (a plain K-line for the shared K-line machine). CAN connections run in
// the CAN stack, which this device feeds. Cable models are told apart by their USB id and EEPROM texts.
#include "plugins/teplo/TeploFrames.h"
#include "shared/adapters/DeviceBase.h"
#include "shared/kline/IoThread.h"

#include <cstdint>
#include <string>

class Teplo : public DeviceMachine::DeviceBase<Teplo> {
public:
    struct States;
    struct Sm;
    struct Disconnected;
    struct Detected;
    struct Connected;
    struct CanMode;
    struct KklMode;

    static std::string encodeCanId(int32_t canId) { return TeploFrames::encodeCanId(canId); }

    static constexpr uint32_t kKgcp1UsbId = 0x0403BEA7;

    // The factory's seven values; the I/O thread options are for tests that step it by hand.
    Teplo(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
          HostResponseQueue* responseQueue, Logger* logger, uint8_t option,
          const IoThreadOptions& ioOptions = IoThreadOptions());

    bool scan() override;

    bool canOnly() const { return canOnly_; }

private:
    void applyCableTable();

    bool canOnly_ = false;
};
