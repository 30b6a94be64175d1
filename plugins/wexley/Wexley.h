#pragma once
// An FTDI-based OBD interface that does the OBD work itself: it searches the vehicle's protocol,
// frames the requests for the bus it found and returns the ECU answers. The device has no K-line or
// CAN stack: it speaks the interface's byte-coded commands at 9600 baud, reports one OBD connection
// (functional address 0x33) to the host and cuts the interface's data frames into ECU messages.
#include "shared/adapters/DeviceBase.h"

#include <cstdint>
#include <string>

class Wexley : public DeviceMachine::DeviceBase<Wexley> {
public:
    Wexley(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option);

    // Refuses at once what the interface cannot serve; the rest goes to the machine.
    void login(const LoginParams& params, int32_t requestId) override;
    // A login result the machine holds is reported first, on its own tick.
    void iterate() override;
    bool scan() override;

    static constexpr int32_t kUsbId = 0x0403BCF0;
    static constexpr int32_t kObdAddress = 0x33;

    // The machine and its states.
    struct EvDiagnoseSession;
    struct States;
    struct Disconnected;
    struct Detected;
    struct Connected;
    struct LoggingIn;
    struct DiagnoseSession;
    class Sm;
};
