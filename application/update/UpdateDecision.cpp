#include "update/UpdateDecision.h"

#include "update/InstalledState.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"

namespace fs = tarnex::filesystem;

SelfUpdateVerdict selfUpdateVerdict(const SelfUpdateFacts& facts) {
    if (facts.updatedThisStart)
        return SelfUpdateVerdict::UpdatedThisStart;
    if (!facts.markerPresent)
        return SelfUpdateVerdict::NoMarker;
    if (!facts.installWritable)
        return SelfUpdateVerdict::NotWritable;
    if (facts.userFolderInside)
        return SelfUpdateVerdict::UserFolderInside;
    return SelfUpdateVerdict::Allowed;
}

void determineUpdateFor(const vantor::ProductManifest& manifest, vantor::SelectionStrategy strategy,
                        UpdateBehaviour updateBehaviour, std::uint32_t seed, const std::string& name,
                        const std::string& installedVersion, bool& shouldUpdate, std::optional<vantor::UpdateEntry>& entry,
                        const std::optional<fs::path>& versionFile) {
    const auto component = manifest.find(name);
    const vantor::Release* release = nullptr;
    if (component == manifest.end()) {
        SENTRY_BREADCRUMB_LOG(Warning, Update) << "Remote manifest has no " << name << " component.";
    } else {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Deciding on update with strategy " << static_cast<int>(strategy) << " and clientID " << seed;
        release = vantor::selectSuitableRelease(component->second, strategy, seed);
        if (!release)
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "There is no " << name << " release to change to.";
    }
    if (!release) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "We cannot update " << name << " because the manifest is not known.";
        shouldUpdate = false;
        return;
    }

    entry = vantor::UpdateEntry{release->version.name, release->manifest.url, release->manifest.sha1, versionFile,
                        release->manifest.size};
    bool differs = false;
    if (installedVersion == entry->targetVersion) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Version of " << name << " is current, no action is necessary.";
    } else {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "We should change " << name << " from " << installedVersion << " to " << entry->targetVersion;
        differs = true;
    }
    if (static_cast<int>(updateBehaviour) >= static_cast<int>(UpdateBehaviour::Force)) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << name << " update forced";
        shouldUpdate = true;
    } else if (updateBehaviour == UpdateBehaviour::Skip) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << name << " update ignored because of command line options or previous update failure.";
        shouldUpdate = false;
    } else if (differs) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << name << " update is needed.";
        shouldUpdate = true;
    } else {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Bootstrap is current";
        shouldUpdate = false;
    }
}

namespace {

void signEntry(std::optional<vantor::UpdateEntry>& entry, const std::map<std::string, std::string>& signedReleaseManifests) {
    if (!entry)
        return;
    const auto found = signedReleaseManifests.find(entry->manifestUrl);
    if (found != signedReleaseManifests.end())
        entry->manifestSha256 = found->second;
}

} // namespace

UpdateDecisions decideUpdates(const vantor::ProductManifest& manifest, const UpdateDecisionInput& input) {
    UpdateDecisions decisions;
    const vantor::SelectionStrategy strategy = input.preferences.strategy;
    const std::uint32_t seed = input.preferences.seed;
    auto decide = [&](ComponentDecision& decision, const std::string& name, const InstalledComponent& installed) {
        determineUpdateFor(manifest, strategy, input.behaviour, seed, name, installed.version, decision.update,
                           decision.entry, installed.versionFile);
        // Each release manifest fetched must then match its signed SHA-256 as well.
        signEntry(decision.entry, input.signedReleaseManifests);
    };

    const SelfUpdateFacts& facts = input.selfUpdate;
    switch (selfUpdateVerdict(facts)) {
    case SelfUpdateVerdict::UpdatedThisStart:
        SENTRY_BREADCRUMB_LOG(Info, Update) << "The bootstrap was updated before this run; it is current.";
        break;
    case SelfUpdateVerdict::NoMarker:
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Bootstrap self-update is off: " << facts.installDir << " has no "
                                         << bootstrapMarkerFileName << " marker, so it is not a folder of the bootstrap's own.";
        break;
    case SelfUpdateVerdict::NotWritable:
        // A shared install (owned by root, say) is kept current by whoever owns it.
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Bootstrap self-update is off: " << facts.installDir
                                         << " cannot be written by this user.";
        break;
    case SelfUpdateVerdict::UserFolderInside:
        // The self-update makes the install folder equal its release: it would delete them.
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Bootstrap self-update is off: " << *facts.userFolderInside << " lies inside "
                                         << facts.installDir << ".";
        break;
    case SelfUpdateVerdict::Allowed:
        decide(decisions.bootstrap, "launcher-bootstrap", input.installed.bootstrap);
        break;
    }

    if (input.useJar)
        decide(decisions.launcherJar, "launcher-java", input.installed.launcher);
    else
        decide(decisions.launcher, input.launcherName, input.installed.launcher);

    if (input.installed.javaRuntime)
        decide(decisions.javaRuntime, input.javaRuntimeName, *input.installed.javaRuntime);
    return decisions;
}
