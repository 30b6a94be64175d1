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

} // namespace host
