#include "utils/LauncherConfiguration.h"

#include "config/BootstrapConfig.h"
#include "platform/Platform.h"

#include <iostream>

// Static, so it belongs to the process and not to one configuration object.
bool LauncherConfiguration::bootstrapUpdatedThisStart = false;

// Has to be called before a LauncherConfiguration is constructed: the constructor reads the flag
// once to decide about the bootstrap.
void LauncherConfiguration::setBootstrapUpdatedThisStart(bool updated) {
    bootstrapUpdatedThisStart = updated;
}

LauncherConfiguration::LauncherConfiguration(tarnex::net::NetQueue& queue, Settings& settings_,
                                             const std::function<void()>& whileWaiting)
    : settings(settings_) {
    UpdateDecisionInput input;
    input.preferences = readUpdatePreferenceFiles(settings.workDir);

    const std::string manifestUrl = productManifestUrl(BootstrapBuildConfig.updateManifestUrl, input.preferences.channel);
    std::cout << manifestUrl << "\n" << std::flush;
    FetchedProductManifest fetched =
        fetchProductManifest(queue, settings, manifestUrl, input.preferences.channel, whileWaiting);
    unreachable = fetched.unreachable;
    if (!fetched.product)
        return;
    manifestRead = true;

    input.behaviour = settings.updateBehaviour;
    input.useJar = tarnex::platform::shouldUseJar();
    input.launcherName = tarnex::platform::shouldUseOriginalCEF() ? "launcher-core" : "launcher-core-v2";
    input.javaRuntimeName = settings.jreName;
    input.selfUpdate = readSelfUpdateFacts(settings, bootstrapUpdatedThisStart);
    input.installed =
        readInstalledVersions(settings, selfUpdateVerdict(input.selfUpdate) == SelfUpdateVerdict::Allowed);
    if (fetched.statement)
        input.signedReleaseManifests = fetched.statement->releaseManifests;

    take(decideUpdates(fetched.product->manifest, input));
}

LauncherConfiguration::LauncherConfiguration(Settings& settings_, UpdateDecisions decisions)
    : manifestRead(true), settings(settings_) {
    take(std::move(decisions));
}

void LauncherConfiguration::take(UpdateDecisions&& decisions) {
    bootstrapEntry = std::move(decisions.bootstrap.entry);
    updateBootstrap = decisions.bootstrap.update;
    launcherEntry = std::move(decisions.launcher.entry);
    updateLauncher = decisions.launcher.update;
    launcherJarEntry = std::move(decisions.launcherJar.entry);
    updateLauncherJar = decisions.launcherJar.update;
    javaRuntimeEntry = std::move(decisions.javaRuntime.entry);
    updateJavaRuntime = decisions.javaRuntime.update;
}

// Has to choose by the same test as the constructor, which set only the flag of the form in use.
bool LauncherConfiguration::shouldUpdateLauncher() const {
    return tarnex::platform::shouldUseJar() ? updateLauncherJar : updateLauncher;
}

bool LauncherConfiguration::needsUpdate() const {
    return shouldUpdateBootstrap() || shouldUpdateJavaRuntime() || shouldUpdateLauncher();
}

// Takes effect in a later run: the decisions already made in this object stay as they are. The
// bootstrap's own version file is not touched.
void LauncherConfiguration::invalidateVersions() {
    invalidateVersionFile(settings.launcherComponentDir, "launcher");
    invalidateVersionFile(settings.javaDir, "jre");
}
