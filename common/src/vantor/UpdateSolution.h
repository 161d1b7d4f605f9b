#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "vantor/Manifests.h"
#include "vantor/Release.h"

namespace vantor {

// One file-system step of an update. `to` is the path acted on (relative to the component
// folder), except for Mklink, where `from` is the link and `to` its content. `from` of
// CopyFile and Decompress is the staged content: relative to the staging folder, or absolute.
struct update_operation {
    // The values are logged and switched on; keep them fixed.
    enum class operation_type : std::int32_t {
        CopyFile = 0,
        DeleteFile = 1,
        Mklink = 2,
        Mkdir = 3,
        Rmdir = 4,
        SetPermissions = 5,
        Decompress = 6,
    };

    operation_type type = operation_type::DeleteFile;
    tarnex::filesystem::path from;
    tarnex::filesystem::path to;
    std::string sha1;
    vantor::permissions permissions = vantor::permissions::not_executable;
    // Weight of the step in the byte-based progress of an update.
    std::uint64_t size = 0;

    static update_operation CopyFile(const tarnex::filesystem::path& from, const tarnex::filesystem::path& to,
                                     vantor::permissions permissions, const std::string& sha1, std::uint64_t size);
    static update_operation Decompress(const tarnex::filesystem::path& from, const tarnex::filesystem::path& to,
                                       vantor::permissions permissions, const std::string& sha1, std::uint64_t size);
};

// One content to fetch into the staging folder.
struct download_operation {
    download_operation() = default;
    download_operation(const file_entry& file, const source_entry& source, const tarnex::filesystem::path& destination);
    download_operation(const file_entry& file, source_entry&& source, const tarnex::filesystem::path& destination);

    CompressionType compression = CompressionType::Raw;
    std::string file_sha1;  // digest of the decoded content; names the staging file
    std::string sha1;       // digest of the downloaded bytes
    std::string url;
    std::uint64_t size = 0; // number of downloaded bytes
    std::uint64_t file_size = 0; // number of decoded bytes
    tarnex::filesystem::path destination;
};

struct update_solution {
    bool valid = false;
    std::vector<update_operation> operations; // in application order
    std::vector<download_operation> downloads;
};

// What turns `current` into `target`, without touching the disk. The order of operations
// is what makes applying them safe: deletions before creations, children before parents
// when removing, parents before children when creating. A file or link that changes is not
// deleted: its new content replaces it in one rename (only a path that changes kind is
// removed first). Invalid input gives an invalid, empty solution.
update_solution computeUpdateSolution(const tarnex::filesystem::path& staging, const release& current,
                                      const release& target);
// The same, taking apart `target` instead of copying from it, so that the solution and the
// release do not hold the same strings twice: each chosen source moves into its download and
// that content's entry (its other sources with it) leaves `target.sources`; each file the
// solution installs leaves `target.files`, its path and digest moved into its operation. The
// links and folders are untouched. putSpentFilesBack gives the files back.
update_solution computeUpdateSolutionSpendingRelease(const tarnex::filesystem::path& staging,
                                                     const release& current, release& target);

// Puts the files that the content operations (CopyFile, Decompress) of such a solution install
// back into `target`, taking them out of `operations`, which are given back empty: after
// applying them, `target` is whole again (but for its sources).
void putSpentFilesBack(release& target, std::vector<update_operation>& operations);

} // namespace vantor
