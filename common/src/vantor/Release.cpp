#include "vantor/Release.h"
#include "vantor/SHA1.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace vantor {

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::fast_path_compare;
using tarnex::filesystem::path;

namespace {

void addAncestors(release& r, const path& p) {
    for (path parent = p.parent_path(); !parent.empty(); parent = parent.parent_path())
        r.directories.insert(parent);
}

std::optional<std::string> readWholeFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    const std::uint64_t size = fs.file_size(file, ec);
    if (ec)
        return std::nullopt;
    // Anything but a regular file (a folder, say) has no size; reading "all of it" would
    // ask for 2^64 bytes.
    if (size == static_cast<std::uint64_t>(-1)) {
        ec = tarnex::filesystem::error_from_errno(EINVAL);
        return std::nullopt;
    }
    tarnex::filesystem::file_handle handle = fs.open_file(file, "rb", ec);
    if (ec)
        return std::nullopt;
    std::string text;
    const bool read = fs.read_file(handle, text, static_cast<std::size_t>(size), ec);
    std::error_code closeError;
    fs.close_file(handle, closeError);
    if (!read || ec)
        return std::nullopt;
    ec.clear();
    return text;
}

} // namespace

release release::fromVantorManifest(const ReleaseManifest& manifest) { return fromVantorManifest(ReleaseManifest(manifest)); }

release release::fromVantorManifest(ReleaseManifest&& manifest) {
    release result;
    result.valid = true;
    // Standard error is unbuffered, and a release of many files may have a message for each:
    // they are written together at the end.
    std::ostringstream messages;
    // Distinct keys that are their components joined by '/' give distinct paths: only when
    // some key is written another way ("a//b", "./a") can two entries name one path.
    std::vector<path> paths;
    paths.reserve(manifest.files.size());
    bool allPlain = true;
    for (const auto& [key, entry] : manifest.files) {
        path& p = paths.emplace_back(path::fromUnixyPath(key));
        std::size_t length = p.components.empty() ? 0 : p.components.size() - 1;
        for (const std::string& c : p.components)
            length += c.size();
        allPlain = allPlain && !p.components.empty() && p.root.empty() && length == key.size();
    }
    std::set<path, fast_path_compare> seen;
    // Entries of one folder follow each other: its ancestors are added once for all of them.
    path lastParent;
    bool haveLastParent = false;
    auto addAncestorsOnce = [&](const path& p) {
        path parent = p.parent_path();
        if (haveLastParent && parent.components == lastParent.components && parent.root == lastParent.root)
            return;
        addAncestors(result, p);
        lastParent = std::move(parent);
        haveLastParent = true;
    };

    // The sources are gathered and sorted by content, then added to their map in order: an
    // insertion per file into a tree ordered by random digests was a good part of reading.
    // The sort moves only small keys; the sources stay where they were gathered.
    struct pending_source {
        std::uint64_t head; // the digest's first 16 hex digits, so most comparisons end here
        const std::string* sha1;
        std::size_t index; // into gathered: the order listed
    };
    std::vector<pending_source> pending;
    std::vector<source_entry> gathered;
    pending.reserve(manifest.files.size());
    gathered.reserve(manifest.files.size());
    std::vector<source_entry> fileSources;

    // Each entry is taken out of the manifest as it is read and its digests and URLs are
    // moved: the release reuses the manifest's memory instead of holding a copy beside it.
    std::size_t index = 0;
    for (auto next = manifest.files.begin(); next != manifest.files.end();) {
        auto node = manifest.files.extract(next++);
        SourceEntry& entry = node.mapped();
        path& p = paths[index++];
        if (!allPlain && !seen.insert(p).second) {
            messages << "we already have this path... " << shownPath(p) << '\n';
            result.valid = false;
            continue;
        }
        const SourceType type = entry.type;
        if (std::optional<std::string> problem = pathProblem(p, type == SourceType::Directory)) {
            messages << *problem << "..." << '\n';
            result.valid = false;
            continue;
        }
        if (tarnex::filesystem::names_temporary(p)) {
            messages << "path " << p << " uses the name prefix of the update's temporaries ("
                      << tarnex::filesystem::temporary_prefix << ")..." << '\n';
            result.valid = false;
            continue;
        }
        switch (type) {
        case SourceType::Link: {
            const std::optional<std::string>& target = entry.target;
            if (!target || target->empty()) {
                messages << "symlink " << p << " target is empty..." << '\n';
                result.valid = false;
                continue;
            }
            addAncestorsOnce(p);
            result.symlinks.emplace_hint(result.symlinks.end(), std::move(p), path::fromUnixyPath(*target));
            break;
        }
        case SourceType::Directory:
            addAncestorsOnce(p);
            result.directories.insert(std::move(p));
            break;
        case SourceType::File: {
            std::map<std::string, Downloadable>& downloads = entry.downloads;
            const auto raw = downloads.find("raw");
            if (raw == downloads.end()) {
                messages << "File " << p << " has no raw download entry." << '\n';
                result.valid = false;
                continue;
            }
            file_entry file;
            file.sha1 = std::move(raw->second.sha1);
            file.size = raw->second.size;
            file.permissions = *entry.executable ? permissions::executable : permissions::not_executable;
            // The digest names the staging file; anything but a digest could point elsewhere.
            if (!isSha1Digest(file.sha1)) {
                messages << "file " << p << " has an invalid SHA-1..." << '\n';
                result.valid = false;
                continue;
            }
            fileSources.clear();
            for (auto& [encoding, download] : downloads) {
                if (download.url.empty()) {
                    messages << "ignoring " << encoding << " source of " << p << " without an URL..." << '\n';
                    continue;
                }
                source_entry source;
                source.kind = source_entry::kDownload;
                CompressionType compression = CompressionType::Unknown;
                if (!reflection::fromString(encoding, compression))
                    compression = CompressionType::Unknown;
                source.compression = compression;
                // The raw download's digest is the file's, taken above; it is the same text.
                source.sha1 = &download == &raw->second ? file.sha1 : std::move(download.sha1);
                source.url = std::move(download.url);
                source.size = download.size;
                fileSources.push_back(std::move(source));
            }
            if (fileSources.empty()) {
                messages << "file " << p << ", has no downloads... it's pure bad." << '\n';
                result.valid = false;
                continue;
            }
            addAncestorsOnce(p);
            const std::string& sha1 =
                result.files.emplace_hint(result.files.end(), std::move(p), std::move(file))->second.sha1;
            std::uint64_t head = 0;
            std::from_chars(sha1.data(), sha1.data() + 16, head, 16);
            for (source_entry& source : fileSources) {
                pending.push_back({head, &sha1, gathered.size()});
                gathered.push_back(std::move(source));
            }
            break;
        }
        default:
            result.valid = false;
            continue;
        }
    }

    // The order listed breaks ties: of two sources that one set holds as one element, the
    // first listed stays.
    std::sort(pending.begin(), pending.end(), [](const pending_source& a, const pending_source& b) {
        if (a.head != b.head)
            return a.head < b.head;
        if (a.sha1 != b.sha1) {
            const int c = a.sha1->compare(*b.sha1);
            if (c != 0)
                return c < 0;
        }
        return a.index < b.index;
    });
    for (std::size_t i = 0; i < pending.size();) {
        source_set& sources = result.sources.emplace_hint(result.sources.end(), *pending[i].sha1, source_set())->second;
        const pending_source& first = pending[i];
        // A file's own sources share its digest's address; only two files of one content
        // need their digests compared.
        auto sameContent = [&first](const pending_source& p) {
            return p.sha1 == first.sha1 || (p.head == first.head && *p.sha1 == *first.sha1);
        };
        for (; i < pending.size() && sameContent(pending[i]); ++i)
            sources.insert(std::move(gathered[pending[i].index]));
    }

    for (const std::string& problem : containmentProblems(result)) {
        messages << problem << "..." << '\n';
        result.valid = false;
    }
    if (result.valid)
        result.directories.insert(path::fromAbstractPath("."));
    if (const std::string text = std::move(messages).str(); !text.empty())
        std::cerr << text << std::flush;
    return result;
}

