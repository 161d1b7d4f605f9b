/*
 * Translates messages using JSON catalogs compiled into the program. catalogForLanguage turns a
 * preferred language into the name of a catalog, and a Localization built with that name loads the
 * file through findLocaleFile into its translations map. localize then reads that map without
 * changing it. A catalog that is absent or does not parse leaves the map empty, so lookups fall
 * back to the English key.
 */
#include "localization/localization.h"

#include "localization/LocaleCatalogs.h"

#include "logging/Log.h"
#include "reflection/JsonParseContext.h"
#include "reflection/TypeInfo.h"

#include <cctype>
#include <utility>
#include <vector>

namespace {

struct LocaleData {
    REFLECTED_STRUCT(LocaleData);
    // English message -> its translations; only the first is used, an empty one means
    // "not translated".
    REFLECT_FIELD(std::map<std::string, std::vector<std::string>>, messages);
};

// Mirrors the layout of a catalog file: the messages sit inside locale_data, next to a domain that
// the code here does not use.
struct LocalizationFile {
    REFLECTED_STRUCT(LocalizationFile);
    REFLECT_FIELD(std::string, domain);
    REFLECT_FIELD(LocaleData, locale_data);
};

constexpr std::string_view GAME_PLACEHOLDER = "<game>";
constexpr std::string_view GAME_NAME = "Zorvane";

} // namespace

namespace localization {

bool findLocaleFile(std::string_view name, std::string_view& content) {
    for (std::size_t i = 0; i < generated::catalogFileCount; ++i) {
        // The name has to include the extension, as in "de-DE.json", and match exactly. When
        // nothing matches, `content` keeps its former value.
        if (generated::catalogFiles[i].name == name) {
            content = generated::catalogFiles[i].content;
            return true;
        }
    }
    return false;
}

std::optional<std::string> catalogForLanguage(std::string_view language) {
    std::string_view ignored;
    if (language.empty())
        return std::nullopt;
    if (findLocaleFile(std::string(language) + ".json", ignored))
        return std::string(language);
    // Without a hyphen, find returns npos and substr keeps the whole text, so "de" and "de-LU"
    // both yield "de".
    const std::string code(language.substr(0, language.find('-')));
    // Where the language's own country does not name its main catalog. A bare "pt" is
    // European Portuguese, as gettext has it: Brazilian systems say pt_BR.
    static constexpr std::pair<std::string_view, std::string_view> mainCatalogs[] = {
        {"en", "en-US"}, {"zh", "zh-CN"}, {"nb", "no-NO"}};
    // This table is consulted before the catalogs are searched, and its target is returned without
    // a lookup. "en-GB" gives "en-US" unless a catalog named "en-GB.json" was found above.
    for (const auto& [from, to] : mainCatalogs)
        if (code == from)
            return std::string(to);
    std::string own = code + "-";
    // Builds the country from the language code, so "de" becomes "de-DE". The cast matters because
    // toupper is undefined for negative char values.
    for (char c : code)
        own += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (findLocaleFile(own + ".json", ignored))
        return own;
    // Otherwise the language's only catalog ("ja" -> "ja-JP").
    std::optional<std::string> only;
    for (std::size_t i = 0; i < generated::catalogFileCount; ++i) {
        const std::string_view name = generated::catalogFiles[i].name;
        if (name.size() > code.size() + 1 && name.substr(0, code.size() + 1) == code + "-") {
            // A second match makes the choice ambiguous, so no catalog is given rather than
            // whichever happens to be listed first.
            if (only)
                return std::nullopt;
            only = std::string(name.substr(0, name.size() - std::string_view(".json").size()));
        }
    }
    return only;
}

} // namespace localization

Localization::Localization(const std::string& locale) { loadLocale(locale); }

void Localization::loadLocale(const std::string& locale) {
    reflection::registerType<LocalizationFile>();

    std::string fileName = locale + ".json";
    std::string_view content;
    if (!localization::findLocaleFile(fileName, content)) {
        LOG(Error) << "No locale matching [" << fileName << "] found.";
        return;
    }

    reflection::json::ParseRootContext context([] { return std::string("test"); });
    Json::Value json = reflection::json::valueFromString(content, context);
    LocalizationFile file;
    reflection::json::deserialize(file, json, context);
    // One binding error discards the whole catalog. The map is filled after this check, so it
    // cannot end up with part of a faulty file.
    if (context.hasErrors()) {
        for (const auto& [location, message] : context.getErrors())
            LOG(Debug) << location << ": " << message;
        return;
    }

    for (const auto& [key, texts] : file.locale_data.messages) {
        if (!texts.empty() && !texts.front().empty())
            translations[key] = texts.front();
    }
}

std::string Localization::localize(const std::string& key) const {
    std::string lookupKey = key;
    // Catalog keys are looked up with spaces in place of line breaks: "First\nSecond" is searched
    // as "First Second". When no entry exists, the original key is returned with its breaks
    // intact.
    for (char& c : lookupKey)
        if (c == '\n')
            c = ' ';

    std::string result;
    auto found = translations.find(lookupKey);
    if (found != translations.end()) {
        result = found->second;
    } else {
        LOG(Error) << "No translation found for \"" << lookupKey << "\"";
        result = key;
    }

    // Continue after each inserted name, so a name containing the placeholder cannot loop.
    for (std::size_t at = result.find(GAME_PLACEHOLDER); at != std::string::npos;
         at = result.find(GAME_PLACEHOLDER, at + GAME_NAME.size()))
        result.replace(at, GAME_PLACEHOLDER.size(), GAME_NAME);
    return result;
}
