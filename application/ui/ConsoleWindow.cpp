#include "ui/ConsoleWindow.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace {

constexpr int barWidth = 30;

} // namespace

ConsoleWindow::ConsoleWindow(std::FILE* out_) : out(out_), terminal(::isatty(::fileno(out_)) == 1) {}

ConsoleWindow::~ConsoleWindow() {
    std::lock_guard lock(mutex);
    finishLine();
}

void ConsoleWindow::begin() {
    std::lock_guard lock(mutex);
    finishLine();
    shown = 0.0;
    indeterminate = false;
    lastPlainPercent = -1;
    status.clear();
}

void ConsoleWindow::setTitle(std::string title_) {
    std::lock_guard lock(mutex);
    finishLine();
    title = std::move(title_);
    std::fprintf(out, "%s\n", title.c_str());
    std::fflush(out);
}

void ConsoleWindow::setStatus(std::string status_) {
    std::lock_guard lock(mutex);
    if (status_ == status)
        return;
    status = std::move(status_);
    if (!terminal) {
        if (!status.empty()) {
            std::fprintf(out, "  %s\n", status.c_str());
            std::fflush(out);
        }
        return;
    }
    redraw();
}

void ConsoleWindow::setProgress(double progress_) {
    std::lock_guard lock(mutex);
    // Within a phase the bar only moves forward: a total that grows as servers state sizes
    // the manifest did not would otherwise take it back.
    shown = std::max(shown, std::clamp(progress_, 0.0, 100.0));
    if (!terminal) {
        // Plain output gets a line per ten percent, not one per received block.
        const int percent = static_cast<int>(shown) / 10 * 10;
        if (percent != lastPlainPercent && percent > 0) {
            lastPlainPercent = percent;
            std::fprintf(out, "  %d%%\n", percent);
            std::fflush(out);
        }
        return;
    }
    // Nothing to draw before the task has said what it does.
    if (lineOpen || !status.empty())
        redraw();
}

void ConsoleWindow::setIndeterminate(bool indeterminate_) {
    std::lock_guard lock(mutex);
    indeterminate = indeterminate_;
    // Work of unknown length ends a phase; what follows counts afresh.
    if (indeterminate) {
        shown = 0.0;
        lastPlainPercent = -1;
    }
    if (terminal && (lineOpen || !status.empty()))
        redraw();
}

void ConsoleWindow::redraw() {
    std::string bar;
    if (indeterminate) {
        static constexpr char frames[] = {'|', '/', '-', '\\'};
        bar = std::string(barWidth, ' ');
        bar[static_cast<std::size_t>(spinner % barWidth)] = frames[spinner % 4];
        ++spinner;
        std::fprintf(out, "\r\033[K  [%s]  ...  %s", bar.c_str(), status.c_str());
    } else {
        const int filled = static_cast<int>(std::lround(shown / 100.0 * barWidth));
        bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(barWidth - filled), '.');
        std::fprintf(out, "\r\033[K  [%s] %3d%%  %s", bar.c_str(), static_cast<int>(shown), status.c_str());
    }
    std::fflush(out);
    lineOpen = true;
}

void ConsoleWindow::finishLine() {
    if (lineOpen) {
        std::fputc('\n', out);
        std::fflush(out);
        lineOpen = false;
    }
}
