#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Translates the bootstrap's few user-facing texts. The English text of a message is its
// key; the catalogs ("<locale>.json") are compiled into the program. Nothing fails: a
// missing catalog, an untranslated key or an empty translation give the English key. In
// every result "<game>" is replaced by the game's name.
class Localization {
public:
    // The locale names a catalog exactly ("de-DE"): no case folding, no fallback to the
    // language alone or to another locale.
    explicit Localization(const std::string& locale);

    std::string localize(const std::string& key) const;

private:
    void loadLocale(const std::string& locale);

    std::map<std::string, std::string> translations;
};

namespace localization {

// The compiled-in catalog set "locale": the file's bytes when it exists.
bool findLocaleFile(std::string_view name, std::string_view& content);

// The locale of the catalog that serves a preferred language: the one named exactly
// ("de-DE"), else the main catalog of its language ("de" and "de-LU" give "de-DE", "pt"
// gives "pt-PT", "en" gives "en-US"); none when no catalog fits.
std::optional<std::string> catalogForLanguage(std::string_view language);

} // namespace localization
