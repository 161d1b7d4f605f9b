// The second stage: the component folder created when missing, resolved when it is a link,
// and inspected (on a thread of its own while the manifests arrive, where it can).

#include <set>
#include <utility>

#include "logging/Log.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_type;
using tarnex::filesystem::path;

namespace vantor {

EarlyInspection::EarlyInspection(base_filesystem& fs, const path& folder) {
    std::error_code ec;
    if (fs.symlink_status(folder, ec).type != file_type::directory || ec)
        return;
    try {
        inspection_ = std::async(std::launch::async, [this, &fs, folder]() -> std::optional<Inspected> {
            try {
                Inspected inspected;
                inspected.folder = release::fromInspectedFolder(fs, folder, inspected.ec, cancel_);
                return inspected;
            } catch (const std::exception&) {
                return std::nullopt; // no thread for the pool, say: inspected the usual way later
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: the folder is inspected after the manifests.
    }
}

EarlyInspection::~EarlyInspection() {
    if (inspection_.valid()) {
        cancel_.store(true);
        inspection_.wait();
    }
}

std::optional<release> EarlyInspection::result(std::error_code& ec) {
    if (!inspection_.valid())
        return std::nullopt;
    std::optional<Inspected> inspected = inspection_.get();
    if (!inspected)
        return std::nullopt;
    ec = inspected->ec;
    return std::move(inspected->folder);
}

namespace {

// The part of an inspected folder that an update may change: what the new release or the one
// installed before names, and the update's own temporaries. A folder that holds anything
// else is kept as it is (it is neither removed nor counted).
release ownedPart(const release& inspected, const release& wanted, const release* previous) {
    auto named = [&](const path& p) {
        auto in = [&](const release& r) { return r.files.count(p) || r.symlinks.count(p) || r.directories.count(p); };
        return in(wanted) || (previous && in(*previous));
    };
    release owned;
    owned.valid = inspected.valid;
    std::set<path, tarnex::filesystem::fast_path_compare> holdingForeign;
    auto keepAncestors = [&](const path& p) {
        for (path parent = p.parent_path(); !parent.empty(); parent = parent.parent_path())
            holdingForeign.insert(parent);
    };
    for (const auto& [p, file] : inspected.files) {
        if (named(p) || tarnex::filesystem::names_temporary(p))
            owned.files.emplace(p, file);
        else
            keepAncestors(p);
    }
    for (const auto& [p, link] : inspected.symlinks) {
        if (named(p) || tarnex::filesystem::names_temporary(p))
            owned.symlinks.emplace(p, link);
        else
            keepAncestors(p);
    }
    for (const path& d : inspected.directories) {
        if (!d.empty() && !named(d))
            keepAncestors(d);
    }
    // A folder left out is never removed; one the new release names is "created" again,
    // which an existing folder survives.
    for (const path& d : inspected.directories) {
        if (d.empty() || (named(d) && !holdingForeign.count(d)))
            owned.directories.insert(d);
    }
    return owned;
}

} // namespace

UpdateResult ComponentUpdate::inspect() {
    status_("Inspecting current version and preparing for update...");
    progress_(-1.0);
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Target path: " << requestedTarget_;
    std::error_code ec;
    if (!fs_.recursive_mkdir(requestedTarget_, ec)) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << requestedTarget_ << " could not be created as a directory. Error: " << ec.message();
        return {UpdateStage::Inspect, ec, requestedTarget_.toUnixyPath() + " could not be created as a directory"};
    }
    // A component folder that is a link (to another disk, say) stays a link: the folder it
    // leads to is updated.
    target_ = requestedTarget_;
    if (fs_.symlink_status(requestedTarget_, ec).type == file_type::symlink) {
        target_ = fs_.absolute_path(requestedTarget_, ec);
        if (ec) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << requestedTarget_ << " could not be resolved. Error: " << ec.message();
            return {UpdateStage::Inspect, ec, requestedTarget_.toUnixyPath() + " could not be resolved"};
        }
        SENTRY_BREADCRUMB_LOG(Info, Update) << requestedTarget_ << " is a link; updating the folder it leads to, " << target_ << ".";
    }
    std::optional<release> inspected =
        early_ && target_.compare(requestedTarget_) == 0 ? early_->result(ec) : std::nullopt;
    early_.reset();
    current_ = inspected ? std::move(*inspected) : release::fromInspectedFolder(fs_, target_, ec);
    if (!current_.valid) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Inspection of " << target_ << " failed. Error: " << ec.message();
        return {UpdateStage::Inspect, ec, "Inspection of " + target_.toUnixyPath() + " failed"};
    }
    if (options_.ownedPathsOnly)
        current_ = ownedPart(current_, wanted_, options_.previous);
    return {};
}

} // namespace vantor
