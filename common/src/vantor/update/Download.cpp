// The download stage: every content the operations need brought into staging, verified; from
// the folder itself where it holds the content at another path, else from the service.

#include <algorithm>
#include <future>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "vantor/Apply.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/update/PackDownload.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::path;
using tarnex::net::NetRequest;
using tarnex::net::RequestStatus;

namespace vantor {

namespace {

// Gives each LZMA download's staging file the name of what it holds: "<sha1>" the file
// itself, "<sha1>.lzma" its stream, so that a file an earlier run left there is never taken
// for the other form. The operations that install them follow. `copiedLocally` marks the
// downloads staged from the folder itself: they hold the file too.
void planStaging(update_solution& solution, const std::vector<bool>& copiedLocally) {
    std::unordered_map<std::string_view, const download_operation*> streams;
    std::unordered_set<std::string_view> decoded;
    for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
        download_operation& op = solution.downloads[i];
        if (op.compression != CompressionType::Lzma)
            continue;
        if (copiedLocally[i] || update::decodedOnArrival(op)) {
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
                                     const update_solution& solution) {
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
                                                  permissions::not_executable, op.file_sha1, op.file_size),
                       ec);
        if (ec)
            continue;
        copied[i] = true;
        ++count;
    }
    if (count > 0)
        SENTRY_BREADCRUMB_LOG(Info, Update) << count << " contents are copied from " << target << " instead of downloaded.";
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

} // namespace

UpdateResult ComponentUpdate::download() {
    // The records and sums are touched by the queue's worker only once the requests run,
    // and by nobody after they have finished; the requests never call back later.
    DownloadTracker tracker;
    auto report = [&tracker, this] {
        if (tracker.total < 1)
            return;
        const double ratio = static_cast<double>(tracker.received) / static_cast<double>(tracker.total);
        progress_(ratio > 0 ? 5.0 + 80.0 * ratio : 5.0);
    };
    auto onProgress = [&tracker, &report](std::int32_t index, std::int64_t received, std::int64_t total) {
        DownloadTracker::Record& record = tracker.of(static_cast<std::size_t>(index));
        // Before an answer's headers the queue reports an unknown total (0). The size the
        // manifest states stands until the server's arrives: taking the 0 would shrink the
        // summed total for a moment, and the bar would leap ahead and then go backwards.
        if (total <= 0)
            total = record.total;
        received = std::clamp<std::int64_t>(received, 0, total);
        tracker.received += received - record.received;
        tracker.total += total - record.total;
        record.received = received;
        record.total = total;
        report();
    };
    copiedLocally_ = stageLocalContents(fs_, target_, current_, solution_);
    // The folder as inspected is not needed again: what follows reuses its memory.
    current_ = release();
    planStaging(solution_, copiedLocally_);
    // A request (its handler, file and buffers) is made only shortly before the queue can
    // start it, so that memory does not grow with the number of downloads.
    constexpr std::size_t kQueuedAhead = 64;
    const std::size_t downloadCount = solution_.downloads.size();
    tracker.records.resize(kQueuedAhead);
    std::vector<bool> staged(downloadCount);
    std::size_t alreadyStaged = 0;
    for (std::size_t i = 0; i < downloadCount; ++i) {
        const auto size = static_cast<std::int64_t>(solution_.downloads[i].size);
        tracker.total += size;
        staged[i] = copiedLocally_[i] ||
                    update::isStaged(fs_, solution_.downloads[i], update::decodedOnArrival(solution_.downloads[i]));
        if (staged[i]) {
            ++alreadyStaged;
            tracker.received += size;
        }
    }

    status_("Downloading update files...");
    UpdateResult failed;
    {
        StagingWriter writer(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
        // Small contents come from packs where the store has them; the rest singly below.
        update::stageFromPacks(queue_, fs_, entries_, wanted_.files.size(), options_.manifestTimeoutMs,
                               solution_.downloads, staged, writer, [&](std::size_t download) {
                                   tracker.received += static_cast<std::int64_t>(solution_.downloads[download].size);
                                   report();
                               });
        std::size_t queued = 0;
        for (std::size_t i = 0; i < downloadCount; ++i) {
            // Download `queued` takes the record of one that has been waited for (queued - 64 < i).
            for (; queued < downloadCount && queued < i + kQueuedAhead; ++queued) {
                if (staged[queued])
                    continue;
                const download_operation& op = solution_.downloads[queued];
                DownloadTracker::Record& record = tracker.of(queued);
                // Its size is in the total already; what the last user of the record counted stays.
                record.received = 0;
                record.total = static_cast<std::int64_t>(op.size);
                auto request = make_download_operation(fs_, op, static_cast<std::int32_t>(queued), onProgress,
                                                       update::decodedOnArrival(op), &writer, &record.staged);
                record.done = request->done.get_future();
                record.request = request;
                queue_.queue_action(std::move(request));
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
                const std::string why = update::failureOf(*request);
                SENTRY_BREADCRUMB_LOG(Error, Update) << "Download of " << request->url << " failed: " << why << ".";
                if (failed.ok())
                    failed = {UpdateStage::Download, {}, "Download of " + request->url + " failed: " + why + "."};
            }
        }
    }
    if (alreadyStaged > 0)
        SENTRY_BREADCRUMB_LOG(Info, Update) << alreadyStaged << " of " << downloadCount
                           << " contents were staged by an earlier, interrupted update and are not fetched again.";
    if (!failed.ok()) {
        SENTRY_EVENT_LOG(Error) << "Some downloads failed, update will not proceed.";
        return failed;
    }
    // Every request has finished and none calls back later; what the downloads needed is
    // given back for the apply and the record.
    solution_.downloads = {};
    return {};
}

} // namespace vantor
