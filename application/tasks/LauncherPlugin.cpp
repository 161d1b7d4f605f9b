/*
 * Binds a launcher library's plain C entry points to callable members. The constructor opens the
 * library, checks its interface version, looks up the symbols and keeps the library open only when
 * the required ones are present. Afterwards the public methods forward to the stored entries,
 * turning std::string arguments into C strings. An entry that was not found keeps its built-in
 * default, so callers need no null checks, but they read status() to learn whether a real library
 * is behind the calls.
 */
#include "tasks/LauncherPlugin.h"

namespace {

// The cast is unchecked, so Function must match the signature the library exports under this name.
// A missing symbol stays null, and callers test for that before calling or storing the result.
template <class Function>
Function lookUp(const PluginLibrary& library, const char* name) {
    return reinterpret_cast<Function>(library.getSymbol(name));
}

} // namespace

int RunLauncherAdaptor(RunLauncherFunction entry, const char* first, const char* second, const char* third, int argc,
                       char** argv) {
    return entry(first, second, third, argc, argv);
}

// After a failed load the defaults stay in place: RunLauncher returns 1, GetABIVersion returns -1
// and the setters do nothing.
LauncherPlugin::LauncherPlugin(const tarnex::filesystem::path& libraryPath, LauncherType type)
    : launcherType(type),
      runEntry([](const char*, const char*, const char*, int, char**) { return 1; }),
      versionInfoEntry([](const char*, const char*, const char*) {}),
      licenseInfoEntry([](const char*) {}),
      manifestUrlEntry([](const char*) {}),
      abiVersionEntry([] { return -1; }),
      loggerEntry([](logging::LogHandle*) {}) {
    PluginLibrary opened(libraryPath);
    if (!opened.loaded()) {
        loadStatus = LoadStatus::LoadErrorNotPresent;
        loaderMessage = opened.error();
        return;
    }

    // A missing required entry point, or an interface other than version 1, ends the load;
    // `opened` closes the library again on the way out, and no entry point of it is kept.
    auto abiVersion = lookUp<GetABIVersionFunction>(opened, "GetABIVersion");
    // The null test must come first, because the second half already runs code from the library. A
    // library that answers 2 is refused here, before its other entry points are looked up.
    if (!abiVersion || abiVersion() != 1) {
        loadStatus = LoadStatus::LoadErrorABIMismatch;
        return;
    }
    auto run = lookUp<RunLauncherFunction>(opened, "RunLauncher");
    auto versionInfo = lookUp<SetBootstrapVersionInfoFunction>(opened, "SetBootstrapVersionInfo");
    if (!run || !versionInfo) {
        loadStatus = LoadStatus::LoadErrorABIMismatch;
        return;
    }
    abiVersionEntry = abiVersion;
    runEntry = run;
    versionInfoEntry = versionInfo;

    if (auto licenseInfo = lookUp<SetBootstrapLicenseInfoFunction>(opened, "SetBootstrapLicenseInfo"))
        licenseInfoEntry = licenseInfo;
    if (auto logger = lookUp<SetLoggerFunction>(opened, "SetLogger"))
        loggerEntry = logger;

    auto setLauncherType = lookUp<SetLauncherTypeFunction>(opened, "SetLauncherType");
    if (launcherType == LauncherType::Zorvane && setLauncherType)
        setLauncherType("zorvane");
    launcherType = LauncherType::Zorvane;

    if (auto manifestUrl = lookUp<SetUpdateManifestURLFunction>(opened, "SetUpdateManifestURL"))
        manifestUrlEntry = manifestUrl;

    // The stored entries point into the library's code, so it must stay open as long as this
    // object. Moving empties `opened`, whose destructor then closes nothing.
    library.emplace(std::move(opened));
    loadStatus = LoadStatus::Loaded;
}

int LauncherPlugin::GetABIVersion() { return abiVersionEntry(); }

int LauncherPlugin::RunLauncher(const std::string& gameDataDirectory, const std::string& reserved,
                                const std::string& lockDirectory, int argc, char** argv) {
    return runEntry(gameDataDirectory.c_str(), reserved.c_str(), lockDirectory.c_str(), argc, argv);
}

void LauncherPlugin::SetBootstrapVersionInfo(const std::string& version, const std::string& commitHash,
                                             const std::string& buildTime) {
    versionInfoEntry(version.c_str(), commitHash.c_str(), buildTime.c_str());
}

void LauncherPlugin::SetBootstrapLicenseInfo(const std::string& credits) { licenseInfoEntry(credits.c_str()); }

void LauncherPlugin::SetUpdateManifestURL(const std::string& url) { manifestUrlEntry(url.c_str()); }

void LauncherPlugin::SetLogger(logging::LogHandle* log) { loggerEntry(log); }
