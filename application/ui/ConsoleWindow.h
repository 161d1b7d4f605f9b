#pragma once

#include "tasks/Window.h"

#include <cstdio>
#include <mutex>
#include <string>

// The updater's progress display on Linux: a redrawn progress bar on standard error when it
// is a terminal, plain status lines otherwise (logs, CI, pipes). Safe to call from any
// thread; the update engine reports from its download and hashing threads. The shown
// percentage never goes back within a phase (from begin() or the end of unknown progress).
class ConsoleWindow final : public Window {
public:
    explicit ConsoleWindow(std::FILE* out = stderr);
    ~ConsoleWindow() override;

    void setProgress(double progress) override;
    void setTitle(std::string title) override;
    void setStatus(std::string status) override;
    void begin() override;
    void setIndeterminate(bool indeterminate) override;

private:
    void redraw();             // caller holds mutex
    void finishLine();         // caller holds mutex

    std::FILE* out;
    const bool terminal;
    std::mutex mutex;
    // guarded by mutex
    std::string title;
    std::string status;
    double shown = 0.0;        // the highest progress of the phase: what the bar shows
    bool indeterminate = false;
    int spinner = 0;
    bool lineOpen = false;
    int lastPlainPercent = -1;
};
