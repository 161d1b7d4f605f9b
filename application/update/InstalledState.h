#pragma once

#include "filesystem/path.h"
#include "update/UpdateDecision.h"

#include <string>

class Settings;

// The marker file that makes an install folder the bootstrap's own (every bootstrap release
// ships it). Only such a folder is replaced by the bootstrap's self-update.
inline constexpr const char* bootstrapMarkerFileName = ".zorvane-bootstrap";
// Beside the marker: the version a self-update installed.
inline constexpr const char* bootstrapVersionFileName = "bootstrap.version";

// Whether the parent of the application directory is a folder of the bootstrap's own, which
// its self-update may replace. A copy in /usr/bin or in a build tree is not.
bool isSelfUpdatingInstall(const Settings& settings);

// What the disk says about the bootstrap's install folder. Writability and the run's folders
// are only looked at in a marked folder: an unmarked one is never the bootstrap's to change.
SelfUpdateFacts readSelfUpdateFacts(const Settings& settings, bool updatedThisStart);

// The installed versions from the components' version files ("unknown" where a file cannot
// be read). The bootstrap's record is read only when `withBootstrapRecord`.
InstalledVersions readInstalledVersions(const Settings& settings, bool withBootstrapRecord);

// Replaces `version` with the file's content when it can be read. A version name comes from
// a product manifest, so no more than the largest accepted manifest is read.
void readComponentVersionFile(const tarnex::filesystem::path& file, std::string& version);

// Removes directory/".version", so that the next run installs that component again.
void invalidateVersionFile(const tarnex::filesystem::path& directory, const std::string& label);
