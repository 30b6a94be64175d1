#pragma once
// The plain K-line cable: a serial or FTDI USB cable with a K-line transceiver and no firmware of
// its own. The device has no machine of its own; it owns one K-line interface machine for its
// whole life and turns the host's calls into that machine's events. It recognises known cable
// models by their FTDI texts, remembers the ports on which an ECU was found, and offers the
// options "interface", "fastInit" and "preLoginBusIdleTime".
#include "shared/framework/Hardware.h"
#include "shared/kline/IoThread.h"

#include <cstdint>
#include <memory>
#include <string>

namespace SmKkl {
class Sm;
}

class Marrow : public Plugin::HardwareSerial {
public:
    // The factory's seven values; the I/O thread options are for tests that step it by hand.
    Marrow(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option,
           const IoThreadOptions& ioOptions = IoThreadOptions());
    ~Marrow() override;

    void login(const LoginParams& params, int32_t requestId) override;
    void cancelLogin(int32_t requestId) override;
    void logout(int32_t connectionId) override;
    void iterate() override;
    bool scan() override;
    bool open() override;
    bool openEmulator() override;
    void close() override;
    void applyHardwarePreselectionOptions() override;

    // The machine (null when the host gave no port).
    SmKkl::Sm* machine() const { return machine_.get(); }

    // Limits of the bus idle time before a login, seconds.
    static constexpr double kMinBusIdleTime = 0.5;
    static constexpr double kMaxBusIdleTime = 7.0;

private:
    bool knownCable() const;
    // The cable's line: let go when the K-line machine leaves service for Disconnected (a lost or
    // silent cable), opened again by the next scan.
    void releaseLineIfLost(int32_t statusBefore);
    bool probeCable();   // scan: reclaim the line, probe, let it go when nothing is found
    bool probeOnLine();  // the probe itself
    int registeredConnections() const;
    // "std::exception <what>", or "unknown exception" for one that is none.
    void logException(const char* what);
    // What the settings file's back end reported (unreadable, moved aside, not saved), one line each.
    void logRegistryNotices();
    void refuseOption(const char* key, const std::string& value, const std::string& wanted);

    std::unique_ptr<SmKkl::Sm> machine_;
    CancelFlag cancelFlag_{0};   // its address goes to the machine
    bool idleAutomatic_ = false; // the kept bus idle time came from "auto"
};
