/*
 * Runs the update flow inside the current process and supplies the set-up, locking and failure
 * texts that the Linux launcher uses too. commonMain builds the Settings, checks the folders,
 * takes the update lock and then makes the configuration, which decides what is outdated. An
 * outdated bootstrap is updated alone; otherwise the launcher component comes first and the Java
 * runtime second. Update results travel back as UpdateResult values, which are logged in detail
 * and shown to the player as a box. Settings has to exist before any box can appear, because it
 * holds the localized texts.
 */
#include "main.h"

#include "io/File.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "platform/Platform.h"
#include "platform/UpdateLock.h"
#include "tasks/StartLibrary.h"
#include "tasks/UpdateTasks.h"
#include "tasks/Window.h"
#include "utils/LauncherConfiguration.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include <algorithm>
#include <clocale>
#include <iostream>
#include <memory>

namespace fs = tarnex::filesystem;
namespace platform = tarnex::platform;

namespace {

// The whole argument must match, so "--repair=1" does not count as "--repair".
bool hasArgument(const std::vector<std::string>& arguments, const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

void showBox(const Settings& settings, const std::string& text) {
    platform::showMessageBox(text, settings.messages.messageBoxTitle);
}

// The Windows uninstall: what the installer put beside the executable.
int uninstall() {
    LOG(Info) << "Uninstalling Zorvane Launcher";
    // File::remove reports nothing, so a name that is absent or cannot be removed does not stop
    // the loop or change the exit code.
    for (const char* name : {"tmp", "game", "runtime", "tools", "nativelog.txt", "launcherLog.txt", "launcher.dll"})
        File(fs::path::fromAbstractPath(name)).remove();
    return 0;
}

// Reports never carry the user's folders: the parents of the run's folders are scrubbed.
void scrubUserFolders(const Settings& settings) {
    for (const fs::path* dir : {&settings.applicationDir, &settings.workDir, &settings.launcherComponentDir,
                                &settings.javaDir, &settings.tmpDir}) {
        // The last folder name stays readable in reports: for a workDir of
        // /home/user/games/zorvane, the text scrubbed is /home/user/games.
        const fs::path parent = dir->parent_path();
        // Both spellings of the path are registered, since a message may contain either one.
        sentry::safeBlacklist(parent.toUnixyPath());
        sentry::safeBlacklist(parent.toAbstractPath());
    }
}

// One log line says where an update stopped and why. The free-space sentence is the
// player's to read as well, on standard error like the boxes' texts.
void reportUpdateFailure(const std::string& what, const vantor::UpdateResult& result) {
    // Gives, for example, "The runtime update stopped at stage", then the stage's number and name
    // and the detail. The system's message in brackets follows only when an error code is set.
    SENTRY_BREADCRUMB_LOG(Error, Update) << what << " stopped at stage " << static_cast<int>(result.stage) << " ("
                                         << vantor::stageName(result.stage) << "): " << result.detail
                                         << (result.error ? " (" + result.error.message() + ")" : std::string());
    if (result.stage == vantor::UpdateStage::Space)
        std::cerr << result.detail << std::endl;
}

// A configuration whose manifest did not arrive: why, in the player's words.
std::string manifestFailureText(const Settings& settings, const LauncherConfiguration& configuration) {
    // A known network reason is more use to the player than the general download text, so it is
    // tried first.
    const std::optional<std::string> unreachable = serviceUnreachableText(settings, configuration);
    return unreachable ? *unreachable : settings.messages.downloadFailedMessage;
}

} // namespace

// Without a reason the result is nullopt and the caller falls back to its own general text. A
// reason added to the enum needs a case here, or it ends in that general text too.
std::optional<std::string> serviceUnreachableText(const Settings& settings, const LauncherConfiguration& configuration) {
    using Unreachable = LauncherConfiguration::Unreachable;
    switch (configuration.serviceUnreachable()) {
    case Unreachable::None:
        break;
    case Unreachable::NoNetwork:
        return settings.messages.serviceUnreachableText(settings.messages.noNetworkReason);
    case Unreachable::AddressNotFound:
        return settings.messages.serviceUnreachableText(settings.messages.addressNotFoundReason);
    case Unreachable::ConnectionFailed:
        return settings.messages.serviceUnreachableText(settings.messages.connectionFailedReason);
    case Unreachable::NoAnswer:
        return settings.messages.serviceUnreachableText(settings.messages.noAnswerReason);
    }
    return std::nullopt;
}

Settings commonSetup(std::vector<std::string>& arguments) {
    // A C++ program starts in the "C" locale; the empty name switches to the one set in the user's
    // environment before anything else is set up.
    std::setlocale(LC_ALL, "");
    // The vector may grow here, so callers that look for options afterwards see the extended list
    // and not just the command line.
    Settings settings(arguments);
    printRuntimeInfo(settings);
    scrubUserFolders(settings);
    return settings;
}

void holdUpdateLock(platform::UpdateLock& lock, const Settings& settings) {
    // The data folder is locked in each case. The install folder joins it only when this run could
    // replace files there.
    std::vector<fs::path> places = {settings.workDir / fs::path::fromAbstractPath("update.lock")};
    // The install folder itself, not a file in it: the self-update would take a file there
    // for one of its own and remove it.
    const fs::path install = settings.applicationDir.parent_path();
    fs::posix_filesystem filesystem;
    std::error_code ec;
    // An install that this user cannot write will not be replaced by this run, so there is nothing
    // in it to guard.
    if (isSelfUpdatingInstall(settings) && filesystem.is_writable(install, ec))
        places.push_back(install);
    std::string problem;
    const bool locked = lock.acquire(places, [&settings] {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Waiting for another Zorvane launcher to finish updating...";
        std::cerr << settings.messages.waitingForUpdateMessage << std::endl;
    }, problem);
    // Returning here also skips the clean-up below. Without the lock, a temporary found there
    // could belong to another run that is still writing it.
    if (!locked) {
        SENTRY_BREADCRUMB_LOG(Warning, Update) << "Going on without the update lock: " << problem;
        return;
    }
    // A run killed while it replaced one of the data folder's own files (a release record, the
    // accepted manifest sequence) left its temporary there. With the lock held, no other run
    // is writing one now.
    if (std::unique_ptr<fs::base_directory> listing = filesystem.open_directory(settings.workDir, ec); listing && !ec) {
        std::string name;
        while (listing->advance(ec, name)) {
            // Searching from position 0 and comparing with 0 tests whether the name starts with
            // the prefix; a name that has it further in is left alone.
            if (name.rfind(fs::temporary_prefix, 0) != 0)
                continue;
            const fs::path stale = settings.workDir / fs::path::fromAbstractPath(name);
            // A separate error code keeps a failed removal out of the one that the directory
            // listing uses.
            std::error_code removeEc;
            // Only regular files are removed. A folder or a symbolic link that bears the prefix
            // stays, because symlink_status does not follow links.
            if (filesystem.symlink_status(stale, removeEc).type == fs::file_type::regular &&
                filesystem.remove(stale, removeEc))
                LOG(Info) << "Removed " << stale << ", left by an interrupted run.";
        }
    }
}

bool updateCommonComponents(tarnex::net::NetQueue& queue, Settings& settings, Window& window,
                            const LauncherConfiguration& configuration) {
    if (configuration.shouldUpdateLauncher()) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Game launcher outdated!";
        // One answer selects both the release to install and the failure text, so the two cannot
        // disagree.
        const bool useJar = platform::shouldUseJar();
        const std::optional<vantor::UpdateEntry>& entry =
            useJar ? configuration.getLauncherJarEntry() : configuration.getLauncherEntry();
        // An update that is due without a chosen release becomes a failure at the Manifest stage.
        // It then takes the same path of log line, box and false as a failed download, and the
        // empty entry is not dereferenced.
        const vantor::UpdateResult result =
            entry ? UpdateVantorComponent(queue, {*entry}, Settings::getApplicationName(), settings.launcherComponentDir,
                                          stagingFolder(settings), window, settings.manifestTimeoutMs)
                  : vantor::UpdateResult{vantor::UpdateStage::Manifest, {}, "no release of the launcher was chosen"};
        if (!result) {
            reportUpdateFailure("The launcher update", result);
            showBox(settings, useJar ? settings.messages.updateLegacyLauncherFailedMessage
                                     : settings.messages.updateNativeLauncherFailedMessage);
            return false;
        }
    }
    // Reached when the launcher component was current or has just been updated, so true at the end
    // means that both are done.
    if (configuration.shouldUpdateJavaRuntime()) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Runtime outdated!";
        const std::optional<vantor::UpdateEntry>& entry = configuration.getJavaRuntimeEntry();
        const vantor::UpdateResult result =
            entry ? UpdateVantorComponent(queue, {*entry}, "Java runtime", settings.javaDir, stagingFolder(settings),
                                          window, settings.manifestTimeoutMs)
                  : vantor::UpdateResult{vantor::UpdateStage::Manifest, {}, "no release of the runtime was chosen"};
        if (!result) {
            reportUpdateFailure("The runtime update", result);
            showBox(settings, settings.messages.updateRuntimeFailedMessage);
            return false;
        }
    }
    return true;
}

