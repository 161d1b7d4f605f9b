/*
 * Checks the compiled-in translation catalogs and the lookup built on them. The first two tests
 * parse the catalogs as JSON and compare them with the list of English keys, so a text added on
 * one side alone is noticed. The others follow a language to its catalog and a key through
 * Localization, which replaces the game name and falls back to the English key. Missing catalogs
 * and translations show up as log lines, so a LogCapture is created before the Localization it
 * observes.
 */
#include "localization/localization.h"

#include "localization/LocaleCatalogs.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <optional>
#include <set>

namespace {

// The English texts double as lookup keys, so they must match the catalogs character for
// character. Order matters in one place: a test below uses KEYS[7] for its two <game>
// placeholders, so a new key should not be put in front of it.
const char* const KEYS[] = {
    "Unable to download <game>. Please try again later.",
    "Unable to download the <game> Native Launcher.",
    "Unable to update the <game> Game Launcher.",
    "Unable to download the <game> Runtime Environment.",
    "Unable to update the <game> Runtime Environment.",
    "Unable to update the <game> Native Launcher.",
    "Unable to relaunch the Zorvane bootstrap.",
    "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. Please try to "
    "reinstall <game>.",
    "Unable to update <game>: its install folder cannot be written. Please reinstall <game> in a folder you own and "
    "try again.",
    "Unable to initialize the network library.",
    "You are about to uninstall the Zorvane Kestrune Launcher. Would you like to uninstall the game too? Your saved "
    "game data will not be removed.",
    "<game> Launcher Uninstaller",
    "<game> Launcher",
    "Waiting for another Zorvane launcher to finish updating...",
    "The update failed. The installed version of <game> starts now.",
    "The installed <game> Game Launcher is damaged and could not be repaired. Please check your internet connection "
    "and start <game> again.",
    "<game> could not reach its update service. <reason> Please check your internet connection and try again later.",
    "There is no network connection.",
    "The address of the update service could not be found.",
    "No connection to the update service could be made.",
    "The update service did not answer in time.",
    "Connecting to the update service...",
    "<game> cannot use the folder \"<folder>\": <reason>. Please make sure that it can be created and written.",
};

// Counts matches that do not overlap, since the search goes on after the end of the last hit:
// "<game><game>" holds two. The part must not be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace

TEST(LocalizationTest, EveryCompiledInCatalogHasTheKnownKeysAndNothingElse) {
    using localization::generated::catalogFileCount;
    using localization::generated::catalogFiles;
    // The number is fixed on purpose: a catalog that drops out of the build would otherwise go
    // unnoticed, because the loop below checks just those that are there.
    EXPECT_EQ(catalogFileCount, 126u);
    std::set<std::string> keys(std::begin(KEYS), std::end(KEYS));
    Json::CharReaderBuilder builder;
    // newCharReader hands over ownership of a raw pointer, hence the unique_ptr. One reader serves
    // the whole loop.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (std::size_t i = 0; i < catalogFileCount; ++i) {
        std::string_view content = catalogFiles[i].content;
        Json::Value document;
        std::string errors;
        // The text is passed as a begin and end pointer, as a string_view need not end in a zero
        // byte. The assertion stops the test because the checks below need a parsed document.
        ASSERT_TRUE(reader->parse(content.data(), content.data() + content.size(), &document, &errors))
            << catalogFiles[i].name << ": " << errors;
        EXPECT_EQ(document["domain"].asString(), "messages") << catalogFiles[i].name;
        const Json::Value& messages = document["locale_data"]["messages"];
        std::vector<std::string> names = messages.getMemberNames();
        // Comparing sets ignores the order in the catalog and fails for a missing key as well as
        // for a surplus one.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), keys) << catalogFiles[i].name;
        for (const std::string& name : names)
            EXPECT_TRUE(messages[name].isArray() && messages[name].size() == 1) << catalogFiles[i].name << " " << name;
    }
    std::string_view found;
    // File names are matched with their case, so "zh-tw.json" does not find "zh-TW.json".
    EXPECT_TRUE(localization::findLocaleFile("zh-TW.json", found));
    EXPECT_FALSE(localization::findLocaleFile("zh-tw.json", found));
}

