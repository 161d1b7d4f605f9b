/*
 * Gives each disk operation a default that fails with ENOTSUP, and builds the larger operations
 * out of those overridable slots. The larger ones reach the disk only through the virtual calls,
 * so an implementation that fills in the slots gets copying, recursive creation and removal, and
 * path resolution with them. canonical resolves links one component at a time; weakly_canonical
 * applies it to the part of a path that exists, and is_in_subtree and relative compare what
 * weakly_canonical returns. Apart from the counter that names temporaries, no state is kept
 * between calls. Errors travel in ec, and secondary codes are used where a later step must not
 * hide the first failure.
 */
#include "filesystem/filesystem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace tarnex::filesystem {

namespace {

// The failure value for sizes: 0 would read as an empty file.
constexpr std::uint64_t allOnes = ~std::uint64_t{0};
// The same bound the kernel puts on one lookup.
constexpr int maxSymlinksResolved = 40;

// unknown is deliberately not in this set: it means the lookup failed, so nothing may conclude
// from it that the path is absent.
bool isMissing(file_type type) { return type == file_type::none || type == file_type::not_found; }

// Built in the generic category, so callers can compare the code with std::errc values, as
// symlink_status_in does.
void notSupported(std::error_code& ec) { ec = error_from_errno(ENOTSUP); }

} // namespace

// Default slots: an implementation that does not provide an operation fails it.

