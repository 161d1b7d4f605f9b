#include "tasks/StartLibrary.h"

#include "config/BootstrapConfig.h"
#include "credits/Credits.h"
#include "io/File.h"
#include "platform/Platform.h"
#include "tasks/LauncherPlugin.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include "logging/Log.h"
#include "net/PlatformNetwork.h"

#include <sstream>
#include <system_error>

using tarnex::filesystem::path;
namespace platform = tarnex::platform;

namespace {

// Null when none of the three platforms matches; StartLibrary tests for that before it appends the
// name to the component folder.
const char* libraryFileName() {
    if (platform::isWindows())
        return "launcher.dll";
    if (platform::isOSX())
        return "launcher.bundle";
    if (platform::isLinux())
        return "liblauncher.so";
    return nullptr;
}

} // namespace

bool StartLibrary(Settings& settings, int argc, char** argv) {
    tarnex::filesystem::posix_filesystem filesystem;
    std::error_code ec;
    path workDir = filesystem.absolute_path(settings.workDir, ec);
    if (ec) {
        SENTRY_EVENT_LOG(Error) << "Could not determine absolute path for GameDataDirectory!";
        return false;
    }
    path componentDir = filesystem.absolute_path(settings.launcherComponentDir, ec);
    if (ec) {
        SENTRY_EVENT_LOG(Error) << "Could not determine absolute path for the core launcher component!";
        return false;
    }
    const char* fileName = libraryFileName();
    if (!fileName) {
        SENTRY_EVENT_LOG(Error) << "StartLibrary: No suitable branch for this OS";
        return false;
    }
    path library = componentDir / fileName;

    SENTRY_BREADCRUMB_LOG(Info, Startup) << "Starting " << library;

    LauncherPlugin plugin(library, LauncherType::Zorvane);
    if (plugin.status() != LoadStatus::Loaded) {
        std::ostringstream message;
        message << "Couldn't load launcher core from " << library << ": " << reflection::toString(plugin.status());
        if (!plugin.loadError().empty())
            message << " (" << plugin.loadError() << ")";
        SENTRY_BREADCRUMB_LOG(Error, Startup) << message.str();
        platform::showMessageBox(message.str(), settings.messages.messageBoxTitle);
        return false;
    }

    SENTRY_BREADCRUMB_LOG(Info, Startup) << "Running launcher!";
    if (logging::isOpen()) {
        LOG(Info) << "Logging is open, passing it to Launcher Core.";
        plugin.SetLogger(logging::share());
    }
    plugin.SetBootstrapVersionInfo(BootstrapBuildConfig.version, BootstrapBuildConfig.commitHash,
                                   BootstrapBuildConfig.buildTime);
    plugin.SetBootstrapLicenseInfo(getSerializedCredits());
    plugin.SetUpdateManifestURL(BootstrapBuildConfig.updateManifestUrl);

    std::string lockDir = settings.lockDir ? settings.lockDir->toUnixyPath() : std::string();
    int result = plugin.RunLauncher(workDir.toUnixyPath(), std::string(), lockDir, argc, argv);
    SENTRY_BREADCRUMB_LOG(Info, Shutdown) << "Launcher ended with " << result;
    // The library is released with the plugin, after its run entry has returned.
    return true;
}

bool StartJar(Settings& settings) {
    // The java command treats what follows the main class as arguments for the program, not for
    // the virtual machine. Everything appended below therefore reaches the launcher's main method,
    // and an option for the virtual machine would have to stand before the class name.
    std::vector<std::string> arguments = {"-cp", (settings.launcherComponentDir / settings.launcherJarName).toUnixyPath(),
                                          settings.javaMainClass};
    if (platform::getOSFriendlyName().find("Windows 10") != std::string::npos)
        arguments.push_back("--winTen");
    const platform::ProxyInformation& proxy = platform::ProxyInformation::instance;
    // Host and port are passed only as a pair; a host without a port adds no proxy arguments at
    // all.
    if (!proxy.proxyHost.empty() && !proxy.proxyPort.empty()) {
        arguments.insert(arguments.end(), {"--proxyHost", proxy.proxyHost, "--proxyPort", proxy.proxyPort});
    }
    std::vector<std::string> javaArguments = settings.getJavaArguments();
    arguments.insert(arguments.end(), javaArguments.begin(), javaArguments.end());

    File java(settings.javaDir / platform::getJavaExecutablePath());
    return java.launchApplication(arguments, settings.workDir.toUnixyPath(), true);
}
