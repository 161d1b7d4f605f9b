#include "vantor/VantorUpdate.h"

#include <utility>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::path;
using tarnex::net::NetQueue;
using tarnex::net::RequestStatus;
using vantor::download_operation;
using vantor::release;

namespace vantor {

vantor::UpdateResult vantorUpdate(base_filesystem& fs, NetQueue& queue, const std::vector<UpdateEntry>& entries,
                                  const path& target, const path& staging, VantorProgress progress,
                                  VantorStatus status, const vantor::UpdateOptions& options) {
    return vantor::ComponentUpdate(fs, queue, entries, target, staging, std::move(progress), std::move(status), options)
        .run();
}

bool vantorGetSingleFile(base_filesystem& fs, NetQueue& queue, const UpdateEntry& entry, const path& file,
                         const path& destination, VantorProgress progress, VantorStatus status) {
    if (!progress)
        progress = [](double) {};
    if (!status)
        status = [](const std::string&) {};

    progress(0.0);
    status("Downloading manifest");
    std::string text;
    if (!vantor::update::fetchManifest(queue, entry, text, progress, kDefaultManifestTimeoutMs).empty()) {
        SENTRY_EVENT_LOG(Error) << "Could not get manifest from vantor backend.\n";
        return false;
    }
    const release manifest = release::fromVantorManifestContents(text);
    if (!manifest.valid) {
        SENTRY_EVENT_LOG(Error) << "Specified file is not a valid manifest or there was an error while reading the file.\n";
        return false;
    }
    const auto found = manifest.files.find(file);
    if (found == manifest.files.end()) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The manifest does not contain the requested file (" << file << ").\n";
        return false;
    }
    const auto sources = manifest.sources.find(found->second.sha1);
    if (sources == manifest.sources.end() || sources->second.empty()) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The manifest does not contain any usable source of requested file (" << file << ").\n";
        return false;
    }
    const vantor::source_entry& source = *sources->second.begin();
    if (source.kind != vantor::source_entry::kDownload) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The source for the requested file (" << file << ") is not a download.\n";
        return false;
    }

    const download_operation op(found->second, source, destination);
    progress(10.0);
    status("Downloading " + file.toUnixyPath());
    auto request = make_download_operation(
        fs, op, 0,
        [progress](std::int32_t, std::int64_t received, std::int64_t total) {
            const double ratio = total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0;
            progress(ratio > 0 ? 10.0 + 90.0 * ratio : 10.0);
        },
        true);
    if (request) {
        vantor::update::runAndWait(queue, request);
        if (request->status == RequestStatus::Success)
            return true;
    }
    SENTRY_BREADCRUMB_LOG(Error, Update) << "The requested file (" << file << ") has failed to download to " << destination << "\n";
    return false;
}

} // namespace vantor
