#include "vantor/Release.h"

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "utils/StringUtils.h"
#include "utils/ThreadPool.h"
#include "vantor/Sha1Cacher.h"

namespace vantor {

using tarnex::filesystem::base_directory;
using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::fast_path_compare;
using tarnex::filesystem::file_type;
using tarnex::filesystem::path;

namespace {

// Links are followed at most this often while resolving one target, as the system does.
constexpr int kMaxLinkHops = 40;

void addAncestors(release& r, const path& p) {
    for (path parent = p.parent_path(); !parent.empty(); parent = parent.parent_path())
        r.directories.insert(parent);
}

bool isLowerHexDigest(const std::string& s) {
    if (s.size() != 40)
        return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool hasParentComponent(const path& p) {
    for (const std::string& c : p.components) {
        if (c == "..")
            return true;
    }
    return false;
}

bool isControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// The system cuts a name at a NUL byte ("..\0" becomes ".."), and no release needs a control
// character in a name.
bool hasControlCharacter(const path& p) {
    for (const std::string& c : p.components) {
        if (std::any_of(c.begin(), c.end(), isControlCharacter))
            return true;
    }
    return std::any_of(p.root.begin(), p.root.end(), isControlCharacter);
}

// A path as a message shows it: control characters as \xNN, so that a NUL cannot cut the
// message short nor a line feed start a line of its own.
std::string shown(const path& p) {
    std::ostringstream out;
    out << p;
    std::string text;
    for (const char c : out.str()) {
        if (isControlCharacter(c)) {
            static constexpr char digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            text += "\\x";
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 0xf]);
        } else {
            text.push_back(c);
        }
    }
    return text;
}

// What makes `p` unfit as a path of a release; a folder may be the component folder itself.
std::optional<std::string> pathProblem(const path& p, bool isFolder) {
    if (!p.root.empty() || hasParentComponent(p) || (p.empty() && !isFolder))
        return "path " + shown(p) + " is not inside the folder";
    if (hasControlCharacter(p))
        return "path " + shown(p) + " holds a control character";
    return std::nullopt;
}

// Where following the link at `link` leads, resolved against the release's own links the
// way the system would resolve it once they are on disk. False when the walk climbs above
// the component folder, meets an absolute link, or runs in circles.
bool resolvesInside(const release& r, const path& link, const path& target) {
    if (!target.root.empty())
        return false;
    std::vector<std::string> resolved = link.parent_path().components;
    std::deque<std::string> pending(target.components.begin(), target.components.end());
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (resolved.empty())
                return false;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(name));
        if (pending.empty())
            break; // the final name is not followed: a link there is checked on its own
        const auto hop = r.symlinks.find(path(resolved.begin(), resolved.end(), std::string()));
        if (hop == r.symlinks.end())
            continue;
        if (++hops > kMaxLinkHops || !hop->second.root.empty())
            return false;
        resolved.pop_back();
        pending.insert(pending.begin(), hop->second.components.begin(), hop->second.components.end());
    }
    return true;
}

} // namespace

namespace {

// The kinds of entry each path of a release is, by the path's components joined with NUL
// (which no component holds unnoticed: such a path fails its own check). An open-addressing
// table over one buffer of keys: a release holds tens of thousands of paths, each of their
// ancestors is asked about, and a node and a string per path cost more than the questions.
class path_kinds {
public:
    explicit path_kinds(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        slots_.resize(capacity);
    }

    // The kinds of the path whose key is `key`, added with none if new; at most `expected`
    // keys are ever added, so the table is never more than half full.
    unsigned& at(std::string_view key) {
        const std::size_t h = std::hash<std::string_view>{}(key);
        slot& s = probe(key, h);
        if (s.length == 0) {
            s.hash = h;
            s.offset = keys_.size();
            s.length = key.size() + 1; // never 0: 0 marks a free slot
            keys_.append(key);
        }
        return s.kinds;
    }
    unsigned* find(std::string_view key) {
        slot& s = probe(key, std::hash<std::string_view>{}(key));
        return s.length != 0 ? &s.kinds : nullptr;
    }

private:
    struct slot {
        std::size_t hash = 0;
        std::size_t offset = 0;
        std::size_t length = 0; // the key's length + 1; 0: free
        unsigned kinds = 0;
    };

    slot& probe(std::string_view key, std::size_t h) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.length == 0 ||
                (s.hash == h && s.length == key.size() + 1 && keys_.compare(s.offset, key.size(), key) == 0))
                return s;
        }
    }

    std::string keys_;
    std::vector<slot> slots_;
};

} // namespace

