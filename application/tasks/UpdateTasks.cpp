/*
 * Runs updates of the bootstrap's install folder and of component folders, and judges whether the
 * installed launcher core is intact. Both update functions follow one path: reset the window,
 * attach a RecordKeeper to the options, run vantorUpdate, keep the record of what was installed,
 * and write the version file last. A failed vantorUpdate returns before the last two steps.
 * checkInstalledCore later reads such a record back and compares the folder with it.
 */
#include "tasks/UpdateTasks.h"

#include "filesystem/filesystem.h"
#include "vantor/InstalledRelease.h"
#include "logging/Log.h"
#include "vantor/VantorUpdate.h"
#include "tasks/Window.h"
#include "utils/PathStatement.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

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

} // namespace

// The temporary is created in the target's own folder so that the rename stays within one file
// system and can replace the file in a single step. A reader sees either the old or the new
// content, never a part of it.
bool writeFileDurably(const fs::path& file, const std::string& content, const std::string& what) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    fs::path temporary;
    fs::file_handle out = filesystem.create_temporary_file(file.parent_path(), temporary, ec);
    if (ec) {
        LOG_AND_BREADCRUMB(Error, Update) << "Error opening: " << file << ", Error message: " << ec.message();
        return false;
    }
    // The content is flushed before the rename below; otherwise a crash could leave the final name
    // pointing at data that never reached the disk. The chain stops at the first failure, so `ec`
    // describes that one, and the cleanup uses its own error code to keep it for the log.
    if (!filesystem.write_file(out, content.data(), content.size(), ec) || !filesystem.flush_file(out, ec)) {
        LOG_AND_BREADCRUMB(Error, Update) << "Error writing " << what << " to: " << file
                                          << ", Error message: " << ec.message();
        std::error_code ignored;
        filesystem.close_file(out, ignored);
        filesystem.remove(temporary, ignored);
        return false;
    }
    // Like every installed file, 0644 whatever the umask.
    if (!filesystem.close_file(out, ec) || !filesystem.set_executable(temporary, false, ec) ||
        !filesystem.rename(temporary, file, ec) || !filesystem.sync_path(file.parent_path(), ec)) {
        LOG_AND_BREADCRUMB(Error, Update) << "Error closing: " << file << ", Error message: " << ec.message();
        std::error_code ignored;
        filesystem.remove(temporary, ignored);
        return false;
    }
    return true;
}

namespace {

// The version file's whole content is the version name, without a line end. It is the commit
// point of an update, so it is replaced in one rename, durably.
bool writeVersionFile(const fs::path& file, const std::string& version) {
    LOG_AND_BREADCRUMB(Info, Update) << "Vantor update succeeded, writing version file to: " << file << " !";
    return writeFileDurably(file, version, "component version");
}

// Keeps what an update installs beside the folder (see vantor/InstalledRelease.h): the
// manifest's text is staged as soon as it has been read, the record is written once the
// update has succeeded. Without it nothing is lost but the cheap check of the next start.
class RecordKeeper {
public:
    // Create the keeper before the update and call keep() after it succeeded. If keep() is never
    // reached, the destructor removes a staged text.
    RecordKeeper(vantor::InstalledRecord record, fs::path folder) : record_(std::move(record)), folder_(std::move(folder)) {}
    // An update that failed leaves no staged text behind.
    ~RecordKeeper() {
        if (text_ == vantor::RecordText::Staged)
            vantor::dropStagedRecordText(filesystem_, record_);
    }
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // Hooks the staging into an update's options.
    void attachTo(VantorUpdateOptions& options) {
        // The hook captures `this`, so the keeper must stay in place and alive while the update
        // runs; the deleted copy operations, which also rule out moving, help to ensure that.
        options.manifestRead = [this](const std::string& text, std::size_t manifests) { stage(text, manifests); };
    }

    // Does nothing when no text was taken, for instance after a merge of several manifests or when
    // staging failed. A failure to write the record is only logged, so it doesn't turn a finished
    // update into a failed one.
    void keep(const vantor::release& installed) {
        if (!text_)
            return;
        std::error_code ec;
        if (!installed.valid || !vantor::writeInstalledRecord(filesystem_, record_, folder_, *text_, installed, ec))
            warn(ec);
        // With the text cleared, the destructor no longer drops anything.
        text_.reset();
    }

private:
    void stage(const std::string& text, std::size_t manifests) {
        // A merge of several releases has no one text to record.
        if (manifests != 1)
            return;
        std::error_code ec;
        text_ = vantor::stageRecordText(filesystem_, record_, text, ec);
        if (!text_)
            warn(ec);
    }
    void warn(const std::error_code& ec) {
        LOG_AND_BREADCRUMB(Warning, Update) << "Could not keep the installed release beside " << folder_ << ": "
                                            << ec.message();
    }

