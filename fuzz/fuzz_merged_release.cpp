// Two release manifests of one component (the input split at its first "\n--\n"), each read
// as the update reads it, merged as the update merges them, and the containment rule over the
// merge. Whenever the rule passes, the merge is resolved again here, independently, and every
// path and link target must stay inside the component folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"
#include "vantor/Manifests.h"
#include "vantor/Release.h"
#include "vantor/VantorUpdate.h"

namespace {

using tarnex::filesystem::path;
using Names = std::vector<std::string>;

constexpr std::string_view kSeparator = "\n--\n";

[[noreturn]] void fail(const char* what, const path& p) {
    std::fprintf(stderr, "invariant broken: %s: %s\n", what, p.toUnixyPath().c_str());
    std::abort();
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A name the system would take as written, naming an entry inside the folder it is in.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && std::none_of(name.begin(), name.end(), isControl);
}

enum class Outcome { Inside, Outside, TooManyLinks };

// Resolves `names` from the folder `at` (names below the component folder) as the kernel
// would once the release is on disk: every link of the release is followed, the last name
// included. A walk through more than `budget` links would end in ELOOP there.
Outcome walk(const vantor::release& r, Names& at, const Names& names, int& budget) {
    for (const std::string& name : names) {
        if (name == ".")
            continue;
        if (name == "..") {
            if (at.empty())
                return Outcome::Outside;
            at.pop_back();
            continue;
        }
        at.push_back(name);
        const auto link = r.symlinks.find(path(at.begin(), at.end(), std::string()));
        if (link == r.symlinks.end())
            continue;
        if (--budget < 0)
            return Outcome::TooManyLinks;
        if (!link->second.root.empty())
            return Outcome::Outside;
        at.pop_back();
        if (const Outcome o = walk(r, at, link->second.components, budget); o != Outcome::Inside)
            return o;
    }
    return Outcome::Inside;
}

void checkPath(const vantor::release& r, const path& p, bool mayBeTheFolder) {
    if (!p.root.empty())
        fail("absolute path passed", p);
    if (p.components.empty() && !mayBeTheFolder)
        fail("the folder itself passed as a file or link", p);
    for (const std::string& name : p.components) {
        if (!plainName(name))
            fail("a path with a name that is not plain passed", p);
    }
    // Nothing may be reached through a link or lie below a file.
    for (std::size_t n = 1; n < p.components.size(); ++n) {
        const path ancestor(p.components.begin(), p.components.begin() + static_cast<std::ptrdiff_t>(n), std::string());
        if (r.symlinks.count(ancestor) || r.files.count(ancestor))
            fail("a path below a link or a file passed", p);
    }
}

void checkInvariant(const vantor::release& r) {
    for (const path& d : r.directories) {
        checkPath(r, d, true);
        if (r.files.count(d) || r.symlinks.count(d))
            fail("a folder that is also a file or link passed", d);
    }
    for (const auto& [f, entry] : r.files) {
        checkPath(r, f, false);
        if (r.symlinks.count(f))
            fail("a file that is also a link passed", f);
    }
    for (const auto& [link, target] : r.symlinks) {
        checkPath(r, link, false);
        for (const std::string& name : target.components) {
            if (std::any_of(name.begin(), name.end(), isControl))
                fail("a link target with a control character passed", link);
        }
        if (!target.root.empty())
            fail("an absolute link target passed", link);
        Names at = link.parent_path().components;
        int budget = 1000;
        if (walk(r, at, target.components, budget) == Outcome::Outside)
            fail("a link that leads outside the folder passed", link);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantor::init();
    // Every rejected input logs and prints; keep neither (the log would buffer forever).
    logging::setLogHandler([](std::string_view) {});
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find(kSeparator);
    const std::string first(input.substr(0, split));
    const std::string second(split == std::string_view::npos ? std::string_view()
                                                             : input.substr(split + kSeparator.size()));
    vantor::release merged;
    vantor::mergeManifests(merged, vantor::release::fromVantorManifestContents(first));
    vantor::mergeManifests(merged, vantor::release::fromVantorManifestContents(second));
    if (merged.valid && vantor::containmentProblems(merged).empty())
        checkInvariant(merged);
    return 0;
}
