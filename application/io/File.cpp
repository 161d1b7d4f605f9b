/*
 * Carries out file operations on one stored path and turns system errors into plain results. The
 * type queries go through symlinkTypeIs, and the folder check in turn guards creating, copying and
 * stream access. Content is written through the member stream, so openFile has to succeed before
 * write, flush and close can do anything useful; copy uses two streams of its own and leaves the
 * member stream alone.
 */
#include "io/File.h"

#include "sentry/SentryAPI.h"

#include <cerrno>
#include <system_error>

using tarnex::filesystem::file_type;
namespace tfs = tarnex::filesystem;

File::File(const tfs::path& path_) : path(path_) {}

File::File(const File& parent, const tfs::path& path_) : path(parent.path / path_) {}

File::File(const File& other) : path(other.path) {}

// An error during the lookup counts as not existing.
bool File::exist() {
    std::error_code ec;
    bool found = filesystem.exists(path, ec);
    return found && !ec;
}

// The status of the path itself is read without following a link. A missing path gives false as
// well.
bool File::symlinkTypeIs(file_type type) {
    std::error_code ec;
    tarnex::filesystem::file_status status = filesystem.symlink_status(path, ec);
    return !ec && status.type == type;
}

bool File::isFile() { return symlinkTypeIs(file_type::regular); }

bool File::isDirectory() { return symlinkTypeIs(file_type::directory); }

bool File::mkDir() {
    if (isDirectory())
        return true;
    std::error_code ec;
    return filesystem.mkdir(path, ec);
}

bool File::mkDirs() {
    if (isDirectory())
        return true;
    std::error_code ec;
    return filesystem.recursive_mkdir(path, ec);
}

// The error is dropped, so a caller that must know whether the path is gone has to ask exist()
// afterwards.
void File::remove() {
    std::error_code ec;
    filesystem.recursive_remove(path, ec);
}

// A failed write shows only in the state of the stream, which getStream() gives access to.
void File::write(const void* data, std::size_t length) {
    if (isDirectory())
        return;
    stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

void File::flush() {
    if (isDirectory())
        return;
    stream.flush();
}

void File::close() {
    // std::fstream::close() sets failbit itself when the stream was not open or closing failed.
    stream.close();
}

bool File::copy(const tarnex::filesystem::path& destination) {
    // A folder opens as a stream too, and reads as empty.
    if (isDirectory())
        return false;
    std::ifstream input(path.toUnixyPath(), std::ios::in | std::ios::binary);
    if (!input.is_open())
        return false;  // before the destination is truncated
    std::ofstream output(destination.toUnixyPath(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!output.is_open())
        return false;
    // Inserting a buffer that yields no characters sets failbit on the output although
    // nothing went wrong: an empty source is a complete, empty copy.
    if (input.peek() != std::ifstream::traits_type::eof())
        output << input.rdbuf();
    // Buffered characters may still fail to reach a full disk. Flushing here brings that failure
    // out before the state is read; the destructor would swallow it.
    output.flush();
    return !output.fail() && !output.bad();
}

bool File::move(const tarnex::filesystem::path& destination) {
    std::error_code ec;
    if (filesystem.rename(path, destination, ec))
        return true;
    if (ec == std::errc::cross_device_link) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Cannot move " << path << " because it is on a different device than "
                                          << destination;
    }
    return false;
}

tfs::path File::getAbsolutePath() {
    std::error_code ec;
    tfs::path absolute = filesystem.absolute_path(path, ec);
    return ec ? path : absolute;
}

// Close the stream before opening it again: std::fstream::open fails on a stream that is already
// open.
bool File::openFile(std::ios_base::openmode mode) {
    if (isDirectory())
        return false;
    stream.open(path.toUnixyPath(), mode);
    return stream.is_open();
}
