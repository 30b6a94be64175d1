#pragma once
// One emulated connection: a thread that takes the host's requests from the connection's queues,
// asks the Emu for the recorded answers, applies the canned behaviours (cleared fault memories,
// routine sequences) and sends the answers back as ECU data.
#include "plugins/gantry/AnswerTable.h"
#include "plugins/gantry/Gantry.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

class Emu;

class Gantry::Worker {
public:
    Worker(Gantry* device, int32_t connectionId, std::shared_ptr<Emu> emu, EmuAnswers initialAnswers);
    ~Worker(); // stops and joins
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void requestStop() { stop = true; }
    void join();

    const int32_t connectionId;
    std::atomic<bool> stop{false};

private:
    void run();
    void intake(Plugin::ConnectionInfo& connection);
    void delivery(Plugin::ConnectionInfo& connection);
    void patchFaultMemory(const std::string& request);
    void emulateRoutines(std::string& answer);

    Gantry* const device;
    std::shared_ptr<Emu> emu;
    EmuAnswers answers;
    bool requestPending = false;
    int32_t routineStep = 0;
    int32_t routinePolls = 0;
    bool idMode = false;
    bool resultToggle = true;
    std::string lastRequest;
    std::string protocolText; // for the log, escaped
    std::thread thread;       // last: starts once everything above is set
};
