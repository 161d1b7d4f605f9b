#pragma once

#include <string>
#include <system_error>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

// The staging folder holds the contents of an update between their download and their
// installation. Whoever could change a file there in between would decide what is installed,
// so the folder must be the user's own, and its files are only ever reached without
// following links.
namespace vantor {

// Creates `staging` (mode 0700; missing parents too) or checks the one that is there: a real
// folder (not a link) owned by the current user, below folders that only the user or root
// may change (or sticky ones, like /tmp). Write access for group or others is taken away.
// Otherwise false, with `problem` saying which folder cannot be used and why (logged and
// reported too); nothing is changed then.
bool prepareStagingFolder(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& staging,
                          std::string& problem);

// Whether `staging` passes the checks of prepareStagingFolder as it is, without a word: for
// what an update may keep there before it prepares the folder. A missing folder is created
// (as prepareStagingFolder does) only when `create` is set; group or other write access is
// not taken away but makes it unusable.
bool stagingFolderUsable(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& staging, bool create);

// Removes `staging` with what it holds when it is the user's own folder; anything else there
// (a link, another user's folder) is left alone. Failures are logged only.
void removeStagingFolder(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& staging);

// A staging file opened for writing, created afresh: whatever has its name (the remains of an
// earlier attempt, a link) is removed first. Mode 0600.
tarnex::filesystem::file_handle createStagingFile(tarnex::filesystem::base_filesystem& fs,
                                                  const tarnex::filesystem::path& file, std::error_code& ec);

// Where a staging file is written until its content is complete and checked: a file of the
// final name in staging always holds a verified content.
tarnex::filesystem::path partialStagingFile(const tarnex::filesystem::path& file);

// A staging file opened for reading: a regular file, never reached through a link.
tarnex::filesystem::file_handle openStagingFile(tarnex::filesystem::base_filesystem& fs,
                                                const tarnex::filesystem::path& file, std::error_code& ec);

} // namespace vantor
