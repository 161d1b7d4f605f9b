#include "utils/StringUtils.h"

#include <cctype>
#include <functional>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <sys/random.h>
#include <unistd.h>

namespace util {

namespace {

// ASCII only, whatever the process locale: under tr_TR, for one, toupper('i') is not 'I', and
// names of the protocol ("FILE", "ID") would stop matching.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = asciiUpper(c);
    return out;
}

bool compareNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(asciiLower(a[i]));
        const auto cb = static_cast<unsigned char>(asciiLower(b[i]));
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

namespace {

// splitmix64 over a process-wide counter: lock-free, never fails, and distinct values on
// every thread. Only used when the kernel gives no random bytes.
std::uint64_t fallbackRandom() noexcept {
    static std::atomic<std::uint64_t> state{
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 1) ^
        reinterpret_cast<std::uintptr_t>(&state)};
    // The process id keeps a forked child from repeating its parent's values.
    std::uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL +
                      (static_cast<std::uint64_t>(::getpid()) << 32);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// getrandom(2) needs no file descriptor, so it works when the process has none left. It
// does not block: before the kernel's pool is ready (early boot) the fallback is used.
void fillRandom(std::uint8_t* out, std::size_t size) noexcept {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(out + filled, size - filled, GRND_NONBLOCK);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    for (; filled < size; ++filled)
        out[filled] = static_cast<std::uint8_t>(fallbackRandom());
}

} // namespace

std::uint8_t randomByte() {
    std::uint8_t b = 0;
    fillRandom(&b, 1);
    return b;
}

std::string generateHex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    std::uint8_t bytes[64];
    for (std::size_t done = 0; done < n;) {
        const std::size_t chunk = std::min(n - done, sizeof bytes);
        fillRandom(bytes, chunk);
        for (std::size_t i = 0; i < chunk; ++i) {
            out.push_back(digits[bytes[i] >> 4]);
            out.push_back(digits[bytes[i] & 0xf]);
        }
        done += chunk;
    }
    return out;
}

std::string createHexId() {
    return generateHex(16);
}

} // namespace util
