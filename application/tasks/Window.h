#pragma once

#include <string>

// Progress display of an update run, supplied by whoever runs the update (the updater
// executable hands in a console window). Calls may arrive from the engine's worker threads
// as well as from the main thread, in any order after begin().
class Window {
public:
    virtual ~Window() = default;

    // Progress of the running task on the update engine's scale.
    virtual void setProgress(double progress) = 0;
    // Headline of the running task.
    virtual void setTitle(std::string title) = 0;
    // Detail line.
    virtual void setStatus(std::string status) = 0;
    // A task starts.
    virtual void begin() = 0;
    // Whether the progress is currently unknown.
    virtual void setIndeterminate(bool indeterminate) = 0;
};
