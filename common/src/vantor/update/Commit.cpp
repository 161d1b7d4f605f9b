// The commit stage: what makes an update count. The folder's new contents are made durable
// first, then the installed release is kept beside it, and each entry's version file, which
// the next run's update decision reads, is replaced last.

#include <algorithm>

#include "logging/Log.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::path;

namespace vantor {

namespace {

// Makes what `ops` changed below `target` durable. A few operations are synced entry by
// entry (what they wrote and the folders whose entries they changed): the filesystem may
// hold much else not yet written, such as this run's log, which a sync of all of it would
// wait for. Many are synced with the whole filesystem at once.
bool makeDurable(base_filesystem& fs, const path& target, const std::vector<update_operation>& ops,
                 std::error_code& ec) {
    constexpr std::size_t kEntryByEntry = 16;
    if (ops.size() > kEntryByEntry)
        return fs.sync_filesystem(target, ec);
    std::vector<path> folders;
    for (const update_operation& op : ops) {
        const path entry = target / (op.type == update_operation::operation_type::Mklink ? op.from : op.to);
        switch (op.type) {
        case update_operation::operation_type::CopyFile:
        case update_operation::operation_type::Decompress:
        case update_operation::operation_type::SetPermissions:
        case update_operation::operation_type::Mkdir:
            if (!fs.sync_path(entry, ec))
                return false;
            break;
        default:
            break;
        }
        if (path folder = entry.parent_path(); std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    }
    // A folder the update went on to remove needs nothing: the folder that held it is synced.
    for (const path& folder : folders) {
        if (!fs.sync_path(folder, ec) && ec != std::errc::no_such_file_or_directory)
            return false;
    }
    ec.clear();
    return true;
}

} // namespace

bool writeFileDurably(base_filesystem& fs, const path& file, const std::string& content, const std::string& what,
                      std::error_code& ec) {
    path temporary;
    file_handle out = fs.create_temporary_file(file.parent_path(), temporary, ec);
    if (ec) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Error opening: " << file << ", Error message: " << ec.message();
        return false;
    }
    if (!fs.write_file(out, content.data(), content.size(), ec) || !fs.flush_file(out, ec)) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Error writing " << what << " to: " << file << ", Error message: " << ec.message();
        std::error_code ignored;
        fs.close_file(out, ignored);
        fs.remove(temporary, ignored);
        return false;
    }
    // Like every installed file, 0644 whatever the umask. The rename is durable only once the
    // folder holding the new name is synced.
    if (!fs.close_file(out, ec) || !fs.set_executable(temporary, false, ec) || !fs.rename(temporary, file, ec) ||
        !fs.sync_path(file.parent_path(), ec)) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Error closing: " << file << ", Error message: " << ec.message();
        std::error_code ignored;
        fs.remove(temporary, ignored);
        return false;
    }
    return true;
}

UpdateResult ComponentUpdate::commit() {
    // On disk before anyone records the new version: after a power cut the folder must not
    // be younger in its version file than in its files.
    std::error_code ec;
    if (!solution_.operations.empty() && !makeDurable(fs_, target_, solution_.operations, ec)) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The update of " << target_ << " could not be written to disk. Error: " << ec.message();
        return {UpdateStage::Commit, ec, "The update of " + target_.toUnixyPath() + " could not be written to disk"};
    }
    // Without the record nothing is lost but the cheap check of the next start.
    if (recordText_) {
        // The files the operations installed were taken out of the release when they were
        // planned; the operations are not needed again.
        putSpentFilesBack(wanted_, solution_.operations);
        if (!writeInstalledRecord(fs_, *options_.record, requestedTarget_, *recordText_, wanted_, ec))
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "Could not keep the installed release beside " << requestedTarget_ << ": "
                                  << ec.message();
        recordText_.reset();
    }
    // The version file's whole content is the version name, without a line end. It is the
    // commit point of an update, so it is replaced in one rename, durably.
    for (const UpdateEntry& entry : entries_) {
        if (!entry.versionFile)
            continue;
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Vantor update succeeded, writing version file to: " << *entry.versionFile << " !";
        if (!writeFileDurably(fs_, *entry.versionFile, entry.targetVersion, "component version", ec))
            return {UpdateStage::Commit, ec, "The version file " + entry.versionFile->toUnixyPath() + " could not be written"};
    }
    return {};
}

} // namespace vantor
