/*
 * Puts a decision step in front of the real filesystem: an overridden operation asks check() for
 * an injected error and, when there is one, reports it instead of reaching the system; close_file
 * and space() depart from this. Operations that change something then pass through mutated(),
 * which runs the test's hook. Stream calls carry no path, so openWith() records one per stream in
 * openFiles_, checkHandle() looks it up and close_file() drops it. One non-recursive mutex guards
 * all this state, so it is never held while check(), mutated() or a hook runs.
 */
#include "support/FaultyFilesystem.h"

#include <string_view>

namespace testsupport {

using tarnex::filesystem::base_directory;
using tarnex::filesystem::error_from_errno;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::file_status;
using tarnex::filesystem::file_type;
using tarnex::filesystem::posix_directory;
using tarnex::filesystem::posix_filesystem;

void FaultyFilesystem::inject(Fault fault) {
    std::lock_guard lock(mutex_);
    // The rule's own count starts at zero here, so nth counts matching calls from the injection
    // on, not from the start: after three writes, a rule with nth 2 fails the fifth.
    rules_.push_back({std::move(fault)});
}

void FaultyFilesystem::setAvailableSpace(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    available_ = bytes;
}

tarnex::filesystem::space_info FaultyFilesystem::space(const path& p, std::error_code& ec) {
    tarnex::filesystem::space_info info = posix_filesystem::space(p, ec);
    std::lock_guard lock(mutex_);
    // Only a successful answer is overridden, so a query that really failed still reports its
    // failure.
    if (available_ && info.valid)
        info.capacity = info.free = info.available = *available_;
    return info;
}

void FaultyFilesystem::setOpenHook(std::function<void(const path&)> hook) {
    std::lock_guard lock(mutex_);
    openHook_ = std::move(hook);
}

void FaultyFilesystem::setMutationHook(std::function<void(Op, const path&)> hook) {
    std::lock_guard lock(mutex_);
    mutationHook_ = std::move(hook);
}

void FaultyFilesystem::mutated(Op op, const path& p) {
    std::function<void(Op, const path&)> hook;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy so the lock is released before the call: a hook may use this filesystem
        // or replace itself without a deadlock.
        hook = mutationHook_;
    }
    if (hook)
        hook(op, p);
}

void FaultyFilesystem::clearFaults() {
    std::lock_guard lock(mutex_);
    // Removes the rules only; the call counts, the hooks and the available space stay as set.
    rules_.clear();
}

