#pragma once
// A loaded shared object (dlopen) and its symbols.
#include <stdexcept>
#include <string>

namespace platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    // Loads the file now (RTLD_NOW | RTLD_LOCAL); std::runtime_error with the loader's text on failure.
    // keepMapped: unloading never unmaps the file, so objects made by its code (vtables, payload
    // holders) stay usable until the process ends.
    explicit SharedLibrary(const std::string& path, bool keepMapped = false);
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool isLoaded() const { return handle_ != nullptr; }
    const std::string& path() const { return path_; }
    // The address of an exported symbol, or nullptr.
    void* symbol(const std::string& name) const;
    template <class Fn>
    Fn function(const std::string& name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }
    void unload();

private:
    void* handle_ = nullptr;
    std::string path_;
};

} // namespace platform
