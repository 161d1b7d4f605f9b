#pragma once

#include "filesystem/path.h"
#include "vantor/Manifests.h"

#include <cstdint>
#include <string>

// What the player chose for updates, from the launcher's own files in the work directory.
struct UpdatePreferences {
    std::string channel = "release";
    vantor::SelectionStrategy strategy = vantor::SelectionStrategy::StableVersions;
    std::uint32_t seed = 0; // rollout seed
};

// The preferences of the work directory: "launcher_profiles.json" when it names a channel,
// else "launcher_settings.json" (after a profiles file that could not be read, from the
// defaults again). Logs which file it reads and what failed.
UpdatePreferences readUpdatePreferenceFiles(const tarnex::filesystem::path& workDir);

// Reads channel, strategy and rollout seed from "launcher_profiles.json" (isProfilesFile) or
// "launcher_settings.json". Returns 1 when a channel was found, 2 when the file does not
// exist, 0 on any other outcome (strategy and seed may still have been set).
int readUpdatePreferences(const tarnex::filesystem::path& file, bool isProfilesFile,
                          vantor::SelectionStrategy& strategy, std::uint32_t& seed, std::string& channel);

// The rollout seed of a client token: the exclusive-or of its two-character groups read as
// hexadecimal numbers (a trailing single character is ignored).
std::uint32_t seedFromClientToken(const std::string& token);
