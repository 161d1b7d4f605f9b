// The Linux launcher executable. It never updates in its own process: when something is
// outdated it runs the updater executable beside it, waits, and starts itself again.
#include "main.h"

#include "config/BootstrapConfig.h"
#include "credits/Credits.h"
#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "platform/Platform.h"
#include "platform/UpdateLock.h"
#include "platform/UserAgent.h"
#include "tasks/StartLibrary.h"
#include "tasks/UpdateTasks.h"
#include "utils/LauncherConfiguration.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"
#include "vantor/Manifests.h"
#include "vantor/Staging.h"

#include <algorithm>
#include <iostream>
#include <optional>

namespace fs = tarnex::filesystem;
namespace platform = tarnex::platform;

namespace {

// A relaunched run may run the updater once more only after a bootstrap self-update (the
// new bootstrap then brings the other components up); anything still outdated after that
// would loop for ever.
bool mayRunUpdater(const std::string& relaunchedAfter) {
    return relaunchedAfter.empty() || relaunchedAfter == "bootstrap";
}

fs::path updaterExecutable(const Settings& settings) {
    return settings.applicationDir / fs::path::fromAbstractPath("zorvane-updater");
}

int runLauncher(int argc, char** argv) {
    const std::string relaunchedAfter = takeRelaunchMark();
    LauncherConfiguration::setBootstrapUpdatedThisStart(relaunchedAfter == "bootstrap");
    createErrorReportingClient();
    SENTRY_BREADCRUMB_LOG(Info, Startup) << "Running launcher bootstrap (version " << BootstrapBuildConfig.version << ")";
    registerLicenseTypes();
    const fs::path logPath = Settings::getAppDataFolder() / fs::path::fromAbstractPath("launcher_log.txt");

    std::vector<std::string> arguments(argv, argv + argc);
    bool launcherUi = false;
    for (const std::string& argument : arguments)
        launcherUi = launcherUi || argument == "--launcherui";
    fs::posix_filesystem filesystem;
    if (!launcherUi)
        logging::open(filesystem, logPath, false);

    Settings settings = commonSetup(arguments);

    // Only an install that replaces itself must be writable; a packaged bootstrap is
    // updated by its package manager and runs from a read-only place.
    std::error_code ec;
    if (isSelfUpdatingInstall(settings) && !filesystem.is_writable(settings.executablePath, ec)) {
        LOG(Error) << "main executable is not writable: " << settings.executablePath;
        platform::showMessageBox(settings.notWritableMessage, settings.messageBoxTitle);
        return -1;
    }
    if (!tarnex::net::initialize()) {
        platform::showMessageBox(settings.networkInitFailedMessage, settings.messageBoxTitle);
        return -1;
    }
    vantor::init();
    tarnex::net::NetQueue queue(utils::getUserAgent());
    // From the first update decision until the relaunch or the hand-over: a second launcher
    // waits here, then finds everything current.
    platform::UpdateLock updateLock;
    if (settings.updateBehaviour != UpdateBehaviour::Skip)
        holdUpdateLock(updateLock, settings);
    LauncherConfiguration configuration(queue, settings);

    const bool runUpdater = configuration.needsUpdate() && mayRunUpdater(relaunchedAfter);
    std::string stagingProblem;
    if (runUpdater && !vantor::prepareStagingFolder(filesystem, stagingFolder(settings), stagingProblem)) {
        // As after a failed update check: what is installed starts.
        std::cerr << stagingProblem << std::endl;
    } else if (runUpdater) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "We need to update - starting the updater.";
        const fs::path install = settings.applicationDir.parent_path();
        platform::ChildProcess updater;
        updater.executable = updaterExecutable(settings);
        updater.directory = install.toUnixyPath();
        updater.arguments = {"--nativePath", install.toUnixyPath(), "--nativeStartupPath",
                             settings.applicationDir.toUnixyPath(), "--nativeExecutable",
                             settings.executablePath.toUnixyPath()};
        updater.arguments.insert(updater.arguments.end(), argv + std::min(argc, 1), argv + argc);
        // The updater must not update the bootstrap again either.
        if (relaunchedAfter == "bootstrap")
            updater.environment = {{relaunchMarkVariable, relaunchedAfter}};
        // It updates under this process's hold of the update lock.
        if (updateLock.held()) {
            updater.environment.push_back(updateLock.inheritance());
            updater.inheritedDescriptors = updateLock.descriptors();
        }
        updater.wait = true;
        const std::optional<int> status = platform::spawnProcess(updater);
        if (!status || *status != 0) {
            SENTRY_EVENT_LOG(Error) << "Updater failed for some reason... exiting with error.";
            return 1;
        }
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Updater succeeded and exited.";
        updateLock.release();
        relaunch(argc, argv, settings, configuration.shouldUpdateBootstrap() ? "bootstrap" : "components");
        return 0;
    } else if (configuration.needsUpdate()) {
        if (settings.updateBehaviour == UpdateBehaviour::Force)
            SENTRY_BREADCRUMB_LOG(Info, Update) << "The forced update has run; starting the launcher core.";
        else
            SENTRY_EVENT_LOG(Error) << "Components are still outdated after an update; starting the installed launcher core.";
    }

    updateLock.release();
    if (StartLibrary(settings, argc, argv))
        return 0;
    configuration.invalidateVersions();
    return 1;
}

} // namespace

int bootstrapMain(int argc, char** argv) {
    const int code = runLauncher(argc, argv);
    endErrorReporting();
    return code;
}

int relaunch(int argc, char** argv, const Settings& settings, const std::string& updated) {
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Bootstrap is relaunching because of an update.";
    platform::ChildProcess child;
    child.executable = settings.executablePath;
    child.arguments.assign(argv + std::min(argc, 1), argv + argc);
    child.environment = {{relaunchMarkVariable, updated}};
    child.wait = false;
    // The new process starts the log file afresh; lines this one writes from here on (its
    // queues shutting down) would land at this process's old file offset inside the new
    // log, so they go nowhere.
    logging::setLogHandler([](std::string_view) {});
    platform::spawnProcess(child);
    return 0;
}
