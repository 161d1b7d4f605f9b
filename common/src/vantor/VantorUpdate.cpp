#include "vantor/VantorUpdate.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "sentry/SentryAPI.h"
#include "vantor/Apply.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/Manifests.h"
#include "vantor/Staging.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::path;
using tarnex::filesystem::posix_filesystem;
using tarnex::net::NetQueue;
using tarnex::net::NetRequest;
using tarnex::net::RequestStatus;
using vantor::download_operation;
using vantor::release;
using vantor::update_operation;

// A breadcrumb in category "update" joined with a log line of the same severity, and the
// same joined with an error event.
#define UPDATE_CRUMB(severity) SENTRY_BREADCRUMB_LOG(severity, Update)
#define UPDATE_EVENT(severity) SENTRY_EVENT_LOG(severity)

namespace {

void runAndWait(NetQueue& queue, const std::shared_ptr<NetRequest>& request) {
    auto done = request->done.get_future();
    queue.queue_action(request);
    done.wait();
}

// Fetches one release manifest into `text`; true when it arrived, no larger than the product
// manifest says, and matched its digest.
bool fetchManifest(NetQueue& queue, const UpdateEntry& entry, std::string& text, const VantorProgress& progress,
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
    return request->status == RequestStatus::Success;
}

// Whether staging holds this download already: only a verified download gets its final name
// there, and what it holds is checked again when it is installed. A decoded one holds the
// file itself.
bool isStaged(base_filesystem& fs, const download_operation& op, bool decoded) {
    std::error_code ec;
    const tarnex::filesystem::file_status status = fs.symlink_status(op.destination, ec);
    return !ec && status.type == tarnex::filesystem::file_type::regular &&
           status.size == (decoded ? op.file_size : op.size);
}

// Whether a download is decoded as it arrives. Then its staging file is the installed file
// itself and can be renamed into place. A long LZMA download stays a stream in staging, so
// that an interrupted one can be resumed, and is decoded when it is installed.
bool decodedOnArrival(const download_operation& op) {
    return op.compression == vantor::CompressionType::Lzma && op.size < kResumableDownloadSize;
}

// Gives each LZMA download's staging file the name of what it holds: "<sha1>" the file
// itself, "<sha1>.lzma" its stream, so that a file an earlier run left there is never taken
// for the other form. The operations that install them follow. `copiedLocally` marks the
// downloads staged from the folder itself: they hold the file too.
void planStaging(vantor::update_solution& solution, const std::vector<bool>& copiedLocally) {
    std::unordered_map<std::string_view, const download_operation*> streams;
    std::unordered_set<std::string_view> decoded;
    for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
        download_operation& op = solution.downloads[i];
        if (op.compression != vantor::CompressionType::Lzma)
            continue;
        if (copiedLocally[i] || decodedOnArrival(op)) {
            decoded.insert(op.file_sha1);
        } else {
            op.destination = op.destination.parent_path() / path::fromUnixyPath(op.destination.components.back() + ".lzma");
            streams.emplace(op.file_sha1, &op);
        }
    }
    if (decoded.empty() && streams.empty())
        return;
    for (update_operation& op : solution.operations) {
        if (op.type != update_operation::operation_type::Decompress)
            continue;
        if (decoded.count(op.sha1))
            op.type = update_operation::operation_type::CopyFile;
        else if (const auto stream = streams.find(op.sha1); stream != streams.end())
            op.from = stream->second->destination;
    }
}

