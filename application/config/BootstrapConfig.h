#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The values that differ between builds and channels, fixed when the program is built.
struct BootstrapConfig {
    std::string version;           // decimal build number, e.g. "973"
    std::string buildTime;         // UTC, ISO 8601 with seconds and "Z"
    std::string commitHash;        // 40 hex digits
    std::string updateManifestUrl; // the launcher's product manifest
    std::string helpUrl;
    std::string javaMainClass;     // entry class of the legacy launcher jar
    std::string gameDataFolderName;
    std::string secondGameDataFolderName;
    std::string sentryHost;        // the three error-reporting settings: all empty means no reports
    std::string sentryProjectId;
    std::string sentryPublicKey;
    std::uint64_t productManifestMaxBytes; // a longer product manifest is refused
    std::int64_t manifestTimeoutSeconds;   // limit of one attempt to fetch a manifest
    // Ed25519 public keys (64 hex digits) that may sign the product manifest; empty: it is
    // accepted unsigned.
    std::vector<std::string> manifestPublicKeys;
};

// Built during static initialisation; read it from main() on, not from other static
// initialisers (their order across files is not fixed).
extern const BootstrapConfig BootstrapBuildConfig;