// Exit code 0 means that everything due was brought up to date, 1 that something failed and its
// box was shown. The Linux launcher relaunches itself only after a 0 from its updater.
int updateFromConfiguration(tarnex::net::NetQueue& queue, Settings& settings, Window& window,
                            const LauncherConfiguration& configuration) {
    // Without a manifest nothing can be brought up to date: the run failed, and the
    // launcher that started it learns so from the exit status.
    if (!configuration.hasManifest()) {
        showBox(settings, manifestFailureText(settings, configuration));
        return 1;
    }
    // After a bootstrap update the function returns without looking at the other components. They
    // are left to a later run, which then uses the new bootstrap.
    if (configuration.shouldUpdateBootstrap()) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Updating bootstrap...";
        // The entry is dereferenced directly, so shouldUpdateBootstrap has to be true only when an
        // entry was chosen.
        const vantor::UpdateResult result = UpdateBootstrap(queue, *configuration.getBootstrapEntry(), window, settings);
        if (result)
            return 0;
        // The detailed breadcrumb comes before the event, because an event carries the breadcrumbs
        // recorded ahead of it.
        reportUpdateFailure("The bootstrap update", result);
        SENTRY_EVENT_LOG(Error) << "Updating bootstrap failed!";
        showBox(settings, settings.messages.updateNativeLauncherFailedMessage);
        return 1;
    }
    if (updateCommonComponents(queue, settings, window, configuration))
        return 0;
    SENTRY_EVENT_LOG(Error) << "Updating common component failed!";
    return 1;
}

