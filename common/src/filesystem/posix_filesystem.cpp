#include "filesystem/filesystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tarnex::filesystem {

namespace {

// What both file_size versions return when there is no size to give; ec tells a failure from a
// path that is not a regular file.
constexpr std::uint64_t allOnes = ~std::uint64_t{0};
// Lies above 07777, the mask statusFrom puts on real modes, so no real mode can equal it.
constexpr std::uint32_t unknownPermissions = 0xFFFF;

// Reads errno at the moment of the call, so it has to run before another library call can
// overwrite the value.
std::error_code lastError() { return error_from_errno(errno); }

file_type typeFromMode(mode_t mode) {
    // The type is one number held in these bits, not a set of flags, so the masked value must be
    // compared whole.
    switch (mode & S_IFMT) {
    case S_IFREG: return file_type::regular;
    case S_IFDIR: return file_type::directory;
    case S_IFLNK: return file_type::symlink;
    case S_IFBLK: return file_type::block;
    case S_IFCHR: return file_type::character;
    case S_IFIFO: return file_type::fifo;
    case S_IFSOCK: return file_type::socket;
    default: return file_type::unknown;
    }
}

// Shared by status() and symlink_status(): a missing path, or one below a non-directory,
// is not_found without an error.
file_status statusFrom(int result, const struct stat& st, std::error_code& ec) {
    // On failure st was never filled in, so nothing below may read it until this branch is passed.
    if (result != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            ec.clear();
            return {file_type::not_found, unknownPermissions};
        }
        ec = error_from_errno(err);
        return {file_type::unknown, unknownPermissions};
    }
    ec.clear();
    // The last value is the modification time in whole microseconds: 12 s and 345678900 ns give
    // 12345678.
    return {typeFromMode(st.st_mode),
            (st.st_mode & S_IXUSR) ? 1u : 0u,
            static_cast<std::uint32_t>(st.st_mode & 07777),
            static_cast<std::uint32_t>(st.st_uid),
            static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000};
}

// Writes all bytes, going on after a short write interrupted by a signal or a full pipe.
bool writeAll(FILE* stream, const char* data, std::size_t length, std::error_code& ec) {
    while (length > 0) {
        // fwrite may come up short without setting errno; clearing it first keeps an old value
        // from being taken for the cause, and EIO stands in when none is given.
        errno = 0;
        std::size_t written = std::fwrite(data, 1, length, stream);
        // Moving on by what was accepted, even after an error, keeps a retry from writing the same
        // bytes twice.
        data += written;
        length -= written;
        if (length == 0)
            break;
        int err = errno;
        if (err != EINTR && err != EAGAIN) {
            ec = error_from_errno(err != 0 ? err : EIO);
            return false;
        }
        // The stream's error flag is sticky and would otherwise still be set after a retry that
        // succeeds.
        std::clearerr(stream);
    }
    return true;
}

} // namespace

// Gives one name per call, in the order the system returns them. False means the end or a failure;
// only a failure sets ec, and success does not clear it, so the caller must start with a clear
// one.
bool posix_directory::advance(std::error_code& ec, std::string& name) {
    // The state open_directory leaves behind when opendir failed.
    if (stream_ == nullptr) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    while (!finished_) {
        // readdir returns null both at the end and on error; only an errno that was zero before
        // the call tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(stream_);
        if (entry == nullptr) {
            if (errno != 0)
                ec = lastError();
            name.clear();
            // Set after an error too, so later calls return false without touching the stream
            // again.
            finished_ = true;
            break;
        }
        std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..")
            continue;
        // Copies the name, because the entry's memory may be reused by the next readdir.
        name = entryName;
        return true;
    }
    name.clear();
    return false;
}

// The object owns the stream it was given; a failed open left none to close.
posix_directory::~posix_directory() {
    if (stream_ != nullptr)
        ::closedir(stream_);
}

bool posix_filesystem::exists(const path& p, std::error_code& ec) {
    struct stat st;
    // stat follows links, so a link whose target is gone counts as missing, without an error.
    if (::stat(p.toUnixyPath().c_str(), &st) == 0) {
        ec.clear();
        return true;
    }
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
        ec.clear();
    else
        ec = error_from_errno(err);
    return false;
}

file_status posix_filesystem::status(const path& p, std::error_code& ec) {
    struct stat st;
    // Describes what a link points to; a dangling link comes out as not_found here, while
    // symlink_status describes the link itself.
    int result = ::stat(p.toUnixyPath().c_str(), &st);
    return statusFrom(result, st, ec);
}

