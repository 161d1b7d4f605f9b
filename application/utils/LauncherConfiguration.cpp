/*
 * Decides which components are to be updated, and to which release. The constructor does the work
 * in a fixed order: it reads strategy, seed and channel from the preference files, fetches the
 * product manifest for that channel, checks its signature where keys are built in, and only then
 * parses it and compares each component's recorded version with the selected release. Every early
 * return leaves the decisions not yet reached at their initial values. The `.version` files link
 * one run to the next: they are read here, and invalidateVersions() removes two of them so that a
 * later run sees a difference.
 */
#include "utils/LauncherConfiguration.h"

#include "config/BootstrapConfig.h"
#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "platform/Platform.h"
#include "utils/PathStatement.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"
#include "tasks/UpdateTasks.h"
#include "vantor/ManifestSignature.h"
#include "vantor/Release.h"

#include <json/json.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <memory>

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
    // Static, because the function returns a reference and this value must outlive the call. Other
    // results refer into `object`, which the caller has to keep alive while using them.
    static const Json::Value null;
    if (!object.isObject())
        return null;
    const Json::Value* found = object.find(name, name + std::strlen(name));
    return found ? *found : null;
}

// A missing member, one of another type and an empty string all give the empty text, so callers
// treat the three alike.
std::string textMember(const Json::Value& object, const char* name) {
    const Json::Value& value = member(object, name);
    return value.isString() ? value.asString() : std::string();
}

void warnMissingSeed() {
    SENTRY_BREADCRUMB_LOG(Warning, Update) << "Failed to get clientToken from configuration, launcher updater will fall back to using "
                      "stable versions instead of controlled experiment versions.";
}

} // namespace

// XORs the token's two-character groups as hexadecimal bytes, so the seed lies in 0..255. For
// "1a2b3c" that is 0x1a ^ 0x2b = 0x31, then 0x31 ^ 0x3c = 0x0d, or 13. A last character without a
// partner is ignored, and an empty token gives 0.
std::uint32_t seedFromClientToken(const std::string& token) {
    std::uint32_t seed = 0;
    // Written as i + 1 < size because size - 1 would wrap around for an empty token.
    for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
        // A group that is not hexadecimal contributes its leading hexadecimal digit, or 0.
        unsigned value = 0;
        // On failure from_chars leaves `value` alone, which is why it is set to 0 anew for each
        // group.
        std::from_chars(token.data() + i, token.data() + i + 2, value, 16);
        seed ^= value;
    }
    return seed;
}

// Returns 1 when the file was read and names a channel, 2 when there is no such file, and 0 for a
// failure, which includes a document without a channel. The channel is looked at last, so with 0
// `strategy` and `seed` may already hold values from the file, while `channel` is changed only
// with 1. With 2 nothing is changed.
int readUpdatePreferences(const fs::path& file, bool isProfilesFile, vantor::SelectionStrategy& strategy,
                          std::uint32_t& seed, std::string& channel) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    const bool exists = filesystem.exists(file, ec);
    // A lookup that fails is not the same as a missing file: it gives 0, not 2.
    if (ec)
        return 0;
    if (!exists)
        return 2;
    const std::optional<Json::Value> document = readPreferenceDocument(file, isProfilesFile);
    if (!document)
        return 0;

    // Kept apart from `seed` because 0 is a possible seed; it decides below whether an experiment
    // can be followed at all.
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
            // Only the low 32 bits count: a deviceId of 4294967301 (2^32 + 5) gives the seed 5. A
            // negative number or a string does not pass the test above and leaves the seed as it
            // was.
            seed = static_cast<std::uint32_t>(deviceId.asUInt64() & 0xffffffffu);
            haveSeed = true;
        } else {
            warnMissingSeed();
        }
    }

    // The two named strategies hold with or without a seed. Any other text, or none, means the
    // controlled experiment if a seed was found and stable versions if not.
    const std::string updateStrategy = textMember(*document, "updateStrategy");
    if (updateStrategy == "stable_versions")
        strategy = vantor::SelectionStrategy::StableVersions;
    else if (updateStrategy == "snapshots")
        strategy = vantor::SelectionStrategy::Snapshots;
    else
        strategy = haveSeed ? vantor::SelectionStrategy::ControlledExperiment : vantor::SelectionStrategy::StableVersions;

    // The profiles file keeps the channel inside its "settings" object, the settings file at the
    // top level.
    const Json::Value& channelHolder = isProfilesFile ? member(*document, "settings") : *document;
    if (!channelHolder.isObject())
        return 0;
    const Json::Value& channelValue = member(channelHolder, "channel");
    if (!channelValue.isString())
        return 0;
    channel = channelValue.asString();
    return 1;
}

