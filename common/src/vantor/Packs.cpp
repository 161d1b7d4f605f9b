/*
 * Finds, writes and checks pack indexes, and plans which parts of packs to request for an update's
 * downloads. The planner repeats none of the reader's checks: it relies on contents in offset
 * order without gaps, and on a decoded size for each solid pack, so an index must pass
 * readPackIndex first. Planning matches pack contents to downloads by digest, encoding and size;
 * plain packs are then cut into spans by a recursive split, while solid packs are taken whole or
 * not at all. Nothing is kept between calls.
 */
#include "vantor/Packs.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <json/json.h>

#include "reflection/JsonParseContext.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/SHA1.h"

namespace vantor {

std::string packIndexUrl(const std::string& releaseManifestUrl) {
    // The suffix is looked for before any query or fragment, which is put back afterwards:
    // "r.json?x=1" becomes "r.packs.json?x=1". A base that is only ".json" gives an empty result
    // too.
    const std::size_t query = releaseManifestUrl.find_first_of("?#");
    const std::string base = releaseManifestUrl.substr(0, query);
    const std::string rest = query == std::string::npos ? std::string() : releaseManifestUrl.substr(query);
    constexpr std::string_view kSuffix = ".json";
    if (base.size() <= kSuffix.size() || base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return {};
    return base.substr(0, base.size() - kSuffix.size()) + ".packs.json" + rest;
}

std::string writePackIndex(const PackIndex& index) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, reflection::json::serialize(index)) + "\n";
}

std::optional<PackIndex> readPackIndex(const std::string& text, std::string& error) {
    reflection::json::ParseRootContext context([] { return std::string("packs"); });
    Json::Value value = reflection::json::valueFromString(text, context);
    PackIndex index;
    reflection::json::deserialize(index, value, context);
    // Parsing and deserializing report into the same context, so one test here covers both; only
    // the first entry of its error list reaches the caller.
    if (context.hasErrors()) {
        const auto& [location, message] = *context.getErrors().begin();
        error = location + ": " + message;
        return std::nullopt;
    }
    if (*index.version != kPackIndexVersion) {
        error = "its format version is " + std::to_string(*index.version) + ", not " +
                std::to_string(kPackIndexVersion);
        return std::nullopt;
    }
    for (const PackDescription& pack : index.packs) {
        if (!isSha1Digest(pack.sha1) || pack.url.empty()) {
            error = "a pack has no URL or no SHA-1 of 40 lowercase hex digits";
            return std::nullopt;
        }
        // A missing compression counts as Raw. The enumeration also has Unknown, which parses as a
        // valid name and so has to be refused here.
        const CompressionType kind = pack.compression.get().value_or(CompressionType::Raw);
        if (kind != CompressionType::Raw && kind != CompressionType::Lzma) {
            error = "the pack " + pack.url + " is neither raw nor LZMA";
            return std::nullopt;
        }
        const bool solid = kind == CompressionType::Lzma;
        // Solid and having a decoded size must go together; the dereferences of decodedSize below
        // and in planPackFetches depend on it.
        if (solid != pack.decodedSize.get().has_value()) {
            error = "the pack " + pack.url + " has a decoded size without being LZMA, or none as LZMA";
            return std::nullopt;
        }
        // A solid pack is held whole and decoded at once: both are bounded.
        if (solid && (*pack.decodedSize > kSolidPackMaxDecodedSize || *pack.size > kSolidPackMaxSize)) {
            error = "the LZMA pack " + pack.url + " is larger than " + std::to_string(kSolidPackMaxSize) +
                    " bytes or decodes to more than " + std::to_string(kSolidPackMaxDecodedSize);
            return std::nullopt;
        }
        // The contents tile the pack's bytes, or a solid pack's decoded stream.
        const std::uint64_t total = solid ? *pack.decodedSize : *pack.size;
        // End of the contents accepted so far. It never passes total, so "total - next" cannot
        // wrap, whereas adding a huge length to next could. With total 100, contents of 60 and 40
        // bytes at offsets 0 and 60 pass; a second length of 41 is refused, as only 40 bytes are
        // left.
        std::uint64_t next = 0;
        for (const PackedContent& content : pack.contents) {
            if (!isSha1Digest(content.sha1) ||
                (*content.compression != CompressionType::Raw &&
                 (solid || *content.compression != CompressionType::Lzma)) ||
                *content.offset != next || *content.length == 0 || *content.length > total - next) {
                error = "the contents of the pack " + pack.url +
                        " do not follow each other within its size, or one is not a raw or LZMA object";
                return std::nullopt;
            }
            next += *content.length;
        }
        // The loop refuses gaps, overlaps and overruns; bytes left over after the last content
        // show only here.
        if (next != total) {
            error = "the contents of the pack " + pack.url + " do not fill its size";
            return std::nullopt;
        }
    }
    return index;
}

bool isSolidPack(const PackDescription& pack) {
    return pack.compression.get().value_or(CompressionType::Raw) == CompressionType::Lzma;
}

// Both conditions must hold: 100 small downloads pay for a release of up to 800 files, but 63
// never do, however small the release.
bool packIndexWorthFetching(std::size_t smallDownloads, std::size_t releaseFiles) {
    constexpr std::size_t kMinSmallDownloads = 64;
    return smallDownloads >= kMinSmallDownloads && smallDownloads * 8 >= releaseFiles;
}

