#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"

namespace testsupport {

// Collects the messages (the text after the line header) of every log line written while it
// lives, from any thread.
class LogCapture {
public:
    LogCapture() {
        logging::setLogHandler([this](std::string_view line) {
            const auto end = line.find(")] ");
            std::lock_guard lock(mutex_);
            messages_.emplace_back(end == std::string_view::npos ? line : line.substr(end + 3));
        });
    }
    ~LogCapture() { logging::setLogHandler([](std::string_view) {}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // Every message on its own line, to show with a failed expectation.
    std::string text() const {
        std::string out;
        for (const std::string& m : messages())
            out += m + "\n";
        return out;
    }

    bool contains(const std::string& message) const {
        for (const std::string& m : messages())
            if (m == message)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_; // guarded by mutex_
};

} // namespace testsupport
