// The Linux launcher executable. It never updates in its own process: when something is
// outdated it runs the updater executable beside it, waits, and starts itself again.
#include "startup/LauncherEntry.h"

#include "main.h"
#include "startup/RunSetup.h"
#include "startup/StartDecision.h"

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
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

namespace fs = tarnex::filesystem;
namespace platform = tarnex::platform;
using startup::RelaunchMark;

namespace {

std::mutex networkInitializerMutex;
NetworkInitializer networkInitializer; // guarded by networkInitializerMutex

// The initializer is copied under the lock and called after it is released. A slow one therefore
// blocks nobody, and one that calls setNetworkInitializer does not deadlock. An empty initializer
// selects the network library's own initialization.
bool initializeNetwork() {
    NetworkInitializer initializer;
    {
        std::lock_guard lock(networkInitializerMutex);
        initializer = networkInitializer;
    }
    return initializer ? initializer() : tarnex::net::initialize();
}

// The updater is expected in the same folder as the launcher executable.
fs::path updaterExecutable(const Settings& settings) {
    return settings.applicationDir / fs::path::fromAbstractPath("zorvane-updater");
}

void showBox(const Settings& settings, const std::string& text) {
    platform::showMessageBox(text, settings.messages.messageBoxTitle);
}

// Turns the planner's choice into localized text. None shows nothing, so callers can pass on each
// plan's box without testing it.
void showBox(startup::Box box, const Settings& settings, const LauncherConfiguration& configuration) {
    switch (box) {
    case startup::Box::None:
        return;
    case startup::Box::TemporaryFolder:
        return showBox(settings, settings.messages.temporaryFolderError);
    case startup::Box::ManifestFailed: {
        const std::optional<std::string> unreachable = serviceUnreachableText(settings, configuration);
        return showBox(settings, unreachable ? *unreachable : settings.messages.downloadFailedMessage);
    }
    case startup::Box::CoreDamaged:
        return showBox(settings, settings.messages.installedCoreDamagedMessage);
    case startup::Box::UpdateFailedStartingInstalled:
        return showBox(settings, settings.messages.updateFailedStartingInstalledMessage);
    }
}

// Collects facts, lets the startup planner decide, and carries out the decision, first for
// updating and then for starting. Exit code 0 means that the core was started or a new launcher
// process took over. A failed updater does not end the run by itself: it becomes a fact for the
// start decision, which may still choose the installed core.
int runLauncher(int argc, char** argv) {
    const RelaunchMark relaunchedAfter = takeRelaunchMark();
    // Set before the configuration is made further down, so that its update decision can take the
    // finished bootstrap update into account.
    LauncherConfiguration::setBootstrapUpdatedThisStart(relaunchedAfter == RelaunchMark::Bootstrap);
    createErrorReportingClient();
    SENTRY_BREADCRUMB_LOG(Info, Startup) << "Running launcher bootstrap (version " << BootstrapBuildConfig.version << ")";
    registerLicenseTypes();

    // commonSetup may extend this copy. The original argv stays as it was and is what the updater,
    // the relaunched process and the core receive.
    std::vector<std::string> arguments(argv, argv + argc);
    bool launcherUi = false;
    for (const std::string& argument : arguments)
        launcherUi = launcherUi || argument == "--launcherui";
    fs::posix_filesystem filesystem;
    std::error_code logFolderProblem;
    // A problem is only remembered for now: the box that shows it needs the localized messages,
    // and Settings does not exist yet.
    if (!launcherUi)
        logFolderProblem = openRunLog("launcher_log.txt");

    Settings settings = commonSetup(arguments);
    if (!settings.checkValidStartDirectory()) {
        SENTRY_EVENT_LOG(Error) << "Invalid start directory!";
        showBox(settings, settings.messages.startDirectoryError);
        return 1;
    }
    // The log lives in the default data folder; with --workDir elsewhere the run goes on
    // without it.
    if (logFolderProblem)
        showBox(settings, settings.messages.folderMessage(Settings::getAppDataFolder(), logFolderProblem));

    // An install the user cannot write (a shared one, owned by root) is simply not
    // self-updated; the update decision says so.
    if (!initializeNetwork()) {
        showBox(settings, settings.messages.networkInitFailedMessage);
        // The shell sees 255, because only the low eight bits of an exit code are kept.
        return -1;
    }
    vantor::init();
    // Declared before the configuration that is built from it, so it is destroyed after it.
    tarnex::net::NetQueue queue(utils::getUserAgent());
    // From the first update decision until the relaunch or the hand-over: a second launcher
    // waits here, then finds everything current.
    platform::UpdateLock updateLock;
    if (settings.updateBehaviour != UpdateBehaviour::Skip)
        holdUpdateLock(updateLock, settings);
    LauncherConfiguration configuration(queue, settings, [&settings] {
        std::cerr << settings.messages.connectingMessage << std::endl;
    });

    // The planner works only from these facts. updateLockHeld is false both when updates are
    // skipped and when locking failed.
    startup::UpdateFacts updateFacts;
    updateFacts.needsUpdate = configuration.needsUpdate();
    updateFacts.shouldUpdateBootstrap = configuration.shouldUpdateBootstrap();
    updateFacts.relaunchedAfter = relaunchedAfter;
    updateFacts.updateBehaviour = settings.updateBehaviour;
    updateFacts.updateLockHeld = updateLock.held();
    std::string stagingProblem;
    // Staging is prepared only when the updater is wanted, so a run with everything current does
    // not create the folder.
    if (startup::wantsUpdater(updateFacts)) {
        // A non-empty text means that Settings already found the temporary folder unusable, so
        // preparing a staging folder is not tried. When preparation succeeds, staging keeps its
        // initial value.
        if (!settings.messages.temporaryFolderError.empty())
            updateFacts.staging = startup::Staging::TemporaryFolderUnusable;
        else if (!vantor::prepareStagingFolder(filesystem, stagingFolder(settings), stagingProblem))
            updateFacts.staging = startup::Staging::Unpreparable;
    }
    const startup::UpdatePlan update = startup::planUpdate(updateFacts);
    showBox(update.box, settings, configuration);
    for (startup::Statement statement : update.statements)
        writeStatement(statement, stagingProblem);
    // What a killed update left behind is of no use once everything is current.
    if (update.removeStaging)
        vantor::removeStagingFolder(filesystem, stagingFolder(settings));
    bool updaterFailed = false;
    if (update.runUpdater) {
        // True means that the updater succeeded and the relaunch was made, so this process has to
        // end now and must not start the core as well.
        if (updateAndRelaunch(argc, argv, settings, relaunchedAfter, updateLock, {}, update.relaunchAs))
            return 0;
        updaterFailed = true;
    }

    // Checked after the updater had its turn, so that the start decision sees the core as a failed
    // update left it.
    const InstalledCore core = checkInstalledCore(settings);
    // The message names the first damaged entry, so the Damaged state must come with at least one.
    if (core.state == InstalledCore::Damaged)
        SENTRY_EVENT_LOG(Warning) << "The installed launcher core is damaged: " << core.damage.size()
                                  << " entries differ from its release, " << core.damage.front() << " first.";
    startup::StartFacts startFacts;
    startFacts.hasManifest = configuration.hasManifest();
    startFacts.hasLauncherEntry = configuration.getLauncherEntry().has_value();
    startFacts.shouldUpdateBootstrap = configuration.shouldUpdateBootstrap();
    startFacts.relaunchedAfter = relaunchedAfter;
    startFacts.updateBehaviour = settings.updateBehaviour;
    startFacts.core = core.state;
    startFacts.updaterFailed = updaterFailed;
    // Normally one pass is enough. A repair that fails changes one fact, stagingUsable or
    // updaterFailed, and the planner is asked again. It must not choose RepairAndRelaunch once
    // either is set, or the loop would not end.
    for (;;) {
        const startup::StartPlan start = startup::planStart(startFacts);
        for (startup::Statement statement : start.statements)
            writeStatement(statement, stagingProblem);
        showBox(start.box, settings, configuration);
        switch (start.action) {
        case startup::StartAction::RepairAndRelaunch:
            // Decided again when the repair cannot stage or its updater fails.
            if (!vantor::prepareStagingFolder(filesystem, stagingFolder(settings), stagingProblem)) {
                startFacts.stagingUsable = false;
                continue;
            }
            // "--repair" makes the updater replace components that count as current, which a
            // damaged core may do by its version.
            if (updateAndRelaunch(argc, argv, settings, relaunchedAfter, updateLock, {"--repair"}, start.relaunchAs))
                return 0;
            startFacts.updaterFailed = true;
            continue;
        case startup::StartAction::StartCore:
        case startup::StartAction::StartCoreAfterFailedUpdate:
            // Updating is over at this point. Keeping the lock would make other launchers wait
            // while the core runs.
            updateLock.release();
            if (StartLibrary(settings, argc, argv))
                return 0;
            configuration.invalidateVersions();
            return 1;
        case startup::StartAction::FailNothingInstalled:
        case startup::StartAction::FailDamaged:
        case startup::StartAction::FailUpdateFailed:
            return 1;
        }
        // Reached only by an action outside the cases above, which counts as a failure.
        return 1;
    }
}

} // namespace