bool base_filesystem::exists(const path&, std::error_code& ec) { return notSupported(ec), false; }
// The default status has type unknown, not not_found, so an unsupported lookup is never taken for
// a missing path.
file_status base_filesystem::status(const path&, std::error_code& ec) { return notSupported(ec), file_status{}; }
file_status base_filesystem::symlink_status(const path&, std::error_code& ec) { return notSupported(ec), file_status{}; }
// The plain fallback: one symlink_status per name, in the order of names. An implementation can
// override it to look the folder up just once.
std::vector<file_status> base_filesystem::symlink_status_in(const path& folder, const std::vector<std::string>& names,
                                                            std::error_code& ec) {
    std::vector<file_status> statuses;
    statuses.reserve(names.size());
    for (const std::string& name : names) {
        statuses.push_back(symlink_status(folder / path::fromAbstractPath(name), ec));
        // Further lookups would give the same answer. The vector is then shorter than names and
        // ends with an unknown status, so check ec before indexing it by position.
        if (ec && ec == std::errc::not_supported)
            return statuses;
    }
    return statuses;
}
std::uint64_t base_filesystem::file_size(const path&, std::error_code& ec) { return notSupported(ec), allOnes; }
path base_filesystem::read_symlink(const path&, std::error_code& ec) { return notSupported(ec), path{}; }
bool base_filesystem::is_writable(const path&, std::error_code& ec) { return notSupported(ec), false; }
// Null is a possible answer here, which is why callers test the listing as well as ec.
std::unique_ptr<base_directory> base_filesystem::open_directory(const path&, std::error_code& ec) {
    notSupported(ec);
    return nullptr;
}
space_info base_filesystem::space(const path&, std::error_code& ec) { return notSupported(ec), space_info{}; }
bool base_filesystem::resize(const path&, std::uint64_t, std::error_code& ec) { return notSupported(ec), false; }
path base_filesystem::temp_directory_path(std::error_code& ec) { return notSupported(ec), path{}; }
path base_filesystem::getcwd(std::error_code& ec) { return notSupported(ec), path{}; }
bool base_filesystem::chdir(const path&, std::error_code& ec) { return notSupported(ec), false; }
path base_filesystem::absolute_path(const path&, std::error_code& ec) { return notSupported(ec), path{}; }
bool base_filesystem::mkdir(const path&, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::rmdir(const path&, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::rename(const path&, const path&, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::symlink(const path&, const path&, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::set_executable(const path&, bool, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::set_mode(const path&, std::uint32_t, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::sync_filesystem(const path&, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::sync_path(const path&, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::flush_file(const file_handle&, std::error_code& ec) { return notSupported(ec), false; }
std::chrono::system_clock::time_point base_filesystem::last_write_time(const path&, std::error_code& ec) {
    notSupported(ec);
    return {};
}
file_handle base_filesystem::open_file(const path&, const char*, std::error_code& ec) {
    return notSupported(ec), file_handle{};
}
file_handle base_filesystem::open_private_file(const path&, const char*, std::error_code& ec) {
    return notSupported(ec), file_handle{};
}
std::uint64_t base_filesystem::file_size(const file_handle&, std::error_code& ec) { return notSupported(ec), allOnes; }
bool base_filesystem::close_file(file_handle&, std::error_code& ec) { return notSupported(ec), false; }
bool base_filesystem::read_file(const file_handle&, std::string&, std::size_t, std::error_code& ec) {
    return notSupported(ec), false;
}
bool base_filesystem::write_file(const file_handle&, const void*, std::size_t, std::error_code& ec) {
    return notSupported(ec), false;
}
bool base_filesystem::set_file_pointer(const file_handle&, std::uint64_t, std::error_code& ec) {
    return notSupported(ec), false;
}
bool base_filesystem::remove_impl(const path&, std::error_code& ec) { return notSupported(ec), false; }

// Higher operations.

file_handle base_filesystem::create_temporary_file(const path& folder, path& temporary, std::error_code& ec) {
    // Shared by all filesystem objects and threads of the process; the atomic increment hands each
    // attempt its own number, and the process id keeps concurrent processes apart. Process 4321
    // would try 4321-0, then 4321-1, after the prefix.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Unique, not secret: the file is created exclusively, and a name left by a killed
        // earlier run only costs another attempt.
        temporary = folder / path::fromAbstractPath(std::string(temporary_prefix) + std::to_string(::getpid()) + "-" +
                                                    std::to_string(counter.fetch_add(1)));
        file_handle file = open_private_file(temporary, "wbx", ec);
        // Only a name already taken is worth another try. Success and every other error, such as a
        // missing folder, go back to the caller at once.
        if (!ec || ec != std::errc::file_exists)
            return file;
    }
    // All 64 names were taken: the handle is empty and ec still says file_exists.
    return {};
}

// The content goes to a temporary in the target's own folder, which keeps the final rename on one
// filesystem and leaves `to` as it was until the copy is complete.
bool base_filesystem::copy_file(const path& from, const path& to, bool executable, std::error_code& ec) {
    file_handle source = open_file(from, "rb", ec);
    if (ec)
        return false;
    path temporary;
    file_handle target = create_temporary_file(to.parent_path(), temporary, ec);
    // No temporary was created by this call, so there is none to remove; `temporary` may even name
    // an entry that belongs to someone else.
    if (ec) {
        std::error_code ignored;
        close_file(source, ignored);
        return false;
    }

    std::string buffer;
    // An empty buffer after a successful read is the end of the file, so an empty source gives an
    // empty target.
    while (read_file(source, buffer, 65536, ec) && !buffer.empty()) {
        write_file(target, buffer.data(), buffer.size(), ec);
        if (ec)
            break;
    }

    std::error_code sourceClose;
    close_file(source, sourceClose);
    std::error_code targetClose;
    // Closing flushes buffered data, so a failure here means an incomplete copy and must stop the
    // rename. If the copy failed already, the close error goes to a spare code and the first error
    // is kept.
    close_file(target, ec ? targetClose : ec);

    if (!ec) {
        // The mode is set before the rename, so the file never appears under its final name with
        // the temporary's private mode.
        set_executable(temporary, executable, ec);
        if (!ec && rename(temporary, to, ec))
            return true;
    }

    // The cleanup has its own code, so that ec still tells the caller why the copy failed.
    std::error_code probe;
    file_status leftover = symlink_status(temporary, probe);
    if (!probe && !isMissing(leftover.type))
        remove_impl(temporary, probe);
    return false;
}

// Climbs one parent at a time until something exists and answers for that. If the components run
// out first, the answer is false.
bool base_filesystem::recursive_is_writable(const path& p, std::error_code& ec) {
    if (exists(p, ec))
        return is_writable(p, ec);
    if (p.components.empty())
        return false;
    return recursive_is_writable(p.parent_path(), ec);
}

bool base_filesystem::is_in_subtree(const path& root, const path& candidate, std::error_code& ec) {
    path canonicalRoot = weakly_canonical(root, ec);
    if (ec)
        return false;
    path canonicalCandidate = weakly_canonical(candidate, ec);
    if (ec)
        return false;
    if (canonicalRoot.root != canonicalCandidate.root)
        return false;
    const auto& r = canonicalRoot.components;
    const auto& c = canonicalCandidate.components;
    // Compares whole components, not text: /a/bc is not below /a/b, while /a/b is in its own
    // subtree. The size test must come first, because std::equal reads as many components from c
    // as r has.
    return r.size() <= c.size() && std::equal(r.begin(), r.end(), c.begin());
}

path base_filesystem::weakly_canonical(const path& p, std::error_code& ec) {
    if (p.components.empty())
        return p.lexically_normal();

    // Missing components move from the end of head to tailReversed until head exists. For /a/b/x/y
    // with only /a/b present, the list becomes y, x, and the result is canonical(/a/b) followed by
    // x/y.
    path head = p;
    std::vector<std::string> tailReversed;
    while (true) {
        // A local code, since a missing path is expected here and ec must stay untouched on
        // success.
        std::error_code statusError;
        file_status st = status(head, statusError);
        if (st.type == file_type::not_found) {
            tailReversed.push_back(head.components.back());
            head.components.pop_back();
            if (head.components.empty())
                return p.lexically_normal();
            continue;
        }
        // The lookup itself failed, so it is not known whether head exists; going on to a shorter
        // head could hide, for example, a permission error.
        if (st.type == file_type::unknown) {
            ec = statusError;
            return {};
        }

        path tail;
        bool hasDots = false;
        for (auto it = tailReversed.rbegin(); it != tailReversed.rend(); ++it) {
            hasDots = hasDots || *it == "." || *it == "..";
            tail /= *it;
        }
        std::error_code canonicalError;
        head = canonical(head, canonicalError);
        if (canonicalError) {
            ec = canonicalError;
            return {};
        }
        if (tail.components.empty())
            return head;
        // Dots in the missing part can only be folded as text, since there is no directory on disk
        // to resolve them against.
        return hasDots ? (head / tail).lexically_normal() : head / tail;
    }
}

path base_filesystem::absolute_path(const path& p, const path& base, std::error_code& ec) {
    if (!p.root.empty())
        return p;
    // This is the slot taking a single path, which the system resolves, so base has to exist.
    // Failure is recognised by the empty result, not by ec.
    path absoluteBase = absolute_path(base, ec);
    if (absoluteBase.empty())
        return p;
    return absoluteBase / p;
}

namespace {

// status() of t, creating it and its missing parents from the top down.
bool mkdirStep(base_filesystem& fs, const path& t, std::error_code& ec) {
    // Follows links, so a link to a directory serves as a parent. With only /a present, /a/b/c
    // recurses up to /a, then creates /a/b and /a/b/c as the calls return.
    file_status st = fs.status(t, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return false;
    if (st.type == file_type::directory) {
        ec.clear();
        return true;
    }
    if (isMissing(st.type)) {
        // Nothing is left to climb to; without this stop the recursion would not end.
        if (t.components.empty()) {
            ec = error_from_errno(ENOENT);
            return false;
        }
        if (!mkdirStep(fs, t.parent_path(), ec))
            return false;
        // mkdir accepts a directory that exists already, so another process creating it since the
        // status call does no harm.
        return fs.mkdir(t, ec);
    }
    ec = error_from_errno(ENOTDIR);
    return false;
}

} // namespace

bool base_filesystem::recursive_mkdir(const path& p, std::error_code& ec) {
    path target;
    if (!p.root.empty()) {
        // Normalised before anything is created, so a ".." is folded as text and the folder it
        // cancels is not made along the way.
        target = p.lexically_normal();
    } else {
        path cwd = getcwd(ec);
        if (ec)
            return false;
        target = (cwd / p).lexically_normal();
    }
    return mkdirStep(*this, target, ec);
}

bool base_filesystem::remove(const path& p, std::error_code& ec) {
    file_status st = symlink_status(p, ec);
    if (ec)
        return false;
    if (isMissing(st.type)) {
        ec.clear();
        return true;
    }
    return remove_impl(p, ec);
}

bool base_filesystem::holds_exactly(const path& file, std::string_view content) {
    std::error_code ec;
    // Type and size come first, so most differing files are ruled out without being opened.
    const file_status status = symlink_status(file, ec);
    if (ec || status.type != file_type::regular || status.size != content.size())
        return false;
    file_handle handle = open_file(file, "rb", ec);
    if (ec || handle.empty())
        return false;
    // Compared a piece at a time: the content may be large, and a copy of it is not needed.
    constexpr std::size_t kPiece = 1 << 20;
    std::string held;
    // Stays true when content is empty, as the loop does not run and the size was already found to
    // be 0. Content of 2.5 MiB is compared in pieces of 1, 1 and 0.5 MiB; a short read differs
    // from its piece and gives false.
    bool same = true;
    for (std::size_t at = 0; same && at < content.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, content.size() - at);
        same = read_file(handle, held, n, ec) && !ec && held == content.substr(at, n);
    }
    std::error_code closeError;
    close_file(handle, closeError);
    return same;
}

bool base_filesystem::recursive_remove(const path& p, std::error_code& ec) {
    file_status st = symlink_status(p, ec);
    if (ec)
        return false;
    if (isMissing(st.type))
        return true;
    // A link to a directory has type symlink here, so the link itself is removed and its target is
    // left alone.
    if (st.type != file_type::directory)
        return remove_impl(p, ec);

    std::unique_ptr<base_directory> listing = open_directory(p, ec);
    if (ec || !listing)
        return false;
    bool result = true;
    while (true) {
        if (listing->finished()) {
            // Close the listing before removing the directory it reads.
            listing.reset();
            std::error_code rmdirError;
            // An entry that could not be removed also makes rmdir fail; its error, already in ec,
            // says more and is kept.
            if (!rmdir(p, rmdirError) && !ec) {
                ec = rmdirError;
                return false;
            }
            return result;
        }
        std::string name;
        if (!listing->advance(ec, name)) {
            // When the names run out, ec may still hold an earlier entry's error; the answer is
            // false then too. With ec clear, the next round finds the listing finished.
            if (ec)
                return false;
            continue;
        }
        // Each entry gets a fresh code, because the recursive call tests its code after the lookup
        // and would mistake an earlier entry's error for its own.
        std::error_code childError;
        if (!recursive_remove(p / name, childError)) {
            result = false;
            if (!ec)
                ec = childError;
        }
    }
}

path base_filesystem::canonical(const path& p, std::error_code& ec) {
    getcwd(ec);
    if (ec)
        return {};
    path absolute = p.root.empty() ? absolute_path(p, ec) : p;
    if (ec)
        return {};

    std::error_code statusError;
    // Requires the whole path to exist before the walk starts; this is where canonical differs
    // from weakly_canonical.
    file_status st = status(absolute, statusError);
    if (st.type == file_type::not_found) {
        ec = error_from_errno(ENOENT);
        return {};
    }
    if (statusError) {
        ec = statusError;
        return {};
    }

    // Counted across restarts: each link starts the walk again, so a count per walk would never
    // reach the limit.
    int linksResolved = 0;
    while (true) {
        // The empty component range leaves just the root. From here on, result holds only
        // components already found not to be links.
        path result(absolute.components.end(), absolute.components.end(), absolute.root);
        bool restart = false;
        for (std::size_t i = 0; i < absolute.components.size() && !restart; ++i) {
            const std::string& component = absolute.components[i];
            if (component == ".")
                continue;
            if (component == "..") {
                // Because result is free of links, dropping its last component gives the real
                // parent. At the root, ".." stays at the root.
                if (!result.components.empty())
                    result.components.pop_back();
                continue;
            }
            result /= component;
            file_status linkStatus = symlink_status(result, ec);
            if (ec)
                return {};
            if (linkStatus.type != file_type::symlink)
                continue;

            // Links may change under the walk, so status() above does not catch every loop.
            if (++linksResolved > maxSymlinksResolved) {
                ec = error_from_errno(ELOOP);
                return {};
            }
            path content = read_symlink(result, ec);
            if (ec)
                return {};
            // A relative target starts from the folder holding the link, a rooted one replaces
            // everything before it. For /a/l/c with l pointing to ../b, next is /a/../b/c, and the
            // new walk yields /b/c.
            path next = content.root.empty() ? result.parent_path() / content : content;
            next.components.insert(next.components.end(),
                                   absolute.components.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                   absolute.components.end());
            // `component` refers into the old value of absolute and must not be used after this.
            // The walk restarts because the target may contain links and dots of its own.
            absolute = std::move(next);
            restart = true;
        }
        if (!restart) {
            ec.clear();
            return result;
        }
    }
}

path base_filesystem::relative(const path& p, const path& base, std::error_code& ec) {
    // weakly_canonical leaves ec untouched on success, so an old error would otherwise be taken
    // for a failure below.
    ec.clear();
    path canonicalPath = weakly_canonical(p, ec);
    if (ec)
        return p;
    path canonicalBase = weakly_canonical(base, ec);
    if (ec)
        return p;
    // No chain of ".." leads from one root to another.
    if (canonicalPath.root != canonicalBase.root) {
        ec = error_from_errno(ENOENT);
        return p;
    }
    const auto& pc = canonicalPath.components;
    const auto& bc = canonicalBase.components;
    std::size_t shared = 0;
    while (shared < pc.size() && shared < bc.size() && pc[shared] == bc[shared])
        ++shared;
    // One ".." for each component of base past the shared part, then the rest of p: /a/b/c
    // relative to /a/d/e shares only a and gives ../../b/c. Equal paths give an empty result.
    path result;
    for (std::size_t i = shared; i < bc.size(); ++i)
        result /= "..";
    for (std::size_t i = shared; i < pc.size(); ++i)
        result /= pc[i];
    return result;
}

} // namespace tarnex::filesystem