std::uint64_t packIndexMaxBytes(std::size_t releaseFiles) {
    // The cast comes before the multiplication so that the product is 64 bits wide even where
    // size_t is 32. For 1000 files the limit is 65536 + 512000 = 577536 bytes.
    return 64 * 1024 + 512 * static_cast<std::uint64_t>(releaseFiles);
}

namespace {

// Splits the pieces [begin, end) of one pack into spans worth a request (see planPackFetches).
void splitIntoFetches(const PackDescription& pack, std::vector<PackPiece>::const_iterator begin,
                      std::vector<PackPiece>::const_iterator end, std::vector<PackFetch>& out) {
    // The pieces must be in ascending offset order. This test also ends the recursion and covers
    // an empty range, for which "end - 1" below would be invalid.
    const auto count = static_cast<std::size_t>(end - begin);
    if (count < kMinPiecesPerFetch)
        return;
    const std::uint64_t first = begin->offset;
    const std::uint64_t last = (end - 1)->offset + (end - 1)->length;
    std::uint64_t needed = 0;
    for (auto it = begin; it != end; ++it)
        needed += it->length;
    // Dense enough: at least half of the span is wanted. Eight pieces of 10 bytes, four from
    // offset 0 and four from offset 1000, need 80 of 1040 bytes, so they are split at the gap of
    // 960; each half is then 40 of 40 and becomes a fetch.
    if (needed * 2 >= last - first) {
        out.push_back({pack.url, *pack.size, first, last, std::vector<PackPiece>(begin, end), false, {}, 0});
        return;
    }
    // Getting here means over half of the span is gaps, so some gap is above zero and the loop
    // finds one. The split point lies strictly inside the range, so both parts are non-empty and
    // the recursion ends.
    auto widest = begin + 1;
    std::uint64_t widestGap = 0;
    for (auto it = begin + 1; it != end; ++it) {
        const std::uint64_t gap = it->offset - ((it - 1)->offset + (it - 1)->length);
        if (gap > widestGap) {
            widestGap = gap;
            widest = it;
        }
    }
    splitIntoFetches(pack, begin, widest, out);
    splitIntoFetches(pack, widest, end, out);
}

} // namespace

std::vector<PackFetch> planPackFetches(const std::vector<const PackIndex*>& indexes,
                                       const std::vector<download_operation>& downloads,
                                       const std::vector<bool>& staged) {
    // What is wanted, by what a pack entry names: digest, encoding and size of the object;
    // for a solid pack, digest and size of the file.
    using Key = std::tuple<std::string_view, CompressionType, std::uint64_t>;
    // The keys view digests owned by `downloads`, which must outlive both maps. For downloads with
    // equal keys emplace keeps the first, so only that one can be matched to a pack.
    std::map<Key, std::size_t> wanted;
    std::map<Key, std::size_t> wantedFiles;
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const download_operation& op = downloads[i];
        if (staged[i] || (op.compression != CompressionType::Raw && op.compression != CompressionType::Lzma))
            continue;
        // A raw download's bytes are the file itself.
        const std::string& sha1 = op.compression == CompressionType::Raw ? op.file_sha1 : op.sha1;
        if (op.size < kPackedContentMaxSize)
            wanted.emplace(Key{sha1, op.compression, op.size}, i);
        // A long LZMA download stays a stream in staging, which a solid pack cannot give.
        if (op.file_size < kPackedContentMaxSize &&
            (op.compression == CompressionType::Raw || op.size < kResumableDownloadSize))
            wantedFiles.emplace(Key{op.file_sha1, CompressionType::Raw, op.file_size}, i);
    }
    // Each download comes from one place only.
    std::vector<bool> taken(downloads.size());
    std::vector<PackFetch> fetches;
    for (const PackIndex* index : indexes) {
        for (const PackDescription& pack : index->packs) {
            const bool solid = isSolidPack(pack);
            // Contents of a solid pack are marked Raw with the file's own digest, which is how
            // wantedFiles is keyed, even for a download that is itself LZMA.
            const std::map<Key, std::size_t>& from = solid ? wantedFiles : wanted;
            std::vector<PackPiece> pieces;
            std::uint64_t needed = 0;
            for (const PackedContent& content : pack.contents) {
                const auto found = from.find(Key{content.sha1, *content.compression, *content.length});
                if (found == from.end() || taken[found->second])
                    continue;
                // Claimed at once, so that neither a repeated content in this pack nor a later
                // pack supplies the same download again.
                taken[found->second] = true;
                pieces.push_back({found->second, *content.offset, *content.length});
                needed += *content.length;
            }
            if (!solid) {
                splitIntoFetches(pack, pieces.begin(), pieces.end(), fetches);
                continue;
            }
            // A solid stream cannot start in the middle: the whole pack, or its contents singly.
            if (pieces.size() >= kMinPiecesPerFetch &&
                (pieces.size() * 2 >= pack.contents.size() || needed * 2 >= *pack.decodedSize)) {
                // The span is the compressed file, 0 to its size, while the pieces' offsets count
                // in the decoded stream.
                fetches.push_back({pack.url, *pack.size, 0, *pack.size, std::move(pieces), true, pack.sha1,
                                   *pack.decodedSize});
                continue;
            }
            // The pack is not worth fetching, so its claims are given back and a later pack may
            // still supply these downloads.
            for (const PackPiece& piece : pieces)
                taken[piece.download] = false;
        }
    }
    return fetches;
}

} // namespace vantor
