// The download stage: every content the operations need brought into staging, verified; from
// the folder itself where it holds the content at another path, else from the service.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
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
using tarnex::net::NetQueue;
using tarnex::net::NetRequest;

namespace vantor {

namespace {

// Every LZMA download is staged as the file it decodes to, under its content's name "<sha1>"
// (a long one's stream is kept beside it only until it is whole and decoded), so the
// operations that would decode it at install copy or move the staged file instead.
void planStaging(update_solution& solution) {
    std::unordered_set<std::string_view> decoded;
    for (const download_operation& op : solution.downloads)
        if (update::decodedOnArrival(op))
            decoded.insert(op.file_sha1);
    if (decoded.empty())
        return;
    for (update_operation& op : solution.operations)
        if (op.type == update_operation::operation_type::Decompress && decoded.count(op.sha1))
            op.type = update_operation::operation_type::CopyFile;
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
// Only the downloads under way have a record: each takes a free one (its slot) when it starts.
struct DownloadTracker {
    struct Record {
        std::int64_t received = 0;
        std::int64_t total = 0;
    };
    std::vector<Record> records;
    std::int64_t received = 0;
    std::int64_t total = 0;
};

// Downloads short enough to be kept in memory until they are whole (with a writer) may hold
// this much between them; a single one always may.
constexpr std::uint64_t kHeldInMemoryBytes = std::uint64_t{64} << 20;

// How far the downloads run ahead: `count` under way at once, and of those the ones held in
// memory `heldBytes` in all.
struct DownloadWindow {
    std::size_t count = 0;
    std::uint64_t heldBytes = kHeldInMemoryBytes;
};

// Enough under way to keep every transfer the queue runs at once busy, with as many again
// waiting in the queue so that one that ends is followed at once.
DownloadWindow windowFor(const NetQueue& queue, const std::string& url) {
    return {2 * queue.transfersAtOnce(NetRequest(url)), kHeldInMemoryBytes};
}

// The downloads under way report here as each is done with, in whatever order they end; the
// caller waits, without polling, until as many as it asks for have ended. Waking it for
// each one would cost the threads that report (the network thread among them) a wake-up
// per download, and the queue a refill per download.
class Completions {
public:
    struct Completion {
        std::size_t slot;
        bool staged;
        std::string why;
    };

    void add(std::size_t slot, bool staged, const std::string& why) {
        // Notified under the lock: once the waiter has taken the last one it may return and
        // destroy this object, condition variable and all.
        std::lock_guard lock(mutex_);
        ended_.push_back({slot, staged, why});
        if (ended_.size() == wanted_)
            changed_.notify_one();
    }

    // Waits until at least `count` (at least 1) downloads have ended that were not taken
    // yet, and takes every one that has.
    void take(std::size_t count, std::vector<Completion>& ended) {
        ended.clear();
        std::unique_lock lock(mutex_);
        wanted_ = std::max<std::size_t>(count, 1);
        changed_.wait(lock, [this] { return ended_.size() >= wanted_; });
        wanted_ = 0;
        ended.swap(ended_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completion> ended_;
    std::size_t wanted_ = 0;  // what the waiting caller waits for; 0: nobody waits
};

// Fetches every download not `staged` already into staging, `window` of them at a time: each
// one that ends, in whatever order, makes room for the next, so one slow download holds up
// nothing but itself. Progress goes to `onProgress` by record (tracker.records, one per slot
// of the window). Every failure is logged; the result names the first.
UpdateResult fetchDownloads(NetQueue& queue, base_filesystem& fs, const std::vector<download_operation>& downloads,
                            const std::vector<bool>& staged, DownloadWindow window, StagingWriter& writer,
                            DownloadTracker& tracker, const VantorDownloadProgress& onProgress) {
    UpdateResult failed;
    const auto first = std::find(staged.begin(), staged.end(), false);
    if (first == staged.end())
        return failed;
    window.count = std::max<std::size_t>(window.count, 1);
    tracker.records.assign(window.count, {});
    struct Slot {
        std::size_t download = 0;
        std::uint64_t held = 0;  // bytes it keeps in memory until it is whole
    };
    std::vector<Slot> slots(window.count);
    std::vector<std::size_t> freeSlots(window.count);
    for (std::size_t slot = 0; slot < window.count; ++slot)
        freeSlots[slot] = window.count - 1 - slot;
    std::uint64_t held = 0;
    std::size_t next = static_cast<std::size_t>(first - staged.begin());

    Completions completions;
    std::vector<Completions::Completion> ended;
    while (true) {
        for (; next < downloads.size(); ++next) {
            if (staged[next])
                continue;
            const download_operation& op = downloads[next];
            const std::uint64_t inMemory = heldInMemory(op.size) ? op.size : 0;
            if (freeSlots.empty() || (inMemory > 0 && held > 0 && held + inMemory > window.heldBytes))
                break;
            const std::size_t slot = freeSlots.back();
            // Its size is in the total already; what the last user of the record counted stays.
            tracker.records[slot] = {0, static_cast<std::int64_t>(op.size)};
            auto request = make_download_operation(
                fs, op, static_cast<std::int32_t>(slot), onProgress, update::decodedOnArrival(op), &writer,
                [&completions, slot](bool ok, const std::string& why) { completions.add(slot, ok, why); });
            if (!request) {
                // Refused when planned already; kept from reaching the queue all the same.
                SENTRY_BREADCRUMB_LOG(Error, Update) << "Could not construct download object for " << op.url;
                if (failed.ok())
                    failed = {UpdateStage::Download, {}, "Could not construct download object for " + op.url};
                continue;
            }
            freeSlots.pop_back();
            slots[slot] = {next, inMemory};
            held += inMemory;
            // A queue that refuses it reports it done at once, here.
            queue.queue_action(std::move(request));
        }
        const std::size_t underWay = window.count - freeSlots.size();
        if (underWay == 0)
            break;
        // A full window is refilled a quarter at a time (the rest keep the queue busy
        // meanwhile), one held back by memory as soon as one ends, and at the end every
        // download is waited for at once.
        std::size_t wanted = underWay;
        if (next < downloads.size())
            wanted = freeSlots.empty() ? std::min(underWay, window.count / 4) : 1;
        completions.take(wanted, ended);
        for (const Completions::Completion& one : ended) {
            const Slot& slot = slots[one.slot];
            held -= slot.held;
            freeSlots.push_back(one.slot);
            if (!one.staged) {
                const std::string& url = downloads[slot.download].url;
                SENTRY_BREADCRUMB_LOG(Error, Update) << "Download of " << url << " failed: " << one.why << ".";
                if (failed.ok())
                    failed = {UpdateStage::Download, {}, "Download of " + url + " failed: " + one.why + "."};
            }
        }
    }
    return failed;
}

} // namespace

UpdateResult ComponentUpdate::download() {
    // The records and sums are touched by the queue's worker and the writer threads only while
    // the requests run, and by this thread only between them; nothing calls back later.
    DownloadTracker tracker;
    auto report = [&tracker, this] {
        if (tracker.total < 1)
            return;
        const double ratio = static_cast<double>(tracker.received) / static_cast<double>(tracker.total);
        progress_(ratio > 0 ? 5.0 + 80.0 * ratio : 5.0);
    };
    auto onProgress = [&tracker, &report](std::int32_t index, std::int64_t received, std::int64_t total) {
        DownloadTracker::Record& record = tracker.records[static_cast<std::size_t>(index)];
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
    planStaging(solution_);
    // A request (its handler, file and buffers) is made only shortly before the queue can
    // start it, so that memory does not grow with the number of downloads.
    const std::size_t downloadCount = solution_.downloads.size();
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
        update::stageFromPacks(queue_, fs_, entries_, releaseFiles_, options_.manifestTimeoutMs,
                               solution_.downloads, staged, writer, [&](std::size_t download) {
                                   tracker.received += static_cast<std::int64_t>(solution_.downloads[download].size);
                                   report();
                               });
        if (const auto pending = std::find(staged.begin(), staged.end(), false); pending != staged.end()) {
            const std::string& url = solution_.downloads[static_cast<std::size_t>(pending - staged.begin())].url;
            failed = fetchDownloads(queue_, fs_, solution_.downloads, staged, windowFor(queue_, url), writer, tracker,
                                    onProgress);
        }
    }
    if (alreadyStaged > 0)
        SENTRY_BREADCRUMB_LOG(Info, Update) << alreadyStaged << " of " << downloadCount
                           << " contents were staged by an earlier, interrupted update and are not fetched again.";
    if (!failed.ok()) {
        SENTRY_EVENT_LOG(Error) << "Some downloads failed, update will not proceed.";
        return failed;
    }
    // Every download is done with and none calls back later; what the downloads needed is
    // given back for the apply and the record.
    solution_.downloads = {};
    return {};
}

} // namespace vantor
