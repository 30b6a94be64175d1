#pragma once
// ASCII-CAN adapters on a serial port: one CAN channel, bus {6,1}, at 500 kbit/s; no K-line, no OBD
// mode. The device has no machine of its own: it owns one ASCII-CAN driver for its whole life and
// turns the host's calls into that driver's events.
#include "shared/framework/Hardware.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace Pindor {
class Sm;
}

class PindorComport : public Plugin::HardwareSerial {
public:
    PindorComport(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
                  const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    ~PindorComport() override;

    void login(const LoginParams& params, int32_t requestId) override;
    void logout(int32_t connectionId) override;
    void iterate() override;
    bool scan() override;
    bool open() override;
    void setCanFilter(const std::set<int32_t>& canIds) override;

    // The driver (null when the host gave no port).
    Pindor::Sm* driver() const { return driver_.get(); }

    static constexpr int32_t kDeviceType = 7;
    static constexpr int32_t kBaudrate = 500000;

private:
    void writePendingResults();

    std::unique_ptr<Pindor::Sm> driver_;
};