    fs::posix_filesystem filesystem_;
    const vantor::InstalledRecord record_;
    const fs::path folder_;
    // Empty until stage() succeeds and again after keep(); the destructor and keep() both decide
    // by it.
    std::optional<vantor::RecordText> text_;
};

// These two files lie inside the install folder itself, under names of their own.
vantor::InstalledRecord bootstrapRecord(const fs::path& install) {
    return {install / fs::path::fromAbstractPath(".zorvane-bootstrap.release.json"),
            install / fs::path::fromAbstractPath(".zorvane-bootstrap.sha1cache")};
}

} // namespace

fs::path stagingFolder(const Settings& settings) {
    return settings.tmpDir / fs::path::fromAbstractPath("VantorStaging");
}

bool UpdateBootstrap(tarnex::net::NetQueue& queue, const UpdateEntry& entry, Window& window, Settings& settings) {
    startTask(window, "Updating launcher bootstrap...");
    const fs::path target = settings.applicationDir.parent_path();
    // The install folder may hold the player's own files: only what a bootstrap release
    // installed there is the update's to change.
    fs::posix_filesystem filesystem;
    // The previous record has to be read before the update, since keep() writes the new one to the
    // same place.
    const vantor::InstalledRecord record = bootstrapRecord(target);
    const std::optional<vantor::release> previous = vantor::readInstalledRecord(filesystem, record);
    RecordKeeper keeper(record, target);
    VantorUpdateOptions options;
    options.ownedPathsOnly = true;
    // Points into the local `previous`, which must outlive the vantorUpdate call. Null tells the
    // update that no earlier record could be read.
    options.previous = previous ? &*previous : nullptr;
    keeper.attachTo(options);
    options.manifestTimeoutMs = settings.manifestTimeoutMs;
    vantor::release installed;
    options.installed = &installed;
    if (!vantorUpdate(filesystem, queue, {entry}, target, stagingFolder(settings), progressTo(window),
                      statusTo(window), options))
        return false;
    keeper.keep(installed);
    // The version file is written after the record, as the last step. If the run stops before
    // this, the old version is still on file. An entry without a version file counts as done here.
    return !entry.versionFile || writeVersionFile(*entry.versionFile, entry.targetVersion);
}

// All entries go into one vantorUpdate call on the same folder. With two or more manifests merged,
// no record text is staged, yet each entry's version file is still written.
bool UpdateVantorComponent(tarnex::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& displayName, const fs::path& folder, const fs::path& staging,
                           Window& window, std::int64_t manifestTimeoutMs) {
    startTask(window, "Updating " + displayName + "...");
    std::string releases;
    for (const UpdateEntry& entry : entries)
        releases += " (" + entry.manifestUrl + " to version " + entry.targetVersion + ")";
    LOG_AND_BREADCRUMB(Info, Update) << "Vantor update in folder " << folder << " will now run."
                                        << releases;
    fs::posix_filesystem filesystem;
    RecordKeeper keeper(vantor::recordBeside(folder), folder);
    VantorUpdateOptions options;
    keeper.attachTo(options);
    options.manifestTimeoutMs = manifestTimeoutMs;
    vantor::release installed;
    options.installed = &installed;
    if (!vantorUpdate(filesystem, queue, entries, folder, staging, progressTo(window), statusTo(window), options))
        return false;
    keeper.keep(installed);
    // Stops at the first version file that can't be written. Files written before it keep their
    // new version, although the function reports failure.
    for (const UpdateEntry& entry : entries) {
        if (entry.versionFile && !writeVersionFile(*entry.versionFile, entry.targetVersion))
            return false;
    }
    return true;
}

// With a readable record, damage is decided first: a differing file gives Damaged even if the
// version file is gone. An undamaged folder without its version file is Missing, since the version
// file marks a completed update.
InstalledCore checkInstalledCore(const Settings& settings) {
    InstalledCore core;
    fs::posix_filesystem filesystem;
    std::error_code ec;
    const fs::path folder = settings.launcherComponentDir;
    // The status is that of the entry itself, not of a link's target, so a symbolic link named
    // .version does not count as a version file.
    const bool versioned =
        filesystem.symlink_status(folder / fs::path::fromAbstractPath(".version"), ec).type == fs::file_type::regular;
    const vantor::InstalledRecord record = vantor::recordBeside(folder);
    const std::optional<vantor::release> installed = vantor::readInstalledRecord(filesystem, record);
    if (installed) {
        core.damage = vantor::findDamage(filesystem, record, folder, *installed);
        core.state = core.damage.empty() ? (versioned ? InstalledCore::Whole : InstalledCore::Missing)
                                         : InstalledCore::Damaged;
        return core;
    }
    // Installed before records were kept: the library being there is all that can be told.
    const bool library =
        filesystem.symlink_status(folder / fs::path::fromAbstractPath("liblauncher.so"), ec).type != fs::file_type::not_found;
    // Without a record Damaged is never reported: both files present give Whole, and one alone
    // gives Missing.
    core.state = versioned && library ? InstalledCore::Whole : InstalledCore::Missing;
    return core;
}
