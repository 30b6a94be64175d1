#include "host/Host.h"

#include <stdexcept>

namespace host {

Host::Host(const std::string& pluginPath, zelq::ComPort* port, const std::string& basePath)
    : library_(pluginPath), port_(port) {
    context_.basePath = basePath;
    device_ = library_.create(context_, port_);
    if (!device_)
        throw std::runtime_error(std::string(library_.factoryName()) + " of " + pluginPath + " made no device");
}

Host::~Host() { destroyDevice(); }

void Host::destroyDevice() {
    if (!device_)
        return;
    context_.requestExit();
    delete device_;
    device_ = nullptr;
}

boost::shared_ptr<zelq::PacketQueue> Host::busQueue(const BusId& bus) const {
    const auto it = device_->buses.find(bus);
    return it == device_->buses.end() ? boost::shared_ptr<zelq::PacketQueue>() : it->second.queue;
}

bool Host::takeBack(zelq::PacketQueue& queue, const Device::Packet& packet) {
    const int32_t sequence = packet.sequence;
    return queue.removeIf([sequence](const Device::Packet& queued) { return queued.sequence == sequence; }) > 0;
}

} // namespace host
