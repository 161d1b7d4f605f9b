#include "platform/UpdateLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnex::platform {

namespace {

// The descriptors the parent handed over, read once and taken out of the environment so
// that nothing started later believes it holds them.
std::vector<int>& handedOver() {
    static std::vector<int> descriptors;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* text = std::getenv(UpdateLock::inheritedVariable);
        if (!text)
            return;
        std::string list = text;
        ::unsetenv(UpdateLock::inheritedVariable);
        std::size_t start = 0;
        while (start < list.size()) {
            const std::size_t comma = std::min(list.find(',', start), list.size());
            char* end = nullptr;
            const long fd = std::strtol(list.c_str() + start, &end, 10);
            if (end == list.c_str() + comma && fd > 2 && fd < 65536)
                descriptors.push_back(static_cast<int>(fd));
            start = comma + 1;
        }
    });
    return descriptors;
}

bool sameFile(int fd, const struct stat& place) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == place.st_dev && st.st_ino == place.st_ino;
}

// A handed-over descriptor that refers to `place` and whose lock is ours already.
std::optional<int> takeOver(const struct stat& place) {
    std::vector<int>& candidates = handedOver();
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        // flock on a descriptor of the open file that holds the lock succeeds at once; one
        // that merely names the same file would have to wait, and is not ours.
        if (sameFile(*it, place) && ::flock(*it, LOCK_EX | LOCK_NB) == 0) {
            const int fd = *it;
            candidates.erase(it);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            return fd;
        }
    }
    return std::nullopt;
}

} // namespace

bool UpdateLock::acquire(const std::vector<filesystem::path>& places, const std::function<void()>& onWait,
                         std::string& problem) {
    bool waited = false;
    for (const filesystem::path& place : places) {
        const std::string text = place.toUnixyPath();
        struct stat st;
        const bool folder = ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folder || ::lstat(text.c_str(), &st) == 0) {
            if (std::optional<int> fd = takeOver(st)) {
                descriptors_.push_back(*fd);
                continue;
            }
        }
        const int fd = folder ? ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::open(text.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            problem = text + " cannot be opened for locking: " + std::strerror(errno);
            return false;
        }
        int result = ::flock(fd, LOCK_EX | LOCK_NB);
        if (result != 0 && errno == EWOULDBLOCK) {
            if (!waited && onWait)
                onWait();
            waited = true;
            do {
                result = ::flock(fd, LOCK_EX);
            } while (result != 0 && errno == EINTR);
        }
        if (result != 0) {
            problem = text + " cannot be locked: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        descriptors_.push_back(fd);
    }
    return true;
}

void UpdateLock::release() {
    for (int fd : descriptors_)
        ::close(fd);
    descriptors_.clear();
}

std::pair<std::string, std::string> UpdateLock::inheritance() const {
    std::string list;
    for (int fd : descriptors_)
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    return {inheritedVariable, list};
}

} // namespace tarnex::platform