std::vector<std::string> containmentProblems(const release& r) {
    enum : unsigned { kFile = 1, kLink = 2, kFolder = 4, kHolding = 8 };
    path_kinds kinds(r.files.size() + r.symlinks.size() + r.directories.size());
    std::string key;
    auto keyOf = [&key](const path& p) -> std::string_view {
        key = p.root;
        for (const std::string& c : p.components) {
            key += '\0';
            key += c;
        }
        return key;
    };
    for (const path& directory : r.directories)
        kinds.at(keyOf(directory)) |= kFolder;
    // The table's slots never move: each file's and link's kinds are kept for the last pass.
    std::vector<unsigned*> fileKinds, linkKinds;
    fileKinds.reserve(r.files.size());
    for (const auto& [file, entry] : r.files)
        *fileKinds.emplace_back(&kinds.at(keyOf(file))) |= kFile;
    linkKinds.reserve(r.symlinks.size());
    for (const auto& [link, target] : r.symlinks)
        *linkKinds.emplace_back(&kinds.at(keyOf(link))) |= kLink;

    std::vector<std::string> problems;
    // Links and files that other entries lie below (the system would follow the link, or
    // fail half-way through an update at the file). The ancestors are looked at from the
    // nearest one up, as far as the first that is only a folder: that folder is examined
    // itself, its own ancestors with it.
    std::string ancestor;
    auto examine = [&](const path& p, bool isFolder) {
        if (std::optional<std::string> problem = pathProblem(p, isFolder))
            problems.push_back(std::move(*problem));
        if (p.components.size() < 2)
            return;
        ancestor = keyOf(p);
        for (std::size_t i = p.components.size() - 1; i-- > 0;) {
            ancestor.resize(ancestor.size() - p.components[i + 1].size() - 1);
            unsigned* found = kinds.find(ancestor);
            if (found && (*found & (kFile | kLink)))
                *found |= kHolding;
            else if (found && (*found & kFolder))
                break;
        }
    };
    for (const path& directory : r.directories)
        examine(directory, true);
    for (const auto& [file, entry] : r.files)
        examine(file, false);
    for (const auto& [link, target] : r.symlinks)
        examine(link, false);

    std::size_t index = 0;
    for (const auto& [file, entry] : r.files) {
        const unsigned kind = *fileKinds[index++];
        if (kind & kHolding)
            problems.push_back("file " + shown(file) + " has other entries below it");
        else if (kind & kFolder)
            problems.push_back("file " + shown(file) + " is also a folder");
        if (kind & kLink)
            problems.push_back("path " + shown(file) + " is both a file and a symlink");
    }
    index = 0;
    for (const auto& [link, target] : r.symlinks) {
        if (hasControlCharacter(target))
            problems.push_back("symlink " + shown(link) + " target " + shown(target) + " holds a control character");
        else if (!resolvesInside(r, link, target))
            problems.push_back("symlink " + shown(link) + " target " + shown(target) + " points outside the folder");
        const unsigned kind = *linkKinds[index++];
        if (kind & kHolding)
            problems.push_back("symlink " + shown(link) + " has other entries below it");
        else if (kind & kFolder)
            problems.push_back("symlink " + shown(link) + " is also a folder");
    }
    return problems;
}

namespace {

std::optional<std::string> readWholeFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    const std::uint64_t size = fs.file_size(file, ec);
    if (ec)
        return std::nullopt;
    // Anything but a regular file (a folder, say) has no size; reading "all of it" would
    // ask for 2^64 bytes.
    if (size == static_cast<std::uint64_t>(-1)) {
        ec = tarnex::filesystem::error_from_errno(EINVAL);
        return std::nullopt;
    }
    tarnex::filesystem::file_handle handle = fs.open_file(file, "rb", ec);
    if (ec)
        return std::nullopt;
    std::string text;
    const bool read = fs.read_file(handle, text, static_cast<std::size_t>(size), ec);
    std::error_code closeError;
    fs.close_file(handle, closeError);
    if (!read || ec)
        return std::nullopt;
    ec.clear();
    return text;
}

using hash_result = std::pair<path, file_entry>;

