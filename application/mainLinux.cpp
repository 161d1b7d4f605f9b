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

    std::vector<std::string> arguments(argv, argv + argc);
    bool launcherUi = false;
    for (const std::string& argument : arguments)
        launcherUi = launcherUi || argument == "--launcherui";
    fs::posix_filesystem filesystem;
    std::error_code logFolderProblem;
    if (!launcherUi)
        logFolderProblem = openRunLog("launcher_log.txt");

    Settings settings = commonSetup(arguments);
    if (!settings.checkValidStartDirectory()) {
        SENTRY_EVENT_LOG(Error) << "Invalid start directory!";
        platform::showMessageBox(settings.messages.startDirectoryError, settings.messages.messageBoxTitle);
        return 1;
    }
    // The log lives in the default data folder; with --workDir elsewhere the run goes on
    // without it.
    if (logFolderProblem)
        platform::showMessageBox(settings.messages.folderMessage(Settings::getAppDataFolder(), logFolderProblem),
                                 settings.messages.messageBoxTitle);

    // An install the user cannot write (a shared one, owned by root) is simply not
    // self-updated; the update decision says so.
    if (!tarnex::net::initialize()) {
        platform::showMessageBox(settings.messages.networkInitFailedMessage, settings.messages.messageBoxTitle);
        return -1;
    }
    vantor::init();
    tarnex::net::NetQueue queue(utils::getUserAgent());
    // From the first update decision until the relaunch or the hand-over: a second launcher
    // waits here, then finds everything current.
    platform::UpdateLock updateLock;
    if (settings.updateBehaviour != UpdateBehaviour::Skip)
        holdUpdateLock(updateLock, settings);
    LauncherConfiguration configuration(queue, settings, [&settings] {
        std::cerr << settings.messages.connectingMessage << std::endl;
    });

    // Runs the updater under this process's hold of the update lock, then starts this
    // executable again; no value when the updater failed.
    auto updateAndRelaunch = [&](const std::vector<std::string>& extra) -> std::optional<int> {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "We need to update - starting the updater.";
        const fs::path install = settings.applicationDir.parent_path();
        platform::ChildProcess updater;
        updater.executable = updaterExecutable(settings);
        updater.directory = install.toUnixyPath();
        updater.arguments = {"--nativePath", install.toUnixyPath(), "--nativeStartupPath",
                             settings.applicationDir.toUnixyPath(), "--nativeExecutable",
                             settings.executablePath.toUnixyPath()};
        updater.arguments.insert(updater.arguments.end(), argv + std::min(argc, 1), argv + argc);
        updater.arguments.insert(updater.arguments.end(), extra.begin(), extra.end());
        // The updater must not update the bootstrap again either.
        if (relaunchedAfter == "bootstrap")
            updater.environment = {{relaunchMarkVariable, relaunchedAfter}};
        if (updateLock.held()) {
            updater.environment.push_back(updateLock.inheritance());
            updater.inheritedDescriptors = updateLock.descriptors();
        }
        updater.wait = true;
        const std::optional<int> status = platform::spawnProcess(updater);
        if (!status || *status != 0)
            return std::nullopt;
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Updater succeeded and exited.";
        updateLock.release();
        relaunch(argc, argv, settings, configuration.shouldUpdateBootstrap() ? "bootstrap" : "components");
        return 0;
    };

    const bool runUpdater = configuration.needsUpdate() && mayRunUpdater(relaunchedAfter);
    bool updateFailed = false;
    std::string stagingProblem;
    if (runUpdater && !settings.messages.temporaryFolderError.empty()) {
        // Nothing can be staged; as after a failed update check, what is installed starts.
        platform::showMessageBox(settings.messages.temporaryFolderError, settings.messages.messageBoxTitle);
    } else if (runUpdater && !vantor::prepareStagingFolder(filesystem, stagingFolder(settings), stagingProblem)) {
        // As after a failed update check: what is installed starts.
        std::cerr << stagingProblem << std::endl;
    } else if (runUpdater) {
        if (std::optional<int> code = updateAndRelaunch({}))
            return *code;
        updateFailed = true;
    } else if (configuration.needsUpdate()) {
        if (settings.updateBehaviour == UpdateBehaviour::Force)
            SENTRY_BREADCRUMB_LOG(Info, Update) << "The forced update has run; starting the launcher core.";
        else
            SENTRY_EVENT_LOG(Error) << "Components are still outdated after an update; starting the installed launcher core.";
    } else if (updateLock.held()) {
        // What a killed update left behind is of no use once everything is current (and
        // only the lock's holder may touch staging).
        vantor::removeStagingFolder(filesystem, stagingFolder(settings));
    }

    // A damaged core is never loaded (a truncated library ends the process with SIGBUS); it
    // is repaired first where that is possible.
    const InstalledCore core = checkInstalledCore(settings);
    // Nothing installed to start, and nothing learnt about what to install.
    if (core.state == InstalledCore::Missing && !configuration.hasManifest() &&
        settings.updateBehaviour != UpdateBehaviour::Skip) {
        LOG(Error) << "No launcher core is installed and the product manifest did not arrive.";
        const std::optional<std::string> unreachable = serviceUnreachableText(settings, configuration);
        platform::showMessageBox(unreachable ? *unreachable : settings.messages.downloadFailedMessage, settings.messages.messageBoxTitle);
        return 1;
    }
    if (core.state == InstalledCore::Damaged) {
        SENTRY_EVENT_LOG(Warning) << "The installed launcher core is damaged: " << core.damage.size()
                                  << " entries differ from its release, " << core.damage.front() << " first.";
        const bool mayRepair = !updateFailed && mayRunUpdater(relaunchedAfter) &&
                               settings.updateBehaviour != UpdateBehaviour::Skip && configuration.getLauncherEntry() &&
                               vantor::prepareStagingFolder(filesystem, stagingFolder(settings), stagingProblem);
        if (mayRepair) {
            if (std::optional<int> code = updateAndRelaunch({"--repair"}))
                return *code;
        }
        LOG(Error) << "The installed launcher core is damaged and could not be repaired.";
        platform::showMessageBox(settings.messages.installedCoreDamagedMessage, settings.messages.messageBoxTitle);
        return 1;
    }
    if (updateFailed) {
        // The updater has said what failed; with nothing usable installed that is the end.
        if (core.state != InstalledCore::Whole) {
            SENTRY_EVENT_LOG(Error) << "Updater failed for some reason... exiting with error.";
            return 1;
        }
        SENTRY_EVENT_LOG(Error) << "Updater failed for some reason; the installed launcher core starts.";
        platform::showMessageBox(settings.messages.updateFailedStartingInstalledMessage, settings.messages.messageBoxTitle);
    }

    updateLock.release();
    if (StartLibrary(settings, argc, argv))
        return 0;
    configuration.invalidateVersions();
    return 1;
}

} // namespace

int bootstrapMain(int argc, char** argv) {
    platform::fixAllocatorThresholds();
    if (std::optional<int> code = answerInformationalOption(argc, argv, Executable::Launcher))
        return *code;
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
