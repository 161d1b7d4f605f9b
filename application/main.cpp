#include "main.h"

#include "io/File.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "platform/Platform.h"
#include "tasks/StartLibrary.h"
#include "tasks/UpdateTasks.h"
#include "tasks/Window.h"
#include "utils/LauncherConfiguration.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include <algorithm>
#include <clocale>

namespace fs = tarnex::filesystem;
namespace platform = tarnex::platform;

namespace {

bool hasArgument(const std::vector<std::string>& arguments, const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

void showBox(const Settings& settings, const std::string& text) {
    platform::showMessageBox(text, settings.messageBoxTitle);
}

fs::path stagingFolder(const Settings& settings) {
    return settings.tmpDir / fs::path::fromAbstractPath("VantorStaging");
}

// The Windows uninstall: what the installer put beside the executable.
int uninstall() {
    LOG(Info) << "Uninstalling Zorvane Launcher";
    for (const char* name : {"tmp", "game", "runtime", "tools", "nativelog.txt", "launcherLog.txt", "launcher.dll"})
        File(fs::path::fromAbstractPath(name)).remove();
    return 0;
}

} // namespace

Settings commonSetup(std::vector<std::string>& arguments) {
    std::setlocale(LC_ALL, "");
    Settings settings(arguments);
    printRuntimeInfo(settings);
    return settings;
}

bool updateCommonComponents(tarnex::net::NetQueue& queue, Settings& settings, Window& window,
                            LauncherConfiguration& configuration) {
    if (configuration.shouldUpdateLauncher()) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Game launcher outdated!";
        const bool useJar = platform::shouldUseJar();
        const std::optional<UpdateEntry>& entry =
            useJar ? configuration.getLauncherJarEntry() : configuration.getLauncherEntry();
        if (!entry || !UpdateVantorComponent(queue, {*entry}, Settings::getApplicationName(),
                                             settings.launcherComponentDir, stagingFolder(settings), window)) {
            showBox(settings, useJar ? settings.updateLegacyLauncherFailedMessage
                                     : settings.updateNativeLauncherFailedMessage);
            return false;
        }
    }
    if (configuration.shouldUpdateJavaRuntime()) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Runtime outdated!";
        const std::optional<UpdateEntry>& entry = configuration.getJavaRuntimeEntry();
        if (!entry || !UpdateVantorComponent(queue, {*entry}, "Java runtime", settings.javaDir,
                                             stagingFolder(settings), window)) {
            showBox(settings, settings.updateRuntimeFailedMessage);
            return false;
        }
    }
    return true;
}

int commonMain(tarnex::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments) {
    Settings settings = commonSetup(arguments);
    if (!settings.checkValidStartDirectory()) {
        SENTRY_EVENT_LOG(Error) << "Invalid start directory!";
        showBox(settings, settings.startDirectoryError);
        return 1;
    }
    if (!settings.checkValidApplicationDirectory()) {
        SENTRY_EVENT_LOG(Error) << "Could not access application directory.";
        showBox(settings, settings.applicationDirectoryError);
        return 1;
    }

    if (platform::isWindows()) {
        if (hasArgument(arguments, "--clean"))
            return uninstall();
        if (hasArgument(arguments, "--repair")) {
            LOG(Info) << "Triggering Windows repair flow";
            return 0;
        }
        LauncherConfiguration configuration(queue, settings);
        if (configuration.shouldUpdateBootstrap()) {
            SENTRY_BREADCRUMB_LOG(Info, Update) << "Updating bootstrap...";
            if (UpdateBootstrap(queue, *configuration.getBootstrapEntry(), *window, settings))
                return 0;
            showBox(settings, settings.updateNativeLauncherFailedMessage);
            return 1;
        }
        if (!updateCommonComponents(queue, settings, *window, configuration)) {
            SENTRY_EVENT_LOG(Error) << "Updating common component failed!";
            return 1;
        }
        const bool started = platform::shouldUseJar() ? StartJar(settings) : StartLibrary(settings, 0, nullptr);
        if (started)
            return 0;
        SENTRY_EVENT_LOG(Error) << (platform::shouldUseJar() ? "Start jar failed!" : "Start library failed!");
        showBox(settings, settings.startRuntimeFailedMessage);
        return 1;
    }

    // macOS and Linux: this flow only updates; the launcher executable relaunches itself
    // and starts the launcher core afterwards.
    if (platform::isOSX() || platform::isLinux()) {
        LauncherConfiguration configuration(queue, settings);
        if (configuration.shouldUpdateBootstrap()) {
            SENTRY_BREADCRUMB_LOG(Info, Update) << "Updating bootstrap...";
            if (UpdateBootstrap(queue, *configuration.getBootstrapEntry(), *window, settings))
                return 0;
            SENTRY_EVENT_LOG(Error) << "Updating bootstrap failed!";
            showBox(settings, settings.updateNativeLauncherFailedMessage);
            return 1;
        }
        if (updateCommonComponents(queue, settings, *window, configuration))
            return 0;
        SENTRY_EVENT_LOG(Error) << "Updating common component failed!";
        return 1;
    }

    SENTRY_EVENT_LOG(Error) << "Unrecognized OS!";
    return 0;
}