// Walks the folder on the pool: each folder is a task that lists it, takes one
// symlink_status of every entry and hands its subfolders on as tasks of their own, so the
// lookups of many folders overlap; its files leave for hashing in groups. The first failure
// stops the walk; it is reported once the running tasks have ended. The release's sets and
// maps are ordered, so the result does not depend on which worker saw what first.
class FolderInspection {
public:
    FolderInspection(base_filesystem& fs, const path& root, Sha1Cacher& cacher, std::error_code& ec,
                     const std::atomic<bool>* cancel = nullptr)
        : fs_(fs), root_(root), cacher_(cacher), ec_(ec), cancel_(cancel), pool_("sha1_worker", 8) {}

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
            // done.
            const std::int64_t priority = -static_cast<std::int64_t>(files[end - 1].size);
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

release release::fromVantorManifest(const ReleaseManifest& manifest) { return fromVantorManifest(ReleaseManifest(manifest)); }

release release::fromVantorManifest(ReleaseManifest&& manifest) {
    release result;
    result.valid = true;
    // Standard error is unbuffered, and a release of many files may have a message for each:
    // they are written together at the end.
    std::ostringstream messages;
    // Distinct keys that are their components joined by '/' give distinct paths: only when
    // some key is written another way ("a//b", "./a") can two entries name one path.
    std::vector<path> paths;
    paths.reserve(manifest.files.size());
    bool allPlain = true;
    for (const auto& [key, entry] : manifest.files) {
        path& p = paths.emplace_back(path::fromUnixyPath(key));
        std::size_t length = p.components.empty() ? 0 : p.components.size() - 1;
        for (const std::string& c : p.components)
            length += c.size();
        allPlain = allPlain && !p.components.empty() && p.root.empty() && length == key.size();
    }
    std::set<path, fast_path_compare> seen;
    // Entries of one folder follow each other: its ancestors are added once for all of them.
    path lastParent;
    bool haveLastParent = false;
    auto addAncestorsOnce = [&](const path& p) {
        path parent = p.parent_path();
        if (haveLastParent && parent.components == lastParent.components && parent.root == lastParent.root)
            return;
        addAncestors(result, p);
        lastParent = std::move(parent);
        haveLastParent = true;
    };

    // The sources are gathered and sorted by content, then added to their map in order: an
    // insertion per file into a tree ordered by random digests was a good part of reading.
    // The sort moves only small keys; the sources stay where they were gathered.
    struct pending_source {
        std::uint64_t head; // the digest's first 16 hex digits, so most comparisons end here
        const std::string* sha1;
        std::size_t index; // into gathered: the order listed
    };
    std::vector<pending_source> pending;
    std::vector<source_entry> gathered;
    pending.reserve(manifest.files.size());
    gathered.reserve(manifest.files.size());
    std::vector<source_entry> fileSources;

    // Each entry is taken out of the manifest as it is read and its digests and URLs are
    // moved: the release reuses the manifest's memory instead of holding a copy beside it.
    std::size_t index = 0;
    for (auto next = manifest.files.begin(); next != manifest.files.end();) {
        auto node = manifest.files.extract(next++);
        SourceEntry& entry = node.mapped();
        path& p = paths[index++];
        if (!allPlain && !seen.insert(p).second) {
            messages << "we already have this path... " << shown(p) << '\n';
            result.valid = false;
            continue;
        }
        const SourceType type = entry.type;
        if (std::optional<std::string> problem = pathProblem(p, type == SourceType::Directory)) {
            messages << *problem << "..." << '\n';
            result.valid = false;
            continue;
        }
        if (tarnex::filesystem::names_temporary(p)) {
            messages << "path " << p << " uses the name prefix of the update's temporaries ("
                      << tarnex::filesystem::temporary_prefix << ")..." << '\n';
            result.valid = false;
            continue;
        }
        switch (type) {
        case SourceType::Link: {
            const std::optional<std::string>& target = entry.target;
            if (!target || target->empty()) {
                messages << "symlink " << p << " target is empty..." << '\n';
                result.valid = false;
                continue;
            }
            addAncestorsOnce(p);
            result.symlinks.emplace_hint(result.symlinks.end(), std::move(p), path::fromUnixyPath(*target));
            break;
        }
        case SourceType::Directory:
            addAncestorsOnce(p);
            result.directories.insert(std::move(p));
            break;
        case SourceType::File: {
            std::map<std::string, Downloadable>& downloads = entry.downloads;
            const auto raw = downloads.find("raw");
            if (raw == downloads.end()) {
                messages << "File " << p << " has no raw download entry." << '\n';
                result.valid = false;
                continue;
            }
            file_entry file;
            file.sha1 = std::move(raw->second.sha1);
            file.size = raw->second.size;
            file.permissions = *entry.executable ? permissions::executable : permissions::not_executable;
            // The digest names the staging file; anything but a digest could point elsewhere.
            if (!isLowerHexDigest(file.sha1)) {
                messages << "file " << p << " has an invalid SHA-1..." << '\n';
                result.valid = false;
                continue;
            }
            fileSources.clear();
            for (auto& [encoding, download] : downloads) {
                if (download.url.empty()) {
                    messages << "ignoring " << encoding << " source of " << p << " without an URL..." << '\n';
                    continue;
                }
                source_entry source;
                source.kind = source_entry::kDownload;
                CompressionType compression = CompressionType::Unknown;
                if (!reflection::fromString(encoding, compression))
                    compression = CompressionType::Unknown;
                source.compression = compression;
                // The raw download's digest is the file's, taken above; it is the same text.
                source.sha1 = &download == &raw->second ? file.sha1 : std::move(download.sha1);
                source.url = std::move(download.url);
                source.size = download.size;
                fileSources.push_back(std::move(source));
            }
            if (fileSources.empty()) {
                messages << "file " << p << ", has no downloads... it's pure bad." << '\n';
                result.valid = false;
                continue;
            }
            addAncestorsOnce(p);
            const std::string& sha1 =
                result.files.emplace_hint(result.files.end(), std::move(p), std::move(file))->second.sha1;
            std::uint64_t head = 0;
            std::from_chars(sha1.data(), sha1.data() + 16, head, 16);
            for (source_entry& source : fileSources) {
                pending.push_back({head, &sha1, gathered.size()});
                gathered.push_back(std::move(source));
            }
            break;
        }
        default:
            result.valid = false;
            continue;
        }
    }

    // The order listed breaks ties: of two sources that one set holds as one element, the
    // first listed stays.
    std::sort(pending.begin(), pending.end(), [](const pending_source& a, const pending_source& b) {
        if (a.head != b.head)
            return a.head < b.head;
        if (a.sha1 != b.sha1) {
            const int c = a.sha1->compare(*b.sha1);
            if (c != 0)
                return c < 0;
        }
        return a.index < b.index;
    });
    for (std::size_t i = 0; i < pending.size();) {
        source_set& sources = result.sources.emplace_hint(result.sources.end(), *pending[i].sha1, source_set())->second;
        const pending_source& first = pending[i];
        // A file's own sources share its digest's address; only two files of one content
        // need their digests compared.
        auto sameContent = [&first](const pending_source& p) {
            return p.sha1 == first.sha1 || (p.head == first.head && *p.sha1 == *first.sha1);
        };
        for (; i < pending.size() && sameContent(pending[i]); ++i)
            sources.insert(std::move(gathered[pending[i].index]));
    }

    for (const std::string& problem : containmentProblems(result)) {
        messages << problem << "..." << '\n';
        result.valid = false;
    }
    if (result.valid)
        result.directories.insert(path::fromAbstractPath("."));
    if (const std::string text = std::move(messages).str(); !text.empty())
        std::cerr << text << std::flush;
    return result;
}

release release::fromVantorManifestContents(const std::string& text) {
    std::optional<ReleaseManifest> manifest = readReleaseManifest(text);
    if (!manifest)
        return release();
    return fromVantorManifest(std::move(*manifest));
}

release release::fromVantorManifestFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    std::optional<std::string> text = readWholeFile(fs, file, ec);
    if (!text)
        return release();
    return fromVantorManifestContents(*text);
}

