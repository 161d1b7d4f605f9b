#pragma once

#include "filesystem/path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vantor {

// One component update chosen by the update configuration: the release to install and,
// where the component records it, the file that holds the installed version afterwards.
struct UpdateEntry {
    std::string targetVersion; // the release's version name
    std::string manifestUrl;   // URL of the release manifest
    std::string manifestSha1;  // SHA-1 of the release manifest
    std::optional<tarnex::filesystem::path> versionFile;
    // Size of the release manifest as the product manifest states it; a longer answer is
    // refused. Unset only where no product manifest stated one.
    std::optional<std::uint64_t> manifestSize;
    // SHA-256 of the release manifest as the product manifest's signature states it (64 hex
    // digits); unset where the product manifest was not verified.
    std::optional<std::string> manifestSha256 = std::nullopt;
};

} // namespace vantor