// Informational options are answered before the client and the log exist, so that path has nothing
// to shut down.
int bootstrapMain(int argc, char** argv) {
    platform::fixAllocatorThresholds();
    if (std::optional<int> code = answerInformationalOption(argc, argv, Executable::Launcher))
        return *code;
    const int code = runLauncher(argc, argv);
    // The network queue was local to runLauncher and is gone by now. Since queues report to the
    // client, the client has to be ended after them.
    endErrorReporting();
    return code;
}

// Reads the mark and removes it from the environment, so that child processes do not inherit it;
// those that need one get it explicitly. Call it before other threads start, because changing the
// environment is not safe while another thread reads it.
RelaunchMark takeRelaunchMark() {
    const char* value = std::getenv(relaunchMarkVariable);
    // An unset variable is read like an empty one. The value points into the environment, so it is
    // decoded before the variable is removed.
    const RelaunchMark mark = startup::readRelaunchMark(value ? value : "");
    ::unsetenv(relaunchMarkVariable);
    return mark;
}

// True only when the updater ended with status 0 and the relaunch was made. On false the lock is
// still held as before, so the caller can try a repair or start the core.
bool updateAndRelaunch(int argc, char** argv, const Settings& settings, RelaunchMark relaunchedAfter,
                       platform::UpdateLock& lock, const std::vector<std::string>& extra, RelaunchMark relaunchAs) {
    SENTRY_BREADCRUMB_LOG(Info, Update) << "We need to update - starting the updater.";
    const fs::path install = settings.applicationDir.parent_path();
    platform::ChildProcess updater;
    updater.executable = updaterExecutable(settings);
    updater.directory = install.toUnixyPath();
    // For an install in /opt/z started with "--launcherui", a repair passes "--nativePath /opt/z",
    // the other two native options with their values, then "--launcherui" and finally "--repair".
    updater.arguments = {"--nativePath", install.toUnixyPath(), "--nativeStartupPath",
                         settings.applicationDir.toUnixyPath(), "--nativeExecutable",
                         settings.executablePath.toUnixyPath()};
    // Leaves out the program name: with argc 3, argv[1] and argv[2] are added. With argc 0 the
    // minimum is 0 and the range is empty instead of running backwards.
    updater.arguments.insert(updater.arguments.end(), argv + std::min(argc, 1), argv + argc);
    updater.arguments.insert(updater.arguments.end(), extra.begin(), extra.end());
    // The updater must not update the bootstrap again either.
    if (relaunchedAfter == RelaunchMark::Bootstrap)
        updater.environment = {{relaunchMarkVariable, startup::relaunchMarkText(relaunchedAfter)}};
    // This process keeps the lock while it waits for the updater, whose own flow asks for the same
    // lock. Without the inherited descriptors each would wait for the other. The entry is appended
    // after the relaunch mark, since the assignment above replaces the whole list.
    if (lock.held()) {
        updater.environment.push_back(lock.inheritance());
        updater.inheritedDescriptors = lock.descriptors();
    }
    updater.wait = true;
    const std::optional<int> status = platform::spawnProcess(updater);
    // No status means that the updater did not start, and a non-zero one that it failed. Both are
    // the same to the caller.
    if (!status || *status != 0)
        return false;
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Updater succeeded and exited.";
    // Released before the new launcher starts, as that one takes the lock itself and would
    // otherwise wait for this process.
    lock.release();
    relaunch(argc, argv, settings, relaunchAs);
    return true;
}

