/*
 * Turns manifest text into typed documents, then helps a client choose among the releases they
 * name. The readers share one path: parse to JSON, fill the reflected type, and give a result only
 * if no error was gathered; release manifests first try a faster scanner. init must have
 * registered the types before that path is used. Choosing a release and deriving a channel's URL
 * work on plain values and keep no state.
 */
#include "vantor/Manifests.h"

#include <exception>

#include "reflection/JsonParseContext.h"
#include "sentry/SentryAPI.h"
#include "vantor/ManifestScanner.h"
#include "vantor/SHA1.h"

namespace vantor {

void init() {
    reflection::registerType<Downloadable>();
    reflection::registerType<SourceEntry>();
    reflection::registerType<ReleaseManifest>();
    reflection::registerType<Availability>();
    reflection::registerType<ReleaseVersion>();
    reflection::registerType<Release>();
    reflection::registerType<std::vector<Release>>();
    reflection::registerType<ProductManifest>();
    reflection::registerType<AllPlatformsProductManifest>();
}

template <typename T>
std::optional<T> readManifest(const std::string& text) {
    // One location name for every document kind.
    reflection::json::ParseRootContext context([] { return std::string("ProductManifest.json"); });
    T value{};
    Json::Value json = reflection::json::valueFromString(text, context);
    reflection::json::deserialize(reflection::getTypeInfo<T>(), &value, json, context);
    // Parsing and filling both report into the context, so this one check covers both, and a
    // partly filled value is never returned.
    if (!context.hasErrors())
        return value;
    for (const auto& [location, message] : context.getErrors())
        SENTRY_EVENT_LOG(Error) << "Error parsing manifest: " << location << ": " << message;
    return std::nullopt;
}

// The template's body is visible only here, so other sources link against these instantiations;
// another document type needs its own line.
template std::optional<ProductManifest> readManifest<ProductManifest>(const std::string&);
template std::optional<AllPlatformsProductManifest> readManifest<AllPlatformsProductManifest>(const std::string&);
template std::optional<ReleaseManifest> readManifest<ReleaseManifest>(const std::string&);

std::optional<ProductManifest> readProductManifest(const std::string& text) {
    return readManifest<ProductManifest>(text);
}

std::optional<AllPlatformsProductManifest> readAllPlatformsProductManifest(const std::string& text) {
    return readManifest<AllPlatformsProductManifest>(text);
}

std::optional<ReleaseManifest> readReleaseManifest(const std::string& text) {
    // Release manifests run to tens of megabytes; the publisher's plain form is read without
    // a JSON document in between, anything else the general way.
    if (std::optional<ReleaseManifest> plain = scanPlainReleaseManifest(text))
        return plain;
    // An empty scan is not yet a failure: this reader decides whether the text is unreadable and
    // logs why.
    return readManifest<ReleaseManifest>(text);
}

const Release* selectSuitableRelease(const std::vector<Release>& releases, SelectionStrategy strategy,
                                     std::uint32_t seed) {
    if (releases.empty())
        return nullptr;
    if (strategy == SelectionStrategy::Snapshots)
        return &releases.front();
    // List order matters, as the first match wins.
    for (const Release& release : releases) {
        const auto progress = static_cast<std::uint32_t>(*release.availability.progress);
        const std::uint32_t group = *release.availability.group;
        if (strategy == SelectionStrategy::StableVersions) {
            if (progress > 99)
                return &release;
        } else if (progress != 0 && (group ^ seed) % 100 < progress) {
            // With group 5 and seed 12, 5 ^ 12 is 9, so a progress of 10 admits the client and 9
            // does not. The same seed gives the same answer each time, and raising progress
            // towards 100 only adds clients.
            return &release;
        }
    }
    // The last entry is the fallback of both rollout strategies.
    return &releases.back();
}

std::string getManifestUrlForChannel(const std::string& productName, const std::string& defaultUrl,
                                     const std::string& channel) {
    const std::size_t slash = defaultUrl.rfind('/');
    const std::size_t dot = defaultUrl.rfind('.');
    const std::string dir = defaultUrl.substr(0, slash);
    const std::string name = defaultUrl.substr(slash + 1, dot - slash - 1);
    // The slash stays in base: "x/old/product.json" gives dir "x/old", name "product" and base
    // "x/", hence "x/<digest>/product.json".
    const std::string base = dir.substr(0, dir.rfind('/') + 1);
    SHA1 digest;
    digest.update(productName + "_" + name + "_" + channel);
    return base + digest.final() + "/" + name + ".json";
}

} // namespace vantor
