#pragma once
// The ECU emulator device: a login loads the address's recording into an Emu, registers the
// connection and starts one worker thread for it; the worker answers the host's requests from
// the recording. No hardware.
#include "plugins/gantry/AnswerTable.h"
#include "shared/framework/Hardware.h"

#include <memory>
#include <string>
#include <vector>

class Emu;

class Gantry : public Plugin::HardwareUsb {
public:
    struct SmKwp1281; // builds the answer table of a KWP1281 recording (GantrySmKwp1281.h)
    class Worker;     // one emulated connection (GantryWorker.h)

    Gantry(const int64_t* hostStartTime, const ExitFlag* exitFlag, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    ~Gantry() override;

    void login(const LoginParams& params, int32_t requestId) override;
    void logout(int32_t connectionId) override;
    bool open() override;
    bool scan() override;

    // Like transmitConfirmationConnection, but the packet carries the given id.
    void transmitConfirmationConnectionWithId(int32_t id, int32_t connectionId, const std::string& data,
                                              int32_t address);

    // Text from a recording, escaped for the HTML log and cut to a sane length.
    static std::string logSafe(const std::string& text);

    // How long a failed login waits before it is answered (ms).
    static constexpr uint32_t kFailedLoginDelayMs = 2000;

    std::string dataFolder;
    std::vector<std::shared_ptr<Worker>> workers; // one per open connection, in creation order

private:
    bool addressConnected(int32_t address) const;
    // Stops the given workers together, then waits for each.
    static void stopAndJoin(std::vector<std::shared_ptr<Worker>>& stopping);
};
