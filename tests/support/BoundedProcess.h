#pragma once

#include "support/Publish.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct BoundedResult : ProcessResult {
    bool timedOut = false;
    int signal = 0; // the signal that ended the program (SIGKILL after a time-out); 0 when it exited
};

// Resources the program (and whatever it starts, which inherits them) may use.
struct ProcessLimits {
    std::uint64_t addressSpaceBytes = 0; // RLIMIT_AS; 0: the test's own limit
};

// Like runProcess (standard input empty), but the program runs in a process group of its
// own, and when it and whatever it started (everything that still holds its output open) have
// not ended within `limit`, the whole group is killed: timedOut is set then. A test that
// might make a program hang (a pipe where a file was expected) stays bounded this way. Safe
// to call from several threads at once.
BoundedResult runProcessWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               const ProcessLimits& limits = {});

} // namespace testsupport