// The window has to be a valid pointer: each path that goes on to update uses it. Both folder
// checks come before the lock and the configuration, so a run from an unusable place ends without
// having changed a component.
int commonMain(tarnex::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments) {
    Settings settings = commonSetup(arguments);
    if (!settings.checkValidStartDirectory()) {
        SENTRY_EVENT_LOG(Error) << "Invalid start directory!";
        showBox(settings, settings.messages.startDirectoryError);
        return 1;
    }
    if (!settings.checkValidApplicationDirectory()) {
        SENTRY_EVENT_LOG(Error) << "Could not access application directory.";
        showBox(settings, settings.messages.applicationDirectoryError);
        return 1;
    }

    // Held until this flow returns: its caller relaunches or starts the launcher then.
    platform::UpdateLock updateLock;
    // A run that skips updates replaces no components, so it neither waits for others nor makes
    // them wait.
    if (settings.updateBehaviour != UpdateBehaviour::Skip)
        holdUpdateLock(updateLock, settings);

    if (platform::isWindows()) {
        if (hasArgument(arguments, "--clean"))
            return uninstall();
        if (hasArgument(arguments, "--repair")) {
            LOG(Info) << "Triggering Windows repair flow";
            return 0;
        }
        // On Windows this process goes on to start the launcher, so unlike updateFromConfiguration
        // it does not stop merely because the manifest is missing. With nothing due for an update,
        // the installed launcher starts.
        LauncherConfiguration configuration(queue, settings);
        if (configuration.shouldUpdateBootstrap()) {
            SENTRY_BREADCRUMB_LOG(Info, Update) << "Updating bootstrap...";
            const vantor::UpdateResult result =
                UpdateBootstrap(queue, *configuration.getBootstrapEntry(), *window, settings);
            if (result)
                return 0;
            reportUpdateFailure("The bootstrap update", result);
            showBox(settings, settings.messages.updateNativeLauncherFailedMessage);
            return 1;
        }
        // Components are brought up to date before the start below, and a failure ends the run
        // without starting the launcher.
        if (!updateCommonComponents(queue, settings, *window, configuration)) {
            SENTRY_EVENT_LOG(Error) << "Updating common component failed!";
            return 1;
        }
        // The start gets no command line here, only the settings; the Linux launcher passes its
        // own argc and argv.
        const bool started = platform::shouldUseJar() ? StartJar(settings) : StartLibrary(settings, 0, nullptr);
        if (started)
            return 0;
        SENTRY_EVENT_LOG(Error) << (platform::shouldUseJar() ? "Start jar failed!" : "Start library failed!");
        showBox(settings, settings.messages.startRuntimeFailedMessage);
        return 1;
    }

    // macOS and Linux: this flow only updates; the launcher executable relaunches itself
    // and starts the launcher core afterwards.
    if (platform::isOSX() || platform::isLinux()) {
        // The callback holds settings by reference and the window as a pointer. Both outlive the
        // configuration, which is local to this block.
        const LauncherConfiguration configuration(queue, settings, [&settings, window] {
            window->setIndeterminate(true);
            window->setStatus(settings.messages.connectingMessage);
        });
        return updateFromConfiguration(queue, settings, *window, configuration);
    }

    SENTRY_EVENT_LOG(Error) << "Unrecognized OS!";
    return 0;
}
