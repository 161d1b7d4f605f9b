#pragma once

// The documents of the content-delivery service: the product manifest (per component, its
// published releases), the all-platforms product manifest (platform -> product manifest) and
// the release manifest (every path of one release of one component). JSON keys and enumeration
// names are matched without regard to the case of ASCII letters, under any locale; a key that
// names no field makes the document unreadable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reflection/TypeInfo.h"

namespace vantor {

// Kind of a path in a release manifest.
REFLECTED_ENUM(SourceType, File = 0, Directory = 1, Link = 2);

// Encoding of a download: the key of a file's "downloads" map ("raw" is the file itself).
REFLECTED_ENUM(CompressionType, Raw = 0, Lzma = 1, Unknown = 2);

struct Downloadable {
    REFLECTED_STRUCT(Downloadable);
    REFLECT_FIELD(std::string, sha1); // of the bytes served at url, 40 lowercase hex digits
    REFLECT_FIELD(std::uint64_t, size);
    REFLECT_FIELD(std::string, url);
};

struct SourceEntry {
    REFLECTED_STRUCT(SourceEntry);
    REFLECT_FIELD(std::map<std::string, Downloadable>, downloads);
    REFLECT_FIELD(std::optional<std::string>, target); // of a link: a relative '/' path
    REFLECT_FIELD(bool, executable);
    REFLECT_FIELD(SourceType, type) = SourceType::File;
};

struct ReleaseManifest {
    REFLECTED_STRUCT(ReleaseManifest);
    // Path relative to the component's folder, '/'-separated -> what lies there.
    REFLECT_FIELD(std::map<std::string, SourceEntry>, files);
};

struct Availability {
    REFLECTED_STRUCT(Availability);
    REFLECT_FIELD(std::uint32_t, group);  // rollout group, mixed with the client's seed
    REFLECT_FIELD(std::int32_t, progress); // percent; 100 or more: everybody
};

struct ReleaseVersion {
    REFLECTED_STRUCT(ReleaseVersion);
    REFLECT_FIELD(std::string, name);
    REFLECT_FIELD(std::string, released); // carried unchanged
};

struct Release {
    REFLECTED_STRUCT(Release);
    REFLECT_FIELD(Availability, availability);
    REFLECT_FIELD(Downloadable, manifest); // where this release's release manifest lies
    REFLECT_FIELD(ReleaseVersion, version);
};

// Component name -> its releases, in the order the service lists them.
using ProductManifest = std::map<std::string, std::vector<Release>>;
// Platform name -> its product manifest.
using AllPlatformsProductManifest = std::map<std::string, ProductManifest>;

enum class SelectionStrategy : std::int32_t {
    StableVersions = 0,       // first release available to everybody
    Snapshots = 1,            // first release of the list
    ControlledExperiment = 2, // first release whose rollout admits the client's seed
};

// Registers the manifest types; call before reading a manifest. Calling again changes nothing.
void init();

// Reads a document; on failure every error is logged and reported as
// "Error parsing manifest: <location>: <message>" and nothing is returned.
template <typename T>
std::optional<T> readManifest(const std::string& text);

std::optional<ProductManifest> readProductManifest(const std::string& text);
std::optional<AllPlatformsProductManifest> readAllPlatformsProductManifest(const std::string& text);
std::optional<ReleaseManifest> readReleaseManifest(const std::string& text);

// The release a client with this rollout seed should install: a pointer into `releases`,
// null only for an empty list. The last release is the fallback of the rollout strategies.
const Release* selectSuitableRelease(const std::vector<Release>& releases, SelectionStrategy strategy,
                                     std::uint32_t seed);

// The product-manifest URL of an update channel: the default URL's folder segment replaced
// by SHA-1(product + "_" + file name without extension + "_" + channel). The default URL
// must hold at least two '/' and a '.' after the last one.
std::string getManifestUrlForChannel(const std::string& productName, const std::string& defaultUrl,
                                     const std::string& channel);

} // namespace vantor