// A catalog that translates anything translates everything, keeping the placeholders the
// program fills in.
TEST(LocalizationTest, TranslatingCatalogsTranslateEveryKeyWithItsPlaceholders) {
    using localization::generated::catalogFileCount;
    using localization::generated::catalogFiles;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::size_t translating = 0;
    for (std::size_t i = 0; i < catalogFileCount; ++i) {
        std::string_view content = catalogFiles[i].content;
        Json::Value document;
        ASSERT_TRUE(reader->parse(content.data(), content.data() + content.size(), &document, nullptr));
        const Json::Value& messages = document["locale_data"]["messages"];
        // One non-empty text marks the catalog as translating. A catalog left entirely empty is
        // allowed and skipped, as its keys fall back to English.
        bool any = false;
        for (const char* key : KEYS)
            any = any || !messages[key][0].asString().empty();
        if (!any)
            continue;
        ++translating;
        for (const char* key : KEYS) {
            const std::string text = messages[key][0].asString();
            EXPECT_FALSE(text.empty()) << catalogFiles[i].name << ": " << key;
            // The number of occurrences is compared, not mere presence: KEYS[7] has <game> twice,
            // so a translation that names the game once fails. A placeholder absent from the key
            // must be absent from the text too, 0 against 0.
            for (const char* placeholder : {"<game>", "<reason>", "<folder>"})
                EXPECT_EQ(occurrences(text, placeholder), occurrences(key, placeholder))
                    << catalogFiles[i].name << ": " << placeholder << " in " << text;
        }
    }
    // Keeps the loop from passing idly: if the texts were lost, each catalog would count as
    // untranslated and be skipped.
    EXPECT_EQ(translating, 39u);
}

TEST(LocalizationTest, APreferredLanguageFindsItsCatalog) {
    struct Case {
        const char* language;
        std::optional<std::string> catalog;
    };
    // An exact catalog wins, as for "de-AT". Otherwise the language part decides: "de-LU" and
    // plain "de" both end at "de-DE". "nb" leads to "no-NO" although the codes differ. An unknown
    // or empty language yields no catalog, and the caller has to try its next one.
    const Case cases[] = {
        {"de-DE", "de-DE"}, {"de-AT", "de-AT"}, {"de", "de-DE"},   {"de-LU", "de-DE"}, {"pt", "pt-PT"},
        {"pt-BR", "pt-BR"}, {"en", "en-US"},    {"en-IE", "en-US"}, {"zh", "zh-CN"},   {"ja", "ja-JP"},
        {"nb", "no-NO"},    {"nn", "nn-NO"},    {"bar", "bar"},     {"xx", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(localization::catalogForLanguage(c.language), c.catalog) << c.language;
}

TEST(LocalizationTest, TranslatedKeysWithTheGameName) {
    testsupport::LogCapture log;
    Localization german("de-DE");
    EXPECT_EQ(german.localize("Unable to update the <game> Native Launcher."),
              "Der native Launcher von Zorvane konnte nicht aktualisiert werden.");
    // Both placeholders replaced.
    EXPECT_EQ(german.localize(KEYS[7]), "Die Laufzeitumgebung von Zorvane konnte nicht gestartet werden. Die Ursache "
                                        "ist höchstwahrscheinlich eine Beschädigung. Bitte installiere Zorvane neu.");
    // A line feed in the key is looked up as a blank.
    EXPECT_EQ(german.localize("Unable to initialize\nthe network library."),
              "Die Netzwerkbibliothek konnte nicht initialisiert werden.");
    EXPECT_EQ(Localization("ja-JP").localize("<game> Launcher"), "Zorvane ランチャー");
    // With no complaint logged, the texts above came from the catalogs and not from the fallback.
    EXPECT_TRUE(log.containing("No translation").empty());
    EXPECT_TRUE(log.containing("No locale").empty());
}

TEST(LocalizationTest, MissingCatalogsAndEmptyTranslationsFallBackToTheEnglishKey) {
    struct Case {
        const char* locale;
        bool catalogExists;
    };
    // A language alone, a lower-case country, an underscore: no catalog is found, and there is
    // no fallback to a neighbour. af-ZA has a catalog in which nothing is translated.
    for (const Case& c : {Case{"de", false}, Case{"de-de", false}, Case{"de_DE", false}, Case{"af-ZA", true}}) {
        testsupport::LogCapture log;
        Localization localization(c.locale);
        // A missing catalog is reported once. af-ZA has one, so that line must not appear, though
        // its lookups below still fall back.
        EXPECT_EQ(log.containing("No locale matching [" + std::string(c.locale) + ".json] found.").size(),
                  c.catalogExists ? 0u : 1u)
            << c.locale;
        EXPECT_EQ(localization.localize("<game> Launcher"), "Zorvane Launcher") << c.locale;
        EXPECT_EQ(localization.localize("Unable to download <game>. Please try again later."),
                  "Unable to download Zorvane. Please try again later.")
            << c.locale;
        // The filter names the key because the other lookup above misses as well and logs a line
        // of its own.
        std::vector<std::string> missing = log.containing("No translation found for \"<game> Launcher\"");
        ASSERT_EQ(missing.size(), 1u) << c.locale;
        EXPECT_NE(missing[0].find("[Error: "), std::string::npos);
    }
    // Not found, the key is returned as passed in (line feed and all), placeholder replaced.
    testsupport::LogCapture log;
    // The line feed is swapped for a blank in the lookup and in the log, but not in the result.
    // The log also shows the key before <game> is replaced.
    EXPECT_EQ(Localization("de").localize("a\n<game><game>"), "a\nZorvaneZorvane");
    EXPECT_EQ(log.containing("No translation found for \"a <game><game>\"").size(), 1u);
}
