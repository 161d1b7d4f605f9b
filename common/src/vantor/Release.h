#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
// Callers of containmentProblems have long found it here.
#include "vantor/Containment.h"
#include "vantor/Manifests.h"

namespace vantor {

enum class permissions : std::int32_t {
    not_executable = 0,
    executable = 1,
};

struct file_entry {
    std::string sha1; // 40 lowercase hex digits; empty when the file's time could not be read
    vantor::permissions permissions = vantor::permissions::not_executable;
    std::uint64_t size = 0;
};

// One place a file content can be fetched from.
struct source_entry {
    // Only kind 2 (a download from `url`) is ever fetched.
    static constexpr std::int32_t kDownload = 2;

    std::int32_t kind = kDownload;
    CompressionType compression = CompressionType::Raw;
    std::string sha1; // digest of the downloaded bytes
    std::string url;
    std::uint64_t size = 0; // number of downloaded bytes
};

// Smallest download first. Equal size and kind make two sources one set element.
struct source_entry_sorting {
    bool operator()(const source_entry& a, const source_entry& b) const {
        if (a.size != b.size)
            return a.size < b.size;
        return a.kind < b.kind;
    }
};

// A component folder as a value: what is installed (from inspection) or what a release
// should contain (from its manifest). Paths are relative to the folder; "." is the folder.
struct release {
    using path = tarnex::filesystem::path;
    using source_set = std::set<source_entry, source_entry_sorting>;
    using source_map = std::map<std::string, source_set>;
    using source_map_iterator = source_map::const_iterator;

    source_map sources; // content SHA-1 -> where to fetch it
    // False when building met an error; an invalid release is never used for an update.
    bool valid = false;
    std::set<path, tarnex::filesystem::fast_path_compare> directories;
    std::map<path, file_entry, tarnex::filesystem::fast_path_compare> files;
    std::map<path, path, tarnex::filesystem::fast_path_compare> symlinks;

    // Every problem of the manifest is printed on standard error and makes the release
    // invalid; all entries are examined, so one call reports all of them.
    static release fromVantorManifest(const ReleaseManifest& manifest);
    // The same, taking the manifest apart as it goes (it is empty afterwards).
    static release fromVantorManifest(ReleaseManifest&& manifest);
    static release fromVantorManifestContents(const std::string& text);
    static release fromVantorManifestFile(tarnex::filesystem::base_filesystem& fs, const path& file,
                                          std::error_code& ec);

    // Hashes every regular file below `root` on an eight-thread pool (see vantor/Inspection.h).
    static release fromInspectedFolder(tarnex::filesystem::base_filesystem& fs, const path& root,
                                       std::error_code& ec);
    // The same, given up (an invalid release, operation_canceled) once `cancel` is set.
    static release fromInspectedFolder(tarnex::filesystem::base_filesystem& fs, const path& root,
                                       std::error_code& ec, const std::atomic<bool>& cancel);
    static release fromInspectedFolderWithPersistentCache(tarnex::filesystem::base_filesystem& fs,
                                                          const path& root, const path& cache,
                                                          std::error_code& ec);
};

// One platform's product manifest as a value.
struct product {
    ProductManifest manifest;

    static std::optional<product> fromVantorManifest(const ProductManifest& manifest);
    // Empty text gives no value without parsing.
    static std::optional<product> fromVantorManifestContents(const std::string& text);
    static std::optional<product> fromVantorManifestFile(tarnex::filesystem::base_filesystem& fs,
                                                         const tarnex::filesystem::path& file,
                                                         std::error_code& ec);
};

struct product_all_platforms {
    std::map<std::string, product> platforms;

    static std::optional<product_all_platforms> fromVantorManifest(const AllPlatformsProductManifest& manifest);
    static std::optional<product_all_platforms> fromVantorManifestContents(const std::string& text);
    static std::optional<product_all_platforms> fromVantorManifestFile(tarnex::filesystem::base_filesystem& fs,
                                                                       const tarnex::filesystem::path& file,
                                                                       std::error_code& ec);
};

} // namespace vantor
