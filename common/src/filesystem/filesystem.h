#pragma once

#include "filesystem/path.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnex::filesystem {

// Error codes: success is value 0 in the system category (ec.clear()); a failure is an
// errno value in the generic category. This is the one place errno becomes an error code.
inline std::error_code error_from_errno(int value) { return std::error_code(value, std::generic_category()); }

// Names of the temporaries written before a rename puts them into place begin with this; no
// entry of a release may use it, so a temporary never clashes with what a release installs.
inline constexpr const char* temporary_prefix = ".zorvane-tmp-";
// Whether a component of p begins with temporary_prefix.
inline bool names_temporary(const path& p) {
    for (const std::string& c : p.components)
        if (c.rfind(temporary_prefix, 0) == 0)
            return true;
    return false;
}

enum class file_type : std::uint8_t {
    none = 0,
    regular = 1,
    directory = 2,
    symlink = 3,
    block = 4,
    character = 5,
    fifo = 6,
    socket = 7,
    unknown = 9,
    not_found = 255,
};

// permissions: 1 when the owner-execute bit is set, 0 when not, 0xFFFF when unknown.
// The rest is known when type is: mode (the permission bits, 07777), owner (a user id), the
// filesystem it lives on, its size and its last write in microseconds since the epoch.
struct file_status {
    file_type type = file_type::unknown;
    std::uint32_t permissions = 0xFFFF;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0xFFFFFFFF;
    std::uint64_t device = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

struct space_info {
    bool valid = false;
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
};

// An open file: open_file() fills it, a close_file() empties it (also when fclose fails,
// since the stream is gone either way).
struct file_handle {
    FILE* stream = nullptr;
    bool empty() const { return stream == nullptr; }
};

// One open directory listing. "." and ".." are never produced; the order is the system's.
class base_directory {
public:
    virtual ~base_directory() = default;
    // True with the next name; false when no entry is left (the listing is then finished
    // and any error of the system library is in ec). ec is left untouched on success.
    virtual bool advance(std::error_code& ec, std::string& name) = 0;
    virtual bool finished() const = 0;
};

class base_filesystem;

struct directory_entry {
    base_filesystem* fs = nullptr;
    filesystem::path path;

    void replace_filename(const filesystem::path& name) { path.replace_filename(name); }
};

// Every disk access goes through this interface. Each operation takes the error code last
// and reports failures through it and its result; nothing throws. Unless an operation says
// it clears the code on success, callers that test the code afterwards clear it first.
// The slots an implementation leaves alone answer a failure value and ENOTSUP.
class base_filesystem {
public:
    virtual ~base_filesystem() = default;

    virtual bool exists(const path& p, std::error_code& ec);
    // status follows symbolic links, symlink_status does not. A missing path (or one below
    // a regular file) is not_found with the code cleared.
    virtual file_status status(const path& p, std::error_code& ec);
    virtual file_status symlink_status(const path& p, std::error_code& ec);
    // symlink_status of several entries of one folder (plain names), in their order; one
    // lookup of the folder serves them all. A folder that cannot be opened fails them all
    // (ec holds why); the statuses are then unknown.
    virtual std::vector<file_status> symlink_status_in(const path& folder, const std::vector<std::string>& names,
                                                       std::error_code& ec);
    // All ones for anything but a regular file.
    virtual std::uint64_t file_size(const path& p, std::error_code& ec);
    virtual path read_symlink(const path& p, std::error_code& ec);
    virtual bool is_writable(const path& p, std::error_code& ec);
    // Never null from posix_filesystem: a listing that failed to open is already finished.
    virtual std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec);
    // Of the nearest existing ancestor.
    virtual space_info space(const path& p, std::error_code& ec);
    // Truncates, then makes the file exactly size bytes of zeros.
    virtual bool resize(const path& p, std::uint64_t size, std::error_code& ec);
    // TMPDIR, TMP, TEMP, TEMPDIR (the first one set), else /tmp.
    virtual path temp_directory_path(std::error_code& ec);
    virtual path getcwd(std::error_code& ec);
    virtual bool chdir(const path& p, std::error_code& ec);
    // The path resolved by the system: it must exist, and links are resolved.
    virtual path absolute_path(const path& p, std::error_code& ec);
    // One level; an existing directory is success, an existing non-directory EEXIST. A
    // directory it creates has mode 0755 whatever the umask.
    virtual bool mkdir(const path& p, std::error_code& ec);
    virtual bool rmdir(const path& p, std::error_code& ec);
    // No copy between devices: EXDEV is an error.
    virtual bool rename(const path& from, const path& to, std::error_code& ec);
    // Creates link whose content is target.
    virtual bool symlink(const path& link, const path& target, std::error_code& ec);
    // Copies into a new temporary beside `to` (create_temporary_file), gives it mode 0755 or
    // 0644 and renames it over `to`. A failed copy removes the temporary.
    virtual bool copy_file(const path& from, const path& to, bool executable, std::error_code& ec);
    // Gives a regular file mode 0755 (executable) or 0644, whatever it had (else EINVAL).
    virtual bool set_executable(const path& p, bool executable, std::error_code& ec);
    // Writes everything the filesystem holding p has buffered to its disk (syncfs).
    virtual bool sync_filesystem(const path& p, std::error_code& ec);
    // Makes the file or folder p names durable (fsync), a folder with its entries; a final
    // link is not followed (ELOOP).
    virtual bool sync_path(const path& p, std::error_code& ec);
    // Sets the permission bits (07777) of p, following a link.
    virtual bool set_mode(const path& p, std::uint32_t mode, std::error_code& ec);
    // Microsecond resolution; ec untouched on success, the epoch on failure.
    virtual std::chrono::system_clock::time_point last_write_time(const path& p, std::error_code& ec);

