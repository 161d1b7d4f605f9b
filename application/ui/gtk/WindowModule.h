#pragma once

// The C interface of the progress-window module (zorvane-window-gtk.so). The updater loads
// the module with dlopen, so the executable itself never links a toolkit and still runs on
// a machine without one. Any change to the table below raises the version; a module of
// another version is not used.
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t zorvaneWindowModuleVersion = 1;
inline constexpr const char* zorvaneWindowModuleEntry = "zorvane_window_module";
inline constexpr const char* zorvaneWindowModuleFile = "zorvane-window-gtk.so";

extern "C" {

// Every function may be called from any thread; the module draws on a thread of its own.
// Texts are UTF-8 (invalid bytes are shown replaced) and are copied before the call returns.
struct ZorvaneWindowModule {
    std::uint32_t version; // zorvaneWindowModuleVersion of the module's build
    // Opens a window on the display the environment names. Null when that cannot be done
    // (no toolkit display, or the display did not answer in time), with the reason written to
    // `why` (at most whySize bytes, NUL-terminated).
    void* (*open)(char* why, std::size_t whySize);
    // The calls of the updater's Window, in the same meaning (progress on a 0..100 scale).
    void (*setProgress)(void* window, double progress);
    void (*setTitle)(void* window, const char* title);
    void (*setStatus)(void* window, const char* status);
    void (*begin)(void* window);
    void (*setIndeterminate)(void* window, int indeterminate);
    // Takes the window off the screen and frees it. Returns within a couple of seconds even
    // when the display no longer answers; the window must not be used afterwards.
    void (*close)(void* window);
};

// The module's one exported symbol, named by zorvaneWindowModuleEntry.
using ZorvaneWindowModuleEntry = const ZorvaneWindowModule* (*)();

} // extern "C"
