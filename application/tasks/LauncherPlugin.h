#pragma once

#include "tasks/PluginLibrary.h"

#include "filesystem/path.h"
#include "logging/Log.h"
#include "reflection/TypeInfo.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// LoadErrorNotPresent: opening the library failed. LoadErrorABIMismatch: a required entry
// point is missing, or the interface is not version 1. Printed with reflection::toString
// ("INVALID" for a value outside the enumeration).
REFLECTED_ENUM_TYPED(LoadStatus, std::int32_t, NotLoaded = 0, LoadErrorNotPresent = 1, LoadErrorABIMismatch = 2,
                     LoadErrorBadType = 3, Loaded = 4);

enum class LauncherType : std::int32_t {
    Zorvane = 0,
};

// The entry points of a launcher-core library, plain C names looked up at load time.
extern "C" {
using GetABIVersionFunction = int (*)();
using RunLauncherFunction = int (*)(const char* gameDataDirectory, const char* reserved, const char* lockDirectory,
                                    int argc, char** argv);
using SetBootstrapVersionInfoFunction = void (*)(const char* version, const char* commitHash, const char* buildTime);
using SetBootstrapLicenseInfoFunction = void (*)(const char* credits);
using SetLoggerFunction = void (*)(logging::LogHandle* log);
using SetLauncherTypeFunction = void (*)(const char* launcherType);
using SetUpdateManifestURLFunction = void (*)(const char* url);
}

// Calls a raw run entry with the five arguments unchanged.
int RunLauncherAdaptor(RunLauncherFunction entry, const char* first, const char* second, const char* third, int argc,
                       char** argv);

// The launcher core loaded from a library. Only the interface version 1 is accepted; the
// optional entry points keep do-nothing defaults when the library lacks them. The texts
// passed on are alive only for the duration of each call.
class LauncherPlugin {
public:
    LauncherPlugin(const tarnex::filesystem::path& library, LauncherType type);

    LoadStatus status() const { return loadStatus; }
    // The loader's reason when the status is LoadErrorNotPresent.
    const std::string& loadError() const { return loaderMessage; }
    LauncherType GetLauncherType() const { return launcherType; }

    int GetABIVersion();
    int RunLauncher(const std::string& gameDataDirectory, const std::string& reserved, const std::string& lockDirectory,
                    int argc, char** argv);
    void SetBootstrapVersionInfo(const std::string& version, const std::string& commitHash,
                                 const std::string& buildTime);
    void SetBootstrapLicenseInfo(const std::string& credits);
    void SetUpdateManifestURL(const std::string& url);
    void SetLogger(logging::LogHandle* log);

private:
    LauncherType launcherType;
    std::function<int(const char*, const char*, const char*, int, char**)> runEntry;
    std::function<void(const char*, const char*, const char*)> versionInfoEntry;
    std::function<void(const char*)> licenseInfoEntry;
    std::function<void(const char*)> manifestUrlEntry;
    std::function<int()> abiVersionEntry;
    std::function<void(logging::LogHandle*)> loggerEntry;
    LoadStatus loadStatus = LoadStatus::NotLoaded;
    std::string loaderMessage;
    std::optional<PluginLibrary> library;
};
