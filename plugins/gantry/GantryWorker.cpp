/*
 * Runs one emulated connection on its own thread. Each pass of the loop looks the connection up
 * and, once it is registered, takes at most one queued request (intake) and sends any pending
 * answers (delivery), then sleeps 1 ms. intake confirms the request, fetches the recorded answers
 * and patches the answer table after fault-clearing requests. delivery runs each answer through
 * emulateRoutines, which may swap in a canned routine result, and then reports completion except
 * on KWP1281. Routine state is kept per worker, except the result of the second routine set, which
 * is shared by the whole process under a mutex.
 */
#include "plugins/gantry/GantryWorker.h"

#include "plugins/gantry/Emu.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Payloads.h"

#include <boost/any.hpp>

#include <mutex>

namespace {

// Builds the string from raw bytes, so zero bytes are kept.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// Canned frames that emulateRoutines sends as they stand.
const std::string kNegativeRoutine = bytes({0x7F, 0x31, 0x22});
const std::string kResultFrame4 = bytes({0x71, 0xBA, 0x00, 0x01, 0x04, 0x01, 0x69, 0x00, 0x27, 0x46, 0x88, 0x31, 0xC8, 0x00, 0x17, 0x65, 0xF2});
const std::string kResultFrame6 = bytes({0x71, 0xBA, 0x00, 0x01, 0x06, 0x01, 0x69, 0x00, 0x27, 0x46, 0x88, 0x31, 0xC8, 0x00, 0x17, 0x65, 0xF2});
const std::string kResultFrame7 = bytes({0x71, 0xBA, 0x00, 0x01, 0x07, 0x01, 0x69, 0x00, 0x27, 0x46, 0x88, 0x31, 0xC8, 0x00, 0x17, 0x65, 0xF2});
const std::string kShortResult = bytes({0x71, 0xBA, 0x01, 0x02, 0x03, 0x03, 0x04, 0x03, 0xFF});
const std::string kLongResult = bytes({0x71, 0xBA, 0x01, 0x02, 0x02, 0x01, 0x69, 0x00, 0x25, 0x00, 0x87, 0x31, 0xC8, 0x00, 0x17, 0x66, 0x0C});
const std::string kIdentificationResult =
    bytes({0x71, 0xBA, 0x01, 0x0A, 0x04, 0xDA, 0x1B}) + "8K0915105F  MLA 291118IF26" + bytes({0xFF});
const std::string kIdentificationAnswer = bytes({0x71, 0xBA, 0x01, 0x0A, 0x81});

// Shared by every worker of the process: the result the second routine set reports.
std::mutex currentResultMutex;
// kShortResult is defined above in this file, so it is already initialised here; the start and
// stop requests also reset to it.
std::string currentResult = kShortResult;

void setCurrentResult(const std::string& value) {
    std::lock_guard<std::mutex> lock(currentResultMutex);
    currentResult = value;
}

// It returns a copy, so the lock is released before the answer is sent.
std::string readCurrentResult() {
    std::lock_guard<std::mutex> lock(currentResultMutex);
    return currentResult;
}

} // namespace

// protocolText reads the emu member, which is declared and so initialised before it. By then the
// parameter e has been moved from.
Gantry::Worker::Worker(Gantry* owner, int32_t id, std::shared_ptr<Emu> e, EmuAnswers initialAnswers)
    : connectionId(id), device(owner), emu(std::move(e)), answers(std::move(initialAnswers)),
      protocolText(Gantry::logSafe(emu->ecu.info.protocol)), thread([this] { run(); }) {}

// join checks joinable, so destroying a worker that stopAndJoin already joined is harmless.
Gantry::Worker::~Worker() {
    requestStop();
    join();
}

void Gantry::Worker::join() {
    if (thread.joinable()) thread.join();
}