int FaultyFilesystem::calls(Op op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::optional<std::error_code> FaultyFilesystem::check(Op op, const path* p, const path* other) {
    std::lock_guard lock(mutex_);
    // Counted before the rules are looked at, so calls() includes the ones about to fail.
    ++calls_[op];
    std::optional<std::error_code> result;
    for (Rule& rule : rules_) {
        if (rule.fault.op != op)
            continue;
        // A rule with a target needs one of the two paths to equal it. With no path known, as for
        // a stream not opened through openWith(), only rules without a target can match.
        if (rule.fault.target && !((p && *p == *rule.fault.target) || (other && *other == *rule.fault.target)))
            continue;
        // Each matching rule counts the call, even when an earlier one has already decided the
        // error, so their nth values stay independent. With write rules for nth 1 and nth 2, the
        // first write fails by the first rule while the second reaches 1; the next write brings it
        // to 2 and fails too. When several rules fire at once, the earliest injected wins.
        ++rule.seen;
        if (!result && (rule.fault.nth == 0 || rule.seen == rule.fault.nth))
            result = error_from_errno(rule.fault.error);
    }
    return result;
}

std::optional<std::error_code> FaultyFilesystem::checkHandle(Op op, const file_handle& file) {
    std::optional<path> opened;
    {
        std::lock_guard lock(mutex_);
        auto it = openFiles_.find(file.stream);
        // The path is copied out because another thread may change the map once the lock is gone,
        // and check() takes the lock itself.
        if (it != openFiles_.end())
            opened = it->second;
    }
    return check(op, opened ? &*opened : nullptr);
}

bool FaultyFilesystem::exists(const path& p, std::error_code& ec) {
    // Here and below, the comma expression sets ec first and then returns the operation's failure
    // value.
    if (auto e = check(Op::exists, &p))
        return ec = *e, false;
    return posix_filesystem::exists(p, ec);
}

file_status FaultyFilesystem::status(const path& p, std::error_code& ec) {
    if (auto e = check(Op::status, &p))
        return ec = *e, file_status{file_type::unknown, 0xFFFF};
    return posix_filesystem::status(p, ec);
}

file_status FaultyFilesystem::symlink_status(const path& p, std::error_code& ec) {
    if (auto e = check(Op::symlink_status, &p))
        return ec = *e, file_status{file_type::unknown, 0xFFFF};
    return posix_filesystem::symlink_status(p, ec);
}

std::uint64_t FaultyFilesystem::file_size(const path& p, std::error_code& ec) {
    if (auto e = check(Op::file_size, &p))
        return ec = *e, ~std::uint64_t{0};
    return posix_filesystem::file_size(p, ec);
}

tarnex::filesystem::path FaultyFilesystem::read_symlink(const path& p, std::error_code& ec) {
    if (auto e = check(Op::read_symlink, &p))
        return ec = *e, path{};
    return posix_filesystem::read_symlink(p, ec);
}

std::unique_ptr<base_directory> FaultyFilesystem::open_directory(const path& p, std::error_code& ec) {
    if (auto e = check(Op::open_directory, &p)) {
        ec = *e;
        // The caller gets a directory object without an open stream, not a null pointer, so it can
        // use the result as after a real failure.
        return std::make_unique<posix_directory>(nullptr);
    }
    return posix_filesystem::open_directory(p, ec);
}

bool FaultyFilesystem::mkdir(const path& p, std::error_code& ec) {
    if (auto e = check(Op::mkdir, &p))
        return ec = *e, false;
    const bool done = posix_filesystem::mkdir(p, ec);
    // The result is already held in done, so a hook that throws leaves with the system call behind
    // it.
    mutated(Op::mkdir, p);
    return done;
}

bool FaultyFilesystem::rmdir(const path& p, std::error_code& ec) {
    if (auto e = check(Op::rmdir, &p))
        return ec = *e, false;
    const bool done = posix_filesystem::rmdir(p, ec);
    mutated(Op::rmdir, p);
    return done;
}

bool FaultyFilesystem::rename(const path& from, const path& to, std::error_code& ec) {
    // Both ends go to one check, so a rule aimed at either path fires, and the rename counts once.
    if (auto e = check(Op::rename, &from, &to))
        return ec = *e, false;
    const bool done = posix_filesystem::rename(from, to, ec);
    mutated(Op::rename, to);
    return done;
}

bool FaultyFilesystem::symlink(const path& link, const path& target, std::error_code& ec) {
    // Rules match the link being created, not what it points to.
    if (auto e = check(Op::symlink, &link))
        return ec = *e, false;
    const bool done = posix_filesystem::symlink(link, target, ec);
    mutated(Op::symlink, link);
    return done;
}

bool FaultyFilesystem::set_executable(const path& p, bool executable, std::error_code& ec) {
    if (auto e = check(Op::set_executable, &p))
        return ec = *e, false;
    const bool done = posix_filesystem::set_executable(p, executable, ec);
    mutated(Op::set_executable, p);
    return done;
}

bool FaultyFilesystem::set_mode(const path& p, std::uint32_t mode, std::error_code& ec) {
    if (auto e = check(Op::set_mode, &p))
        return ec = *e, false;
    const bool done = posix_filesystem::set_mode(p, mode, ec);
    mutated(Op::set_mode, p);
    return done;
}

bool FaultyFilesystem::sync_filesystem(const path& p, std::error_code& ec) {
    // The two sync calls can be failed but do not report a mutation.
    if (auto e = check(Op::sync_filesystem, &p))
        return ec = *e, false;
    return posix_filesystem::sync_filesystem(p, ec);
}

bool FaultyFilesystem::sync_path(const path& p, std::error_code& ec) {
    if (auto e = check(Op::sync_path, &p))
        return ec = *e, false;
    return posix_filesystem::sync_path(p, ec);
}

std::chrono::system_clock::time_point FaultyFilesystem::last_write_time(const path& p, std::error_code& ec) {
    if (auto e = check(Op::last_write_time, &p))
        return ec = *e, std::chrono::system_clock::time_point{};
    return posix_filesystem::last_write_time(p, ec);
}

file_handle FaultyFilesystem::open_file(const path& p, const char* mode, std::error_code& ec) {
    return openWith(Op::open_file, p, mode, ec);
}

file_handle FaultyFilesystem::open_private_file(const path& p, const char* mode, std::error_code& ec) {
    return openWith(Op::open_private_file, p, mode, ec);
}

file_handle FaultyFilesystem::openWith(Op op, const path& p, const char* mode, std::error_code& ec) {
    std::function<void(const path&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = openHook_;
    }
    // Runs before the check, so the hook also sees opens that an injected fault then fails.
    if (hook)
        hook(p);
    if (auto e = check(op, &p))
        return ec = *e, file_handle{};
    file_handle file = op == Op::open_file ? posix_filesystem::open_file(p, mode, ec)
                                           : posix_filesystem::open_private_file(p, mode, ec);
    // Only streams that really opened are recorded; a stream address used again simply gets its
    // new path.
    if (!file.empty()) {
        std::lock_guard lock(mutex_);
        openFiles_[file.stream] = p;
    }
    // A null mode becomes empty text, as a string_view must not be built from a null pointer.
    const std::string_view how(mode ? mode : "");
    // Modes such as "wb" or "ab" report a change, "rb" does not; the report comes even when the
    // open failed.
    if (op == Op::open_private_file && how.find_first_of("wa") != std::string_view::npos)
        mutated(op, p);
    return file;
}

bool FaultyFilesystem::close_file(file_handle& file, std::error_code& ec) {
    // The check needs the recorded path, so it comes before the erase.
    std::optional<std::error_code> e = checkHandle(Op::close_file, file);
    {
        std::lock_guard lock(mutex_);
        // Erased before the real close: once the stream is released, another thread's open may
        // receive the same address, and a later erase would drop that new entry.
        openFiles_.erase(file.stream);
    }
    bool closed = posix_filesystem::close_file(file, ec);
    // An injected error replaces whatever the real close answered.
    if (e)
        return ec = *e, false;
    return closed;
}

bool FaultyFilesystem::read_file(const file_handle& file, std::string& buffer, std::size_t n, std::error_code& ec) {
    if (auto e = checkHandle(Op::read_file, file))
        return ec = *e, false;
    return posix_filesystem::read_file(file, buffer, n, ec);
}

bool FaultyFilesystem::write_file(const file_handle& file, const void* data, std::size_t length, std::error_code& ec) {
    if (auto e = checkHandle(Op::write_file, file))
        return ec = *e, false;
    return posix_filesystem::write_file(file, data, length, ec);
}

bool FaultyFilesystem::remove_impl(const path& p, std::error_code& ec) {
    // The fault is decided before anything is removed, so the path is still there after an
    // injected failure.
    if (auto e = check(Op::remove_impl, &p))
        return ec = *e, false;
    const bool done = posix_filesystem::remove_impl(p, ec);
    mutated(Op::remove_impl, p);
    return done;
}

} // namespace testsupport