// Replaces `version` only when the whole read succeeds, so the caller puts its fallback there
// first: "unknown", or the version built in. The content is taken as it stands, without trimming,
// and is later compared for equality; a line break at the end of the file would therefore count as
// a different version.
void readComponentVersionFile(const fs::path& file, std::string& version) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    fs::file_handle handle = filesystem.open_file(file, "rb", ec);
    if (ec) {
        LOG_AND_BREADCRUMB(Info, Update) << "Error opening: " << file << ", Error message: " << ec.message();
        return;
    }
    // What the file holds, but never more than a product manifest could name.
    const std::uint64_t size = filesystem.file_size(handle, ec);
    const std::uint64_t limit = BootstrapBuildConfig.productManifestMaxBytes;
    std::string content;
    if (!ec)
        filesystem.read_file(handle, content, static_cast<std::size_t>(std::min(size, limit)), ec);
    // Closing has an error code of its own so that it cannot overwrite the result of the read,
    // which is tested next.
    std::error_code closeEc;
    filesystem.close_file(handle, closeEc);
    if (ec) {
        LOG_AND_BREADCRUMB(Info, Update) << "Error reading component version from: " << file << ", Error message: " << ec.message();
        return;
    }
    version = std::move(content);
}

// Selects the release of component `name` and reports through `entry` and `shouldUpdate`. Without
// a release `shouldUpdate` becomes false and `entry` is not touched. With one, `entry` is filled
// even if no update follows, so a filled entry alone does not mean that there is work to do.
void determineUpdateFor(const vantor::ProductManifest& manifest, vantor::SelectionStrategy strategy,
                        UpdateBehaviour updateBehaviour, std::uint32_t seed, const std::string& name,
                        const std::string& installedVersion, bool& shouldUpdate, std::optional<UpdateEntry>& entry,
                        const std::optional<fs::path>& versionFile) {
    const auto component = manifest.find(name);
    // Stays null both when the component is missing and when no release suits; the two cases share
    // the exit below.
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

    entry = UpdateEntry{release->version.name, release->manifest.url, release->manifest.sha1, versionFile,
                        release->manifest.size};
    bool differs = false;
    // Versions are compared as text for equality, not for order. With "1.5" installed and "1.4"
    // selected the component is changed too, so a release can also be taken back.
    if (installedVersion == entry->targetVersion) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Version of " << name << " is current, no action is necessary.";
    } else {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "We should change " << name << " from " << installedVersion << " to " << entry->targetVersion;
        differs = true;
    }
    // Forcing is tested first and wins over both a skip and an equal version. The comparison uses
    // the enumerators' numbers, so each behaviour numbered at or above Force forces the update;
    // moving or inserting enumerators changes what happens here.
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

// Removes the record of what is installed in `directory`. The next readComponentVersionFile() then
// cannot open it, the caller's "unknown" stays, and the component counts as different from its
// release. Failures are only logged.
void invalidateVersionFile(const fs::path& directory, const std::string& label) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    const fs::path absolute = filesystem.absolute_path(directory, ec);
    if (ec) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Couldn't find absolute path to " << label << " component: " << ec.message();
        return;
    }
    filesystem.remove(absolute / fs::path::fromAbstractPath(".version"), ec);
    if (ec)
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Couldn't remove " << label << " component .version: " << ec.message();
}

