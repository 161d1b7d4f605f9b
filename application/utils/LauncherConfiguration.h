#pragma once

#include "vantor/UpdateEntry.h"

#include "filesystem/path.h"
#include "utils/Settings.h"
#include "vantor/Manifests.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarnex::net {
class NetQueue;
}

// Decides once per run which components need an update and to which release: reads the
// user's update preferences, fetches the channel's product manifest, reads the installed
// versions and applies the selection strategy and rollout seed. Also owns the component
// version files (reading them, and removing them after a failed start).
class LauncherConfiguration {
public:
    // Blocks until the product manifest request has finished. `whileWaiting`, when given, is
    // called once, on this thread, when the request is still running after
    // slowManifestDelay, so that a display can say that the service is being contacted.
    LauncherConfiguration(tarnex::net::NetQueue& queue, Settings& settings,
                          const std::function<void()>& whileWaiting = {});

    static constexpr std::chrono::milliseconds slowManifestDelay{2000};

    // Why the update service could not be reached at all, when that is why the product
    // manifest did not arrive; None when it arrived or failed otherwise (an HTTP error, an
    // answer too large or not valid).
    enum class Unreachable { None, NoNetwork, AddressNotFound, ConnectionFailed, NoAnswer };
    Unreachable serviceUnreachable() const { return unreachable; }
    // Whether the product manifest arrived and was read, so the update decisions were made.
    bool hasManifest() const { return manifestRead; }

    bool shouldUpdateBootstrap() const { return updateBootstrap; }
    bool shouldUpdateJavaRuntime() const { return updateJavaRuntime; }
    bool shouldUpdateLauncher() const;
    bool needsUpdate() const;
    bool canRunWithoutConfig() const { return true; }

    const std::optional<UpdateEntry>& getBootstrapEntry() const { return bootstrapEntry; }
    const std::optional<UpdateEntry>& getLauncherEntry() const { return launcherEntry; }
    const std::optional<UpdateEntry>& getLauncherJarEntry() const { return launcherJarEntry; }
    const std::optional<UpdateEntry>& getJavaRuntimeEntry() const { return javaRuntimeEntry; }

    // Removes the recorded versions of the launcher component and the Java runtime, so that
    // the next run installs both again.
    void invalidateVersions();

    // Set by an entry whose run follows a bootstrap self-update within the same start: the
    // running bootstrap is the new one, so its self-update is not decided again (a forced
    // update would otherwise repeat it for ever and never reach the other components).
    static void setBootstrapUpdatedThisStart(bool updated);

private:
    std::optional<UpdateEntry> bootstrapEntry;
    bool updateBootstrap = false;
    std::optional<UpdateEntry> launcherEntry;
    bool updateLauncher = false;
    std::optional<UpdateEntry> launcherJarEntry;
    bool updateLauncherJar = false;
    std::optional<UpdateEntry> javaRuntimeEntry;
    bool updateJavaRuntime = false;
    Unreachable unreachable = Unreachable::None;
    bool manifestRead = false;
    Settings& settings;
    static bool bootstrapUpdatedThisStart; // set by the entry on the main thread before any configuration is built
};

// Reads channel, strategy and rollout seed from "launcher_profiles.json" (isProfilesFile) or
// "launcher_settings.json". Returns 1 when a channel was found, 2 when the file does not
// exist, 0 on any other outcome (strategy and seed may still have been set).
int readUpdatePreferences(const tarnex::filesystem::path& file, bool isProfilesFile,
                          vantor::SelectionStrategy& strategy, std::uint32_t& seed, std::string& channel);

// The rollout seed of a client token: the exclusive-or of its two-character groups read as
// hexadecimal numbers (a trailing single character is ignored).
std::uint32_t seedFromClientToken(const std::string& token);

// Replaces `version` with the file's content when it can be read. A version name comes from
// a product manifest, so no more than the largest accepted manifest is read.
void readComponentVersionFile(const tarnex::filesystem::path& file, std::string& version);

void determineUpdateFor(const vantor::ProductManifest& manifest, vantor::SelectionStrategy strategy,
                        UpdateBehaviour updateBehaviour, std::uint32_t seed, const std::string& componentName,
                        const std::string& installedVersion, bool& shouldUpdate,
                        std::optional<UpdateEntry>& entry,
                        const std::optional<tarnex::filesystem::path>& versionFile);

// The marker file that makes an install folder the bootstrap's own (every bootstrap release
// ships it). Only such a folder is replaced by the bootstrap's self-update.
inline constexpr const char* bootstrapMarkerFileName = ".zorvane-bootstrap";
// Beside the marker: the version a self-update installed.
inline constexpr const char* bootstrapVersionFileName = "bootstrap.version";

// Whether the parent of the application directory is a folder of the bootstrap's own, which
// its self-update may replace. A copy in /usr/bin or in a build tree is not.
bool isSelfUpdatingInstall(const Settings& settings);

void invalidateVersionFile(const tarnex::filesystem::path& directory, const std::string& label);
