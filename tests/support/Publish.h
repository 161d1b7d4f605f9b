#pragma once

// Fixtures made with the publisher tool (tools/publisher, zorvane-publish), the way the
// game's maker publishes: a folder becomes a content store plus a release manifest, and
// releases are listed in a product manifest. Serve `outDir` with the test server and use
// its address as the base URL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1; // -1 when the program could not be run or was killed by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, or a name looked up on PATH) with the arguments, writing `input` to
// its standard input, and collects both output streams.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {});

// The built publisher tool.
std::string publisherPath();

// A document written by the publisher: its path below the output folder, its URL, SHA-1 and
// size (what a manifest that refers to it records).
struct Published {
    std::string path;
    std::string url;
    std::string sha1;
    std::uint64_t size = 0;
};

struct ReleaseOptions {
    std::string manifestPath;       // below the output folder; empty: manifests/<SHA-1>.json
    std::string formats = "raw,lzma"; // or "raw", or "lzma" (raw entry kept, with an empty URL)
    bool bootstrap = false;         // add the .zorvane-bootstrap marker
    int level = 1;                  // LZMA level; low keeps fixtures fast
    std::string packs;              // "lzma", "raw" or "none"; empty: the tool's default
};

// zorvane-publish release. On failure the current test fails (with the tool's message) and
// the result is empty.
std::optional<Published> publishRelease(const std::string& sourceDir, const std::string& outDir,
                                        const std::string& baseUrl, const ReleaseOptions& options = {});

struct ProductOptions {
    std::string productPath = "v1/linux.json";
    std::string released = "2026-01-01T00:00:00Z";
    std::uint32_t group = 0;
    std::int32_t progress = 100;
    std::string channel;     // empty: the default channel
    bool append = false;     // list the release last instead of first
    bool replace = false;    // the release becomes the component's only one
    // Signed as the default build verifies: with the development key unless another secret
    // key file is given; empty signingKey and sign false: unsigned.
    bool sign = true;
    std::string signingKey;  // empty: devSigningKey()
    std::string expiresIn;   // empty: the publisher's default (30 days)
};

// The development key's secret half, whose public half is the default of the build setting
// ZORVANE_MANIFEST_PUBLIC_KEYS.
std::string devSigningKey();

// zorvane-publish product: adds the release (a manifest below outDir) of `component` to the
// product manifest. Returns the product manifest written (for a channel, the channel's one).
std::optional<Published> publishProduct(const std::string& outDir, const std::string& baseUrl,
                                        const std::string& component, const std::string& versionName,
                                        const Published& releaseManifest, const ProductOptions& options = {});

// Both steps for one component; returns the product manifest.
std::optional<Published> publishComponent(const std::string& sourceDir, const std::string& outDir,
                                          const std::string& baseUrl, const std::string& component,
                                          const std::string& versionName, const ProductOptions& options = {},
                                          const ReleaseOptions& release = {});

// After a test changed a published release manifest by hand (say, to plant a bad entry):
// its new SHA-1 and size.
Published describeFile(const std::string& outDir, const std::string& path, const std::string& baseUrl);

} // namespace testsupport
