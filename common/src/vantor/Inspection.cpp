#include "vantor/Inspection.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "utils/ThreadPool.h"
#include "vantor/Sha1Cacher.h"

namespace vantor {

using tarnex::filesystem::base_directory;
using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_type;
using tarnex::filesystem::path;

namespace {

using hash_result = std::pair<path, file_entry>;

// Walks the folder on the pool: each folder is a task that lists it, takes one
// symlink_status of every entry and hands its subfolders on as tasks of their own, so the
// lookups of many folders overlap; its files leave for hashing in groups. The first failure
// stops the walk; it is reported once the running tasks have ended. The release's sets and
// maps are ordered, so the result does not depend on which worker saw what first.
class FolderInspection {
public:
    FolderInspection(base_filesystem& fs, const path& root, Sha1Cacher& cacher, std::error_code& ec,
                     const inspection_options& options)
        : fs_(fs), root_(root), cacher_(cacher), ec_(ec), cancel_(options.cancel), order_(options.order),
          pool_("sha1_worker", 8) {}

    release run() {
        release result;
        result.valid = true;
        ec_.clear();
        Found root;
        std::error_code ec;
        const tarnex::filesystem::file_status status = fs_.symlink_status(root_, ec);
        if (ec) {
            ec_ = ec;
            LOG(Error) << "symlink_status failed with path " << root_ << " error: " << ec_.message();
            result.valid = false;
        } else if (!examine(root, path::fromAbstractPath("."), root_, status, ec)) {
            ec_ = ec;
            result.valid = false;
        } else {
            queueFiles(root.files);
            // As a walk from the root does, the root is listed whatever it is: a link to
            // a folder is followed, anything else fails to list.
            launch([this] { walk(path(), root_, true); }, kWalkPriority);
        }
        waitForTasks();
        merge(result, root);
        if (cancelled()) {
            ec_ = std::make_error_code(std::errc::operation_canceled);
            result.valid = false;
            return result;
        }
        if (failed_) {
            ec_ = failure_;
            if (!failureText_.empty())
                LOG(Error) << failureText_;
            result.valid = false;
        }
        if (ec_) {
            LOG(Error) << "Failed to iterate over the " << root_ << " directory: " << ec_.message();
            result.valid = false;
        }
        for (std::vector<hash_result>& group : hashed_)
            for (hash_result& file : group)
                result.files.insert(std::move(file));
        return result;
    }

private:
    // Only the relative path waits with a file: its absolute one is made when it is hashed.
    // Kept from the walk, that one would be freed only after the file is hashed, leaving the
    // walking thread's heap full of holes between the entries that stay.
    struct PendingFile {
        path relative;
        permissions perms;
        std::uint64_t size;
        std::int64_t modified; // microseconds since the epoch
    };

    // What one task found, merged into the release when the walk is over.
    struct Found {
        std::vector<path> directories;
        std::vector<std::pair<path, path>> symlinks;
        std::vector<path> contentless;
        std::vector<PendingFile> files;
    };

    // Listing runs ahead of hashing, so that every worker soon has files to hash.
    static constexpr std::int64_t kWalkPriority = std::numeric_limits<std::int64_t>::min();

    // Small files travel in groups: one task per file costs more in queue locking and
    // wake-ups than hashing a small file (or looking up a cached one) does. A group ends at
    // kGroupFiles files or kGroupBytes bytes, and a large file is a group of its own.
    static constexpr std::size_t kGroupFiles = 64;
    static constexpr std::uint64_t kGroupBytes = 1u << 20;

    // `status` is the entry's symlink_status; a regular file's size and last write come
    // from it, so the entry is not looked up again before it is hashed.
    bool examine(Found& found, const path& relative, const path& absolute,
                 const tarnex::filesystem::file_status& status, std::error_code& ec) {
        switch (status.type) {
        case file_type::not_found:
            // Gone since it was listed.
            ec = tarnex::filesystem::error_from_errno(ENOENT);
            {
                std::ostringstream text;
                text << "symlink_status failed with path " << absolute << " error: " << ec.message();
                fail(ec, text.str());
            }
            return false;
        case file_type::regular: {
            const permissions perms = status.permissions == 1 ? permissions::executable : permissions::not_executable;
            found.files.push_back({relative, perms, status.size, status.modified});
            return true;
        }
        case file_type::directory:
            found.directories.push_back(relative);
            return true;
        case file_type::symlink: {
            path content = fs_.read_symlink(absolute, ec);
            if (ec) {
                fail(ec, "");
                return false;
            }
            found.symlinks.emplace_back(relative, std::move(content));
            return true;
        }
        default:
            // A FIFO, socket or device node is never part of a release. Recorded as a file
            // without content, it matches no release entry and is removed or replaced like
            // any other stray entry; it is never opened.
            found.contentless.push_back(relative);
            return true;
        }
    }

    void walk(const path& relative, const path& absolute, bool isRoot) {
        if (stopping_.load(std::memory_order_relaxed) || cancelled())
            return;
        std::error_code ec;
        std::unique_ptr<base_directory> listing = fs_.open_directory(absolute, ec);
        if (ec || !listing) {
            if (!ec)
                ec = tarnex::filesystem::error_from_errno(EIO);
            // A folder below the root that cannot be listed is named as such.
            fail(ec, isRoot ? std::string() : "Error while iterating:" + ec.message());
            return;
        }
        Found found;
        std::string name;
        while (listing->advance(ec, name)) {
            if (stopping_.load(std::memory_order_relaxed))
                return;
            path childRelative = relative;
            childRelative /= name;
            path childAbsolute = absolute;
            childAbsolute /= name;
            const tarnex::filesystem::file_status status = fs_.symlink_status(childAbsolute, ec);
            if (ec) {
                fail(ec, "");
                return;
            }
            if (!examine(found, childRelative, childAbsolute, status, ec))
                return;
            if (status.type == file_type::directory)
                launch([this, childRelative = std::move(childRelative), childAbsolute = std::move(childAbsolute)] {
                    walk(childRelative, childAbsolute, false);
                }, kWalkPriority);
        }
        if (ec) {
            fail(ec, "");
            return;
        }
        queueFiles(found.files);
        found.files.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        found_.push_back(std::move(found));
    }