// Static, so it belongs to the process and not to one configuration object.
bool LauncherConfiguration::bootstrapUpdatedThisStart = false;

// Has to be called before a LauncherConfiguration is constructed: the constructor reads the flag
// once to decide about the bootstrap.
void LauncherConfiguration::setBootstrapUpdatedThisStart(bool updated) {
    bootstrapUpdatedThisStart = updated;
}

namespace {

// The first of the run's own folders (game data, components, temporary files) that lies
// inside `installDir`, or null.
const fs::path* folderInside(const fs::path& installDir, const Settings& settings) {
    fs::posix_filesystem filesystem;
    // Pointers are walked, not copies, so the result refers to a member of `settings` and is valid
    // only as long as that object. A folder whose position cannot be determined is passed over.
    for (const fs::path* dir : {&settings.workDir, &settings.launcherComponentDir, &settings.javaDir, &settings.tmpDir}) {
        std::error_code ec;
        if (filesystem.is_in_subtree(installDir, *dir, ec) && !ec)
            return dir;
    }
    return nullptr;
}

// Why the product manifest did not arrive, for the log and the error report.
std::string describeFailure(const tarnex::net::NetRequest& request, const tarnex::net::SaveToString& body,
                            std::uint64_t maximumSize, std::int64_t timeoutMs) {
    // The causes are tried from the particular to the general: size, time, HTTP status, then
    // whatever text there is. Times are given in whole seconds, so a limit of 2500 ms reads as 2
    // s.
    if (body.exceededMaxSize())
        return "the answer is larger than " + std::to_string(maximumSize) + " bytes";
    // The handler's verdict replaces the transfer's status; the library's text still tells.
    if (request.status == tarnex::net::RequestStatus::TimedOut ||
        request.errorText.find("timed out") != std::string::npos)
        return "no complete answer within " + std::to_string(timeoutMs / 1000) + " s";
    // A status below 400 does not explain a failure by itself, so the library's text is used then,
    // or the bare status number when that text is empty.
    if (request.responseCode >= 400)
        return "HTTP status " + std::to_string(request.responseCode);
    return request.errorText.empty() ? "status " + std::to_string(static_cast<int>(request.status)) : request.errorText;
}

// Keeps the transfer's own verdict, which the handler's replaces in the request.
class ManifestCollector final : public tarnex::net::SaveToString {
public:
    using SaveToString::SaveToString;
    std::int32_t finish(tarnex::net::NetRequest* request) override {
        // Has to come before the call to the base class, after which the request may hold the
        // handler's status instead.
        transferStatus = request->status;
        return SaveToString::finish(request);
    }
    // Pending until finish() has run, so it is meaningful only once the request is done.
    tarnex::net::RequestStatus transferStatus = tarnex::net::RequestStatus::Pending;
};

// Whether a failed request never reached the service, and why; from the transfer's status
// and, where that is only "failed", the library's text.
LauncherConfiguration::Unreachable unreachableBecause(tarnex::net::RequestStatus transfer,
                                                      const tarnex::net::NetRequest& request) {
    using tarnex::net::RequestStatus;
    using Unreachable = LauncherConfiguration::Unreachable;
    // A plain, case-sensitive search. These texts are matched word for word, so a library that
    // phrases its errors differently ends up at None unless the status already tells.
    const auto says = [&request](const char* text) { return request.errorText.find(text) != std::string::npos; };
    // The first match wins, from the machine's own network outwards to the service. A transfer
    // that is merely "failed" but whose text contains "Could not resolve" passes this test and is
    // reported as AddressNotFound.
    if (transfer == RequestStatus::NoNetwork || says("Network is unreachable") || says("No route to host"))
        return Unreachable::NoNetwork;
    if (transfer == RequestStatus::DnsFailure || says("Could not resolve"))
        return Unreachable::AddressNotFound;
    if (transfer == RequestStatus::TimedOut || says("timed out"))
        return Unreachable::NoAnswer;
    if (says("Failed to connect") || says("Couldn't connect") || says("Connection refused"))
        return Unreachable::ConnectionFailed;
    // The failure is not one of the known connection problems; the log line still describes it.
    return Unreachable::None;
}

// The last signature sequence accepted per product-manifest URL, in the data folder: lines of
// "<sequence> <URL>". Kept per URL so that changing channel does not look like a rollback.
constexpr const char* sequenceFileName = "manifest.sequence";

// A file that cannot be opened gives an empty map, as on a first run, and lines of another form
// are skipped. If a URL occurs twice, the later line counts.
std::map<std::string, std::uint64_t> readAcceptedSequences(const fs::path& file) {
    std::map<std::string, std::uint64_t> sequences;
    fs::posix_filesystem filesystem;
    std::error_code ec;
    fs::file_handle handle = filesystem.open_file(file, "rb", ec);
    if (ec)
        return sequences;
    std::string content;
    filesystem.read_file(handle, content, 1024 * 1024, ec);
    filesystem.close_file(handle, ec);
    for (std::size_t start = 0; start < content.size();) {
        std::size_t end = content.find('\n', start);
        // The last line counts even without a line break at its end.
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        // Moved on before the line is parsed, so a line that is skipped cannot hold up the loop.
        start = end + 1;
        std::uint64_t sequence = 0;
        // `rest` points at the first character after the digits, which must be the space. In "42
        // U" it leaves 42 as the sequence and the text behind the space, "U", as the key; "42x U"
        // is skipped, and so is a number too large for 64 bits.
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), sequence);
        if (error == std::errc() && rest < line.data() + line.size() && *rest == ' ')
            sequences[std::string(rest + 1, line.data() + line.size())] = sequence;
    }
    return sequences;
}

