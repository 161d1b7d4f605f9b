// The first stage: the release manifests fetched, read and merged into the wanted release.

#include <string>
#include <utility>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/Manifests.h"
#include "vantor/VantorUpdate.h"
#include "vantor/update/Stages.h"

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
    const std::string why = request->responseCode >= 400 ? "HTTP status " + std::to_string(request->responseCode)
                            : !request->errorText.empty() ? request->errorText
                                                          : "status " + std::to_string(static_cast<int>(request->status));
    return entry.manifestUrl + ": " + why;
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
    for (const UpdateEntry& entry : entries_) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Downloading " << entry.manifestUrl;
        std::string text;
        status_("Downloading manifest...");
        if (const std::string why = update::fetchManifest(queue_, entry, text, progress_, options_.manifestTimeoutMs);
            !why.empty()) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "Could not get manifest from vantor backend.";
            if (failed.detail.empty())
                failed.detail = "Could not get the release manifest " + why;
            continue;
        }
        std::optional<ReleaseManifest> read = readReleaseManifest(text);
        // Set aside for the record as soon as it has been read: the text is not held beside
        // the release. Without it nothing is lost but the cheap check of the next start.
        if (read && keepText) {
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
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Specified file is not a valid manifest or there was an error while reading the file.";
        if (failed.detail.empty())
            failed.detail = "No release manifest was given.";
        return failed;
    }
    return {};
}

} // namespace vantor
