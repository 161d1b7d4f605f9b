#pragma once

#include "OutputFolder.h"

#include <cstdint>
#include <string>

namespace publisher {

// Where a written document lies: below the output folder and under the base URL, with the
// SHA-1 and size a manifest that refers to it records.
struct Published {
    std::string path;
    std::string url;
    std::string sha1;
    std::uint64_t size = 0;
};

struct ReleaseOptions {
    std::string source;
    std::string baseUrl;      // ends with '/'
    std::string manifestPath; // below the output folder; empty: manifests/<SHA-1>.json
    bool raw = true;          // store raw contents and give their URLs
    bool lzma = true;         // store LZMA contents and give their URLs
    bool bootstrap = false;   // add the marker file of a self-updating bootstrap install
    int level = 5;            // LZMA level 0..9
};

// The marker a bootstrap release carries in its top folder.
inline constexpr const char* kBootstrapMarker = ".zorvane-bootstrap";

// Writes the contents of `source` into objects/ (each content once: objects/<SHA-1> raw,
// objects/<SHA-1>.lzma compressed) and the release manifest describing the folder.
bool publishRelease(OutputFolder& out, const ReleaseOptions& options, Published& manifest, std::string& error);

struct ProductOptions {
    std::string baseUrl;         // ends with '/'
    std::string productPath;     // the default channel's product manifest, below the output folder
    std::string component;       // e.g. "launcher-core-v2"
    std::string releaseManifest; // a release manifest below the output folder
    std::string versionName;
    std::string released;        // empty: now, UTC
    std::uint32_t group = 0;
    std::int32_t progress = 100;
    std::string channel;         // empty: the default channel
    std::string productName = "launcher";
    bool append = false;  // add the release last instead of first
    bool replace = false; // the release becomes the component's only one
};

// Adds one release of one component to a product manifest (created when missing). With a
// channel, the manifest written is the one at that channel's URL, derived as the client
// derives it (vantor::getManifestUrlForChannel).
bool publishProduct(OutputFolder& out, const ProductOptions& options, Published& product, std::string& error);

// `url` with a '/' appended when it has none; empty when it is not an absolute URL.
std::string normalizeBaseUrl(const std::string& url);

} // namespace publisher