    void queueFiles(std::vector<PendingFile>& files) {
        std::sort(files.begin(), files.end(),
                  [](const PendingFile& a, const PendingFile& b) { return a.size < b.size; });
        std::size_t begin = 0;
        while (begin < files.size()) {
            std::size_t end = begin;
            std::uint64_t bytes = 0;
            while (end < files.size() && end - begin < kGroupFiles && (end == begin || bytes + files[end].size <= kGroupBytes))
                bytes += files[end++].size;
            std::vector<PendingFile> group(std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(begin)),
                                           std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(end)));
            // Largest first, so that no worker is left hashing one large file when the others are
            // done: 20,000 small files and 3 large, 8 threads, 62 ms against 79 smallest first.
            const std::int64_t priority = order_ == hashing_order::largest_first
                                              ? -static_cast<std::int64_t>(files[end - 1].size)
                                              : static_cast<std::int64_t>(files[begin].size);
            launch([this, group = std::move(group)] { hash(group); }, priority);
            begin = end;
        }
        files.clear();
    }

    void hash(const std::vector<PendingFile>& group) {
        // A line per file from every worker: the group's lines go to the log together.
        logging::BatchScope batch;
        if (cancelled())
            return;
        std::vector<hash_result> hashed;
        hashed.reserve(group.size());
        // One path for the group, its root part kept: after the first file only the names change.
        path absolute = root_;
        for (const PendingFile& file : group) {
            absolute.components.resize(root_.components.size());
            absolute.components.insert(absolute.components.end(), file.relative.components.begin(),
                                       file.relative.components.end());
            hashed.emplace_back(file.relative,
                                file_entry{cacher_.getHash(absolute, file.relative, file.modified), file.perms, file.size});
        }
        std::lock_guard<std::mutex> lock(mutex_);
        hashed_.push_back(std::move(hashed));
    }

    // Keeps the first failure; `text` is what the log gets for it.
    void fail(const std::error_code& ec, std::string text) {
        stopping_.store(true, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_)
            return;
        failed_ = true;
        failure_ = ec;
        failureText_ = std::move(text);
    }

    template <typename F>
    void launch(F&& task, std::int64_t priority) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        pool_.addTask(
            [this, task = std::forward<F>(task)] {
                // Counted down however the task ends.
                struct Done {
                    FolderInspection& self;
                    ~Done() { self.taskEnded(); }
                } done{*this};
                task();
            },
            priority);
    }

    void taskEnded() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0)
            allDone_.notify_all();
    }

    void waitForTasks() {
        std::unique_lock<std::mutex> lock(mutex_);
        allDone_.wait(lock, [this] { return running_ == 0; });
    }

    void merge(release& result, Found& root) {
        std::lock_guard<std::mutex> lock(mutex_);
        found_.push_back(std::move(root));
        for (Found& found : found_) {
            for (path& d : found.directories)
                result.directories.insert(std::move(d));
            for (auto& [link, target] : found.symlinks)
                result.symlinks[std::move(link)] = std::move(target);
            for (path& f : found.contentless)
                result.files[std::move(f)] = file_entry{std::string(), permissions::not_executable, 0};
        }
        found_.clear();
    }

    base_filesystem& fs_;
    const path& root_;
    Sha1Cacher& cacher_;
    std::error_code& ec_;
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

    const std::atomic<bool>* cancel_; // set by the caller: whatever is left is not done
    const hashing_order order_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable allDone_;          // signalled when running_ drops to zero
    std::size_t running_ = 0;                  // guarded by mutex_: tasks queued or running
    std::vector<Found> found_;                 // guarded by mutex_
    std::vector<std::vector<hash_result>> hashed_; // guarded by mutex_
    bool failed_ = false;                      // guarded by mutex_
    std::error_code failure_;                  // guarded by mutex_
    std::string failureText_;                  // guarded by mutex_
    // Last, so that it is destroyed first: no task outlives the state it uses.
    threadpool::Executer pool_;
};

} // namespace

release inspectFolder(base_filesystem& fs, const path& root, Sha1Cacher& cacher, std::error_code& ec,
                      const inspection_options& options) {
    return FolderInspection(fs, root, cacher, ec, options).run();
}

release release::fromInspectedFolder(base_filesystem& fs, const path& root, std::error_code& ec) {
    Sha1Cacher cacher(fs);
    return inspectFolder(fs, root, cacher, ec);
}

release release::fromInspectedFolder(base_filesystem& fs, const path& root, std::error_code& ec,
                                     const std::atomic<bool>& cancel) {
    Sha1Cacher cacher(fs);
    inspection_options options;
    options.cancel = &cancel;
    return inspectFolder(fs, root, cacher, ec, options);
}

release release::fromInspectedFolderWithPersistentCache(base_filesystem& fs, const path& root, const path& cache,
                                                        std::error_code& ec) {
    // Declared before the inspection so that it outlives the pool; saved when it goes.
    Sha1Cacher cacher(fs, cache);
    return inspectFolder(fs, root, cacher, ec);
}

} // namespace vantor