// Starts the same executable again with the mark that tells it which update has just run, so that
// its planner can avoid repeating the update endlessly.
int relaunch(int argc, char** argv, const Settings& settings, RelaunchMark updated) {
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Bootstrap is relaunching because of an update.";
    platform::ChildProcess child;
    child.executable = settings.executablePath;
    // Only the original command line is passed on. A "--repair" that updateAndRelaunch added for
    // the updater is not in it, so the new process does not repair again because of it.
    child.arguments.assign(argv + std::min(argc, 1), argv + argc);
    child.environment = {{relaunchMarkVariable, startup::relaunchMarkText(updated)}};
    // The new launcher replaces this process, which must be free to end while the other one runs.
    child.wait = false;
    // The new process starts the log file afresh; lines this one writes from here on (its
    // queues shutting down) would land at this process's old file offset inside the new
    // log, so they go nowhere.
    logging::setLogHandler([](std::string_view) {});
    platform::spawnProcess(child);
    return 0;
}

// The planner only names its statements, and their wording and destination are settled here.
// Staging problems go to standard error for the player; the others are log lines, breadcrumbs or
// error events. stagingProblem is used by the first case alone.
void writeStatement(startup::Statement statement, const std::string& stagingProblem) {
    using startup::Statement;
    switch (statement) {
    case Statement::StagingProblem:
        std::cerr << stagingProblem << std::endl;
        return;
    case Statement::ForcedUpdateRan:
        SENTRY_BREADCRUMB_LOG(Info, Update) << "The forced update has run; starting the launcher core.";
        return;
    case Statement::StillOutdated:
        SENTRY_EVENT_LOG(Error) << "Components are still outdated after an update; starting the installed launcher core.";
        return;
    case Statement::NothingInstalledNoManifest:
        LOG(Error) << "No launcher core is installed and the product manifest did not arrive.";
        return;
    case Statement::UpdaterFailedExiting:
        SENTRY_EVENT_LOG(Error) << "Updater failed for some reason... exiting with error.";
        return;
    case Statement::UpdaterFailedStartingInstalled:
        SENTRY_EVENT_LOG(Error) << "Updater failed for some reason; the installed launcher core starts.";
        return;
    case Statement::DamagedNotRepaired:
        LOG(Error) << "The installed launcher core is damaged and could not be repaired.";
        return;
    }
}

// Returns the previous initializer, so a caller can put it back later. Replacing the default
// returns an empty one, and passing that in again restores the default.
NetworkInitializer setNetworkInitializer(NetworkInitializer initializer) {
    std::lock_guard lock(networkInitializerMutex);
    std::swap(networkInitializer, initializer);
    return initializer;
}
