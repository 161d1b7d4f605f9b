#include "tasks/PluginLibrary.h"

#include <dlfcn.h>

#include <utility>

PluginLibrary::PluginLibrary(const tarnex::filesystem::path& library) {
    // RTLD_LOCAL keeps the core's symbols to itself; RTLD_NOW reports missing dependencies
    // here rather than in the middle of its run.
    handle = ::dlopen(library.toUnixyPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        loadError = why ? why : "unknown loader error";
    }
}

PluginLibrary::~PluginLibrary() {
    if (handle)
        ::dlclose(handle);
}

PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), loadError(std::move(other.loadError)) {}

PluginLibrary& PluginLibrary::operator=(PluginLibrary&& other) noexcept {
    if (this != &other) {
        if (handle)
            ::dlclose(handle);
        handle = std::exchange(other.handle, nullptr);
        loadError = std::move(other.loadError);
    }
    return *this;
}

void* PluginLibrary::getSymbol(const char* name) const {
    if (!handle)
        return nullptr;
    return ::dlsym(handle, name);
}
