/*
 * Keeps file access below one root folder by working from an open descriptor of that root. A
 * relative name is checked, then openParent walks its folders one by one and hands back a
 * descriptor for the last, on which reading, writing and probing act. open must succeed first,
 * since the walk starts at rootFd_. Failures leave their text in error_, where it stays until the
 * next failure replaces it.
 */
#include "OutputFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace publisher {

namespace {

// Empty components are kept so that isSafeName can reject them. The loop condition includes start
// == size for that reason: "a/" gives "a", then start is 2 and a last pass adds "". "a//b" gives
// "a", "" and "b".
std::vector<std::string> splitName(std::string_view relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos)
            slash = relative.size();
        parts.emplace_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string errnoText() { return std::strerror(errno); }

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped. On false, errno still describes the failure when write returned -1.
bool writeAll(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

OutputFolder::OutputFolder(const std::string& root) : root_(root) {}

// Calling it again once the folder is open does nothing and succeeds.
bool OutputFolder::open() {
    if (rootFd_ >= 0)
        return true;
    if (root_.empty())
        return fail("the output folder is empty");
    // EEXIST is accepted here even if the path is not a folder, because O_DIRECTORY below refuses
    // that case. mkdir makes the last component only, so the parent of the root has to exist.
    if (::mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot create the output folder " + root_ + ": " + errnoText());
    rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0)
        return fail("cannot open the output folder " + root_ + ": " + errnoText());
    return true;
}

OutputFolder::~OutputFolder() {
    if (rootFd_ >= 0)
        ::close(rootFd_);
}

// Returns false so that bool methods can record the message and leave in one statement.
bool OutputFolder::fail(const std::string& message) {
    error_ = message;
    return false;
}

// The ranges are compared by hand, so the result does not depend on the locale as isalnum would.
bool OutputFolder::isSafeName(std::string_view relative) {
    if (relative.empty())
        return false;
    for (const std::string& part : splitName(relative)) {
        if (part.empty() || part == "." || part == "..")
            return false;
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-' || c == '~';
            if (!ok)
                return false;
        }
    }
    return true;
}

// On success `leaf` holds the last component and the caller owns the returned descriptor and has
// to close it. For "a/b/c.json" the walk enters "a" and "b" and `leaf` is "c.json".
int OutputFolder::openParent(const std::string& relative, bool create, std::string& leaf) {
    if (rootFd_ < 0) {
        fail("the output folder " + root_ + " is not open");
        return -1;
    }
    if (!isSafeName(relative)) {
        fail("refusing to write " + relative + ": names below the output folder must be relative, without '.' or "
             "'..' components, and made of the characters A-Z a-z 0-9 . _ - ~");
        return -1;
    }
    std::vector<std::string> parts = splitName(relative);
    leaf = parts.back();
    parts.pop_back();

    // The loop closes each descriptor once the next folder is open, so it works on a duplicate and
    // rootFd_ stays usable for later calls.
    int fd = ::dup(rootFd_);
    std::string walked = root_;
    for (const std::string& part : parts) {
        walked += "/" + part;
        if (create && ::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
            fail("cannot create " + walked + ": " + errnoText());
            ::close(fd);
            return -1;
        }
        // O_NOFOLLOW: a link planted below the output folder must not lead the writes elsewhere.
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, so the reason openat failed is kept here and put back before
        // errnoText reads it.
        int error = errno;
        ::close(fd);
        if (next < 0) {
            errno = error;
            fail((error == ELOOP || error == ENOTDIR ? "refusing to write through " + walked + ": not a folder"
                                                     : "cannot open " + walked + ": " + errnoText()));
            return -1;
        }
        fd = next;
    }
    return fd;
}

// The content goes to a temporary in the target's own folder and is renamed once it is complete
// and closed. Readers therefore see the old file or the whole new one, and a failure before the
// rename removes the temporary.
bool OutputFolder::writeFile(const std::string& relative, const std::function<bool(const Sink&)>& produce) {
    std::string leaf;
    int dir = openParent(relative, true, leaf);
    if (dir < 0)
        return false;
    std::string target = root_ + "/" + relative;
    // The leading dot and the process number keep it apart from the target and from other running
    // processes: "a.json" in process 12 becomes ".a.json.tmp12".
    std::string temporary = "." + leaf + ".tmp" + std::to_string(::getpid());
    int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ::close(dir);
        return fail("cannot create " + target + ": " + errnoText());
    }
    bool written = true;
    // After the first failed write the sink stays false and writes nothing more, so a producer
    // that ignores the result cannot make a file with a gap look complete.
    Sink sink = [&](const void* data, std::size_t length) {
        if (written && !writeAll(fd, data, length))
            written = false;
        return written;
    };
    std::string writeError;
    if (!produce(sink) || !written) {
        // When the producer gave up by itself, errno says nothing about this file, so the message
        // goes without a reason.
        writeError = written ? "" : errnoText();
        written = false;
    }
    // Some file systems report a write error at close, which is why the rename waits for its
    // result.
    if (::close(fd) != 0 && written) {
        writeError = errnoText();
        written = false;
    }
    if (!written) {
        ::unlinkat(dir, temporary.c_str(), 0);
        ::close(dir);
        return fail(writeError.empty() ? "cannot write " + target : "cannot write " + target + ": " + writeError);
    }
    // rename replaces a link at the target itself, never the file it points to.
    if (::renameat(dir, temporary.c_str(), dir, leaf.c_str()) != 0) {
        std::string reason = errnoText();
        ::unlinkat(dir, temporary.c_str(), 0);
        ::close(dir);
        return fail("cannot write " + target + ": " + reason);
    }
    ::close(dir);
    return true;
}

bool OutputFolder::writeFile(const std::string& relative, const std::string& content) {
    return writeFile(relative, [&](const Sink& sink) { return sink(content.data(), content.size()); });
}

bool OutputFolder::readFile(const std::string& relative, std::string& content) {
    std::string leaf;
    int dir = openParent(relative, false, leaf);
    if (dir < 0)
        return false;
    int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (fd < 0)
        return fail("cannot read " + root_ + "/" + relative + ": " + errnoText());
    // Cleared after the open succeeded, so a missing file leaves the caller's string as it was; a
    // read error later on leaves a partial one.
    content.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::string reason = errnoText();
            ::close(fd);
            return fail("cannot read " + root_ + "/" + relative + ": " + reason);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool OutputFolder::exists(const std::string& relative) {
    std::string leaf;
    // A missing parent folder is an ordinary "no" here, so the message openParent records is
    // undone and an earlier one survives.
    std::string savedError = error_;
    int dir = openParent(relative, false, leaf);
    if (dir < 0) {
        error_ = savedError;
        return false;
    }
    struct stat st;
    // The link itself is examined, so a dangling link at the name counts as existing.
    bool found = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(dir);
    return found;
}

} // namespace publisher
