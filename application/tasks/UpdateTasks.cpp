#include "tasks/UpdateTasks.h"

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "vantor/VantorUpdate.h"
#include "tasks/Window.h"
#include "utils/PathStatement.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include <functional>

namespace fs = tarnex::filesystem;

namespace {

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

void startTask(Window& window, std::string title) {
    window.begin();
    window.setProgress(0.0);
    window.setTitle(std::move(title));
    window.setStatus(std::string());
}

// The version file's whole content is the version name, without a line end.
bool writeVersionFile(const fs::path& file, const std::string& version) {
    LOG_AND_BREADCRUMB(Info, Update) << "Vantor update succeeded, writing version file to: " << file << " !";
    fs::posix_filesystem filesystem;
    std::error_code ec;
    fs::file_handle out = filesystem.open_file(file, "wb", ec);
    if (ec) {
        LOG_AND_BREADCRUMB(Error, Update) << "Error opening: " << file << ", Error message: " << ec.message();
        return false;
    }
    if (!filesystem.write_file(out, version.data(), version.size(), ec)) {
        LOG_AND_BREADCRUMB(Error, Update) << "Error writing component version to: " << file
                                          << ", Error message: " << ec.message();
        std::error_code ignored;
        filesystem.close_file(out, ignored);
        return false;
    }
    if (!filesystem.close_file(out, ec)) {
        LOG_AND_BREADCRUMB(Error, Update) << "Error closing: " << file << ", Error message: " << ec.message();
        return false;
    }
    // Like every installed file, whatever the umask.
    if (!filesystem.set_executable(file, false, ec)) {
        LOG_AND_BREADCRUMB(Error, Update) << "Error setting the mode of: " << file << ", Error message: " << ec.message();
        return false;
    }
    return true;
}

} // namespace

fs::path stagingFolder(const Settings& settings) {
    return settings.tmpDir / fs::path::fromAbstractPath("VantorStaging");
}

bool UpdateBootstrap(tarnex::net::NetQueue& queue, const UpdateEntry& entry, Window& window, Settings& settings) {
    startTask(window, "Updating launcher bootstrap...");
    const fs::path target = settings.applicationDir.parent_path();
    if (!vantorUpdate(queue, {entry}, target, stagingFolder(settings), progressTo(window), statusTo(window)))
        return false;
    return !entry.versionFile || writeVersionFile(*entry.versionFile, entry.targetVersion);
}

bool UpdateVantorComponent(tarnex::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& displayName, const fs::path& folder, const fs::path& staging,
                           Window& window) {
    startTask(window, "Updating " + displayName + "...");
    std::string releases;
    for (const UpdateEntry& entry : entries)
        releases += " (" + entry.manifestUrl + " to version " + entry.targetVersion + ")";
    LOG_AND_BREADCRUMB(Info, Update) << "Vantor update in folder " << folder << " will now run."
                                        << releases;
    if (!vantorUpdate(queue, entries, folder, staging, progressTo(window), statusTo(window)))
        return false;
    for (const UpdateEntry& entry : entries) {
        if (entry.versionFile && !writeVersionFile(*entry.versionFile, entry.targetVersion))
            return false;
    }
    return true;
}
