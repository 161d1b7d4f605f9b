/*
 * Keeps the list of credited libraries for the whole process and turns it into JSON. Each
 * document, built-in or added later, takes the same path through internalMergeCredits, which
 * parses it and appends the libraries not yet listed. The list is built on first access, so the
 * built-in entries come first and win over later duplicates.
 */
#include "credits/Credits.h"

#include "credits/BuiltinCredits.h"

#include "reflection/JsonParseContext.h"

#include <json/writer.h>

#include <set>
#include <utility>

void registerLicenseTypes() { reflection::registerType<Credits>(); }

void internalMergeCredits(Credits& credits, const char* json) {
    registerLicenseTypes();

    // Binding errors are not examined: whatever could be read is used.
    reflection::json::ParseRootContext context([] { return std::string("Ignored"); });
    // A null pointer is read as empty text, which leaves `incoming` without libraries.
    Json::Value value = reflection::json::valueFromString(json ? json : "", context);
    Credits incoming;
    reflection::json::deserialize(incoming, value, context);

    std::set<std::pair<std::string, std::string>> present;
    for (const LicenseInfo& library : credits.libraries)
        present.emplace(library.name, library.version);
    for (LicenseInfo& library : incoming.libraries) {
        // emplace copies the name and version into the set, so the library can be moved
        // afterwards. "zlib 1.3" is dropped if listed already, but "zlib 1.2" is added beside it.
        if (present.emplace(library.name, library.version).second)
            credits.libraries.push_back(std::move(library));
    }
}

namespace {

Credits& internalGetCredits() {
    static Credits credits = [] {
        Credits built;
        internalMergeCredits(built, COMMON_LICENSES);
        internalMergeCredits(built, CURL_LICENSES);
        return built;
    }();
    return credits;
}

} // namespace

Credits& getCredits() { return internalGetCredits(); }

void mergeCredits(const char* json) { internalMergeCredits(internalGetCredits(), json); }

std::string getSerializedCredits() {
    Json::StreamWriterBuilder builder;  // the default writer: tab indentation
    return Json::writeString(builder, reflection::json::serialize(internalGetCredits()));
}