void Gantry::Worker::run() {
    platform::setCurrentThreadPriority(platform::ThreadPriority::Highest);
    // The answers a KWP1281 ECU sends by itself after the login go out before the first request is
    // taken, so a request queued at once does not replace them.
    bool initialAnswers = !answers.empty();
    // Initial answers skip intake on the first registered pass only. initialAnswers is cleared
    // whether or not that pass sent anything.
    while (!stop) {
        // findConnection looks up under the device's connections lock and inserts nothing.
        if (auto connection = device->findConnection(connectionId)) {
            // Until the connection is registered, and after logout removes it, the loop does
            // nothing but poll.
            if (connection->registered) {
                if (!initialAnswers) intake(*connection);
                initialAnswers = false;
                delivery(*connection);
            }
        }
        platform::sleepMs(1);
    }
}

void Gantry::Worker::intake(Plugin::ConnectionInfo& connection) {
    // This wait happens even when the queue is empty, so an idle pass takes about 51 ms.
    platform::sleepMs(50);
    Device::Packet request;
    if (!connection.popRequest(request)) return;
    const auto* payload = boost::any_cast<Device::Parameter::Data::ConnectionPacket>(&request.data);
    if (!payload) return; // only writeConnection packets are queued, and they carry one

    // Stored so that delivery can complete this request by its id.
    connection.currentRequestId = request.id;
    connection.requestSent(device->now());
    connection.sessionFlag = 0;
    device->transmitConfirmationConnectionWithId(request.id, connectionId, payload->data, payload->address);

    // emulateRoutines matches this text against fixed strings such as "31 b8 00 01".
    lastRequest = toHex(payload->data);
    logPrintf(device->logger, LogType::Device, LogPriority::Data, LogColour::Sent, "Gantry %s: write [PC -> ECU] %s",
              protocolText.c_str(), lastRequest.c_str());
    // The lookup comes before the patch, so the patch's table changes apply from the next request
    // on. Only the KWP1281 branch also replaces the answers fetched here.
    answers = emu->lookup(payload->data);
    requestPending = true;
    patchFaultMemory(payload->data);
}

// This changes only this connection's Emu, since each login builds its own. KWP1281 service 0x05
// makes "07" answer "fc ff ff 88" and also sends that answer now. OBD2 0x04 sets "03" and "07" to
// zeroed answers from address 16.
void Gantry::Worker::patchFaultMemory(const std::string& request) {
    if (request.empty()) return;
    const auto first = static_cast<unsigned char>(request[0]);
    AnswerTable& table = emu->ecu.answers;
    if (emu->ecu.protocolId == Device::Protocol::Kwp1281 && first == 0x05) {
        // Fault codes cleared: from now on the fault memory reads empty.
        table["07"] = AnswerList{{"fc ff ff 88", -1}};
        answers = EmuAnswers{{bytes({0xFC, 0xFF, 0xFF, 0x88}), -1}};
    } else if (emu->ecu.protocolId == Device::Protocol::Obd2 && first == 0x04) {
        table["03"] = AnswerList{{"43 00 00 00 00 00 00", 16}};
        table["07"] = AnswerList{{"47 00 00 00 00 00 00", 16}};
    }
}

void Gantry::Worker::delivery(Plugin::ConnectionInfo& connection) {
    if (!answers.empty()) {
        platform::sleepMs(50);
        for (auto& answer : answers) {
            // A request with no recorded answer never reaches here, so it gets no canned routine
            // answer either.
            emulateRoutines(answer.first);
            device->dataFromConnection(connectionId, answer.first, answer.second);
            const std::string hex = toHex(answer.first);
            // Answers with an address of 0 or more are logged with it; -1 means none.
            if (answer.second >= 0)
                logPrintf(device->logger, LogType::Device, LogPriority::Data, LogColour::Received,
                          "Gantry %s: read_  [PC &lt;- ECU] Addr: 0x%02x Data: %s", protocolText.c_str(),
                          unsigned(answer.second), hex.c_str());
            else
                logPrintf(device->logger, LogType::Device, LogPriority::Data, LogColour::Received,
                          "Gantry %s: read_   [PC &lt;- ECU] %s", protocolText.c_str(), hex.c_str());
        }
        answers.clear();
        // intake clears this flag and delivered answers set it again.
        connection.sessionFlag = 1;
    }
    // This fires once per request, even one with no answers. The initial answers never set
    // requestPending, so they are never completed.
    if (requestPending) {
        requestPending = false;
        if (connection.protocol != Device::Protocol::Kwp1281)
            device->responseComplete(connection.currentRequestId, connectionId);
    }
}

