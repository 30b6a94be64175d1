#pragma once
// The stand-in for the host application: loads one plug-in, owns what it hands the device, calls
// the device's operations from the caller's thread in the documented order and drains its answers.
// One operation may come from another thread, as from the real host's user interface: cancelLogin,
// which stops a login running on the host's thread inside the device (the devices' cancel paths
// touch nothing but their flags). While the host's thread is inside the device, insideDevice()
// says so, so another thread can show what the device logs meanwhile.
#include "host/HostContext.h"
#include "host/PluginLibrary.h"
#include "shared/framework/Hardware.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace host {

class Host {
public:
    // Loads the plug-in and creates its device with the given port (owned by the caller, may be
    // null; it must outlive the Host) and base path. std::runtime_error when loading or the
    // factory fails.
    explicit Host(const std::string& pluginPath, zelq::ComPort* port = nullptr, const std::string& basePath = "");
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    HostContext& context() { return context_; }
    const PluginLibrary& library() const { return library_; }
    Plugin::Hardware& device() { return *device_; }

    bool scan() {
        Inside in(inside_);
        return device_->scan();
    }
    bool open() {
        Inside in(inside_);
        return device_->open();
    }
    bool openEmulator() {
        Inside in(inside_);
        return device_->openEmulator();
    }
    void login(const LoginParams& params, int32_t requestId) {
        Inside in(inside_);
        device_->login(params, requestId);
    }
    // From the host's thread or any other, while the device exists.
    void cancelLogin(int32_t requestId) { device_->cancelLogin(requestId); }
    void logout(int32_t connectionId) {
        Inside in(inside_);
        device_->logout(connectionId);
    }
    void iterate() {
        Inside in(inside_);
        device_->iterate();
    }
    void close() {
        Inside in(inside_);
        device_->close();
    }
    // Puts a request packet into the device's queues the way the host does.
    void writeConnectionQueue(const Device::Packet& packet, bool urgent = false) {
        device_->writeConnectionQueue(packet, urgent);
    }
    void writeBusQueue(const Device::Packet& packet) { device_->writeBusQueue(packet); }
    // The queue a frame for the bus goes into; null when the device has no channel there. Held
    // by the caller, it outlives a channel the device replaces.
    boost::shared_ptr<zelq::PacketQueue> busQueue(const BusId& bus) const;
    // Takes the very packet the host queued (by its sequence) back out of the queue, unless the
    // device has taken it already: true when it was still there, and then the device never sees
    // it. The queue's own mutex settles a device thread taking it at the same moment.
    static bool takeBack(zelq::PacketQueue& queue, const Device::Packet& packet);
    // True while the host's thread is inside one of the device's operations above.
    bool insideDevice() const { return inside_.load(); }

    std::vector<Device::Packet> takePackets() { return context_.takePackets(); }
    std::vector<LogEntry> takeLogEntries() { return context_.takeLogEntries(); }

    // Sets the exit flag, then deletes the device through its virtual destructor.
    void destroyDevice();

private:
    struct Inside {
        explicit Inside(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
        ~Inside() { flag_.store(false); }
        std::atomic<bool>& flag_;
    };

    HostContext context_;
    PluginLibrary library_;
    zelq::ComPort* port_;
    Plugin::Hardware* device_ = nullptr;
    std::atomic<bool> inside_{false};
};

} // namespace host
