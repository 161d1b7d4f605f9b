/*
 * Steps shared around a run of the launcher or updater: opening the run's log, creating and ending
 * the error reporting client, answering informational options, and reporting the settings. The
 * launcher answers --help and --version first, so these leave no log file and create no client. In
 * a normal run the client comes before the log and the runtime report, and endErrorReporting comes
 * last. The functions share no data of their own; they work on the process-wide client, the log
 * and the build's configuration.
 */
#include "startup/RunSetup.h"

#include "config/BootstrapConfig.h"
#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "net/PlatformNetwork.h"
#include "platform/Platform.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include <iostream>
#include <string_view>
#include <mutex>

// An error comes back only when the data folder cannot be prepared, and then no log is touched.
// Opening the file itself gives no result here.
std::error_code openRunLog(const std::string& name) {
    tarnex::filesystem::posix_filesystem filesystem;
    const tarnex::filesystem::path folder = Settings::getAppDataFolder();
    if (const std::error_code problem = settings::prepareFolder(filesystem, folder))
        return problem;
    const tarnex::filesystem::path file = folder / tarnex::filesystem::path::fromAbstractPath(name);
    // The earlier log has to be set aside first, because opening starts the file afresh.
    logging::keepPreviousLog(filesystem, file);
    logging::open(filesystem, file, false);
    return {};
}

void createErrorReportingClient() {
    // Lives until the process ends: statements on any thread may still reach it.
    {
        // A later call finds the instance and leaves it, and the queue reports connected to it, as
        // they are.
        std::lock_guard lock(sentry::SentryClient::instanceMutex);
        if (sentry::SentryClient::instance)
            return;
    }
    // The release name joins a fixed prefix and the build number: version "973" gives
    // "launcher-bootstrap@973".
    sentry::SentryClient::createInstance("launcher-bootstrap@" + BootstrapBuildConfig.version,
                                         BootstrapBuildConfig.sentryHost, BootstrapBuildConfig.sentryProjectId,
                                         BootstrapBuildConfig.sentryPublicKey);
    // The network queues report their breadcrumbs and errors to it.
    sentry::connectQueueReports();
}

void endErrorReporting() {
    // Pending reports get reportGracePeriod to go out while the client still exists; after
    // destroyInstance there is nothing left to send them.
    sentry::safeFlush(reportGracePeriod);
    sentry::SentryClient::destroyInstance();
}

// A value is the exit code of a finished run, while nullopt means that the normal start goes on.
// Only the first argument is looked at, so "--skipUpdate --help" starts normally.
std::optional<int> answerInformationalOption(int argc, char** argv, Executable executable) {
    if (argc < 2)
        return std::nullopt;
    const std::string_view option = argv[1];
    const char* name = executable == Executable::Launcher ? "zorvane-launcher" : "zorvane-updater";
    if (option == "--version") {
        std::cout << name << " " << BootstrapBuildConfig.version << " (commit " << BootstrapBuildConfig.commitHash
                  << ", built " << BootstrapBuildConfig.buildTime << ")\n";
        return 0;
    }
    // An unknown option is no error at this point: it is left for the normal start to read.
    if (option != "--help" && option != "-h")
        return std::nullopt;
    std::cout << "Usage: " << name << " [options] [-- launcher core arguments]\n\n";
    if (executable == Executable::Launcher)
        std::cout << "Keeps the Zorvane launcher, its launcher core and Java runtime up to date, then starts the\n"
                     "launcher core.\n\n";
    else
        std::cout << "Brings the Zorvane components up to date and exits; zorvane-launcher starts it when an\n"
                     "update is due and starts again afterwards.\n\n";
    std::cout << "Options:\n"
                 "  --workDir=DIR               game data folder (default $XDG_DATA_HOME/zorvane,\n"
                 "                              else ~/.local/share/zorvane)\n"
                 "  --tmpDir=DIR                where updates are staged (default $XDG_CACHE_HOME/zorvane,\n"
                 "                              else ~/.cache/zorvane)\n"
                 "  --lockDir=DIR               lock folder handed to the launcher core\n"
                 "  --skipUpdate                no update; start what is installed\n"
                 "  --repair                    update every component, even a current one\n"
                 "  --launcherComponentDir=DIR  run the launcher core found there, without updates\n"
                 "  --launcherui                write no log file\n"
                 "  --help, -h                  this text\n"
                 "  --version                   the version of this build\n"
                 "\nHelp: "
              << BootstrapBuildConfig.helpUrl << "\n";
    return 0;
}

// Takes finished Settings, so the folders listed are the ones chosen after the arguments were
// read.
void printRuntimeInfo(const Settings& settings) {
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Native Launcher Version: " << BootstrapBuildConfig.version;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Operating System: " << tarnex::platform::getOSFriendlyName();
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Application Data directory: " << Settings::getAppDataFolder();
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Executable Path: " << settings.executablePath;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "App Directory dir: " << settings.applicationDir;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Game data directory: " << settings.workDir;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Launcher dir: " << settings.launcherComponentDir;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Java dir: " << settings.javaDir;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "TmpDir dir: " << settings.tmpDir;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "x64: " << (settings.is64Bit ? "true" : "false");
    printProxyInformation();
}

// The three checks are independent, so a run can write from none to three lines. Only the presence
// of a setting is written, not its value: a proxy address may contain a user name and password.
void printProxyInformation() {
    const auto& proxy = tarnex::platform::ProxyInformation::instance;
    if (!proxy.autoConfigURL.empty())
        SENTRY_BREADCRUMB_LOG(Info, Config) << "Auto configured proxy is used";
    if (!proxy.manualProxy.empty())
        SENTRY_BREADCRUMB_LOG(Info, Config) << "Specified proxy is used";
    if (!proxy.bypassList.empty())
        SENTRY_BREADCRUMB_LOG(Info, Config) << "A Proxy bypass list is used ";
}
