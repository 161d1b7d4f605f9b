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
// The same, moving each chosen source out of `target` into its download instead of copying
// it, and removing that content's entry (its other sources with it) from `target.sources`;
// the files, links and folders are untouched. For a caller that needs only those later: the
// solution and the release then do not hold the sources twice.
update_solution computeUpdateSolutionSpendingSources(const tarnex::filesystem::path& staging,
                                                     const release& current, release& target);

} // namespace vantor