// Canned behaviour of a few routines, by the last request and by the answer itself; every step
// acts once per answer.
void Gantry::Worker::emulateRoutines(std::string& answer) {
    // First set: a routine that runs in steps and is polled for its result.
    if (lastRequest == "31 b8 00 01") {
        // Start: the first start sets step 1 and is answered positively; a repeat start before the
        // stop request gets the negative answer.
        if (routineStep == 0) {
            answer = bytes({0x71, 0xB8, 0x00, 0x01});
            routineStep = 1;
            routinePolls = 0;
        } else {
            answer = kNegativeRoutine;
        }
    } else if (lastRequest == "31 b9 00 01") {
        // Each accepted call raises the step and restarts the poll count; before a start it is
        // refused.
        if (routineStep < 1) {
            answer = kNegativeRoutine;
        } else {
            routinePolls = 0;
            routineStep += 1;
            answer = bytes({0x71, 0xB9, 0x00, 0x01});
        }
    } else if (lastRequest == "31 ba 00 01") {
        // For example: start (step 1), then the next call (step 2), and polls get frame 7. After a
        // third call (step 3) an odd step gives frame 6. At step 4 or 6, polls 1 to 20 give frame
        // 7 and later ones frame 6; from step 8 the answer is frame 4.
        routinePolls += 1;
        if (routineStep % 2 == 1)
            answer = kResultFrame6;
        else if (routineStep >= 7)
            answer = kResultFrame4;
        else if (routineStep < 3 || routinePolls <= 20)
            answer = kResultFrame7;
        else
            answer = kResultFrame6;
    } else if (lastRequest == "32 b8 00 01") {
        // Stop: the answer is fixed and both counters go back to zero.
        answer = bytes({0x72, 0xB8, 0x00, 0x01, 0x62});
        routineStep = 0;
        routinePolls = 0;
    }

    // Second set: a routine whose result toggles between a short and a long one.
    if (lastRequest == "31 b8 01 02") {
        // Start and stop both reset the shared result to the short one.
        answer = bytes({0x71, 0xB8, 0x01, 0x02});
        resultToggle = true;
        setCurrentResult(kShortResult);
    } else if (lastRequest == "31 b9 01 02") {
        // The first call after a start turns the toggle false and gives the long result, and the
        // next call gives the short one again. The toggle belongs to this worker but the result is
        // shared, so another connection can change what a poll here reads.
        resultToggle = !resultToggle;
        answer = bytes({0x71, 0xB9, 0x01, 0x02});
        setCurrentResult(resultToggle ? kShortResult : kLongResult);
    } else if (lastRequest == "31 ba 01 02") {
        answer = readCurrentResult();
    } else if (lastRequest == "32 b8 01 02") {
        answer = bytes({0x72, 0xB8, 0x01, 0x02});
        resultToggle = true;
        setCurrentResult(kShortResult);
    }

    // Third set, by the answer: an identification mode that replaces one result.
    if (answer == bytes({0x71, 0xB8, 0x01, 0x0A}))
        idMode = false;
    else if (answer == bytes({0x71, 0xB9, 0x01, 0x0A}))
        idMode = true;
    else if (answer == bytes({0x72, 0xB8, 0x01, 0x0A}))
        idMode = false;
    // These checks see the answer after the sets above may have rewritten it. Only an answer
    // exactly equal to kIdentificationAnswer is replaced.
    if (idMode && answer == kIdentificationAnswer) answer = kIdentificationResult;
}
