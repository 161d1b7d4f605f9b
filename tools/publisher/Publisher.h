#pragma once

#include "OutputFolder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    // How the small contents are packed beside the release manifest: Lzma packs are one
    // LZMA stream of raw contents each (solid), Raw packs the objects back to back.
    enum class Packs { None, Raw, Lzma };
    Packs packs = Packs::Lzma;
};

// The marker a bootstrap release carries in its top folder.
inline constexpr const char* kBootstrapMarker = ".zorvane-bootstrap";

// Writes the contents of `source` into objects/ (each content once: objects/<SHA-1> raw,
// objects/<SHA-1>.lzma compressed) and the release manifest describing the folder.
bool publishRelease(OutputFolder& out, const ReleaseOptions& options, Published& manifest, std::string& error);

// How a product manifest is signed (beside it, "<manifest>.sig"); without a key it is
// written unsigned, as before.
struct SigningOptions {
    std::string secretKey;                  // 64 bytes (libsodium's Ed25519 form); empty: unsigned
    std::uint64_t validForSeconds = 30 * 24 * 3600;
    std::optional<std::uint64_t> sequence;  // empty: one more than the signature replaced, else 1
    std::uint64_t now = 0;                  // issue time, UTC seconds; 0: the current time
};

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
    std::vector<std::string> knownComponents; // names a client reads; empty: any name
    SigningOptions signing;
};

// Adds one release of one component to a product manifest (created when missing). With a
// channel other than the default ("release"), the manifest written is the one at that
// channel's URL, derived as the client derives it (vantor::getManifestUrlForChannel); a new
// channel manifest starts with the default channel's other components, so a client on the
// channel still finds them. A version name the component already lists is refused.
bool publishProduct(OutputFolder& out, const ProductOptions& options, Published& product, std::string& error);

struct RolloutOptions {
    std::string baseUrl;     // ends with '/'
    std::string productPath; // the default channel's product manifest, below the output folder
    std::string component;
    std::string versionName; // the published release to change
    std::string channel;     // empty: the default channel
    std::string productName = "launcher";
    std::optional<std::uint32_t> group;
    std::optional<std::int32_t> progress;
    std::vector<std::string> knownComponents;
    SigningOptions signing;
};

// Changes the availability (group, progress) of a release already listed in a product
// manifest, to widen or stop a staged rollout.
bool changeRollout(OutputFolder& out, const RolloutOptions& options, Published& product, std::string& error);

// Reads a secret signing key file: 128 hex digits (white space around them is ignored).
bool readSigningKey(const std::string& file, std::string& secretKey, std::string& error);
// Makes a new Ed25519 key pair and writes its secret half to `file` with mode 0600, never
// over an existing file; `publicKeyHex` receives the public half.
bool makeSigningKey(const std::string& file, std::string& publicKeyHex, std::string& error);

// `url` with a '/' appended when it has none; empty when it is not an absolute URL.
std::string normalizeBaseUrl(const std::string& url);

} // namespace publisher