file_status posix_filesystem::symlink_status(const path& p, std::error_code& ec) {
    struct stat st;
    int result = ::lstat(p.toUnixyPath().c_str(), &st);
    return statusFrom(result, st, ec);
}

// Looks up many names of one folder through a single descriptor, so the folder's path is resolved
// once instead of once per name. Entry i of the result belongs to names[i]. If the folder cannot
// be opened, every entry stays unknown and ec says why.
std::vector<file_status> posix_filesystem::symlink_status_in(const path& folder, const std::vector<std::string>& names,
                                                             std::error_code& ec) {
    std::vector<file_status> statuses(names.size(), file_status{file_type::unknown, unknownPermissions});
    // O_PATH gives a handle for lookups only, which needs no read permission on the folder.
    const int fd = ::open(folder.toUnixyPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec = lastError();
        return statuses;
    }
    ec.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        struct stat st;
        // Failures of single names stay here: ec speaks only for the folder, a missing name shows
        // as not_found and any other failure as unknown.
        std::error_code entry;
        statuses[i] = statusFrom(::fstatat(fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW), st, entry);
    }
    ::close(fd);
    return statuses;
}

std::uint64_t posix_filesystem::file_size(const path& p, std::error_code& ec) {
    struct stat st;
    if (::stat(p.toUnixyPath().c_str(), &st) != 0) {
        ec = lastError();
        return allOnes;
    }
    ec.clear();
    // A directory or device is not an error: ec is clear and the value is all ones.
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : allOnes;
}

path posix_filesystem::read_symlink(const path& p, std::error_code& ec) {
    const std::string text = p.toUnixyPath();
    // No lstat for the size first: a folder walk reads every link it meets, and most
    // targets are short. A larger one takes another read with a doubled buffer.
    std::string buffer(256, '\0');
    // readlink cuts a long target silently and adds no terminator, so only a length below the
    // buffer size proves it complete. A target of 255 bytes fits at once; one of 256 fills the
    // buffer and is read again with 512.
    while (true) {
        ssize_t length = ::readlink(text.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            ec = lastError();
            return {};
        }
        // A full buffer may mean a cut-off content.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    ec.clear();
    // A relative target is returned as it is stored, not joined with the link's folder.
    return path::fromUnixyPath(buffer);
}

bool posix_filesystem::is_writable(const path& p, std::error_code& ec) {
    // Asks for reading and writing together, so a file that can only be written gives false.
    if (::access(p.toUnixyPath().c_str(), R_OK | W_OK) == 0) {
        ec.clear();
        return true;
    }
    int err = errno;
    // Missing permission is a plain "no"; other failures, such as a missing path or a read-only
    // file system, also set ec.
    if (err == EACCES)
        ec.clear();
    else
        ec = error_from_errno(err);
    return false;
}

// Never returns null: after a failure the caller gets an object without a stream, whose advance()
// fails with EINVAL.
std::unique_ptr<base_directory> posix_filesystem::open_directory(const path& p, std::error_code& ec) {
    DIR* stream = ::opendir(p.toUnixyPath().c_str());
    if (stream == nullptr)
        ec = lastError();
    else
        ec.clear();
    return std::make_unique<posix_directory>(stream);
}

// Works for a path that does not exist yet by climbing to its nearest existing ancestor: for
// "/opt/app/data" with only "/opt" present, "/opt" is asked. A relative path can shrink to the
// empty path, which is written "." and so means the current folder.
space_info posix_filesystem::space(const path& p, std::error_code& ec) {
    path existing = p;
    while (!existing.components.empty()) {
        file_status st = status(existing, ec);
        // A missing path is no error to status(), so this stops only at real failures such as a
        // denied folder.
        if (ec)
            return {};
        if (st.type != file_type::not_found)
            break;
        existing = existing.parent_path();
    }
    struct statfs info;
    if (::statfs(existing.toUnixyPath().c_str(), &info) != 0) {
        ec = lastError();
        return {};
    }
    ec.clear();
    const std::uint64_t block = static_cast<std::uint64_t>(info.f_bsize);
    // Total, free and available bytes; the last leaves out blocks reserved for privileged users.
    // With 4096-byte blocks, an f_blocks of 1000 is 4096000 bytes.
    return {true, block * info.f_blocks, block * info.f_bfree, block * info.f_bavail};
}

bool posix_filesystem::resize(const path& p, std::uint64_t size, std::error_code& ec) {
    // Mode "w" empties an existing file, so its old content is lost whatever the new size.
    file_handle file = open_file(p, "w", ec);
    if (ec)
        return false;
    if (file.empty()) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    bool ok = true;
    // Gives the file its length by writing its last byte only: for size 10 it seeks to 9 and
    // writes one zero. The gap before it reads as zeros, and size 0 needs no write.
    if (size > 0) {
        constexpr auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        if (size - 1 > maxOffset) {
            ec = error_from_errno(EINVAL);
            ok = false;
        } else if (::fseeko(file.stream, static_cast<off_t>(size - 1), SEEK_SET) != 0) {
            ec = lastError();
            ok = false;
        } else {
            const char zero = 0;
            ok = writeAll(file.stream, &zero, 1, ec);
        }
    }
    // Kept apart so that a close error cannot hide an earlier one. The byte may still sit in the
    // stream's buffer, so a full disk can show up only here.
    std::error_code closeError;
    if (!close_file(file, closeError) && ok) {
        ec = closeError;
        ok = false;
    }
    return ok;
}

path posix_filesystem::temp_directory_path(std::error_code& ec) {
    ec.clear();
    // The first variable that is set wins; whether the folder exists is not checked.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(name))
            return path::fromUnixyPath(value);
    }
    return path::fromUnixyPath("/tmp");
}

