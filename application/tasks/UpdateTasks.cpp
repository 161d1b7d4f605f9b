#include "tasks/UpdateTasks.h"

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "tasks/Window.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"
#include "vantor/InstalledRelease.h"
#include "vantor/VantorUpdate.h"

#include <functional>
#include <optional>

namespace fs = tarnex::filesystem;

namespace {

// The callback holds the window by reference, so the window must outlive the update that uses it.
// A negative value means unknown progress: -1 switches the display to indeterminate, and a
// following 0.4 switches it back before setting the value.
std::function<void(double)> progressTo(Window& window) {
    return [&window](double progress) {
        if (progress < 0) {
            window.setIndeterminate(true);
        } else {
            window.setIndeterminate(false);
            window.setProgress(progress);
        }
    };
}

std::function<void(const std::string&)> statusTo(Window& window) {
    return [&window](const std::string& message) { window.setStatus(message); };
}

// begin() comes first because the window's other calls are only expected after it. The remaining
// calls replace what an earlier task left on display.
void startTask(Window& window, std::string title) {
    window.begin();
    window.setProgress(0.0);
    window.setTitle(std::move(title));
    window.setStatus(std::string());
}

// These two files lie inside the install folder itself, under names of their own.
vantor::InstalledRecord bootstrapRecord(const fs::path& install) {
    return {install / fs::path::fromAbstractPath(".zorvane-bootstrap.release.json"),
            install / fs::path::fromAbstractPath(".zorvane-bootstrap.sha1cache")};
}

} // namespace

bool writeFileDurably(const fs::path& file, const std::string& content, const std::string& what) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    return vantor::writeFileDurably(filesystem, file, content, what, ec);
}

fs::path stagingFolder(const Settings& settings) {
    return settings.tmpDir / fs::path::fromAbstractPath("VantorStaging");
}

vantor::UpdateResult UpdateBootstrap(tarnex::net::NetQueue& queue, const vantor::UpdateEntry& entry, Window& window,
                                     Settings& settings) {
    startTask(window, "Updating launcher bootstrap...");
    const fs::path target = settings.applicationDir.parent_path();
    // The install folder may hold the player's own files: only what a bootstrap release
    // installed there is the update's to change.
    fs::posix_filesystem filesystem;
    vantor::UpdateOptions options;
    options.record = bootstrapRecord(target);
    const std::optional<vantor::release> previous = vantor::readInstalledRecord(filesystem, *options.record);
    options.ownedPathsOnly = true;
    options.previous = previous ? &*previous : nullptr;
    options.manifestTimeoutMs = settings.manifestTimeoutMs;
    return vantor::vantorUpdate(filesystem, queue, {entry}, target, stagingFolder(settings), progressTo(window),
                        statusTo(window), options);
}

vantor::UpdateResult UpdateVantorComponent(tarnex::net::NetQueue& queue, const std::vector<vantor::UpdateEntry>& entries,
                                           const std::string& displayName, const fs::path& folder,
                                           const fs::path& staging, Window& window, std::int64_t manifestTimeoutMs) {
    startTask(window, "Updating " + displayName + "...");
    std::string releases;
    for (const vantor::UpdateEntry& entry : entries)
        releases += " (" + entry.manifestUrl + " to version " + entry.targetVersion + ")";
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Vantor update in folder " << folder << " will now run." << releases;
    fs::posix_filesystem filesystem;
    vantor::UpdateOptions options;
    options.record = vantor::recordBeside(folder);
    options.manifestTimeoutMs = manifestTimeoutMs;
    return vantor::vantorUpdate(filesystem, queue, entries, folder, staging, progressTo(window), statusTo(window), options);
}

InstalledCore checkInstalledCore(const Settings& settings) {
    fs::posix_filesystem filesystem;
    return vantor::checkInstalledCore(filesystem, settings.launcherComponentDir,
                                      fs::path::fromAbstractPath("liblauncher.so"));
}