// Contents the folder already holds at another path (a file moved or copied by the new
// release) are staged from there, before any operation changes the folder, instead of
// downloaded; they are staged as the file itself (see planStaging). True for each download
// so staged.
std::vector<bool> stageLocalContents(base_filesystem& fs, const path& target, const release& current,
                                     const vantor::update_solution& solution) {
    std::vector<bool> copied(solution.downloads.size());
    if (solution.downloads.empty() || current.files.empty())
        return copied;
    // Indexed by what is wanted, which is usually far less than what is installed.
    std::unordered_map<std::string_view, const path*> bySha1;
    bySha1.reserve(solution.downloads.size());
    for (const download_operation& op : solution.downloads)
        bySha1.emplace(op.file_sha1, nullptr);
    for (const auto& [p, file] : current.files) {
        if (file.sha1.empty())
            continue;
        if (const auto wanted = bySha1.find(file.sha1); wanted != bySha1.end() && !wanted->second)
            wanted->second = &p;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
        const download_operation& op = solution.downloads[i];
        const auto found = bySha1.find(op.file_sha1);
        if (found == bySha1.end() || !found->second || op.destination.components.empty())
            continue;
        // Installed into staging as into any folder: checked as it is copied, renamed when whole.
        std::error_code ec;
        applyOperation(fs, op.destination.parent_path(),
                       update_operation::CopyFile(target / *found->second,
                                                  path::fromUnixyPath(op.destination.components.back()),
                                                  vantor::permissions::not_executable, op.file_sha1, op.file_size),
                       ec);
        if (ec)
            continue;
        copied[i] = true;
        ++count;
    }
    if (count > 0)
        UPDATE_CRUMB(Info) << count << " contents are copied from " << target << " instead of downloaded.";
    return copied;
}

// Byte counts of the downloads as the queue reports them, summed over the whole batch.
// Only the downloads queued at one time have a record: download i has record i % size.
struct DownloadTracker {
    struct Record {
        std::shared_ptr<NetRequest> request;
        std::future<void> done;
        std::future<bool> staged;
        std::int64_t received = 0;
        std::int64_t total = 0;
    };
    std::vector<Record> records;
    std::int64_t received = 0;
    std::int64_t total = 0;

    Record& of(std::size_t download) { return records[download % records.size()]; }
};

// getAllManifests, giving each manifest's text to `textRead` (when set) once it has been read.
release fetchAllManifests(NetQueue& queue, const std::vector<UpdateEntry>& entries, VantorProgress progress,
                          VantorStatus status, const std::function<void(const std::string&, std::size_t)>& textRead,
                          std::int64_t timeoutMs) {
    if (!progress)
        progress = [](double) {};
    if (!status)
        status = [](const std::string&) {};
    release merged;
    bool allRead = true;
    for (const UpdateEntry& entry : entries) {
        UPDATE_CRUMB(Info) << "Downloading " << entry.manifestUrl;
        std::string text;
        status("Downloading manifest...");
        if (fetchManifest(queue, entry, text, progress, timeoutMs)) {
            std::optional<vantor::ReleaseManifest> read = vantor::readReleaseManifest(text);
            if (read && textRead)
                textRead(text, entries.size());
            // The release is made of the manifest alone; the text would only add its size to
            // the peak. (Assigning an empty string would keep the buffer.)
            std::string().swap(text);
            release manifest = read ? release::fromVantorManifest(std::move(*read)) : release();
            if (manifest.valid) {
                // The first is taken whole: copying a large release entry by entry is
                // a good part of reading it.
                if (&entry == &entries.front())
                    merged = std::move(manifest);
                else
                    mergeManifests(merged, manifest);
            } else {
                UPDATE_CRUMB(Error) << "Failed to parse manifest from vantor backend.";
                allRead = false;
            }
        } else {
            UPDATE_CRUMB(Error) << "Could not get manifest from vantor backend.";
            allRead = false;
        }
    }
    // Without every manifest the merged target would lack the failed one's paths, and
    // applying it would delete them.
    if (!allRead)
        merged.valid = false;
    // Manifests that stay inside one by one can leave together (a link through a link of
    // another manifest), so the merge is checked as a whole before anything is changed. A
    // single manifest was checked as it was read.
    if (merged.valid && entries.size() > 1) {
        const std::vector<std::string> problems = vantor::containmentProblems(merged);
        if (!problems.empty()) {
            UPDATE_EVENT(Error) << "The release manifests together reach outside the folder: " << problems.front()
                                << (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "");
            merged.valid = false;
        }
    }
    return merged;
}


