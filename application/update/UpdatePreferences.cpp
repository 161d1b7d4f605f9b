#include "update/UpdatePreferences.h"

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include <json/json.h>

#include <charconv>
#include <cstring>

namespace fs = tarnex::filesystem;

namespace {

constexpr const char* profilesFileName = "launcher_profiles.json";
constexpr const char* settingsFileName = "launcher_settings.json";

// The profiles file is optional: only its read and parse failures are worth a line.
std::optional<Json::Value> readPreferenceDocument(const fs::path& file, bool isProfilesFile) {
    fs::posix_filesystem filesystem;
    return settings::readConfigurationFile(filesystem, file, false, [isProfilesFile](settings::ReadStep step, const std::string& text) {
        if (isProfilesFile && (step == settings::ReadStep::Size || step == settings::ReadStep::Open))
            return;
        SENTRY_BREADCRUMB_LOG(Error, Update) << text;
    });
}

// A member of an object, or null when the document is not an object or lacks it; the
// preference files are written by other programs and may hold anything.
const Json::Value& member(const Json::Value& object, const char* name) {
    static const Json::Value null;
    if (!object.isObject())
        return null;
    const Json::Value* found = object.find(name, name + std::strlen(name));
    return found ? *found : null;
}

std::string textMember(const Json::Value& object, const char* name) {
    const Json::Value& value = member(object, name);
    return value.isString() ? value.asString() : std::string();
}

void warnMissingSeed() {
    SENTRY_BREADCRUMB_LOG(Warning, Update) << "Failed to get clientToken from configuration, launcher updater will fall back to using "
                      "stable versions instead of controlled experiment versions.";
}

} // namespace

UpdatePreferences readUpdatePreferenceFiles(const fs::path& workDir) {
    UpdatePreferences preferences;
    const fs::path profilesFile = workDir / fs::path::fromAbstractPath(profilesFileName);
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Using update preferences at path: " << profilesFile;
    const int profilesResult =
        readUpdatePreferences(profilesFile, true, preferences.strategy, preferences.seed, preferences.channel);
    if (profilesResult == 1)
        return preferences;
    if (profilesResult == 0) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Failed to read update preferences from " << profilesFile;
        preferences = UpdatePreferences{};
    }
    const fs::path settingsFile = workDir / fs::path::fromAbstractPath(settingsFileName);
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Using update preferences at path: " << settingsFile;
    if (readUpdatePreferences(settingsFile, false, preferences.strategy, preferences.seed, preferences.channel) == 0)
        SENTRY_EVENT(Error) << LOG(Warning) << "Failed to read update preferences.";
    return preferences;
}

std::uint32_t seedFromClientToken(const std::string& token) {
    std::uint32_t seed = 0;
    for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
        // A group that is not hexadecimal contributes its leading hexadecimal digit, or 0.
        unsigned value = 0;
        std::from_chars(token.data() + i, token.data() + i + 2, value, 16);
        seed ^= value;
    }
    return seed;
}

int readUpdatePreferences(const fs::path& file, bool isProfilesFile, vantor::SelectionStrategy& strategy,
                          std::uint32_t& seed, std::string& channel) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    const bool exists = filesystem.exists(file, ec);
    if (ec)
        return 0;
    if (!exists)
        return 2;
    const std::optional<Json::Value> document = readPreferenceDocument(file, isProfilesFile);
    if (!document)
        return 0;

    bool haveSeed = false;
    if (isProfilesFile) {
        const std::string token = textMember(*document, "clientToken");
        if (token.empty()) {
            warnMissingSeed();
        } else {
            seed = seedFromClientToken(token);
            haveSeed = true;
        }
    } else {
        const Json::Value& deviceId = member(*document, "deviceId");
        if (deviceId.isUInt64()) {
            seed = static_cast<std::uint32_t>(deviceId.asUInt64() & 0xffffffffu);
            haveSeed = true;
        } else {
            warnMissingSeed();
        }
    }

    const std::string updateStrategy = textMember(*document, "updateStrategy");
    if (updateStrategy == "stable_versions")
        strategy = vantor::SelectionStrategy::StableVersions;
    else if (updateStrategy == "snapshots")
        strategy = vantor::SelectionStrategy::Snapshots;
    else
        strategy = haveSeed ? vantor::SelectionStrategy::ControlledExperiment : vantor::SelectionStrategy::StableVersions;

    const Json::Value& channelHolder = isProfilesFile ? member(*document, "settings") : *document;
    if (!channelHolder.isObject())
        return 0;
    const Json::Value& channelValue = member(channelHolder, "channel");
    if (!channelValue.isString())
        return 0;
    channel = channelValue.asString();
    return 1;
}