// Fetches `url` into `body` within the manifest limits; empty when it arrived, else why not.
std::string fetchText(tarnex::net::NetQueue& queue, const std::string& url, std::string& body, std::uint64_t maxBytes,
                      std::int64_t timeoutMs) {
    // Blocks until the request is done, since the collector fills the caller's `body`. The time
    // limit set on the request is what bounds the wait.
    auto request = std::make_shared<tarnex::net::NetRequest>(url);
    auto collector = std::make_shared<tarnex::net::SaveToString>(body, 0, maxBytes);
    request->setHandler(collector);
    request->timeoutMs = timeoutMs;
    queue.queue_action(request);
    request->done.get_future().wait();
    if (request->status == tarnex::net::RequestStatus::Success)
        return {};
    return describeFailure(*request, *collector, maxBytes, timeoutMs);
}

// Checks the product manifest against its signature ("<URL>.sig") and records its sequence;
// the signed statement when it is accepted, else nothing (the refusal is logged).
std::optional<vantor::SignedStatement> verifiedStatement(tarnex::net::NetQueue& queue, const Settings& settings,
                                                         const std::string& manifestUrl, const std::string& channel,
                                                         const std::string& body) {
    // The one way out for a refusal: the reason goes into the breadcrumb, while the event has a
    // fixed text. It returns the empty result, so each check can simply return it.
    auto refuse = [&](const std::string& why) -> std::optional<vantor::SignedStatement> {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The product manifest " << manifestUrl << " is refused: " << why << ".";
        SENTRY_EVENT_LOG(Error) << "Launcher manifest signature was not accepted while checking for updates.";
        return std::nullopt;
    };
    std::string signature;
    const std::string signatureUrl = manifestUrl + ".sig";
    // The signature has the manifest's time limit but a size limit of its own.
    if (std::string failure = fetchText(queue, signatureUrl, signature, vantor::kSignatureMaxBytes,
                                        settings.manifestTimeoutMs);
        !failure.empty())
        return refuse("its signature " + signatureUrl + " did not arrive: " + failure);

    const fs::path sequenceFile = settings.workDir / fs::path::fromAbstractPath(sequenceFileName);
    std::map<std::string, std::uint64_t> accepted = readAcceptedSequences(sequenceFile);
    // Absent the first time this URL is seen; the check then gets no earlier sequence to compare
    // with. The iterator is used again after the check to see whether anything changed.
    const auto last = accepted.find(manifestUrl);
    // Takes `body` exactly as it arrived, before anything has been parsed from it. The time is
    // passed in seconds since the epoch.
    const vantor::SignatureVerdict verdict = vantor::verifyProductManifest(
        body, signature, BootstrapBuildConfig.manifestPublicKeys, channel,
        static_cast<std::uint64_t>(std::time(nullptr)),
        last == accepted.end() ? std::nullopt : std::optional<std::uint64_t>(last->second));
    if (!verdict.accepted)
        return refuse(verdict.refusal);
    // Keys are counted from 1 in the log: index 0 appears as key 1.
    LOG_AND_BREADCRUMB(Info, Update) << "The product manifest is signed by trusted key " << verdict.keyIndex + 1
                                     << " (sequence " << verdict.statement.sequence << ").";
    // The file is written only for a new URL or a changed sequence, so an ordinary start with an
    // unchanged manifest writes nothing. It is written as a whole from the map, which keeps the
    // entries of the other channels.
    if (last == accepted.end() || last->second != verdict.statement.sequence) {
        accepted[manifestUrl] = verdict.statement.sequence;
        std::string content;
        for (const auto& [url, sequence] : accepted)
            content += std::to_string(sequence) + " " + url + "\n";
        // Not fatal: the manifest is genuine, only the guard against a later rollback is weaker.
        if (!writeFileDurably(sequenceFile, content, "the accepted manifest sequence"))
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "The accepted sequence could not be kept in " << sequenceFile << ".";
    }
    return verdict.statement;
}

} // namespace

