#pragma once

#include "filesystem/path.h"
#include "update/UpdatePreferences.h"
#include "utils/Settings.h"
#include "vantor/Manifests.h"
#include "vantor/UpdateEntry.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// What start-up decides about updates, as plain values: no file is read and no clock is
// asked here (the decisions are logged, as the run's story). The code around it fetches the
// product manifest and reads the installed state, then acts on the answer.

// One installed component: the version its file records and where that file is.
struct InstalledComponent {
    std::string version;
    tarnex::filesystem::path versionFile;
};

// What is installed. The bootstrap's version is the one built in unless its record (read
// only where it may update itself) names another; the runtime is absent when its folder has
// no absolute form.
struct InstalledVersions {
    InstalledComponent bootstrap;
    InstalledComponent launcher;
    std::optional<InstalledComponent> javaRuntime;
};

// What decides whether the bootstrap may replace its own install folder.
struct SelfUpdateFacts {
    tarnex::filesystem::path installDir;                   // the parent of the application directory
    bool markerPresent = false;                            // installDir holds the bootstrap's marker file
    bool installWritable = false;                          // this user may write installDir and the application directory
    std::optional<tarnex::filesystem::path> userFolderInside; // a folder of the run's own below installDir
    bool updatedThisStart = false;                         // the running bootstrap is the one just installed
};

enum class SelfUpdateVerdict { Allowed, UpdatedThisStart, NoMarker, NotWritable, UserFolderInside };

// A folder without the marker is never the bootstrap's to replace (a copy in /usr/bin, a
// build tree), whatever else holds; a marked one only when this user can write it and it
// holds none of the run's own folders, which the self-update would delete.
SelfUpdateVerdict selfUpdateVerdict(const SelfUpdateFacts& facts);

struct UpdateDecisionInput {
    UpdatePreferences preferences;
    UpdateBehaviour behaviour = UpdateBehaviour::Normal;
    // The launcher component's name in the product manifest ("launcher-core-v2",
    // "launcher-core", or "launcher-java" when useJar) and the runtime's (the jreName).
    bool useJar = false;
    std::string launcherName = "launcher-core-v2";
    std::string javaRuntimeName = "jre-x64";
    InstalledVersions installed;
    SelfUpdateFacts selfUpdate;
    // Release-manifest URL -> its signed SHA-256, when the product manifest was verified.
    std::map<std::string, std::string> signedReleaseManifests;
};

struct ComponentDecision {
    std::optional<vantor::UpdateEntry> entry; // the chosen release, when there is one
    bool update = false;
};

struct UpdateDecisions {
    ComponentDecision bootstrap;
    ComponentDecision launcher;    // the launcher core
    ComponentDecision launcherJar; // the legacy jar, in its place when useJar
    ComponentDecision javaRuntime;
};

UpdateDecisions decideUpdates(const vantor::ProductManifest& manifest, const UpdateDecisionInput& input);

// The release of one component and whether to install it, from the strategy, the update
// behaviour, the seed and the installed version (compared byte for byte).
void determineUpdateFor(const vantor::ProductManifest& manifest, vantor::SelectionStrategy strategy,
                        UpdateBehaviour updateBehaviour, std::uint32_t seed, const std::string& componentName,
                        const std::string& installedVersion, bool& shouldUpdate,
                        std::optional<vantor::UpdateEntry>& entry,
                        const std::optional<tarnex::filesystem::path>& versionFile);
