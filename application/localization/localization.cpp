#include "localization/localization.h"

#include "localization/LocaleCatalogs.h"

#include "logging/Log.h"
#include "reflection/JsonParseContext.h"
#include "reflection/TypeInfo.h"

#include <vector>

namespace {

struct LocaleData {
    REFLECTED_STRUCT(LocaleData);
    // English message -> its translations; only the first is used, an empty one means
    // "not translated".
    REFLECT_FIELD(std::map<std::string, std::vector<std::string>>, messages);
};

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
        if (generated::catalogFiles[i].name == name) {
            content = generated::catalogFiles[i].content;
            return true;
        }
    }
    return false;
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
