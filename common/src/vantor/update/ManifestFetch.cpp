// The first stage: the release manifests fetched, read and merged into the wanted release.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/ManifestSignature.h"
#include "vantor/Manifests.h"
#include "vantor/SHA1.h"
#include "vantor/Staging.h"
#include "vantor/VantorUpdate.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::path;
using tarnex::net::NetQueue;
using tarnex::net::NetRequest;
using tarnex::net::RequestStatus;
using vantor::release;

namespace vantor::update {

void runAndWait(NetQueue& queue, const std::shared_ptr<NetRequest>& request) {
    auto done = request->done.get_future();
    queue.queue_action(request);
    done.wait();
}

std::string failureOf(const NetRequest& request) {
    if (!request.errorText.empty())
        return request.errorText;
    if (request.responseCode >= 400)
        return "HTTP status " + std::to_string(request.responseCode);
    return "status " + std::to_string(static_cast<int>(request.status));
}

std::string fetchManifest(NetQueue& queue, const UpdateEntry& entry, std::string& text, const VantorProgress& progress,
                          std::int64_t timeoutMs) {
    auto request = make_manifest_request(
        entry.manifestUrl, entry.manifestSha1, entry.manifestSize, text,
        [progress](std::int32_t, std::int64_t received, std::int64_t total) {
            const double ratio = total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0;
            progress(ratio > 0 ? 5.0 * ratio : 0.0);
        },
        entry.manifestSha256);
    request->timeoutMs = timeoutMs;
    runAndWait(queue, request);
    if (request->status == RequestStatus::Success)
        return {};
    return entry.manifestUrl + ": " + failureOf(*request);
}

path keptManifestFile(const path& staging, const std::string& sha1) {
    return isSha1Digest(sha1) ? staging / path::fromAbstractPath(sha1 + ".manifest") : path();
}

std::optional<std::string> readHeldManifest(base_filesystem& fs, const path& file, const UpdateEntry& entry) {
    std::error_code ec;
    file_handle handle = fs.open_private_file(file, "rb", ec);
    if (ec)
        return std::nullopt;
    std::optional<std::string> text;
    const std::uint64_t size = fs.file_size(handle, ec);
    // A file of another size is another manifest: not worth reading.
    if (!ec && (!entry.manifestSize || size == *entry.manifestSize)) {
        std::string content;
        if (fs.read_file(handle, content, static_cast<std::size_t>(size) + 1, ec) && !ec && content.size() == size)
            text = std::move(content);
    }
    std::error_code ignored;
    fs.close_file(handle, ignored);
    if (!text)
        return std::nullopt;
    SHA1 sha1;
    sha1.update(*text);
    if (sha1.final() != entry.manifestSha1)
        return std::nullopt;
    if (entry.manifestSha256) {
        Sha256 sha256;
        sha256.update(text->data(), text->size());
        if (sha256.final() != *entry.manifestSha256)
            return std::nullopt;
    }
    return text;
}

path keepManifest(base_filesystem& fs, const path& staging, const UpdateEntry& entry, const std::string& text) {
    const path kept = keptManifestFile(staging, entry.manifestSha1);
    if (kept.empty() || !stagingFolderUsable(fs, staging, true))
        return {};
    // Written whole under another name first, so that the kept name never holds part of it;
    // not made durable: what a crash leaves is checked before it is used.
    const path partial = partialStagingFile(kept);
    std::error_code ec;
    file_handle out = createStagingFile(fs, partial, ec);
    if (!ec)
        fs.write_file(out, text.data(), text.size(), ec);
    std::error_code closeEc;
    fs.close_file(out, closeEc);
    if (!ec && !closeEc && fs.rename(partial, kept, ec))
        return kept;
    std::error_code ignored;
    fs.remove(partial, ignored);
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Could not keep the release manifest in " << staging << ": "
                                        << (ec ? ec : closeEc).message();
    return {};
}

std::optional<std::string> heldManifest(base_filesystem& fs, const std::optional<InstalledRecord>& record,
                                        const path& staging, const UpdateEntry& entry, bool& fromRecord) {
    // A repair, or an update to the release installed already.
    if (record) {
        if (std::optional<std::string> text = readHeldManifest(fs, record->manifest, entry)) {
            SENTRY_BREADCRUMB_LOG(Info, Update) << "The release manifest " << entry.manifestUrl
                                                << " is the one installed; it is not fetched again.";
            fromRecord = true;
            return text;
        }
    }
    // Kept by an earlier run that did not finish. Only a staging folder that could be used as
    // it is: the update checks it, and says why not, when it plans.
    const path kept = keptManifestFile(staging, entry.manifestSha1);
    if (kept.empty() || !stagingFolderUsable(fs, staging, false))
        return std::nullopt;
    if (std::optional<std::string> text = readHeldManifest(fs, kept, entry)) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "The release manifest " << entry.manifestUrl
                                            << " was kept by an earlier update; it is not fetched again.";
        return text;
    }
    // Not what it should be (or not there): it is fetched again.
    std::error_code ignored;
    fs.remove(kept, ignored);
    return std::nullopt;
}

} // namespace vantor::update

