#include "vantor/Containment.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>
#include <string_view>
#include <utility>

#include "vantor/Release.h"

namespace vantor {

using tarnex::filesystem::path;

namespace {

// Links are followed at most this often while resolving one target, as the system does.
constexpr int kMaxLinkHops = 40;

bool hasParentComponent(const path& p) {
    for (const std::string& c : p.components) {
        if (c == "..")
            return true;
    }
    return false;
}

bool isControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// The system cuts a name at a NUL byte ("..\0" becomes ".."), and no release needs a control
// character in a name.
bool hasControlCharacter(const path& p) {
    for (const std::string& c : p.components) {
        if (std::any_of(c.begin(), c.end(), isControlCharacter))
            return true;
    }
    return std::any_of(p.root.begin(), p.root.end(), isControlCharacter);
}

} // namespace

std::string shownPath(const path& p) {
    std::ostringstream out;
    out << p;
    std::string text;
    for (const char c : out.str()) {
        if (isControlCharacter(c)) {
            static constexpr char digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            text += "\\x";
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 0xf]);
        } else {
            text.push_back(c);
        }
    }
    return text;
}

std::optional<std::string> pathProblem(const path& p, bool isFolder) {
    if (!p.root.empty() || hasParentComponent(p) || (p.empty() && !isFolder))
        return "path " + shownPath(p) + " is not inside the folder";
    if (hasControlCharacter(p))
        return "path " + shownPath(p) + " holds a control character";
    return std::nullopt;
}

namespace {

// Where following the link at `link` leads, resolved against the release's own links the
// way the system would resolve it once they are on disk. False when the walk climbs above
// the component folder, meets an absolute link, or runs in circles.
bool resolvesInside(const release& r, const path& link, const path& target) {
    if (!target.root.empty())
        return false;
    std::vector<std::string> resolved = link.parent_path().components;
    std::deque<std::string> pending(target.components.begin(), target.components.end());
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (resolved.empty())
                return false;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(name));
        if (pending.empty())
            break; // the final name is not followed: a link there is checked on its own
        const auto hop = r.symlinks.find(path(resolved.begin(), resolved.end(), std::string()));
        if (hop == r.symlinks.end())
            continue;
        if (++hops > kMaxLinkHops || !hop->second.root.empty())
            return false;
        resolved.pop_back();
        pending.insert(pending.begin(), hop->second.components.begin(), hop->second.components.end());
    }
    return true;
}

// The kinds of entry each path of a release is, by the path's components joined with NUL
// (which no component holds unnoticed: such a path fails its own check). An open-addressing
// table over one buffer of keys: a release holds tens of thousands of paths, each of their
// ancestors is asked about, and a node and a string per path cost more than the questions.
class path_kinds {
public:
    explicit path_kinds(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        slots_.resize(capacity);
    }

    // The kinds of the path whose key is `key`, added with none if new; at most `expected`
    // keys are ever added, so the table is never more than half full.
    unsigned& at(std::string_view key) {
        const std::size_t h = std::hash<std::string_view>{}(key);
        slot& s = probe(key, h);
        if (s.length == 0) {
            s.hash = h;
            s.offset = keys_.size();
            s.length = key.size() + 1; // never 0: 0 marks a free slot
            keys_.append(key);
        }
        return s.kinds;
    }
    unsigned* find(std::string_view key) {
        slot& s = probe(key, std::hash<std::string_view>{}(key));
        return s.length != 0 ? &s.kinds : nullptr;
    }

private:
    struct slot {
        std::size_t hash = 0;
        std::size_t offset = 0;
        std::size_t length = 0; // the key's length + 1; 0: free
        unsigned kinds = 0;
    };

    slot& probe(std::string_view key, std::size_t h) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.length == 0 ||
                (s.hash == h && s.length == key.size() + 1 && keys_.compare(s.offset, key.size(), key) == 0))
                return s;
        }
    }

    std::string keys_;
    std::vector<slot> slots_;
};

} // namespace

std::vector<std::string> containmentProblems(const release& r) {
    enum : unsigned { kFile = 1, kLink = 2, kFolder = 4, kHolding = 8 };
    path_kinds kinds(r.files.size() + r.symlinks.size() + r.directories.size());
    std::string key;
    auto keyOf = [&key](const path& p) -> std::string_view {
        key = p.root;
        for (const std::string& c : p.components) {
            key += '\0';
            key += c;
        }
        return key;
    };
    for (const path& directory : r.directories)
        kinds.at(keyOf(directory)) |= kFolder;
    // The table's slots never move: each file's and link's kinds are kept for the last pass.
    std::vector<unsigned*> fileKinds, linkKinds;
    fileKinds.reserve(r.files.size());
    for (const auto& [file, entry] : r.files)
        *fileKinds.emplace_back(&kinds.at(keyOf(file))) |= kFile;
    linkKinds.reserve(r.symlinks.size());
    for (const auto& [link, target] : r.symlinks)
        *linkKinds.emplace_back(&kinds.at(keyOf(link))) |= kLink;

    std::vector<std::string> problems;
    // Links and files that other entries lie below (the system would follow the link, or
    // fail half-way through an update at the file). The ancestors are looked at from the
    // nearest one up, as far as the first that is only a folder: that folder is examined
    // itself, its own ancestors with it.
    std::string ancestor;
    auto examine = [&](const path& p, bool isFolder) {
        if (std::optional<std::string> problem = pathProblem(p, isFolder))
            problems.push_back(std::move(*problem));
        if (p.components.size() < 2)
            return;
        ancestor = keyOf(p);
        for (std::size_t i = p.components.size() - 1; i-- > 0;) {
            ancestor.resize(ancestor.size() - p.components[i + 1].size() - 1);
            unsigned* found = kinds.find(ancestor);
            if (found && (*found & (kFile | kLink)))
                *found |= kHolding;
            else if (found && (*found & kFolder))
                break;
        }
    };
    for (const path& directory : r.directories)
        examine(directory, true);
    for (const auto& [file, entry] : r.files)
        examine(file, false);
    for (const auto& [link, target] : r.symlinks)
        examine(link, false);

    std::size_t index = 0;
    for (const auto& [file, entry] : r.files) {
        const unsigned kind = *fileKinds[index++];
        if (kind & kHolding)
            problems.push_back("file " + shownPath(file) + " has other entries below it");
        else if (kind & kFolder)
            problems.push_back("file " + shownPath(file) + " is also a folder");
        if (kind & kLink)
            problems.push_back("path " + shownPath(file) + " is both a file and a symlink");
    }
    index = 0;
    for (const auto& [link, target] : r.symlinks) {
        if (hasControlCharacter(target))
            problems.push_back("symlink " + shownPath(link) + " target " + shownPath(target) + " holds a control character");
        else if (!resolvesInside(r, link, target))
            problems.push_back("symlink " + shownPath(link) + " target " + shownPath(target) + " points outside the folder");
        const unsigned kind = *linkKinds[index++];
        if (kind & kHolding)
            problems.push_back("symlink " + shownPath(link) + " has other entries below it");
        else if (kind & kFolder)
            problems.push_back("symlink " + shownPath(link) + " is also a folder");
    }
    return problems;
}

} // namespace vantor