// True only if the folder above the application's holds the marker as a regular file. An error
// while looking counts as no marker, which leaves the self-update off.
bool isSelfUpdatingInstall(const Settings& settings) {
    const fs::path installDir = settings.applicationDir.parent_path();
    if (installDir.empty())
        return false;
    fs::posix_filesystem filesystem;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link with the marker's name is not
    // accepted.
    const fs::file_status marker = filesystem.symlink_status(installDir / fs::path::fromAbstractPath(bootstrapMarkerFileName), ec);
    return !ec && marker.type == fs::file_type::regular;
}

LauncherConfiguration::LauncherConfiguration(tarnex::net::NetQueue& queue, Settings& settings_,
                                             const std::function<void()>& whileWaiting)
    : settings(settings_) {
    // These defaults apply when neither preference file exists: the release channel, stable
    // versions and seed 0.
    std::string channel = "release";
    auto strategy = vantor::SelectionStrategy::StableVersions;
    std::uint32_t seed = 0;

    const fs::path profilesFile = settings.workDir / fs::path::fromAbstractPath(profilesFileName);
    LOG_AND_BREADCRUMB(Info, Update) << "Using update preferences at path: " << profilesFile;
    const int profilesResult = readUpdatePreferences(profilesFile, true, strategy, seed, channel);
    // Only a profiles file that names a channel settles the matter; otherwise the settings file is
    // asked. That second read starts from the defaults either way, since result 2 changed nothing
    // and after result 0 they are put back, because the failed read may have set some of them.
    if (profilesResult != 1) {
        if (profilesResult == 0) {
            LOG_AND_BREADCRUMB(Info, Update) << "Failed to read update preferences from " << profilesFile;
            strategy = vantor::SelectionStrategy::StableVersions;
            seed = 0;
            channel = "release";
        }
        const fs::path settingsFile = settings.workDir / fs::path::fromAbstractPath(settingsFileName);
        LOG_AND_BREADCRUMB(Info, Update) << "Using update preferences at path: " << settingsFile;
        // Only a failure is reported. A missing settings file gives 2 and is a normal state.
        if (readUpdatePreferences(settingsFile, false, strategy, seed, channel) == 0)
            SENTRY_EVENT(Error) << LOG(Warning) << "Failed to read update preferences.";
    }

    std::string manifestUrl = BootstrapBuildConfig.updateManifestUrl;
    if (channel != "release")
        manifestUrl = vantor::getManifestUrlForChannel("launcher", manifestUrl, channel);
    std::cout << manifestUrl << "\n" << std::flush;

    // Filled by the transfer, so it must not be read before the wait below has ended.
    std::string body;
    auto request = std::make_shared<tarnex::net::NetRequest>(manifestUrl);
    auto collector = std::make_shared<ManifestCollector>(body, 0, settings.productManifestMaxBytes);
    request->setHandler(collector);
    // Besides the rule against stalled transfers: a server that trickles without end must
    // not hold the start.
    request->timeoutMs = settings.manifestTimeoutMs;
    queue.queue_action(request);
    std::future<void> done = request->done.get_future();
    // The callback runs at most once, and only when the answer takes longer than
    // slowManifestDelay; a quick answer never triggers it. The call after it waits for the real
    // end of the request.
    if (whileWaiting && done.wait_for(slowManifestDelay) != std::future_status::ready)
        whileWaiting();
    done.wait();
    if (request->status != tarnex::net::RequestStatus::Success) {
        // An answer that is too large or carries an HTTP error came from a server that was
        // reached, so `unreachable` keeps its initial value in those cases.
        if (!collector->exceededMaxSize() && request->responseCode < 400)
            unreachable = unreachableBecause(collector->transferStatus, *request);
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The product manifest " << manifestUrl << " did not arrive: "
                                             << describeFailure(*request, *collector, settings.productManifestMaxBytes,
                                                                settings.manifestTimeoutMs) << ".";
        SENTRY_EVENT_LOG(Error) << "Could not get manifest from vantor backend.";
        return;
    }
    // With trusted keys built in, nothing is decided on a manifest they did not sign.
    std::optional<vantor::SignedStatement> statement;
    // Without built-in keys `statement` stays empty, and the later steps that depend on it do
    // nothing.
    if (!BootstrapBuildConfig.manifestPublicKeys.empty()) {
        statement = verifiedStatement(queue, settings, manifestUrl, channel, body);
        if (!statement)
            return;
    }
    const std::optional<vantor::product> product = vantor::product::fromVantorManifestContents(body);
    if (!product) {
        SENTRY_EVENT_LOG(Error) << "Launcher manifest was not valid while checking for updates.";
        return;
    }
    if (statement) {
        // A single release manifest without a signed hash refuses the whole product manifest, even
        // if this machine would not have selected that release.
        if (const std::optional<std::string> unsignedUrl = vantor::firstUnsignedReleaseManifest(product->manifest, *statement)) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The product manifest " << manifestUrl << " is refused: its release manifest "
                                                 << *unsignedUrl << " has no signed SHA-256.";
            SENTRY_EVENT_LOG(Error) << "Launcher manifest signature was not accepted while checking for updates.";
            return;
        }
    }
    // Set only after the last check, so it tells a finished decision that found nothing to do from
    // one that was given up earlier.
    manifestRead = true;
    const vantor::ProductManifest& manifest = product->manifest;
    const UpdateBehaviour behaviour = settings.updateBehaviour;
    // Each release manifest fetched must then match its signed SHA-256 as well.
    // (Every release manifest the product manifest names is covered: checked above.)
    auto signEntry = [&statement](std::optional<UpdateEntry>& entry) {
        // An entry is empty when determineUpdateFor() found no release; there is nothing to sign
        // then.
        if (!statement || !entry)
            return;
        const auto found = statement->releaseManifests.find(entry->manifestUrl);
        if (found != statement->releaseManifests.end())
            entry->manifestSha256 = found->second;
    };

    fs::posix_filesystem filesystem;
    std::error_code ec;
    // Settings created the folder; should the system still not resolve it, its own form will do.
    fs::path launcherDir = filesystem.absolute_path(settings.launcherComponentDir, ec);
    if (ec || launcherDir.empty())
        launcherDir = settings.launcherComponentDir;

    // Only a folder of the bootstrap's own is replaced by its self-update; a packaged or
    // copied bootstrap is updated by whoever put it there.
    const fs::path installDir = settings.applicationDir.parent_path();
    // The branches are reasons against a self-update, and only the last one decides about a
    // version. In the others the bootstrap's flag and entry keep their initial values. Writing is
    // tested on both the install folder and the application folder, since either one being
    // read-only rules the update out.
    if (bootstrapUpdatedThisStart) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "The bootstrap was updated before this run; it is current.";
    } else if (!isSelfUpdatingInstall(settings)) {
        LOG_AND_BREADCRUMB(Info, Update) << "Bootstrap self-update is off: " << installDir << " has no "
                                         << bootstrapMarkerFileName << " marker, so it is not a folder of the bootstrap's own.";
    } else if (!filesystem.is_writable(installDir, ec) || !filesystem.is_writable(settings.applicationDir, ec)) {
        // A shared install (owned by root, say) is kept current by whoever owns it.
        LOG_AND_BREADCRUMB(Info, Update) << "Bootstrap self-update is off: " << installDir
                                         << " cannot be written by this user.";
    } else if (const fs::path* userFolder = folderInside(installDir, settings)) {
        // The self-update makes the install folder equal its release: it would delete them.
        LOG_AND_BREADCRUMB(Info, Update) << "Bootstrap self-update is off: " << *userFolder << " lies inside "
                                         << installDir << ".";
    } else {
        // The installed version is the one built in, unless a self-update recorded another.
        // It is kept in the bootstrap's own folder: an update of the launcher component
        // makes that component's folder match its release and would delete it there.
        std::string bootstrapVersion = BootstrapBuildConfig.version;
        const fs::path bootstrapVersionFile =
            settings.applicationDir.parent_path() / fs::path::fromAbstractPath(bootstrapVersionFileName);
        readComponentVersionFile(bootstrapVersionFile, bootstrapVersion);
        determineUpdateFor(manifest, strategy, behaviour, seed, "launcher-bootstrap", bootstrapVersion,
                           updateBootstrap, bootstrapEntry, bootstrapVersionFile);
        signEntry(bootstrapEntry);
    }

    // Stands for "nothing recorded". It differs from the name of a real version, so a fresh
    // machine or an invalidated component gets its update.
    std::string launcherVersion = "unknown";
    const fs::path launcherVersionFile = launcherDir / fs::path::fromAbstractPath(".version");
    readComponentVersionFile(launcherVersionFile, launcherVersion);
    // Only one form of the launcher is considered per run, and the flag and entry of the other
    // stay as they were. Both forms share the folder and so the same version file.
    if (tarnex::platform::shouldUseJar()) {
        determineUpdateFor(manifest, strategy, behaviour, seed, "launcher-java", launcherVersion, updateLauncherJar,
                           launcherJarEntry, launcherVersionFile);
        signEntry(launcherJarEntry);
    } else {
        const char* coreName = tarnex::platform::shouldUseOriginalCEF() ? "launcher-core" : "launcher-core-v2";
        determineUpdateFor(manifest, strategy, behaviour, seed, coreName, launcherVersion, updateLauncher,
                           launcherEntry, launcherVersionFile);
        signEntry(launcherEntry);
    }

    // The runtime folder does not exist before the first install, so it is made absolute
    // against the current directory rather than resolved by the system (which needs it to
    // exist and would keep a fresh machine from ever getting its runtime).
    std::error_code javaEc;
    // If the current directory cannot be found, the path stays empty and the runtime is left
    // undecided. The runtime comes last, so the return below costs none of the other decisions.
    const fs::path cwd = filesystem.getcwd(javaEc);
    const fs::path javaDir = javaEc ? fs::path() : filesystem.absolute_path(settings.javaDir, cwd, javaEc);
    if (javaEc || javaDir.empty())
        return;
    std::string javaVersion = "unknown";
    const fs::path javaVersionFile = javaDir / fs::path::fromAbstractPath(".version");
    readComponentVersionFile(javaVersionFile, javaVersion);
    determineUpdateFor(manifest, strategy, behaviour, seed, settings.jreName, javaVersion, updateJavaRuntime,
                       javaRuntimeEntry, javaVersionFile);
    signEntry(javaRuntimeEntry);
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
