#pragma once

#include "vantor/UpdateEntry.h"

#include "filesystem/path.h"
#include "update/InstalledState.h"
#include "update/ProductManifestFetch.h"
#include "update/UpdateDecision.h"
#include "update/UpdatePreferences.h"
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

// Decides once per run which components need an update and to which release. It composes
// the reading of the update preferences (update/UpdatePreferences.h), the fetch of the
// channel's product manifest (update/ProductManifestFetch.h), the reading of the installed state
// (update/InstalledState.h) and the decision on them (update/UpdateDecision.h). Those
// headers, included here, also declare the readers and the decision of single components
// (readUpdatePreferences, readComponentVersionFile, determineUpdateFor, ...).
class LauncherConfiguration {
public:
    // Blocks until the product manifest request has finished. `whileWaiting`, when given, is
    // called once, on this thread, when the request is still running after
    // slowManifestDelay, so that a display can say that the service is being contacted.
    LauncherConfiguration(tarnex::net::NetQueue& queue, Settings& settings,
                          const std::function<void()>& whileWaiting = {});
    // From decisions already made, as if the manifest had arrived and been read: for acting
    // on chosen releases without asking the update service.
    LauncherConfiguration(Settings& settings, UpdateDecisions decisions);

    static constexpr std::chrono::milliseconds slowManifestDelay = productManifestSlowDelay;

    // Why the update service could not be reached at all, when that is why the product
    // manifest did not arrive.
    using Unreachable = ServiceUnreachable;
    Unreachable serviceUnreachable() const { return unreachable; }
    // Whether the product manifest arrived and was read, so the update decisions were made.
    bool hasManifest() const { return manifestRead; }

    bool shouldUpdateBootstrap() const { return updateBootstrap; }
    bool shouldUpdateJavaRuntime() const { return updateJavaRuntime; }
    bool shouldUpdateLauncher() const;
    bool needsUpdate() const;
    bool canRunWithoutConfig() const { return true; }

    const std::optional<vantor::UpdateEntry>& getBootstrapEntry() const { return bootstrapEntry; }
    const std::optional<vantor::UpdateEntry>& getLauncherEntry() const { return launcherEntry; }
    const std::optional<vantor::UpdateEntry>& getLauncherJarEntry() const { return launcherJarEntry; }
    const std::optional<vantor::UpdateEntry>& getJavaRuntimeEntry() const { return javaRuntimeEntry; }

    // Removes the recorded versions of the launcher component and the Java runtime, so that
    // the next run installs both again.
    void invalidateVersions();

    // Set by an entry whose run follows a bootstrap self-update within the same start: the
    // running bootstrap is the new one, so its self-update is not decided again (a forced
    // update would otherwise repeat it for ever and never reach the other components).
    static void setBootstrapUpdatedThisStart(bool updated);

private:
    void take(UpdateDecisions&& decisions);

    std::optional<vantor::UpdateEntry> bootstrapEntry;
    bool updateBootstrap = false;
    std::optional<vantor::UpdateEntry> launcherEntry;
    bool updateLauncher = false;
    std::optional<vantor::UpdateEntry> launcherJarEntry;
    bool updateLauncherJar = false;
    std::optional<vantor::UpdateEntry> javaRuntimeEntry;
    bool updateJavaRuntime = false;
    Unreachable unreachable = Unreachable::None;
    bool manifestRead = false;
    Settings& settings;
    static bool bootstrapUpdatedThisStart; // set by the entry on the main thread before any configuration is built
};
