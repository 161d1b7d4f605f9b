#include "vantor/Staging.h"

#include <sstream>
#include <unistd.h>

#include "sentry/SentryAPI.h"

namespace vantor {

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::file_status;
using tarnex::filesystem::file_type;
using tarnex::filesystem::path;

namespace {

constexpr std::uint32_t kGroupOrOtherWrite = 0022;

// Why an existing folder cannot be staging; empty when it can.
std::string unusableBecause(const file_status& st) {
    if (st.type == file_type::symlink)
        return "it is a symbolic link";
    if (st.type != file_type::directory)
        return "it is not a folder";
    if (st.owner != static_cast<std::uint32_t>(::geteuid()))
        return "it belongs to user id " + std::to_string(st.owner);
    return {};
}

// Whoever may rename entries of a folder above staging could put a folder of theirs in its
// place after the checks. Every folder above must be the user's or root's, and one that others
// may write must be sticky (like /tmp), where nobody renames what is not theirs.
std::string unsafeAncestor(base_filesystem& fs, const path& staging) {
    const auto me = static_cast<std::uint32_t>(::geteuid());
    for (path folder = staging.parent_path(); !folder.components.empty(); folder = folder.parent_path()) {
        std::error_code ec;
        const file_status st = fs.status(folder, ec);
        if (ec || st.type != file_type::directory)
            continue; // a missing folder is created by us, below one that was checked
        std::ostringstream reason;
        if (st.owner != me && st.owner != 0) {
            reason << "the folder " << folder << " above it belongs to user id " << st.owner;
            return reason.str();
        }
        if ((st.mode & kGroupOrOtherWrite) != 0 && (st.mode & 01000) == 0) {
            reason << "other users may change the folder " << folder << " above it";
            return reason.str();
        }
    }
    return {};
}

bool refuse(const path& staging, const std::string& reason, std::string& problem) {
    std::ostringstream text;
    text << "The staging folder " << staging << " cannot be used: " << reason << ". No update will run.";
    problem = text.str();
    SENTRY_EVENT_LOG(Error) << problem;
    return false;
}

// Why `staging` cannot be used; empty when it can. A missing folder is created when `create`
// is set; group and other write access is taken away when `fix` is.
std::string stagingProblem(base_filesystem& fs, const path& staging, bool create, bool fix) {
    if (std::string reason = unsafeAncestor(fs, staging); !reason.empty())
        return reason;
    std::error_code ec;
    file_status st = fs.symlink_status(staging, ec);
    if (ec)
        return "it cannot be examined (" + ec.message() + ")";
    if (st.type == file_type::not_found) {
        if (!create)
            return "it is not there";
        if (!fs.recursive_mkdir(staging.parent_path(), ec) || !fs.mkdir(staging, ec))
            return "it could not be created (" + ec.message() + ")";
        // mkdir accepts a folder that appeared meanwhile; the checks below see whose it is.
        st = fs.symlink_status(staging, ec);
        if (ec)
            return "it cannot be examined (" + ec.message() + ")";
        if (unusableBecause(st).empty() && !fs.set_mode(staging, 0700, ec))
            return "its permissions cannot be set (" + ec.message() + ")";
        st.mode = 0700;
    }
    if (std::string reason = unusableBecause(st); !reason.empty())
        return reason;
    if ((st.mode & kGroupOrOtherWrite) != 0) {
        if (!fix)
            return "others may write there";
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Taking group and other access away from the staging folder "
                                             << staging << ".";
        if (!fs.set_mode(staging, 0700, ec))
            return "others may write there and that cannot be changed (" + ec.message() + ")";
    }
    return {};
}

} // namespace

bool prepareStagingFolder(base_filesystem& fs, const path& staging, std::string& problem) {
    if (const std::string reason = stagingProblem(fs, staging, true, true); !reason.empty())
        return refuse(staging, reason, problem);
    return true;
}

bool stagingFolderUsable(base_filesystem& fs, const path& staging, bool create) {
    return stagingProblem(fs, staging, create, false).empty();
}

void removeStagingFolder(base_filesystem& fs, const path& staging) {
    std::error_code ec;
    const file_status st = fs.symlink_status(staging, ec);
    if (ec || st.type == file_type::not_found || !unusableBecause(st).empty())
        return;
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Removing the staging folder " << staging << " left by an earlier update.";
    if (!fs.recursive_remove(staging, ec))
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Could not remove " << staging << ": " << ec.message();
}

file_handle createStagingFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    // remove() never follows a link: a planted one goes, its target stays untouched.
    if (!fs.remove(file, ec))
        return {};
    return fs.open_private_file(file, "wbx", ec);
}

path partialStagingFile(const path& file) { return path::fromUnixyPath(file.toUnixyPath() + ".part"); }

file_handle openStagingFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    return fs.open_private_file(file, "rb", ec);
}

} // namespace vantor
