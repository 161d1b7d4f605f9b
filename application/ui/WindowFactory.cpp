/*
 * Picks the progress display when the updater starts: a window from the module if every step
 * towards one succeeds, the console otherwise. openModuleWindow looks at the environment, finds
 * and loads the module, checks its table and opens a window; the step that gives up puts its
 * reason in `why`, which ends up in the log. ModuleWindow then wraps the opened handle, and
 * loadedModule keeps the code behind it in memory.
 */
#include "ui/WindowFactory.h"

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "tasks/PluginLibrary.h"
#include "ui/ConsoleWindow.h"
#include "ui/gtk/WindowModule.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = tarnex::filesystem;

namespace {

// Forwards the calls to the module, which may take them from any thread.
class ModuleWindow final : public Window {
public:
    ModuleWindow(const ZorvaneWindowModule& module_, void* window_) : module(module_), window(window_) {}
    // Closing hands the handle back to the module for freeing, so this object must be its only
    // owner.
    ~ModuleWindow() override { module.close(window); }

    void setProgress(double progress) override { module.setProgress(window, progress); }
    void setTitle(std::string title) override { module.setTitle(window, title.c_str()); }
    void setStatus(std::string status) override { module.setStatus(window, status.c_str()); }
    void begin() override { module.begin(window); }
    void setIndeterminate(bool indeterminate) override { module.setIndeterminate(window, indeterminate ? 1 : 0); }

private:
    const ZorvaneWindowModule& module;
    void* const window;
};

// The loaded module, never closed: a toolkit cannot be unloaded safely once initialised, and
// a window thread stuck with a dead display still runs the module's code.
PluginLibrary* loadedModule = nullptr;

// A variable that is set but empty counts as not set, so an empty DISPLAY does not ask for a
// window.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

std::optional<fs::path> findModule(std::string& why) {
    const fs::path folder = tarnex::platform::getApplicationExecutableName({}).parent_path();
    const std::vector<fs::path> candidates = {
        folder.parent_path() / "lib" / "zorvane" / zorvaneWindowModuleFile,
        folder / zorvaneWindowModuleFile,
    };
    fs::posix_filesystem filesystem;
    // The first candidate found wins, so an installed module goes before one beside the
    // executable.
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (filesystem.exists(candidate, ec))
            return candidate;
    }
    why = "no window module at " + candidates[0].toUnixyPath() + " or " + candidates[1].toUnixyPath();
    return std::nullopt;
}

std::unique_ptr<Window> openModuleWindow(std::string& why) {
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        why = "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
        return nullptr;
    }
    const char* forced = std::getenv("ZORVANE_CONSOLE_WINDOW");
    if (forced && *forced && std::string(forced) != "0") {
        why = "ZORVANE_CONSOLE_WINDOW is set";
        return nullptr;
    }
    const std::optional<fs::path> file = findModule(why);
    if (!file)
        return nullptr;
    auto library = std::make_unique<PluginLibrary>(*file);
    if (!library->loaded()) {
        why = "cannot load " + file->toUnixyPath() + ": " + library->error();
        return nullptr;
    }
    // From here on nothing frees the library, even when a later check refuses it; until here the
    // unique_ptr cleans up after a failed load.
    loadedModule = library.release();
    const auto entry =
        reinterpret_cast<ZorvaneWindowModuleEntry>(loadedModule->getSymbol(zorvaneWindowModuleEntry));
    const ZorvaneWindowModule* module = entry ? entry() : nullptr;
    if (!module) {
        why = file->toUnixyPath() + " has no " + zorvaneWindowModuleEntry;
        return nullptr;
    }
    // The version is read before any function of the table is called, since another version may
    // lay the rest out differently.
    if (module->version != zorvaneWindowModuleVersion) {
        why = file->toUnixyPath() + " has interface version " + std::to_string(module->version) + ", not " +
              std::to_string(zorvaneWindowModuleVersion);
        return nullptr;
    }
    // Starts out empty so that `why` gets a terminated text even if nothing is written.
    char reason[512] = "";
    void* window = module->open(reason, sizeof reason);
    if (!window) {
        why = reason;
        return nullptr;
    }
    LOG(Info) << "Progress window: " << file->toUnixyPath();
    return std::make_unique<ModuleWindow>(*module, window);
}

} // namespace

std::unique_ptr<Window> makeProgressWindow() {
    std::string why;
    if (std::unique_ptr<Window> window = openModuleWindow(why))
        return window;
    LOG(Info) << "Progress on the terminal: " << why;
    return std::make_unique<ConsoleWindow>();
}
