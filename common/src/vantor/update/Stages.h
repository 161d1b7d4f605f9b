#pragma once

// What the stages of a component update share; not for use outside vantor/update and
// vantor/VantorUpdate.cpp.

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "sentry/SentryAPI.h"
#include "vantor/Release.h"
#include "vantor/UpdateEntry.h"
#include "vantor/UpdateSolution.h"
#include "vantor/update/ComponentUpdate.h"

namespace tarnex::net {
class NetQueue;
struct NetRequest;
} // namespace tarnex::net

namespace vantor::update {

void runAndWait(tarnex::net::NetQueue& queue, const std::shared_ptr<tarnex::net::NetRequest>& request);

// Why a request that ended without success failed: what its handler or the transfer said,
// else its HTTP status, else its status.
std::string failureOf(const tarnex::net::NetRequest& request);

// Fetches one release manifest into `text`. Empty when it arrived, no larger than the product
// manifest says, and matched its digest; otherwise why not (the HTTP status or the transfer's
// error, with the URL).
std::string fetchManifest(tarnex::net::NetQueue& queue, const UpdateEntry& entry, std::string& text,
                          const VantorProgress& progress, std::int64_t timeoutMs);

// Where staging keeps a fetched release manifest of that SHA-1 until the update is done, so
// that a run cut short does not fetch it again; empty for a digest that names no file (not 40
// lowercase hexadecimal digits).
tarnex::filesystem::path keptManifestFile(const tarnex::filesystem::path& staging, const std::string& sha1);

// The text of `file` when it is the release manifest `entry` names, by the checks a download
// passes: its size (when stated), its SHA-1 and its signed SHA-256 (when given). Links are not
// followed; nothing when it is not there, cannot be read or differs.
std::optional<std::string> readHeldManifest(tarnex::filesystem::base_filesystem& fs,
                                            const tarnex::filesystem::path& file, const UpdateEntry& entry);

// Keeps a fetched and verified release manifest in staging (keptManifestFile), creating the
// folder when it is missing; the file kept, or empty (that only costs fetching it again).
tarnex::filesystem::path keepManifest(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& staging,
                  const UpdateEntry& entry, const std::string& text);

// The release manifest `entry` names when it is held already: the installed `record`'s text
// (then `fromRecord` is set) or the copy an interrupted run kept in `staging`. A kept copy
// that fails the checks is removed.
std::optional<std::string> heldManifest(tarnex::filesystem::base_filesystem& fs,
                                        const std::optional<InstalledRecord>& record,
                                        const tarnex::filesystem::path& staging, const UpdateEntry& entry,
                                        bool& fromRecord);

// Whether a download is staged decoded: then its staging file is the installed file itself
// and can be renamed into place. Every LZMA one is; a long one keeps its stream apart until
// the stream is whole, so that an interrupted one can be resumed, and is decoded once then.
bool decodedOnArrival(const download_operation& op);

// Whether staging holds this download already: only a verified download gets its final name
// there, and what it holds is checked again when it is installed. A decoded one holds the
// file itself.
bool isStaged(tarnex::filesystem::base_filesystem& fs, const download_operation& op, bool decoded);

} // namespace vantor::update

namespace vantor {

// An inspection of a component folder on a thread of its own, from construction on, so that
// the folder is inspected while the manifests are fetched. Given up and waited for when
// nobody takes its result.
class EarlyInspection {
public:
    EarlyInspection(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& folder);
    ~EarlyInspection();
    EarlyInspection(const EarlyInspection&) = delete;
    EarlyInspection& operator=(const EarlyInspection&) = delete;

    // The inspected folder, with `ec` as the inspection left it; nothing when there was no
    // early inspection.
    std::optional<release> result(std::error_code& ec);

private:
    struct Inspected {
        release folder;
        std::error_code ec;
    };
    std::atomic<bool> cancel_{false};
    std::future<std::optional<Inspected>> inspection_;
};

} // namespace vantor
