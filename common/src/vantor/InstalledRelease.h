#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "vantor/Release.h"

// What an update installed is kept beside the folder it installed: the release manifest's
// text (the record) and the SHA-1 of every file as it was written (a persistent hash cache).
// A later run checks the folder against them without asking the server, and a later update
// of a folder shared with other files knows which paths it owns.
namespace vantor {

struct InstalledRecord {
    tarnex::filesystem::path manifest; // the release manifest's text
    tarnex::filesystem::path hashes;   // Sha1Cacher file of the installed files
};

// The record of a component folder: beside it, "<folder>.release.json" and
// "<folder>.sha1cache", outside the folder an update makes equal to its release.
InstalledRecord recordBeside(const tarnex::filesystem::path& folder);

// Where a release manifest's text waits for its record while an update runs: on disk, so
// that a large text is not held in memory all that time.
enum class RecordText {
    Current, // the record holds this text already
    Staged,  // written to the record's temporary, not yet durable
};

// Writes `manifestText` to the record's temporary, unless the record holds it already (a
// temporary left by an earlier run is then removed). Nothing when it cannot be written.
std::optional<RecordText> stageRecordText(tarnex::filesystem::base_filesystem& fs, const InstalledRecord& record,
                                          const std::string& manifestText, std::error_code& ec);

// Removes a staged text that is not to be kept (its update failed).
void dropStagedRecordText(tarnex::filesystem::base_filesystem& fs, const InstalledRecord& record);

// Keeps the staged text (made durable and renamed into place) and the digests of
// `installed`'s files as they are now in `folder` (one stat each; the update checked every
// byte it wrote).
bool writeInstalledRecord(tarnex::filesystem::base_filesystem& fs, const InstalledRecord& record,
                          const tarnex::filesystem::path& folder, RecordText text, const release& installed,
                          std::error_code& ec);
// Both steps at once.
bool writeInstalledRecord(tarnex::filesystem::base_filesystem& fs, const InstalledRecord& record,
                          const tarnex::filesystem::path& folder, const std::string& manifestText,
                          const release& installed, std::error_code& ec);

// The release recorded; nothing when there is no record or it cannot be read.
std::optional<release> readInstalledRecord(tarnex::filesystem::base_filesystem& fs, const InstalledRecord& record);

// What in `folder` differs from `installed`: each folder, file (kind, size, executable bit,
// SHA-1) and link the release names must be there as it says; other entries are not looked
// at. One stat per entry; a file is read only when it changed since its digest was recorded.
// Empty when the folder is whole.
std::vector<tarnex::filesystem::path> findDamage(tarnex::filesystem::base_filesystem& fs,
                                                 const InstalledRecord& record,
                                                 const tarnex::filesystem::path& folder, const release& installed);

// The launcher core's folder against the release its last update recorded beside it.
struct InstalledCore {
    enum State { Whole, Damaged, Missing } state = Missing;
    std::vector<tarnex::filesystem::path> damage; // what differs, when Damaged
};
// Whole when `folder` has its version file ".version" and matches its record; Damaged when
// anything the record names differs. A folder installed before records were kept counts as
// whole when it has its version file and `library` (relative to it).
InstalledCore checkInstalledCore(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& folder,
                                 const tarnex::filesystem::path& library);

} // namespace vantor
