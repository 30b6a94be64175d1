/*
 * Owns one handle from dlopen, closed by dlclose when the object is destroyed, moved over or
 * unloaded early. A move hands the handle on and leaves the source empty, so only one object ever
 * closes it.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace platform {

SharedLibrary::SharedLibrary(const std::string& path, bool keepMapped) : path_(path) {
    // RTLD_NOW resolves every symbol here, so an unresolved one fails the constructor instead of a
    // later call. keepMapped adds RTLD_NODELETE, which keeps the code mapped after dlclose.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (keepMapped ? RTLD_NODELETE : 0));
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (why ? why : "unknown error"));
    }
}

SharedLibrary::~SharedLibrary() { unload(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = nullptr;
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = nullptr;
    }
    return *this;
}

void* SharedLibrary::symbol(const std::string& name) const {
    if (!handle_)
        return nullptr;
    // Clears any earlier error so that dlerror after this lookup reports only this lookup.
    dlerror();
    return dlsym(handle_, name.c_str());
}

void SharedLibrary::unload() {
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

} // namespace platform
