#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Byte-wise case conversion through the "en_US.UTF8" locale's ctype facet (the classic
// locale where that one is not installed); ASCII letters always convert as usual.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// Same length and every byte pair equal after toupper().
bool compareNoCase(std::string_view a, std::string_view b);

struct CaseInsensitiveCompare {
    bool operator()(std::string_view a, std::string_view b) const { return compareNoCase(a, b); }
};

// Lexicographic order on tolower() bytes; a proper prefix orders first.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

struct CaseInsensitiveHash {
    std::size_t operator()(std::string_view s) const;
};

bool startsWith(std::string_view s, std::string_view prefix);
std::string trim(std::string_view s);

// Splits at single spaces outside double quotes; quotes are kept and empty pieces too.
std::vector<std::string> splitQuotedStrings(std::string_view s);

// A fresh draw from /dev/urandom-seeded mt19937 on every call, 0..255.
std::uint8_t randomByte();
// 2*n lowercase hex digits from n random bytes.
std::string generateHex(std::size_t n);
// 32 lowercase hex digits.
std::string createHexId();

} // namespace util