    // Stream operations. open_file and close_file clear ec on success; file_size, read_file,
    // write_file and set_file_pointer leave it untouched. An empty handle gives EINVAL.
    virtual file_handle open_file(const path& p, const char* mode, std::error_code& ec);
    // open_file for a file that nobody else may have swapped in: a final symbolic link is
    // not followed (ELOOP), only a regular file opens (anything else is EINVAL, and a FIFO
    // never blocks), "x" with "w" creates exclusively (an existing entry is EEXIST), and a
    // file opened for writing has mode 0600 afterwards, whatever the umask.
    virtual file_handle open_private_file(const path& p, const char* mode, std::error_code& ec);
    virtual std::uint64_t file_size(const file_handle& file, std::error_code& ec);
    // An empty handle is closed already (true). The handle is empty afterwards in any case.
    virtual bool close_file(file_handle& file, std::error_code& ec);
    // Flushes the stream and makes its file's content durable (fsync).
    virtual bool flush_file(const file_handle& file, std::error_code& ec);
    // Reads up to n bytes into buffer (resized to what was read); zero bytes at end of file.
    virtual bool read_file(const file_handle& file, std::string& buffer, std::size_t n, std::error_code& ec);
    virtual bool write_file(const file_handle& file, const void* data, std::size_t length, std::error_code& ec);
    virtual bool set_file_pointer(const file_handle& file, std::uint64_t offset, std::error_code& ec);

    // Unlinks a file or removes an empty directory.
    virtual bool remove_impl(const path& p, std::error_code& ec);

    // Higher operations, written once on top of the slots above.

    // Creates a new, empty private file (open_private_file "wbx") in `folder` under a name
    // that begins with temporary_prefix and is unique in the folder; `temporary` names it.
    file_handle create_temporary_file(const path& folder, path& temporary, std::error_code& ec);
    // Whether the nearest existing ancestor (or p itself) is writable.
    bool recursive_is_writable(const path& p, std::error_code& ec);
    // Whether candidate lies at or below root, both weakly canonical.
    bool is_in_subtree(const path& root, const path& candidate, std::error_code& ec);
    // canonical() of the longest existing leading part, the rest appended lexically.
    // Leaves ec untouched on success (as does is_in_subtree, which tests it: clear it first).
    path weakly_canonical(const path& p, std::error_code& ec);
    // p when it is rooted, else absolute_path(base) / p (p unchanged when base fails).
    path absolute_path(const path& p, const path& base, std::error_code& ec);
    // Creates missing parents from the top; a non-directory on the way gives ENOTDIR.
    bool recursive_mkdir(const path& p, std::error_code& ec);
    // A missing path is removed already (true, ec cleared). Links are not followed.
    bool remove(const path& p, std::error_code& ec);
    // Goes on after a failed entry and reports the first error. Links are not followed.
    bool recursive_remove(const path& p, std::error_code& ec);
    // Whether `file` is a regular file (not a link) holding exactly `content`; false when it
    // cannot be read. For a writer that can leave alone a file it would write the same again.
    bool holds_exactly(const path& file, std::string_view content);
    // Resolves every link itself; more than 40 links give ELOOP.
    path canonical(const path& p, std::error_code& ec);
    // p relative to base, both weakly canonical; p unchanged on failure.
    path relative(const path& p, const path& base, std::error_code& ec);
};

