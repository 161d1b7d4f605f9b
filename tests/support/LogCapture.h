#pragma once

#include "logging/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Collects every log line written while it lives (it installs itself as the log handler,
// which also makes logging::isOpen() true); afterwards lines are dropped. Lines may arrive
// from any thread (network workers, hashing pools) while the test reads them.
class LogCapture {
public:
    LogCapture() {
        logging::setLogHandler([state = state_](std::string_view line) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(line);
        });
    }
    ~LogCapture() { logging::setLogHandler([](std::string_view) {}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines themselves, for a test whose logging threads are done; the other readers
    // take a copy under the lock.
    const std::vector<std::string>& lines() const { return state_->lines; }
    std::vector<std::string> snapshot() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    // The lines that contain the text, in order.
    std::vector<std::string> containing(std::string_view text) const {
        std::vector<std::string> found;
        for (const std::string& line : snapshot())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
    // Position of the first line containing the text after `from`; -1 when there is none.
    int indexOf(std::string_view text, int from = -1) const {
        const std::vector<std::string> all = snapshot();
        for (int i = from + 1; i < static_cast<int>(all.size()); ++i)
            if (all[i].find(text) != std::string::npos)
                return i;
        return -1;
    }
    // The messages: each line without its "[Severity: time: file(line)] " header.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& line : snapshot()) {
            const auto end = line.find(")] ");
            out.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return out;
    }
    // Whether some message is exactly this text.
    bool contains(std::string_view message) const {
        for (const std::string& m : messages())
            if (m == message)
                return true;
        return false;
    }
    // Every message on its own line, to show with a failed expectation.
    std::string text() const {
        std::string out;
        for (const std::string& m : messages())
            out += m + "\n";
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines; // guarded by mutex
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace testsupport
