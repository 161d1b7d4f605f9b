#pragma once

#include "filesystem/path.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnex::platform {

// Keeps two bootstrap processes from updating the same folders at once. Each place is locked
// with an exclusive flock: a folder itself, anything else as a lock file created there. The
// kernel frees a lock with the last descriptor of its open file, so a killed holder never
// leaves one behind. A launcher hands its hold to the updater it runs: the child inherits
// the descriptors (see inheritedVariable) and takes them over without waiting.
class UpdateLock {
public:
    // Names the descriptors a process got from its parent together with the hold.
    static constexpr const char* inheritedVariable = "ZORVANE_UPDATE_LOCKS";

    UpdateLock() = default;
    ~UpdateLock() { release(); }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    // Locks the places in order. `onWait` runs once, before the first wait for another
    // holder. False with `problem` when a place cannot be locked at all; what was locked
    // before stays locked.
    bool acquire(const std::vector<filesystem::path>& places, const std::function<void()>& onWait,
                 std::string& problem);
    void release();
    bool held() const { return !descriptors_.empty(); }

    // What a child process that goes on under this hold needs: the descriptors to inherit
    // and the environment entry that names them.
    const std::vector<int>& descriptors() const { return descriptors_; }
    std::pair<std::string, std::string> inheritance() const;

private:
    std::vector<int> descriptors_;
};

} // namespace tarnex::platform
