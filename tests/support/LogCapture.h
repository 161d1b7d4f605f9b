#pragma once

#include "logging/Log.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Collects every log line written while it lives (it installs itself as the log handler,
// which also makes logging::isOpen() true); afterwards lines are dropped.
class LogCapture {
public:
    LogCapture() {
        logging::setLogHandler([lines = lines_](std::string_view line) { lines->emplace_back(line); });
    }
    ~LogCapture() { logging::setLogHandler([](std::string_view) {}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const { return *lines_; }
    // The lines that contain the text, in order.
    std::vector<std::string> containing(std::string_view text) const {
        std::vector<std::string> found;
        for (const std::string& line : *lines_)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
    // Position of the first line containing the text after `from`; -1 when there is none.
    int indexOf(std::string_view text, int from = -1) const {
        for (int i = from + 1; i < static_cast<int>(lines_->size()); ++i)
            if ((*lines_)[i].find(text) != std::string::npos)
                return i;
        return -1;
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

} // namespace testsupport
