#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/Release.h"
#include "vantor/UpdateEntry.h"

namespace tarnex::net {
class NetQueue;
struct NetRequest;
} // namespace tarnex::net

// Progress as a percentage, or -1.0 while there is nothing to measure.
using VantorProgress = std::function<void(double)>;
using VantorStatus = std::function<void(const std::string&)>;

// Brings `target` to the release described by the entries' release manifests: fetches and
// merges the manifests, inspects the folder, downloads every needed content into `staging`
// (each verified by SHA-1), applies the operations in order and removes `staging`. True
// when the folder now matches the release. After a failure the staging folder stays for the
// next run. Empty callables are allowed. Blocks the calling thread.
bool vantorUpdate(tarnex::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const tarnex::filesystem::path& target, const tarnex::filesystem::path& staging,
                  VantorProgress progress, VantorStatus status);
// The same with the folder work (inspection, staging, applying) done through `fs`.
bool vantorUpdate(tarnex::filesystem::base_filesystem& fs, tarnex::net::NetQueue& queue,
                  const std::vector<UpdateEntry>& entries, const tarnex::filesystem::path& target,
                  const tarnex::filesystem::path& staging, VantorProgress progress, VantorStatus status);

// How long one attempt to fetch a release manifest may take, unless the caller says otherwise:
// besides the rule against stalled transfers, so that a server trickling bytes without end
// cannot hold the start.
constexpr std::int64_t kDefaultManifestTimeoutMs = 60000;

// What a caller may ask of an update beyond the folder and its release.
struct VantorUpdateOptions {
    // The folder holds more than the release (the bootstrap's install folder): only paths
    // that `previous` (the release installed before, when known) or the new release names
    // are changed or removed; everything else in the folder is left as it is.
    bool ownedPathsOnly = false;
    const vantor::release* previous = nullptr;
    // Given the text of each release manifest, in the entries' order, with the number of
    // manifests, as soon as it has been read as a manifest and before anything is changed, so
    // that the caller can keep what it installs. The text is freed when it returns, before the
    // release is made of it: a large text is never held beside the release. A manifest given
    // here may still be refused (as a release, or with one of the others): the update then
    // fails.
    std::function<void(const std::string& text, std::size_t manifests)> manifestRead;
    // Receives, after a successful update, the release now installed (the manifests merged),
    // so that the caller need not read the texts again: its files, links and folders (the
    // sources it was downloaded from went to the downloads).
    vantor::release* installed = nullptr;
    // Limit of one attempt to fetch a release manifest.
    std::int64_t manifestTimeoutMs = kDefaultManifestTimeoutMs;
};

// The update as above, with options. A link as `target` is followed: its folder is updated
// and the link stays. Before anything is downloaded it checks that the staging filesystem
// can hold the downloads and the target's filesystem what the apply writes; when the update
// returns true, what it wrote is on disk (not only in the system's buffers).
bool vantorUpdate(tarnex::filesystem::base_filesystem& fs, tarnex::net::NetQueue& queue,
                  const std::vector<UpdateEntry>& entries, const tarnex::filesystem::path& target,
                  const tarnex::filesystem::path& staging, VantorProgress progress, VantorStatus status,
                  const VantorUpdateOptions& options);

// The merge of all entries' release manifests; invalid unless every one of them was fetched
// and read, so that an update never removes the paths of a manifest that failed.
vantor::release getAllManifests(tarnex::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                                VantorProgress progress, VantorStatus status);

// Adds what `from` has and `into` lacks; on a clash the entry already in `into` stays.
void mergeManifests(vantor::release& into, const vantor::release& from);

// Fetches one file of the entry's release straight to `destination`, decoding LZMA content
// on the way.
bool vantorGetSingleFile(tarnex::net::NetQueue& queue, const UpdateEntry& entry,
                         const tarnex::filesystem::path& file, const tarnex::filesystem::path& destination,
                         VantorProgress progress, VantorStatus status);
