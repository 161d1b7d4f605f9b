#pragma once

#include "filesystem/path.h"
#include "vantor/InstalledRelease.h"
#include "vantor/UpdateEntry.h"
#include "vantor/VantorUpdate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnex::net {
class NetQueue;
}
class Settings;
class Window;

// vantor::writeFileDurably on the system's filesystem.
bool writeFileDurably(const tarnex::filesystem::path& file, const std::string& content, const std::string& what);

// Where updates keep their downloads until they are installed: below the run's temporary
// folder.
tarnex::filesystem::path stagingFolder(const Settings& settings);

// Brings the bootstrap's own install folder (the parent of the application directory) to the
// entry's release. Where the entry names a version file (Linux), the new version is recorded
// there, since the running build cannot know that it was replaced.
vantor::UpdateResult UpdateBootstrap(tarnex::net::NetQueue& queue, const vantor::UpdateEntry& entry, Window& window,
                                     Settings& settings);

// Brings a component folder to its release, then records each entry's version in its version
// file. manifestTimeoutMs limits each attempt to fetch a release manifest.
vantor::UpdateResult UpdateVantorComponent(tarnex::net::NetQueue& queue, const std::vector<vantor::UpdateEntry>& entries,
                                           const std::string& displayName, const tarnex::filesystem::path& folder,
                                           const tarnex::filesystem::path& staging, Window& window,
                                           std::int64_t manifestTimeoutMs = vantor::kDefaultManifestTimeoutMs);

// The launcher core's folder against the release its last update recorded beside it.
using InstalledCore = vantor::InstalledCore;
InstalledCore checkInstalledCore(const Settings& settings);
