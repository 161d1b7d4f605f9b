#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"

namespace sentrytest {

// Collects the log lines written while it lives. Unlike support/LogCapture.h it may be read
// while other threads (the client's queue worker) are still logging.
class LogCapture {
public:
    LogCapture() {
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
    }
    ~LogCapture() { logging::setLogHandler([](std::string_view) {}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
    bool contains(std::string_view ending) {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(ending); });
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace sentrytest
