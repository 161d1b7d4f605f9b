#pragma once

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

#include <cstddef>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

// One path, the POSIX filesystem service acting on it, and a stream for its content. Every
// query uses a fresh error code that the caller never sees: failures show only as false
// (or, for getAbsolutePath, as the unresolved path). A File belongs to one thread at a time.
class File {
public:
    explicit File(const tarnex::filesystem::path& path);
    // parent's path / path (a rooted second path replaces the parent's).
    File(const File& parent, const tarnex::filesystem::path& path);
    // Same path, a new closed stream: streams are never shared or copied.
    File(const File& other);
    File& operator=(const File&) = delete;

    const tarnex::filesystem::path& getPath() const { return path; }

    bool exist();
    // A symbolic link is neither a file nor a directory here, whatever it points to.
    bool isFile();
    bool isDirectory();
    // True at once for an existing directory.
    bool mkDir();
    bool mkDirs();
    // Removes the path and everything below it; silent.
    void remove();

    // Nothing happens when the path is a directory.
    void write(const void* data, std::size_t length);
    void flush();
    // Puts the stream into its failed state when it was not open or closing failed.
    void close();

    // Copies the content without a temporary; true when the destination was written whole
    // (an empty source gives an empty destination and true).
    bool copy(const tarnex::filesystem::path& destination);
    // A rename only, never a copy: false across devices (logged) and on any other failure.
    bool move(const tarnex::filesystem::path& destination);
    // Resolved by the system (the path must exist); the own path when that fails.
    tarnex::filesystem::path getAbsolutePath();

    // Opens the stream with the mode; false for a directory or when opening fails.
    bool openFile(std::ios_base::openmode mode);
    // Runs the executable this File names with the arguments, in `directory` when that is
    // not empty, waiting for it to end when `wait` is set. True once it started: the child's
    // exit status is not read.
    bool launchApplication(const std::vector<std::string>& arguments, const std::string& directory, bool wait);

    std::fstream& getStream() { return stream; }

private:
    bool symlinkTypeIs(tarnex::filesystem::file_type type);

    tarnex::filesystem::posix_filesystem filesystem;
    tarnex::filesystem::path path;
    std::fstream stream;
};