class posix_directory : public base_directory {
public:
    // Takes ownership of the stream; null gives a listing that is finished already.
    explicit posix_directory(DIR* stream) : stream_(stream), finished_(stream == nullptr) {}
    ~posix_directory() override;
    posix_directory(const posix_directory&) = delete;
    posix_directory& operator=(const posix_directory&) = delete;

    bool advance(std::error_code& ec, std::string& name) override;
    bool finished() const override { return finished_; }

private:
    DIR* stream_;
    bool finished_;
};

// The POSIX implementation: each path becomes its unixy text at the system boundary.
// Stateless; create one wherever needed.
class posix_filesystem : public base_filesystem {
public:
    // Keep the higher overloads that share a name with a slot visible on this type.
    using base_filesystem::absolute_path;
    using base_filesystem::file_size;

    bool exists(const path& p, std::error_code& ec) override;
    file_status status(const path& p, std::error_code& ec) override;
    file_status symlink_status(const path& p, std::error_code& ec) override;
    std::vector<file_status> symlink_status_in(const path& folder, const std::vector<std::string>& names,
                                               std::error_code& ec) override;
    std::uint64_t file_size(const path& p, std::error_code& ec) override;
    path read_symlink(const path& p, std::error_code& ec) override;
    bool is_writable(const path& p, std::error_code& ec) override;
    std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) override;
    space_info space(const path& p, std::error_code& ec) override;
    bool resize(const path& p, std::uint64_t size, std::error_code& ec) override;
    path temp_directory_path(std::error_code& ec) override;
    path getcwd(std::error_code& ec) override;
    bool chdir(const path& p, std::error_code& ec) override;
    path absolute_path(const path& p, std::error_code& ec) override;
    bool mkdir(const path& p, std::error_code& ec) override;
    bool rmdir(const path& p, std::error_code& ec) override;
    bool rename(const path& from, const path& to, std::error_code& ec) override;
    bool symlink(const path& link, const path& target, std::error_code& ec) override;
    bool set_executable(const path& p, bool executable, std::error_code& ec) override;
    bool set_mode(const path& p, std::uint32_t mode, std::error_code& ec) override;
    bool sync_filesystem(const path& p, std::error_code& ec) override;
    bool sync_path(const path& p, std::error_code& ec) override;
    std::chrono::system_clock::time_point last_write_time(const path& p, std::error_code& ec) override;
    file_handle open_file(const path& p, const char* mode, std::error_code& ec) override;
    file_handle open_private_file(const path& p, const char* mode, std::error_code& ec) override;
    std::uint64_t file_size(const file_handle& file, std::error_code& ec) override;
    bool close_file(file_handle& file, std::error_code& ec) override;
    bool flush_file(const file_handle& file, std::error_code& ec) override;
    bool read_file(const file_handle& file, std::string& buffer, std::size_t n, std::error_code& ec) override;
    bool write_file(const file_handle& file, const void* data, std::size_t length, std::error_code& ec) override;
    bool set_file_pointer(const file_handle& file, std::uint64_t offset, std::error_code& ec) override;
    bool remove_impl(const path& p, std::error_code& ec) override;
};

struct rdi_todo {
    struct frame {
        std::unique_ptr<base_directory> listing;
        directory_entry entry;  // the entry produced last from this listing
    };
    std::vector<frame> stack;
    // The entry produced last is a directory, to be entered on the next increment. Kept
    // here rather than in each iterator so that copies agree on it.
    bool pendingDescend = false;
};

// Pre-order, depth-first walk below a start directory (not produced itself); symbolic
// links are produced but never followed. Copies share one traversal. The iterator is at
// its end when it holds no traversal; loop while it is not:
//
//     std::error_code ec;
//     for (recursive_directory_iterator it(fs, dir, ec); !it.at_end(); ++it) {
//         if (ec) { ...report, stop... }
//         use(it->path);
//     }
//
// The error code must outlive the iterator. After an error it holds the error and the next
// increment ends the walk.
class recursive_directory_iterator {
public:
    recursive_directory_iterator(base_filesystem& fs, const path& start, std::error_code& ec);
    recursive_directory_iterator(const recursive_directory_iterator&) = default;

    bool at_end() const { return todo_ == nullptr || todo_->stack.empty(); }
    explicit operator bool() const { return !at_end(); }

    recursive_directory_iterator& operator++();
    const directory_entry& operator*() const { return todo_->stack.back().entry; }
    const directory_entry* operator->() const { return &todo_->stack.back().entry; }

private:
    void enter(const path& directory);
    void advance();
    bool advanceInFrame();
    void finish();

    base_filesystem& fs_;
    std::error_code& ec_;
    std::shared_ptr<rdi_todo> todo_;
    path lastEntered_;
};

} // namespace tarnex::filesystem