namespace vantor {

void mergeManifests(release& into, const release& from) {
    if (!from.valid) {
        SENTRY_BREADCRUMB_LOG(Warning, Update) << "Ignoring invalid manifest";
        return;
    }
    for (const auto& [sha1, sources] : from.sources) {
        if (!into.sources.emplace(sha1, sources).second)
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "Manifest merge contains duplicate entry for source: " << sha1;
    }
    for (const tarnex::filesystem::path& directory : from.directories) {
        if (!into.directories.insert(directory).second && !directory.empty())
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "Manifest merge contains duplicate entry for folder: " << directory;
    }
    for (const auto& [p, file] : from.files) {
        if (!into.files.emplace(p, file).second)
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "Manifest merge contains duplicate entry for folder: " << p;
    }
    for (const auto& [p, link] : from.symlinks) {
        if (!into.symlinks.emplace(p, link).second)
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "Manifest merge contains duplicate entry for folder: " << p;
    }
    into.valid = true;
}

UpdateResult ComponentUpdate::fetchManifests() {
    // Every manifest is tried; the first failure is the one reported.
    UpdateResult failed{UpdateStage::Manifest, {}, {}};
    const bool keepText = options_.record && entries_.size() == 1;
    // A stage that fails leaves nothing behind, not even the copies it kept.
    std::error_code cleanupEc;
    const bool stagingWasThere =
        fs_.symlink_status(staging_, cleanupEc).type != tarnex::filesystem::file_type::not_found || cleanupEc;
    std::vector<path> keptNow;
    for (const UpdateEntry& entry : entries_) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Downloading " << entry.manifestUrl;
        status_("Downloading manifest...");
        // A manifest held already is checked exactly as a download is, and not fetched again.
        bool fromRecord = false;
        std::optional<std::string> held = update::heldManifest(fs_, options_.record, staging_, entry, fromRecord);
        const bool fetched = !held;
        std::string text;
        if (held) {
            text = std::move(*held);
            held.reset();
        } else if (const std::string why =
                       update::fetchManifest(queue_, entry, text, progress_, options_.manifestTimeoutMs);
                   !why.empty()) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "Could not get manifest from vantor backend.";
            if (failed.detail.empty())
                failed.detail = "Could not get the release manifest " + why;
            continue;
        }
        std::optional<ReleaseManifest> read = readReleaseManifest(text);
        // Kept in staging, which goes only when the update succeeds, so that a run cut short
        // does not fetch it again.
        if (read && fetched) {
            if (path kept = update::keepManifest(fs_, staging_, entry, text); !kept.empty())
                keptNow.push_back(std::move(kept));
        }
        // Set aside for the record as soon as it has been read: the text is not held beside
        // the release. Without it nothing is lost but the cheap check of the next start.
        if (read && keepText && fromRecord) {
            // The record holds this text already.
            dropStagedRecordText(fs_, *options_.record);
            recordText_ = RecordText::Current;
        } else if (read && keepText) {
            std::error_code ec;
            recordText_ = stageRecordText(fs_, *options_.record, text, ec);
            if (!recordText_)
                SENTRY_BREADCRUMB_LOG(Warning, Update) << "Could not keep the installed release beside " << requestedTarget_ << ": "
                                      << ec.message();
        }
        // (Assigning an empty string would keep the buffer.)
        std::string().swap(text);
        release manifest = read ? release::fromVantorManifest(std::move(*read)) : release();
        if (!manifest.valid) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "Failed to parse manifest from vantor backend.";
            if (failed.detail.empty())
                failed.detail = "The release manifest " + entry.manifestUrl + " is not a valid manifest.";
            continue;
        }
        // The first is taken whole: copying a large release entry by entry is a good part of
        // reading it.
        if (&entry == &entries_.front())
            wanted_ = std::move(manifest);
        else
            mergeManifests(wanted_, manifest);
    }
    // Without every manifest the merged target would lack the failed one's paths, and
    // applying it would delete them.
    if (!failed.detail.empty())
        wanted_.valid = false;
    // Manifests that stay inside one by one can leave together (a link through a link of
    // another manifest), so the merge is checked as a whole before anything is changed. A
    // single manifest was checked as it was read.
    if (wanted_.valid && entries_.size() > 1) {
        if (const std::vector<std::string> problems = containmentProblems(wanted_); !problems.empty()) {
            SENTRY_EVENT_LOG(Error) << "The release manifests together reach outside the folder: " << problems.front()
                                << (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "");
            failed.detail = "The release manifests together reach outside the folder: " + problems.front();
            wanted_.valid = false;
        }
    }
    if (!wanted_.valid) {
        for (const path& kept : keptNow)
            fs_.remove(kept, cleanupEc);
        if (!stagingWasThere)
            fs_.rmdir(staging_, cleanupEc);
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Specified file is not a valid manifest or there was an error while reading the file.";
        if (failed.detail.empty())
            failed.detail = "No release manifest was given.";
        return failed;
    }
    return {};
}

} // namespace vantor