// An inspection of a component folder on a thread of its own, from construction on. Given up
// and waited for when nobody takes its result.
class EarlyInspection {
public:
    EarlyInspection(base_filesystem& fs, const path& folder) {
        std::error_code ec;
        if (fs.symlink_status(folder, ec).type != tarnex::filesystem::file_type::directory || ec)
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
    ~EarlyInspection() {
        if (inspection_.valid()) {
            cancel_.store(true);
            inspection_.wait();
        }
    }
    EarlyInspection(const EarlyInspection&) = delete;
    EarlyInspection& operator=(const EarlyInspection&) = delete;

    // The inspected folder, with `ec` as the inspection left it; nothing when there was no
    // early inspection.
    std::optional<release> result(std::error_code& ec) {
        if (!inspection_.valid())
            return std::nullopt;
        std::optional<Inspected> inspected = inspection_.get();
        if (!inspected)
            return std::nullopt;
        ec = inspected->ec;
        return std::move(inspected->folder);
    }

private:
    struct Inspected {
        release folder;
        std::error_code ec;
    };
    std::atomic<bool> cancel_{false};
    std::future<std::optional<Inspected>> inspection_;
};

// The bytes an update writes: downloads into staging, new contents into the folder.
struct WriteVolume {
    std::uint64_t downloaded = 0;
    std::uint64_t applied = 0;
};

WriteVolume volumeOf(const vantor::update_solution& solution) {
    WriteVolume volume;
    for (const download_operation& op : solution.downloads)
        volume.downloaded += op.size;
    for (const update_operation& op : solution.operations) {
        if (op.type == update_operation::operation_type::CopyFile ||
            op.type == update_operation::operation_type::Decompress)
            volume.applied += op.size;
    }
    return volume;
}

// "1.2 GB", "310 MB", "12 kB": what a player reads in a message.
std::string readableSize(std::uint64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (bytes >= 1000000000ull)
        std::snprintf(text, sizeof text, "%.1f GB", value / 1e9);
    else if (bytes >= 10000000ull)
        std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
    else if (bytes >= 1000000ull)
        std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    else if (bytes >= 1000ull)
        std::snprintf(text, sizeof text, "%.0f kB", value / 1e3);
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

// Whether `folder`'s filesystem has `needed` bytes available; says so when it has not.
bool roomIn(base_filesystem& fs, const path& folder, std::uint64_t needed) {
    if (needed == 0)
        return true;
    std::error_code ec;
    const tarnex::filesystem::space_info space = fs.space(folder, ec);
    // Not knowing is no reason to refuse: the writes themselves still fail cleanly.
    if (ec || !space.valid || space.available >= needed)
        return true;
    std::ostringstream message;
    message << "The update needs " << readableSize(needed) << " free in " << folder << "; "
            << readableSize(space.available) << " are free.";
    UPDATE_CRUMB(Error) << message.str();
    std::cerr << message.str() << std::endl;
    return false;
}

// Checked before anything is downloaded or changed. Staging and folder on one filesystem
// need room for both at once.
bool hasRoomFor(base_filesystem& fs, const path& staging, const path& target, const WriteVolume& volume) {
    std::error_code ec;
    const auto stagingStatus = fs.status(staging, ec);
    const bool stagingKnown = !ec;
    const auto targetStatus = fs.status(target, ec);
    const bool shared = stagingKnown && !ec && stagingStatus.device == targetStatus.device;
    if (shared)
        return roomIn(fs, target, volume.downloaded + volume.applied);
    return roomIn(fs, staging, volume.downloaded) && roomIn(fs, target, volume.applied);
}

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

void mergeManifests(release& into, const release& from) {
    if (!from.valid) {
        UPDATE_CRUMB(Warning) << "Ignoring invalid manifest";
        return;
    }
    for (const auto& [sha1, sources] : from.sources) {
        if (!into.sources.emplace(sha1, sources).second)
            UPDATE_CRUMB(Warning) << "Manifest merge contains duplicate entry for source: " << sha1;
    }
    for (const path& directory : from.directories) {
        if (!into.directories.insert(directory).second && !directory.empty())
            UPDATE_CRUMB(Warning) << "Manifest merge contains duplicate entry for folder: " << directory;
    }
    for (const auto& [p, file] : from.files) {
        if (!into.files.emplace(p, file).second)
            UPDATE_CRUMB(Warning) << "Manifest merge contains duplicate entry for folder: " << p;
    }
    for (const auto& [p, link] : from.symlinks) {
        if (!into.symlinks.emplace(p, link).second)
            UPDATE_CRUMB(Warning) << "Manifest merge contains duplicate entry for folder: " << p;
    }
    into.valid = true;
}

release getAllManifests(NetQueue& queue, const std::vector<UpdateEntry>& entries, VantorProgress progress,
                        VantorStatus status) {
    return fetchAllManifests(queue, entries, std::move(progress), std::move(status), {}, kDefaultManifestTimeoutMs);
}

bool vantorUpdate(NetQueue& queue, const std::vector<UpdateEntry>& entries, const path& target,
                  const path& staging, VantorProgress progress, VantorStatus status) {
    posix_filesystem fs;
    return vantorUpdate(fs, queue, entries, target, staging, std::move(progress), std::move(status));
}

bool vantorUpdate(base_filesystem& fs, NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& target, const path& staging, VantorProgress progress, VantorStatus status) {
    return vantorUpdate(fs, queue, entries, target, staging, std::move(progress), std::move(status), {});
}

bool vantorUpdate(base_filesystem& fs, NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& requestedTarget, const path& staging, VantorProgress progress, VantorStatus status,
                  const VantorUpdateOptions& options) {
    if (!progress)
        progress = [](double) {};
    if (!status)
        status = [](const std::string&) {};

    // The folder is inspected while the manifests are fetched and read: neither needs the
    // other. Only a folder that is there already (not a link) is, so that a run whose
    // manifests do not arrive changes nothing; such a run gives the inspection up.
    EarlyInspection early(fs, requestedTarget);
    release wanted = fetchAllManifests(queue, entries, progress, status, options.manifestRead,
                                       options.manifestTimeoutMs);
    if (!wanted.valid) {
        UPDATE_CRUMB(Error) << "Specified file is not a valid manifest or there was an error while reading the file.";
        return false;
    }

    status("Inspecting current version and preparing for update...");
    progress(-1.0);
    UPDATE_CRUMB(Info) << "Target path: " << requestedTarget;
    std::error_code ec;
    if (!fs.recursive_mkdir(requestedTarget, ec)) {
        UPDATE_CRUMB(Error) << requestedTarget << " could not be created as a directory. Error: " << ec.message();
        return false;
    }
    // A component folder that is a link (to another disk, say) stays a link: the folder it
    // leads to is updated.
    path target = requestedTarget;
    if (fs.symlink_status(requestedTarget, ec).type == tarnex::filesystem::file_type::symlink) {
        target = fs.absolute_path(requestedTarget, ec);
        if (ec) {
            UPDATE_CRUMB(Error) << requestedTarget << " could not be resolved. Error: " << ec.message();
            return false;
        }
        UPDATE_CRUMB(Info) << requestedTarget << " is a link; updating the folder it leads to, " << target << ".";
    }
    std::optional<release> inspected = target.compare(requestedTarget) == 0 ? early.result(ec) : std::nullopt;
    release current = inspected ? std::move(*inspected) : release::fromInspectedFolder(fs, target, ec);
    if (!current.valid) {
        UPDATE_CRUMB(Error) << "Inspection of " << target << " failed. Error: " << ec.message();
        return false;
    }
    if (options.ownedPathsOnly)
        current = ownedPart(current, wanted, options.previous);
    UPDATE_CRUMB(Info) << "Staging path: " << staging;
    if (std::string problem; !vantor::prepareStagingFolder(fs, staging, problem))
        return false;

    // Past this point the release is needed only for its files, links and folders (the
    // installed record): the downloads take the chosen sources over instead of copies.
    vantor::update_solution solution = vantor::computeUpdateSolutionSpendingSources(staging, current, wanted);
    const WriteVolume volume = volumeOf(solution);
    if (!hasRoomFor(fs, staging, target, volume))
        return false;

    // The records and sums are touched by the queue's worker only once the requests run,
    // and by nobody after they have finished; the requests never call back later.
    DownloadTracker tracker;
    auto onProgress = [&tracker, progress](std::int32_t index, std::int64_t received, std::int64_t total) {
        DownloadTracker::Record& record = tracker.of(static_cast<std::size_t>(index));
        // Before the answer's headers the size is unknown (0): the expected one stands, or
        // the bar would leap ahead and fall back.
        if (total <= 0)
            total = record.total;
        received = std::clamp<std::int64_t>(received, 0, total);
        tracker.received += received - record.received;
        tracker.total += total - record.total;
        record.received = received;
        record.total = total;
        if (tracker.total < 1)
            return;
        const double ratio = static_cast<double>(tracker.received) / static_cast<double>(tracker.total);
        progress(ratio > 0 ? 5.0 + 80.0 * ratio : 5.0);
    };
    const std::vector<bool> copiedLocally = stageLocalContents(fs, target, current, solution);
    // The folder as inspected is not needed again: what follows reuses its memory.
    current = release();
    planStaging(solution, copiedLocally);
    for (const download_operation& op : solution.downloads) {
        if (op.compression != vantor::CompressionType::Raw && op.compression != vantor::CompressionType::Lzma) {
            UPDATE_CRUMB(Error) << "Could not construct download object for " << op.url;
            return false;
        }
    }
    // A request (its handler, file and buffers) is made only shortly before the queue can
    // start it, so that memory does not grow with the number of downloads.
    constexpr std::size_t kQueuedAhead = 64;
    const std::size_t downloadCount = solution.downloads.size();
    tracker.records.resize(kQueuedAhead);
    std::vector<bool> staged(downloadCount);
    std::size_t alreadyStaged = 0;
    for (std::size_t i = 0; i < downloadCount; ++i) {
        const auto size = static_cast<std::int64_t>(solution.downloads[i].size);
        tracker.total += size;
        staged[i] = copiedLocally[i] || isStaged(fs, solution.downloads[i], decodedOnArrival(solution.downloads[i]));
        if (staged[i]) {
            ++alreadyStaged;
            tracker.received += size;
        }
    }

    status("Downloading update files...");
    StagingWriter writer(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
    std::size_t queued = 0;
    bool downloadsFailed = false;
    for (std::size_t i = 0; i < downloadCount; ++i) {
        // Download `queued` takes the record of one that has been waited for (queued - 64 < i).
        for (; queued < downloadCount && queued < i + kQueuedAhead; ++queued) {
            if (staged[queued])
                continue;
            const download_operation& op = solution.downloads[queued];
            DownloadTracker::Record& record = tracker.of(queued);
            // Its size is in the total already; what the last user of the record counted stays.
            record.received = 0;
            record.total = static_cast<std::int64_t>(op.size);
            auto request = make_download_operation(op, static_cast<std::int32_t>(queued), onProgress,
                                                   decodedOnArrival(op), &writer, &record.staged);
            record.done = request->done.get_future();
            record.request = request;
            queue.queue_action(std::move(request));
        }
        DownloadTracker::Record& record = tracker.of(i);
        if (!record.done.valid())
            continue;
        record.done.wait();
        // The worker is done with this record: nothing of the request is needed any more.
        std::shared_ptr<NetRequest> request = std::move(record.request);
        record.done = {};
        // A download kept in memory is stored by the writer once it has arrived.
        if (request->status != RequestStatus::Success || !record.staged.get()) {
            // The handler leaves why its last attempt failed in the error text.
            const std::string why = !request->errorText.empty() ? request->errorText
                                    : request->responseCode >= 400 ? "HTTP status " + std::to_string(request->responseCode)
                                                                   : "status " + std::to_string(static_cast<int>(request->status));
            UPDATE_CRUMB(Error) << "Download of " << request->url << " failed: " << why << ".";
            downloadsFailed = true;
        }
    }
    if (alreadyStaged > 0)
        UPDATE_CRUMB(Info) << alreadyStaged << " of " << downloadCount
                           << " contents were staged by an earlier, interrupted update and are not fetched again.";
    if (downloadsFailed) {
        UPDATE_EVENT(Error) << "Some downloads failed, update will not proceed.";
        return false;
    }
    // Every request has finished and none calls back later; what the downloads needed is
    // given back for the apply and the record.
    solution.downloads = {};
    tracker.records.clear();
    // Something else may have filled the disk while the downloads ran.
    if (!hasRoomFor(fs, staging, target, {0, volume.applied}))
        return false;

    status("Updating...");
    const std::size_t count = solution.operations.size();
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const std::optional<ApplyFailure> failure =
        applyOperations(fs, target, solution.operations, threads, [&](std::size_t done) {
            progress(85.0 + 15.0 * static_cast<double>(done) / static_cast<double>(count));
        });
    if (failure) {
        const update_operation& op = solution.operations[failure->index];
        UPDATE_CRUMB(Error) << "Update failed for: " << op.to << ", Error: " << failure->ec.message();
        // A staged content that is not what it should be would fail every later run too.
        if ((failure->ec == std::errc::bad_message || failure->ec == std::errc::no_message_available) &&
            !op.from.empty()) {
            std::error_code removeEc;
            fs.remove(op.from, removeEc);
        }
        return false;
    }
    // On disk before anyone records the new version: after a power cut the folder must not
    // be younger in its version file than in its files.
    if (count > 0 && !makeDurable(fs, target, solution.operations, ec)) {
        UPDATE_CRUMB(Error) << "The update of " << target << " could not be written to disk. Error: " << ec.message();
        return false;
    }

    // Not on standard output: on a terminal it would land inside the progress display.
    UPDATE_CRUMB(Info) << "OK";
    status("Cleaning up...");
    progress(-1.0);
    ec.clear();
    if (!fs.recursive_remove(staging, ec))
        UPDATE_CRUMB(Info) << "Failed to clean up the staging folder... we will proceed anyway, because this is not critical.";
    if (options.installed)
        *options.installed = std::move(wanted);
    return true;
}

bool vantorGetSingleFile(NetQueue& queue, const UpdateEntry& entry, const path& file, const path& destination,
                         VantorProgress progress, VantorStatus status) {
    if (!progress)
        progress = [](double) {};
    if (!status)
        status = [](const std::string&) {};

    progress(0.0);
    status("Downloading manifest");
    std::string text;
    if (!fetchManifest(queue, entry, text, progress, kDefaultManifestTimeoutMs)) {
        UPDATE_EVENT(Error) << "Could not get manifest from vantor backend.\n";
        return false;
    }
    const release manifest = release::fromVantorManifestContents(text);
    if (!manifest.valid) {
        UPDATE_EVENT(Error) << "Specified file is not a valid manifest or there was an error while reading the file.\n";
        return false;
    }
    const auto found = manifest.files.find(file);
    if (found == manifest.files.end()) {
        UPDATE_CRUMB(Error) << "The manifest does not contain the requested file (" << file << ").\n";
        return false;
    }
    const auto sources = manifest.sources.find(found->second.sha1);
    if (sources == manifest.sources.end() || sources->second.empty()) {
        UPDATE_CRUMB(Error) << "The manifest does not contain any usable source of requested file (" << file << ").\n";
        return false;
    }
    const vantor::source_entry& source = *sources->second.begin();
    if (source.kind != vantor::source_entry::kDownload) {
        UPDATE_CRUMB(Error) << "The source for the requested file (" << file << ") is not a download.\n";
        return false;
    }

    const download_operation op(found->second, source, destination);
    progress(10.0);
    status("Downloading " + file.toUnixyPath());
    auto request = make_download_operation(
        op, 0,
        [progress](std::int32_t, std::int64_t received, std::int64_t total) {
            const double ratio = total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0;
            progress(ratio > 0 ? 10.0 + 90.0 * ratio : 10.0);
        },
        true);
    if (request) {
        runAndWait(queue, request);
        if (request->status == RequestStatus::Success)
            return true;
    }
    UPDATE_CRUMB(Error) << "The requested file (" << file << ") has failed to download to " << destination << "\n";
    return false;
}
