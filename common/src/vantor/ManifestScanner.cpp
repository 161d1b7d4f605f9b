/*
 * Parses a release manifest in a single forward pass, filling the model as it reads. A
 * cursor-based scanner supplies the tokens, and its object loop hands each key to a callback that
 * must consume the value; nested callbacks follow the document down through files, entries and
 * downloads. A false result from any level travels straight up and ends the scan with no manifest,
 * so a partly filled model is not returned.
 */
#include "vantor/ManifestScanner.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace vantor {

namespace {

// One pass over the text. Every method returns false at the first thing it does not take;
// the caller then gives up on the whole text.
class Scanner {
public:
    // Holds pointers into the text, which must outlive the scanner and the views it gives out.
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool atEnd() {
        skipBlanks();
        return p_ == end_;
    }

    // A failed take moves past blanks only, so the caller can try another character at the same
    // place, as object does with a comma and then a closing brace.
    bool take(char c) {
        skipBlanks();
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }

    // A string with no escape and no control character.
    bool string(std::string_view& out) {
        if (!take('"'))
            return false;
        const char* begin = p_;
        // Stops at the first quote, even an escaped one; the backslash before it then lies inside
        // the range checked below, and the string is refused.
        const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
        if (!quote)
            return false;
        const char* stop = static_cast<const char*>(quote);
        for (const char* c = begin; c != stop; ++c) {
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed
            // and be taken for control characters.
            if (*c == '\\' || static_cast<unsigned char>(*c) < 0x20)
                return false;
        }
        out = std::string_view(begin, static_cast<std::size_t>(stop - begin));
        p_ = stop + 1;
        return true;
    }

    // Plain decimal digits, no sign, fraction, exponent or leading zero, that fit 64 bits.
    bool unsignedNumber(std::uint64_t& out) {
        skipBlanks();
        const char* begin = p_;
        std::uint64_t value = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            // Tests before multiplying, as unsigned arithmetic would wrap silently. After
            // 1844674407370955161, a digit 5 gives exactly the 64-bit maximum and passes; for a 6
            // the limit drops to 1844674407370955160, and the number is refused.
            if (value > (UINT64_MAX - digit) / 10)
                return false;
            value = value * 10 + digit;
            ++p_;
        }
        const auto digits = p_ - begin;
        // Takes 0 but not 007. For 1.5 or 1e3 the digits stop at the point or the letter, which
        // cannot end a value; -1 yields no digits at all.
        if (digits == 0 || (digits > 1 && *begin == '0') || !endsValue())
            return false;
        out = value;
        return true;
    }

    bool boolean(bool& out) {
        skipBlanks();
        if (word("true"))
            out = true;
        else if (word("false"))
            out = false;
        else
            return false;
        // Refuses a longer word that merely starts with a literal, such as trueish.
        return endsValue();
    }

    // An object whose members `member(key)` reads, each one a value after the colon.
    template <typename Member>
    bool object(Member&& member) {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        // A key must follow each comma, so a trailing one, as in {"a":1,}, fails when string finds
        // the brace.
        do {
            std::string_view key;
            if (!string(key) || !take(':') || !member(key))
                return false;
        } while (take(','));
        return take('}');
    }

private:
    void skipBlanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool word(std::string_view w) {
        // The length is compared first so that memcmp stays within the text.
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
            return false;
        p_ += w.size();
        return true;
    }

    // What may follow a number or literal inside an object.
    bool endsValue() const {
        return p_ != end_ && (*p_ == ',' || *p_ == '}' || *p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t');
    }

    const char* p_;
    const char* end_;
};

// Field names as the model spells them; each may come once.
class Fields {
public:
    // Each name has its own bit within an object. A repeated name gives false here, matches none
    // of the caller's other names and so reaches the caller's final return false.
    bool first(std::string_view key, std::string_view name, unsigned bit) {
        if (key != name || (seen_ & bit))
            return false;
        seen_ |= bit;
        return true;
    }

private:
    unsigned seen_ = 0;
};

// No field is required: one that is absent leaves the member as it was, so an empty object is
// accepted.
bool scanDownload(Scanner& in, Downloadable& download) {
    Fields fields;
    return in.object([&](std::string_view key) {
        std::string_view text;
        if (fields.first(key, "sha1", 1)) {
            if (!in.string(text))
                return false;
            download.sha1 = std::string(text);
            return true;
        }
        if (fields.first(key, "size", 2)) {
            std::uint64_t size = 0;
            if (!in.unsignedNumber(size))
                return false;
            download.size = size;
            return true;
        }
        if (fields.first(key, "url", 4)) {
            if (!in.string(text))
                return false;
            download.url = std::string(text);
            return true;
        }
        return false;
    });
}

bool scanEntry(Scanner& in, SourceEntry& entry) {
    Fields fields;
    return in.object([&](std::string_view key) {
        std::string_view text;
        if (fields.first(key, "downloads", 1)) {
            std::map<std::string, Downloadable>& downloads = entry.downloads;
            return in.object([&](std::string_view encoding) {
                // A repeated encoding is refused instead of overwriting the first. The slot stays
                // valid while it is filled, as map nodes do not move.
                const auto [slot, inserted] = downloads.try_emplace(std::string(encoding));
                return inserted && scanDownload(in, slot->second);
            });
        }
        if (fields.first(key, "type", 2)) {
            // Read into a local, so the entry changes only once the text has proved to be a known
            // type.
            SourceType type = SourceType::File;
            if (!in.string(text) || !reflection::fromString(text, type))
                return false;
            entry.type = type;
            return true;
        }
        if (fields.first(key, "executable", 4)) {
            bool executable = false;
            if (!in.boolean(executable))
                return false;
            entry.executable = executable;
            return true;
        }
        if (fields.first(key, "target", 8)) {
            if (!in.string(text))
                return false;
            entry.target = std::string(text);
            return true;
        }
        return false;
    });
}

} // namespace

std::optional<ReleaseManifest> scanPlainReleaseManifest(std::string_view text) {
    Scanner in(text);
    ReleaseManifest manifest{};
    bool sawFiles = false;
    const bool read = in.object([&](std::string_view key) {
        if (key != "files" || sawFiles)
            return false;
        sawFiles = true;
        std::map<std::string, SourceEntry>& files = manifest.files;
        return in.object([&](std::string_view name) {
            if (name.empty())
                return false;
            // The publisher writes the paths in order: most land at the end without a search.
            std::map<std::string, SourceEntry>::iterator slot;
            // The comparison is strict, so a name equal to the last one goes to the branch below,
            // where try_emplace finds the duplicate. After "a" and "c", "d" is appended, while "b"
            // is searched for its place.
            if (files.empty() || files.rbegin()->first < name) {
                slot = files.emplace_hint(files.end(), std::string(name), SourceEntry{});
            } else {
                bool inserted = false;
                std::tie(slot, inserted) = files.try_emplace(std::string(name));
                if (!inserted)
                    return false;
            }
            return scanEntry(in, slot->second);
        });
    });
    // An empty object is refused because it has no files member, but an empty files object gives a
    // manifest without entries. Anything except blanks after the closing brace is refused too.
    if (!read || !sawFiles || !in.atEnd())
        return std::nullopt;
    return manifest;
}

} // namespace vantor
