#pragma once

#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "vantor/Release.h"
#include "vantor/UpdateEntry.h"
#include "vantor/update/ComponentUpdate.h"
#include "vantor/update/UpdateResult.h"

namespace tarnex::net {
class NetQueue;
} // namespace tarnex::net

namespace vantor {

// Brings `target` to the release described by the entries' release manifests and records it
// (see vantor::ComponentUpdate, which this builds and runs): fetches and merges the manifests,
// inspects the folder, downloads every needed content into `staging` (each verified), applies
// the operations in order, makes them durable, keeps the installed release and writes each
// entry's version file, and removes `staging`. Every disk access goes through `fs`. Empty
// callables are allowed. Blocks the calling thread.
vantor::UpdateResult vantorUpdate(tarnex::filesystem::base_filesystem& fs, tarnex::net::NetQueue& queue,
                                  const std::vector<UpdateEntry>& entries, const tarnex::filesystem::path& target,
                                  const tarnex::filesystem::path& staging, VantorProgress progress,
                                  VantorStatus status, const vantor::UpdateOptions& options = {});

// Adds what `from` has and `into` lacks; on a clash the entry already in `into` stays.
void mergeManifests(vantor::release& into, const vantor::release& from);

// Fetches one file of the entry's release straight to `destination` through `fs`, decoding
// LZMA content on the way.
bool vantorGetSingleFile(tarnex::filesystem::base_filesystem& fs, tarnex::net::NetQueue& queue,
                         const UpdateEntry& entry, const tarnex::filesystem::path& file,
                         const tarnex::filesystem::path& destination, VantorProgress progress, VantorStatus status);

} // namespace vantor