release release::fromVantorManifestContents(const std::string& text) {
    std::optional<ReleaseManifest> manifest = readReleaseManifest(text);
    if (!manifest)
        return release();
    return fromVantorManifest(std::move(*manifest));
}

release release::fromVantorManifestFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    std::optional<std::string> text = readWholeFile(fs, file, ec);
    if (!text)
        return release();
    return fromVantorManifestContents(*text);
}

std::optional<product> product::fromVantorManifest(const ProductManifest& manifest) {
    return product{manifest};
}

std::optional<product> product::fromVantorManifestContents(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    std::optional<ProductManifest> manifest = readProductManifest(text);
    if (!manifest)
        return std::nullopt;
    return product{std::move(*manifest)};
}

std::optional<product> product::fromVantorManifestFile(base_filesystem& fs, const path& file, std::error_code& ec) {
    std::optional<std::string> text = readWholeFile(fs, file, ec);
    if (!text)
        return std::nullopt;
    return fromVantorManifestContents(*text);
}

std::optional<product_all_platforms> product_all_platforms::fromVantorManifest(
    const AllPlatformsProductManifest& manifest) {
    product_all_platforms result;
    for (const auto& [platform, products] : manifest)
        result.platforms.emplace(platform, product{products});
    return result;
}

std::optional<product_all_platforms> product_all_platforms::fromVantorManifestContents(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    std::optional<AllPlatformsProductManifest> manifest = readAllPlatformsProductManifest(text);
    if (!manifest)
        return std::nullopt;
    return fromVantorManifest(*manifest);
}

std::optional<product_all_platforms> product_all_platforms::fromVantorManifestFile(base_filesystem& fs,
                                                                                   const path& file,
                                                                                   std::error_code& ec) {
    std::optional<std::string> text = readWholeFile(fs, file, ec);
    if (!text)
        return std::nullopt;
    return fromVantorManifestContents(*text);
}

} // namespace vantor
