#include "utils/StringUtils.h"

#include <cctype>
#include <functional>
#include <locale>
#include <random>

namespace util {

namespace {

const std::ctype<char>& conversionFacet() {
    static const std::locale locale = [] {
        try {
            return std::locale("en_US.UTF8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<char>>(locale);
}

} // namespace

std::string toLower(std::string_view s) {
    std::string out(s);
    conversionFacet().tolower(out.data(), out.data() + out.size());
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    conversionFacet().toupper(out.data(), out.data() + out.size());
    return out;
}

bool compareNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

std::size_t CaseInsensitiveHash::operator()(std::string_view s) const {
    return std::hash<std::string>{}(toLower(s));
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1])))
        --end;
    return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> splitQuotedStrings(std::string_view s) {
    std::vector<std::string> pieces;
    std::string current;
    bool quoted = false;
    for (char c : s) {
        if (c == ' ' && !quoted) {
            pieces.push_back(std::move(current));
            current.clear();
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        current.push_back(c);
    }
    pieces.push_back(std::move(current));
    return pieces;
}

std::uint8_t randomByte() {
    std::random_device device("/dev/urandom");
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> distribution(0, 255);
    return static_cast<std::uint8_t>(distribution(engine));
}

std::string generateHex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = randomByte();
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

std::string createHexId() {
    return generateHex(16);
}

} // namespace util
