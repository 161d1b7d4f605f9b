#pragma once

#include <string>
#include <system_error>

namespace vantor {

// Where a component update stopped. The numbers appear in logs and error reports, so they
// stay as they are across versions: add new values only at the end.
enum class UpdateStage : int {
    None = 0,      // nothing ran
    Manifest = 1,  // fetching, reading and merging the release manifests
    Inspect = 2,   // creating and inspecting the component folder
    Plan = 3,      // the staging folder, the solution and its downloads
    Space = 4,     // room for the downloads and what the apply writes
    Download = 5,  // fetching the contents into staging
    Apply = 6,     // the file operations in the folder
    Commit = 7,    // contents made durable, the installed release and the version files recorded
    Done = 8,      // the folder matches the release and it is recorded
};

// "manifest", "space", …: the stage as a log line names it.
const char* stageName(UpdateStage stage);

// The outcome of a component update: the stage that failed (Done on success), the system's
// error where one caused it, and the words that say what failed (the free-space sentence, the
// refused path, the HTTP status and URL).
struct UpdateResult {
    UpdateStage stage = UpdateStage::None;
    std::error_code error;
    std::string detail;

    bool ok() const { return stage == UpdateStage::None || stage == UpdateStage::Done; }
    explicit operator bool() const { return ok(); }
};

} // namespace vantor