path posix_filesystem::getcwd(std::error_code& ec) {
    long max = ::pathconf(".", _PC_PATH_MAX);
    // pathconf returns -1 when there is no limit or it fails, hence 1024. The upper bound only
    // limits the first try, since ERANGE doubles the buffer.
    std::size_t size = max <= 0 ? 1024 : static_cast<std::size_t>(std::min(max, 10240L));
    std::string buffer(size, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            ec = lastError();
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    ec.clear();
    // c_str() stops at the terminator; the buffer itself would carry its zero padding into the
    // last name.
    return path::fromUnixyPath(buffer.c_str());
}

bool posix_filesystem::chdir(const path& p, std::error_code& ec) {
    if (::chdir(p.toUnixyPath().c_str()) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

path posix_filesystem::absolute_path(const path& p, std::error_code& ec) {
    // Resolves links and ".." on the disk, so the path must exist. With a null second argument
    // realpath allocates the result, which has to go back through free.
    char* resolved = ::realpath(p.toUnixyPath().c_str(), nullptr);
    if (resolved == nullptr) {
        ec = lastError();
        return {};
    }
    path result = path::fromUnixyPath(resolved);
    std::free(resolved);
    ec.clear();
    return result;
}

// Makes one level only; the parent must exist. A directory already there counts as success and
// keeps its mode. A link to a directory does not count, since the link itself is examined, and the
// mkdir call then fails.
bool posix_filesystem::mkdir(const path& p, std::error_code& ec) {
    file_status st = symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return false;
    if (st.type == file_type::directory) {
        ec.clear();
        return true;
    }
    const std::string text = p.toUnixyPath();
    if (::mkdir(text.c_str(), 0755) != 0) {
        ec = lastError();
        return false;
    }
    // The umask only takes bits away; installed folders are 0755 for every user.
    if (::chmod(text.c_str(), 0755) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::rmdir(const path& p, std::error_code& ec) {
    // Removes an empty directory only; one with contents is an error.
    if (::rmdir(p.toUnixyPath().c_str()) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::rename(const path& from, const path& to, std::error_code& ec) {
    // An existing file at the new name is replaced in one step. Both names must lie on the same
    // file system, otherwise the call fails with EXDEV.
    if (std::rename(from.toUnixyPath().c_str(), to.toUnixyPath().c_str()) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::symlink(const path& link, const path& target, std::error_code& ec) {
    if (::symlink(target.toUnixyPath().c_str(), link.toUnixyPath().c_str()) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::set_executable(const path& p, bool executable, std::error_code& ec) {
    const std::string text = p.toUnixyPath();
    struct stat st;
    if (::lstat(text.c_str(), &st) != 0) {
        ec = lastError();
        return false;
    }
    // chmod follows links, so a link is turned down here instead of changing the mode of its
    // target.
    if (!S_ISREG(st.st_mode)) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    // The whole mode, not just the execute bits: what the umask gave a new file must not
    // decide who may change an installed one.
    if (::chmod(text.c_str(), executable ? 0755 : 0644) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

namespace {

// Opens p for reading with `flags` added and runs `sync` (syncfs or fsync) on it. Non-blocking,
// so that a FIFO put there cannot hold the caller; the sync then refuses it.
bool syncOpened(const path& p, int flags, int (*sync)(int), std::error_code& ec) {
    const int fd = ::open(p.toUnixyPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0) {
        ec = lastError();
        return false;
    }
    // The error is read before close, which may overwrite errno.
    const bool synced = sync(fd) == 0;
    if (!synced)
        ec = lastError();
    ::close(fd);
    if (synced)
        ec.clear();
    return synced;
}

} // namespace

// Flushes the whole file system that holds p, not just p; a link is followed.
bool posix_filesystem::sync_filesystem(const path& p, std::error_code& ec) { return syncOpened(p, 0, ::syncfs, ec); }

// Flushes one file or folder and fails if p itself is a link. Syncing a file does not ensure that
// its entry in the folder is on disk; that takes a call for the folder as well.
bool posix_filesystem::sync_path(const path& p, std::error_code& ec) { return syncOpened(p, O_NOFOLLOW, ::fsync, ec); }

bool posix_filesystem::set_mode(const path& p, std::uint32_t mode, std::error_code& ec) {
    // The mask keeps file type bits out but lets the set-id and sticky bits through. Unlike
    // set_executable, this follows links and accepts more than regular files.
    if (::chmod(p.toUnixyPath().c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

std::chrono::system_clock::time_point posix_filesystem::last_write_time(const path& p, std::error_code& ec) {
    struct stat st;
    // For a link this is the link's own time. A failure returns the clock's epoch, so ec must be
    // checked first.
    if (::lstat(p.toUnixyPath().c_str(), &st) != 0) {
        ec = lastError();
        return {};
    }
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::microseconds(st.st_mtim.tv_nsec / 1000);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

file_handle posix_filesystem::open_file(const path& p, const char* mode, std::error_code& ec) {
    const std::string text = p.toUnixyPath();
    // "e": close on exec, so the updater, the launcher core and Java never inherit the
    // bootstrap's open files (the log among them).
    const std::string closeOnExec = std::string(mode) + "e";
    FILE* stream;
    // A signal can interrupt the open before it is done; only that and a temporary refusal are
    // tried again.
    do {
        stream = std::fopen(text.c_str(), closeOnExec.c_str());
    } while (stream == nullptr && (errno == EINTR || errno == EAGAIN));
    if (stream == nullptr) {
        ec = lastError();
        return {};
    }
    ec.clear();
    return {stream};
}

// Opens a regular file that only its owner may read or write, translating the stdio mode into
// open() flags: "wx" becomes create, truncate and O_EXCL, which fails if the name exists.
// O_NOFOLLOW refuses a link as the last component. Letters without a meaning here, such as "b",
// are ignored.
file_handle posix_filesystem::open_private_file(const path& p, const char* mode, std::error_code& ec) {
    const std::string_view m(mode);
    const bool update = m.find('+') != std::string_view::npos;
    // O_NONBLOCK keeps open() of a FIFO from waiting for its other end; the type check
    // below refuses it then.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    std::string streamMode;
    switch (m.empty() ? '\0' : m.front()) {
    case 'r':
        flags |= update ? O_RDWR : O_RDONLY;
        streamMode = update ? "r+" : "r";
        break;
    case 'w':
        flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        if (m.find('x') != std::string_view::npos)
            flags |= O_EXCL;
        // No "x" in the stream mode: open() has already enforced it, and fdopen only wraps the
        // descriptor.
        streamMode = update ? "w+" : "w";
        break;
    case 'a':
        flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        streamMode = update ? "a+" : "a";
        break;
    default:
        ec = error_from_errno(EINVAL);
        return {};
    }
    int fd;
    do {
        fd = ::open(p.toUnixyPath().c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = lastError();
        return {};
    }
    struct stat st;
    // The checks below form a chain that stops at the first failure and keep to the descriptor, so
    // they concern the opened file even if its name is reused meanwhile. fchmod is needed because
    // the mode given to open() applies only to a newly created file. F_SETFL then drops
    // O_NONBLOCK, which served only the open, and must repeat O_APPEND or appending would be lost.
    int problem = 0;
    if (::fstat(fd, &st) != 0)
        problem = errno;
    else if (!S_ISREG(st.st_mode))
        problem = EINVAL;
    else if ((flags & O_CREAT) && ::fchmod(fd, 0600) != 0)
        problem = errno;
    else if (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0)
        problem = errno;
    // From here a successful stream owns the descriptor, and fclose closes both; on failure it
    // still has to be closed by hand.
    FILE* stream = problem == 0 ? ::fdopen(fd, streamMode.c_str()) : nullptr;
    if (stream == nullptr) {
        ec = error_from_errno(problem != 0 ? problem : errno);
        ::close(fd);
        return {};
    }
    ec.clear();
    return {stream};
}

// Measures by seeking to the end and back. Seeking first writes out buffered data, so bytes not
// yet flushed are counted too. A stream that cannot seek, such as a pipe, reports an error.
std::uint64_t posix_filesystem::file_size(const file_handle& file, std::error_code& ec) {
    if (file.empty()) {
        ec = error_from_errno(EINVAL);
        return allOnes;
    }
    off_t position = ::ftello(file.stream);
    if (position < 0 || ::fseeko(file.stream, 0, SEEK_END) != 0) {
        ec = lastError();
        return allOnes;
    }
    off_t end = ::ftello(file.stream);
    if (end < 0) {
        ec = lastError();
        ::fseeko(file.stream, position, SEEK_SET);
        return allOnes;
    }
    if (::fseeko(file.stream, position, SEEK_SET) != 0) {
        ec = lastError();
        return allOnes;
    }
    return static_cast<std::uint64_t>(end);
}

bool posix_filesystem::close_file(file_handle& file, std::error_code& ec) {
    if (file.empty())
        return true;
    // fclose releases the stream even when it fails (for example when flushing the last
    // buffered bytes hits a full disk); the handle must not reach fclose a second time.
    FILE* stream = file.stream;
    // A second close then finds an empty handle and returns true, leaving ec as it was.
    file.stream = nullptr;
    if (std::fclose(stream) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::flush_file(const file_handle& file, std::error_code& ec) {
    if (file.empty()) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    // The order matters: fflush moves the stream's buffer to the system, and only then can fsync
    // bring those bytes to the disk.
    if (std::fflush(file.stream) != 0 || ::fsync(::fileno(file.stream)) != 0) {
        ec = lastError();
        return false;
    }
    return true;
}

// Reads up to n bytes from the current position and leaves the buffer exactly as long as what was
// read. Fewer than n bytes with a true result means the end was reached.
bool posix_filesystem::read_file(const file_handle& file, std::string& buffer, std::size_t n, std::error_code& ec) {
    if (file.empty()) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    // `n` is often a generous cap: the buffer grows as bytes arrive instead of being
    // zeroed to `n` up front (a mebibyte for a file of a hundred bytes, at every start).
    constexpr std::size_t kPiece = 64 * 1024; // when the size is not known, and the least growth
    std::size_t expected = std::min(n, kPiece);
    struct stat st;
    if (const off_t at = ftello(file.stream);
        at >= 0 && ::fstat(fileno(file.stream), &st) == 0 && S_ISREG(st.st_mode)) {
        // For a 100-byte file at position 0 and an n of one mebibyte, the buffer gets 101 bytes.
        // With just 100 it would be full, and would have to grow by 64 KiB merely to find the end.
        // A position past the end counts as nothing left.
        const auto left = static_cast<std::uint64_t>(std::max<off_t>(st.st_size - at, 0));
        // One byte more, so that a file read whole ends in this read.
        expected = left < n ? static_cast<std::size_t>(left) + 1 : n;
    }
    buffer.resize(expected);
    std::size_t total = 0;
    while (total < n) {
        // The size was only a hint: files under /proc report 0 and still have content. Growth at
        // least doubles the buffer but never passes n.
        if (total == buffer.size())
            buffer.resize(std::min(n, std::max(total * 2, total + kPiece)));
        std::size_t got = std::fread(buffer.data() + total, 1, buffer.size() - total, file.stream);
        total += got;
        if (got > 0)
            continue;
        if (std::ferror(file.stream)) {
            // The bytes that arrived before the error stay in the buffer.
            buffer.resize(total);
            ec = error_from_errno(EIO);
            return false;
        }
        break;  // end of file
    }
    buffer.resize(total);
    return true;
}

bool posix_filesystem::write_file(const file_handle& file, const void* data, std::size_t length, std::error_code& ec) {
    // Nothing to write succeeds before the handle is looked at, so even an empty handle passes.
    if (length == 0)
        return true;
    if (file.empty()) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    // Success means the stream took the bytes, not that they are on disk; flush_file or close_file
    // reports what goes wrong later.
    return writeAll(file.stream, static_cast<const char*>(data), length, ec);
}

bool posix_filesystem::set_file_pointer(const file_handle& file, std::uint64_t offset, std::error_code& ec) {
    if (file.empty()) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    // A larger value would not fit the signed off_t of the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        ec = error_from_errno(EINVAL);
        return false;
    }
    // Seeking past the end is allowed; a write there leaves a gap that reads as zeros.
    if (::fseeko(file.stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        ec = lastError();
        return false;
    }
    return true;
}

bool posix_filesystem::remove_impl(const path& p, std::error_code& ec) {
    // Unlinks a file, or a link without touching its target, and removes a directory only when it
    // is empty.
    if (std::remove(p.toUnixyPath().c_str()) != 0) {
        ec = lastError();
        return false;
    }
    ec.clear();
    return true;
}

} // namespace tarnex::filesystem
