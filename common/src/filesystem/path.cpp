/*
 * Splits path text into a root and a list of names, and writes that pair back as text in three
 * notations. Each narrow parser takes off the root its notation knows and hands the rest to one
 * shared splitter; wide text becomes UTF-8 first and then takes the same way. Joining, normalising
 * and the file name queries work on the list alone. The comparisons at the end share one byte
 * comparison, so they agree on which paths are equal, though not on the order.
 */
#include "filesystem/path.h"

#include <utf8.h>

#include <algorithm>
#include <ostream>

namespace tarnex::filesystem {

namespace {

// Appends the names of text[start..] to p, cut at any character of separators; empty
// names and "." are dropped.
void appendComponents(path& p, std::string_view text, std::size_t start, std::string_view separators) {
    if (start >= text.size())
        return;
    const std::string_view rest = text.substr(start);
    // Room for them at once: there is at most one name more than there are separators.
    const auto isSeparator = [separators](char c) { return separators.find(c) != std::string_view::npos; };
    // Counts separators, not names, so this is an upper bound: "usr/lib//x" has three separators,
    // reserves four places and fills three.
    const std::size_t separatorCount = separators.size() == 1
                                           ? static_cast<std::size_t>(std::count(rest.begin(), rest.end(), separators[0]))
                                           : static_cast<std::size_t>(std::count_if(rest.begin(), rest.end(), isSeparator));
    // A path grown a name at a time (operator/=) still grows geometrically.
    const std::size_t needed = p.components.size() + separatorCount + 1;
    if (needed > p.components.capacity())
        p.components.reserve(p.components.empty() ? needed : std::max(needed, 2 * p.components.capacity()));
    for (std::size_t i = 0; i < rest.size();) {
        // Skips a whole run of separators, which is why "a//b" gives two names and a trailing
        // separator gives no empty one.
        i = rest.find_first_not_of(separators, i);
        if (i == std::string_view::npos)
            break;
        std::size_t end = rest.find_first_of(separators, i);
        if (end == std::string_view::npos)
            end = rest.size();
        if (const std::string_view name = rest.substr(i, end - i); name != ".")
            p.components.emplace_back(name);
        i = end;
    }
}

std::string toUtf8(std::wstring_view text) {
    std::string out;
    // Exact for ASCII only; other code units need up to three bytes, and the string then grows by
    // itself.
    out.reserve(text.size());
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

// Separators go only between names, never first or last, so the writers below add whatever belongs
// after a root themselves.
std::string join(const std::vector<std::string>& components, char separator) {
    std::string out;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            out += separator;
        out += components[i];
    }
    return out;
}

// Byte order with unsigned bytes, a proper prefix first.
int compareBytes(const std::string& a, const std::string& b) {
    // std::string::compare uses char_traits<char>, which compares as unsigned char.
    int c = a.compare(b);
    // std::string::compare promises only a sign, while path::compare hands this value on as
    // exactly -1, 0 or +1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The reference points into p and is valid only while p lives unchanged.
const std::string& fileName(const path& p) {
    return p.components.empty() ? p.root : p.components.back();
}

} // namespace

path path::fromUnixyPath(std::string_view text) {
    path p;
    std::size_t start = 0;
    // One slash makes the root; further ones fall to the splitter, so "//usr" reads like "/usr".
    if (!text.empty() && text[0] == '/') {
        p.root = "/";
        start = 1;
    }
    appendComponents(p, text, start, "/");
    return p;
}

path path::fromWindowsPath(std::string_view text) {
    path p;
    std::size_t start = 0;
    // The colon in second place alone marks a drive, and its letter keeps its case: "C:\Games\x"
    // gives root "C" and the names Games and x.
    if (text.size() >= 2 && text[1] == ':') {
        p.root = std::string(1, text[0]);
        start = 2;
    } else if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
        // Server and share are not part of the root; they become the first two components.
        p.root = "\\\\";
        start = 2;
    }
    appendComponents(p, text, start, "\\/");
    return p;
}

path path::fromAbstractPath(std::string_view text) {
    path p;
    std::size_t start = 0;
    if (!text.empty() && text[0] == '/') {
        // In this form the first name after the slash is the root, so the POSIX root needs a
        // second slash: "//usr" has root "/" and the name usr, while "/C/Games" has root "C" and
        // the name Games.
        if (text.size() == 1 || text[1] == '/') {
            p.root = "/";
            start = 1;
        } else {
            std::size_t slash = text.find('/', 1);
            // "/C" has no second slash: all of the rest is the root, and the splitter gets a start
            // at the end of the text and adds nothing.
            if (slash == std::string_view::npos)
                slash = text.size();
            p.root = std::string(text.substr(1, slash - 1));
            start = slash;
        }
    }
    appendComponents(p, text, start, "/");
    return p;
}

// Converting before splitting cannot create false separators, since no byte of a multi-byte UTF-8
// sequence equals an ASCII character. The names are copied out before the temporary string dies.
path path::fromUnixyPath(std::wstring_view text) { return fromUnixyPath(toUtf8(text)); }
path path::fromWindowsPath(std::wstring_view text) { return fromWindowsPath(toUtf8(text)); }
path path::fromAbstractPath(std::wstring_view text) { return fromAbstractPath(toUtf8(text)); }

std::string path::toUnixyPath() const {
    if (root.empty())
        return components.empty() ? "." : join(components, '/');
    // Any root, a drive included, is written as the one POSIX root.
    return "/" + join(components, '/');
}

std::string path::toWindowsPath() const {
    if (root.empty())
        return components.empty() ? "." : join(components, '\\');
    // This root already ends in a backslash, so the names follow it directly.
    if (root == "\\\\")
        return root + join(components, '\\');
    return root + ":" + (components.empty() ? "" : "\\") + join(components, '\\');
}

std::string path::toAbstractPath() const {
    std::string out;
    if (!root.empty()) {
        // Root "/" with usr and lib becomes "///usr/lib", which fromAbstractPath reads back to the
        // same root and names.
        out = "/" + root;
        if (!components.empty())
            out += '/';
    }
    return out + join(components, '/');
}

path path::operator/(const path& other) const {
    if (!other.root.empty())
        return other;
    // Inserting into a copy keeps the iterators of other valid even when a path is joined with
    // itself.
    path result = *this;
    result.components.insert(result.components.end(), other.components.begin(), other.components.end());
    return result;
}

path path::operator/(std::string_view text) const { return *this / fromUnixyPath(text); }

path& path::operator/=(std::string_view text) {
    // Parsed completely before anything changes, so text may even view one of this path's own
    // components.
    path other = fromAbstractPath(text);
    if (!other.root.empty())
        *this = std::move(other);
    else
        components.insert(components.end(), std::make_move_iterator(other.components.begin()),
                          std::make_move_iterator(other.components.end()));
    return *this;
}

// One pass that steps back after each removal: "a/../../b" loses "a/..", then keeps the other ".."
// because nothing before it can cancel it, and ends as "../b". With root "/" the result is "/b".
path path::lexically_normal() const {
    path result = *this;
    auto& c = result.components;
    std::size_t i = 0;
    while (i < c.size()) {
        if (c[i] == ".") {
            // The index stays, because the next name has moved into this place.
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (c[i] == ".." && i > 0 && c[i - 1] != "..") {
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(i - 1), c.begin() + static_cast<std::ptrdiff_t>(i + 1));
            // Two names went, so the next unread one now stands at i - 1.
            --i;
        } else {
            ++i;
        }
    }
    // After the loop a ".." can stand only at the front, so dropping the leading run drops them
    // all.
    if (!result.root.empty()) {
        auto firstName = std::find_if(c.begin(), c.end(), [](const std::string& s) { return s != ".."; });
        c.erase(c.begin(), firstName);
    }
    return result;
}

std::string path::stem() const {
    const std::string& name = fileName(*this);
    // Only the last dot counts: "a.tar.gz" has stem "a.tar" and extension ".gz". The two together
    // always give back the full name.
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

std::string path::extension() const {
    const std::string& name = fileName(*this);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return name.substr(dot);
}

path path::parent_path() const {
    if (components.empty())
        return {};
    return path(components.begin(), components.end() - 1, root);
}

// By the rule of operator/, a rooted name replaces the whole path, folder included.
void path::replace_filename(const path& name) { *this = parent_path() / name; }

void path::erase_first_n(std::size_t n) {
    if (n == 0)
        return;
    root.clear();
    // A count beyond the end is cut to the size and leaves an empty path.
    components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(std::min(n, components.size())));
}

// Comparing by name differs from comparing text: "a/b" sorts before "a-b" because "a" is a prefix
// of "a-b", although '-' is a smaller byte than '/'.
int path::compare(const path& other) const {
    if (int c = compareBytes(root, other.root))
        return c;
    std::size_t shared = std::min(components.size(), other.components.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (int c = compareBytes(components[i], other.components[i]))
            return c;
    }
    if (components.size() != other.components.size())
        return components.size() < other.components.size() ? -1 : 1;
    return 0;
}

bool fast_path_compare::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size())
        return a.components.size() < b.components.size();
    // Neighbours in a tree share their leading names, so starting at the end tends to find a
    // difference sooner. The test before the decrement keeps the unsigned index from wrapping.
    for (std::size_t i = a.components.size(); i-- > 0;) {
        if (int c = compareBytes(a.components[i], b.components[i]))
            return c < 0;
    }
    return compareBytes(a.root, b.root) < 0;
}

// Walking this order meets everything inside a folder before the folder itself, as removal needs.
bool longest_path_first::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size())
        return a.components.size() > b.components.size();
    return a.compare(b) < 0;
}

// The reverse by depth: a folder comes before its contents, as creation needs.
bool shortest_path_first::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size())
        return a.components.size() < b.components.size();
    return a.compare(b) < 0;
}

std::ostream& operator<<(std::ostream& out, const path& p) {
    std::string text = p.toUnixyPath();
    if (text.find(' ') != std::string::npos)
        return out << '\'' << text << '\'';
    return out << text;
}

} // namespace tarnex::filesystem
