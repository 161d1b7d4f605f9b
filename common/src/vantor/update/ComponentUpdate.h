#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "vantor/InstalledRelease.h"
#include "vantor/Release.h"
#include "vantor/UpdateEntry.h"
#include "vantor/UpdateSolution.h"
#include "vantor/update/UpdateResult.h"

namespace tarnex::net {
class NetQueue;
} // namespace tarnex::net

namespace vantor {

// Progress as a percentage, or -1.0 while there is nothing to measure.
using VantorProgress = std::function<void(double)>;
using VantorStatus = std::function<void(const std::string&)>;

// How long one attempt to fetch a release manifest may take, unless the caller says otherwise:
// besides the rule against stalled transfers, so that a server trickling bytes without end
// cannot hold the start.
constexpr std::int64_t kDefaultManifestTimeoutMs = 60000;

// What a caller may ask of an update beyond the folder and its release.
struct UpdateOptions {
    // The folder holds more than the release (the bootstrap's install folder): only paths
    // that `previous` (the release installed before, when known) or the new release names
    // are changed or removed; everything else in the folder is left as it is.
    bool ownedPathsOnly = false;
    const release* previous = nullptr;
    // Where the release installed is kept (its manifest's text and the digests of its files),
    // so that a later start can check the folder without the server. Only an update from a
    // single manifest is kept: a merge has no one text. None: nothing is kept.
    std::optional<InstalledRecord> record;
    // Limit of one attempt to fetch a release manifest.
    std::int64_t manifestTimeoutMs = kDefaultManifestTimeoutMs;
};

class EarlyInspection;
struct WriteVolume {
    std::uint64_t downloaded = 0; // into staging
    std::uint64_t applied = 0;    // new contents into the folder
};

// One update of one folder to the release of its entries, as a pipeline of stages; every disk
// access goes through `fs`, downloads and the commit included. `run` fetches and merges the
// release manifests, inspects the folder, plans the operations and downloads, checks the
// space, downloads into `staging` (each content verified), applies the operations, and commits
// (what was written made durable, the installed release kept, each entry's version file
// written), then removes `staging`. It blocks the calling thread; the progress callable is
// also called from the network queue's thread. A link as `target` is followed: its folder is
// updated and the link stays. After a failure the staging folder stays for the next run.
class ComponentUpdate {
public:
    ComponentUpdate(tarnex::filesystem::base_filesystem& fs, tarnex::net::NetQueue& queue,
                    std::vector<UpdateEntry> entries, tarnex::filesystem::path target,
                    tarnex::filesystem::path staging, VantorProgress progress, VantorStatus status,
                    UpdateOptions options = {});
    ~ComponentUpdate();
    ComponentUpdate(const ComponentUpdate&) = delete;
    ComponentUpdate& operator=(const ComponentUpdate&) = delete;

    // Once per object.
    UpdateResult run();

private:
    // The stages in their order; each file of vantor/update holds one.
    UpdateResult fetchManifests(); // ManifestFetch.cpp
    UpdateResult inspect();        // Inspect.cpp
    UpdateResult plan();           // Plan.cpp
    UpdateResult checkSpace(std::uint64_t downloaded, std::uint64_t applied); // SpaceCheck.cpp
    UpdateResult download();       // Download.cpp
    UpdateResult apply();          // ComponentUpdate.cpp
    UpdateResult commit();         // Commit.cpp
    void cleanUp();                // ComponentUpdate.cpp

    tarnex::filesystem::base_filesystem& fs_;
    tarnex::net::NetQueue& queue_;
    const std::vector<UpdateEntry> entries_;
    const tarnex::filesystem::path requestedTarget_;
    const tarnex::filesystem::path staging_;
    VantorProgress progress_;
    VantorStatus status_;
    const UpdateOptions options_;

    tarnex::filesystem::path target_;  // the folder updated: requestedTarget_, or where it leads
    std::unique_ptr<EarlyInspection> early_;
    release wanted_;   // the merged release manifests
    // How many files the release has; the plan moves them out of wanted_ into its operations.
    std::size_t releaseFiles_ = 0;
    release current_;  // the folder as inspected, until the downloads are planned
    update_solution solution_;
    WriteVolume volume_;
    std::vector<bool> copiedLocally_;     // downloads staged from the folder itself
    std::optional<RecordText> recordText_;  // the manifest's text waiting for the record
};

// Replaces `file` with `content` in one rename (a temporary beside it, mode 0644) and makes it
// durable, its folder included; false, logged (naming `what` the content is) with `ec`, on
// failure, leaving the old file.
bool writeFileDurably(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& file,
                      const std::string& content, const std::string& what, std::error_code& ec);

} // namespace vantor
