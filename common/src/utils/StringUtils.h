#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Case conversion and the comparisons below fold the ASCII letters only, as the C locale does,
// whatever locale the process runs under; every other byte stays as it is.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// Same length and every byte pair equal after ASCII folding.
bool compareNoCase(std::string_view a, std::string_view b);

struct CaseInsensitiveCompare {
    bool operator()(std::string_view a, std::string_view b) const { return compareNoCase(a, b); }
};

// Lexicographic order on ASCII-lowered bytes (unsigned); a proper prefix orders first.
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

// Random bytes from getrandom(2), which needs no file descriptor; where the kernel gives
// none, from a per-process seeded generator. Never fails and never throws.
std::uint8_t randomByte();
// 2*n lowercase hex digits from n random bytes (allocates; only that can throw).
std::string generateHex(std::size_t n);
// 32 lowercase hex digits.
std::string createHexId();

} // namespace util