release release::fromInspectedFolder(base_filesystem& fs, const path& root, std::error_code& ec) {
    Sha1Cacher cacher(fs);
    return FolderInspection(fs, root, cacher, ec).run();
}

release release::fromInspectedFolder(base_filesystem& fs, const path& root, std::error_code& ec,
                                     const std::atomic<bool>& cancel) {
    Sha1Cacher cacher(fs);
    return FolderInspection(fs, root, cacher, ec, &cancel).run();
}

release release::fromInspectedFolderWithPersistentCache(base_filesystem& fs, const path& root, const path& cache,
                                                        std::error_code& ec) {
    // Declared before the inspection so that it outlives the pool; saved when it goes.
    Sha1Cacher cacher(fs, cache);
    return FolderInspection(fs, root, cacher, ec).run();
}

std::optional<product> product::fromVantorManifest(const ProductManifest& manifest) {
    return product{manifest};
}

std::optional<product> product::fromVantorManifestContents(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    std::optional<ProductManifest> manifest = readProductManifest(text);
    if (!manifest)
        return std::nullopt;
    return product{std::move(*manifest)};
}

std::optional<product> product::fromVantorManifestFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    std::optional<std::string> text = readWholeFile(fs, file, ec);
    if (!text)
        return std::nullopt;
    return fromVantorManifestContents(*text);
}

std::optional<product_all_platforms> product_all_platforms::fromVantorManifest(
    const AllPlatformsProductManifest& manifest) {
    product_all_platforms result;
    for (const auto& [platform, products] : manifest)
        result.platforms.emplace(platform, product{products});
    return result;
}

std::optional<product_all_platforms> product_all_platforms::fromVantorManifestContents(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    std::optional<AllPlatformsProductManifest> manifest = readAllPlatformsProductManifest(text);
    if (!manifest)
        return std::nullopt;
    return fromVantorManifest(*manifest);
}

std::optional<product_all_platforms> product_all_platforms::fromVantorManifestFile(base_filesystem& fs,
                                                                                   const path& file,
                                                                                   std::error_code& ec) {
    std::optional<std::string> text = readWholeFile(fs, file, ec);
    if (!text)
        return std::nullopt;
    return fromVantorManifestContents(*text);
}

} // namespace vantor
