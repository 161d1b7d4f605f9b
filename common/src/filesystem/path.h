#pragma once

#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tarnex::filesystem {

// A path as a root plus a list of names, never as text. It reads and writes three textual
// forms: unixy (native here), Windows, and abstract (the system-neutral text stored in
// manifests and cache files). Nothing here touches the disk.
//
// After parsing no component is empty or ".", and none holds a separator of the parsed
// form; ".." stays an ordinary component until lexically_normal(). A path built from a
// component range is taken as given.
class path {
public:
    std::vector<std::string> components;
    // Empty for a relative path; "/" for the POSIX root; a drive letter (without the colon);
    // "\\\\" for a UNC prefix; or any name an abstract text gives it.
    std::string root;

    path() = default;

    template <class It>
    path(It first, It last, std::string root_) : components(first, last), root(std::move(root_)) {}

    // The wide overloads take every wide character as one UTF-16 code unit (low 16 bits),
    // convert to UTF-8 and parse that. An unpaired surrogate throws utf8::invalid_utf16.
    static path fromUnixyPath(std::string_view text);
    static path fromUnixyPath(std::wstring_view text);
    static path fromWindowsPath(std::string_view text);
    static path fromWindowsPath(std::wstring_view text);
    static path fromAbstractPath(std::string_view text);
    static path fromAbstractPath(std::wstring_view text);

    // The empty path writes "." in the unixy and Windows forms and "" in the abstract form.
    std::string toUnixyPath() const;
    std::string toWindowsPath() const;
    std::string toAbstractPath() const;

    bool empty() const { return root.empty() && components.empty(); }

    // A rooted right operand replaces the left one; otherwise the components are appended.
    // Joining never normalises.
    path operator/(const path& other) const;
    // The text is parsed in the unixy form.
    path operator/(std::string_view text) const;
    // The text is parsed in the abstract form; changes this path in place.
    path& operator/=(std::string_view text);

    // Removes "." and "name/.." pairs; ".." above a root is dropped.
    path lexically_normal() const;
    // Of the last component (the root's text when there is none); a leading dot is part of
    // the stem, so ".profile" has no extension.
    std::string stem() const;
    std::string extension() const;
    // All components but the last, same root; of a path without components, the empty path.
    path parent_path() const;
    // parent_path() joined with the name.
    void replace_filename(const path& name);
    // n >= 1 drops the root and the first n components.
    void erase_first_n(std::size_t n);

    // Roots first, then components pairwise, then the count; bytes compare unsigned.
    // Exactly -1, 0 or +1.
    int compare(const path& other) const;

    friend bool operator<(const path& a, const path& b) { return a.compare(b) < 0; }
    friend bool operator==(const path& a, const path& b) { return a.compare(b) == 0; }
};

// Fewer components first; at equal depth compare from the last component backwards, then
// the roots. Sets ordered by it iterate by depth.
struct fast_path_compare {
    bool operator()(const path& a, const path& b) const;
};

// More components first; at equal depth the natural order.
struct longest_path_first {
    bool operator()(const path& a, const path& b) const;
};

// Fewer components first; at equal depth the natural order.
struct shortest_path_first {
    bool operator()(const path& a, const path& b) const;
};

// The unixy form, in single quotes when it contains a space.
std::ostream& operator<<(std::ostream& out, const path& p);

} // namespace tarnex::filesystem
