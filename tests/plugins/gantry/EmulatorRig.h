/*
 * Runs a Gantry device in-process against a capturing host whose base path is a temporary folder,
 * so a test can write encrypted recordings into its emu/ subfolder, log in to their addresses and
 * exchange requests. The device is built on the first call to device() and reports through the
 * host capture, which waitFor, countOf, answers and exchange read back. The test key setting is
 * held for the rig's life, so recordings written with the test key can be decrypted at login.
 */
#pragma once
// A Gantry device built in-process on the fast clock, with its recordings in a temporary base folder.
#include "plugins/gantry/Gantry.h"
#include "plugins/gantry/RecordingContainer.h"
#include "platform/Time.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Payloads.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/plugins/gantry/GantryTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace gantrytest {

inline std::string b(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

class EmulatorRig {
public:
    // The emu folder and base path are set before any device exists, since the device is
    // constructed from host_.basePath().
    EmulatorRig() : key_(kKeyHex) {
        std::filesystem::create_directory(dir_.file("emu"));
        host_.context().basePath = dir_.path();
    }
    // The device, and with it its workers, goes before the host capture and temporary folder it
    // writes to.
    ~EmulatorRig() { device_.reset(); }

    void addRecording(int32_t address, const std::string& text) {
        char name[16];
        // Named from the address's low byte in two lower-case hex digits: 0x10 gives "0x10.ecx",
        // 0x1ff gives "0xff.ecx".
        std::snprintf(name, sizeof name, "0x%02x.ecx", unsigned(address) & 0xFFu);
        writeFile(dir_.file("emu/") + name, GantryRecording::encryptContainer(
                                                testKey(), GantryRecording::compressRecording(text),
                                                GantryRecording::randomIv()));
    }

    Gantry& device() {
        if (!device_)
            device_.reset(new Gantry(host_.startTime(), host_.exitFlag(), host_.basePath(), host_.queue(),
                                     host_.logger(), 0));
        return *device_;
    }
    void destroyDevice() { device_.reset(); }
    fixtures::HostCapture& host() { return host_; }
    FastClock& clock() { return clock_; }

    // Logs in and returns the result (login answers before it returns).
    LoginCommandResult login(int32_t address, int32_t requestId) {
        LoginParams params;
        params.bus = BusId{4, 1};
        params.address = address;
        device().login(params, requestId);
        // Matched by request id, as results of earlier logins stay in the capture until the host
        // is cleared.
        for (const auto& r : host_.loginResults())
            if (r.first == requestId) return r.second;
        ADD_FAILURE() << "no login result for request " << requestId;
        return LoginCommandResult();
    }

    void send(int32_t connectionId, const std::string& data, int32_t requestId, bool urgent = false) {
        Device::Packet packet(Device::PacketType::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connectionId, 0.0, data, -1));
        // The request id is set on the packet so its confirmations and completion can be counted
        // by id.
        packet.id = requestId;
        device().writeConnectionQueue(packet, urgent);
    }

    // Waits (real time, bounded) until the condition holds over the packets sent so far.
    bool waitFor(const std::function<bool()>& condition, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            host_.collect();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // One last look after the deadline, so a condition met during the final sleep still
        // counts.
        host_.collect();
        return condition();
    }

    size_t countOf(int32_t type, int32_t id) {
        size_t n = 0;
        for (const auto& p : host_.packets())
            if (p.type == type && p.id == id) ++n;
        return n;
    }
    bool completed(int32_t requestId) { return countOf(Device::PacketType::responseComplete, requestId) > 0; }

    // The data answers of one connection, as "hex@address".
    std::vector<std::string> answers(int32_t connectionId) {
        std::vector<std::string> out;
        for (const auto& c : host_.connectionPackets(Device::PacketType::dataFromConnection))
            if (c.connectionId == connectionId) out.push_back(toHex(c.data) + "@" + std::to_string(c.address));
        return out;
    }

    // Sends one request and waits for its response-complete notice; returns the answers it brought.
    std::vector<std::string> exchange(int32_t connectionId, const std::string& data, int32_t requestId) {
        // Answers already present are counted first so only those that arrived for this request
        // are returned; on a timeout the test fails but still gets whatever came.
        const size_t before = answers(connectionId).size();
        send(connectionId, data, requestId);
        EXPECT_TRUE(waitFor([&] { return completed(requestId); })) << "request " << requestId;
        std::vector<std::string> all = answers(connectionId);
        return std::vector<std::string>(all.begin() + long(before), all.end());
    }

private:
    FastClock clock_;
    TempDir dir_;
    ScopedKeySetting key_;
    fixtures::HostCapture host_;
    std::unique_ptr<Gantry> device_;
};

} // namespace gantrytest
