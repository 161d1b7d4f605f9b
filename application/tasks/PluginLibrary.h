#pragma once

#include "filesystem/path.h"

#include <string>

// One opened shared library (the system's dynamic loader). Move-only; moving leaves the
// source closed. The library is closed when the owner goes away.
class PluginLibrary {
public:
    explicit PluginLibrary(const tarnex::filesystem::path& library);
    ~PluginLibrary();
    PluginLibrary(PluginLibrary&& other) noexcept;
    PluginLibrary& operator=(PluginLibrary&& other) noexcept;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool loaded() const { return handle != nullptr; }
    // Why opening failed, in the loader's words (a missing dependency, say); empty when open.
    const std::string& error() const { return loadError; }
    // The address of the exported symbol; null when it is missing or nothing is open.
    void* getSymbol(const char* name) const;

private:
    void* handle = nullptr;
    std::string loadError;
};
