// The Linux updater executable: brings the components up to date in its own process, with a
// progress window (or a bar on the terminal), and returns; the launcher executable then starts
// again.
#include "startup/UpdaterEntry.h"

#include "main.h"
#include "startup/LauncherEntry.h"
#include "startup/RunSetup.h"

#include "config/BootstrapConfig.h"
#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "platform/Platform.h"
#include "platform/UserAgent.h"
#include "ui/WindowFactory.h"
#include "utils/LauncherConfiguration.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"
#include "vantor/Manifests.h"

#include <algorithm>


namespace fs = tarnex::filesystem;

namespace {

int runUpdater(int argc, char** argv) {
    // Started by a launcher that runs after a bootstrap self-update: only the other
    // components are left.
    LauncherConfiguration::setBootstrapUpdatedThisStart(takeRelaunchMark() == startup::RelaunchMark::Bootstrap);
    createErrorReportingClient();
    // The updater keeps a log of its own beside the launcher's, so the story of an update
    // survives the relaunch, which starts the launcher's log afresh. It gets the launcher's
    // arguments: --launcherui means no log file here either. A log folder that cannot be
    // used was already reported by the launcher.
    std::vector<std::string> arguments(argv, argv + argc);
    if (std::find(arguments.begin(), arguments.end(), "--launcherui") == arguments.end())
        openRunLog("updater_log.txt");
    SENTRY_BREADCRUMB_LOG(Info, Startup) << "Running launcher updater (version " << BootstrapBuildConfig.version << ")";

    if (!tarnex::net::initialize()) {
        LOG(Error) << "Unable to initialize the network library.";
        return 1;
    }
    vantor::init();
    tarnex::net::NetQueue queue(utils::getUserAgent());
    std::unique_ptr<Window> window = makeProgressWindow();
    return commonMain(queue, window.get(), arguments);
}

} // namespace

int updaterMain(int argc, char** argv) {
    tarnex::platform::fixAllocatorThresholds();
    if (std::optional<int> code = answerInformationalOption(argc, argv, Executable::Updater))
        return *code;
    const int code = runUpdater(argc, argv);
    endErrorReporting();
    return code;
}
