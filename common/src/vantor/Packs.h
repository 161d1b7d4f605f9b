#pragma once

// Packs: the small contents of a release, concatenated into a few files of a few MiB, so
// that a fresh install fetches them in a few requests instead of one per file. A Raw pack
// holds the exact bytes of the objects the release manifest names (raw or LZMA, whichever is
// the smaller download); an Lzma (solid) pack is one LZMA stream of the files' raw bytes back
// to back, so that its compression spans files. A pack index beside the release manifest
// says where each content lies. The
// index is a document of its own, so a launcher that does not know it reads the release
// manifest as before; and it needs no trust of its own, because every piece taken from a
// pack is checked against the release manifest exactly as a single download is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reflection/TypeInfo.h"
#include "vantor/Manifests.h"
#include "vantor/UpdateSolution.h"

namespace vantor {

// The format a reader understands; an index of another version is not used.
inline constexpr std::uint32_t kPackIndexVersion = 1;
// Contents whose smallest download is shorter than this go into packs; longer ones gain
// nothing from sharing a request.
inline constexpr std::uint64_t kPackedContentMaxSize = 256 * 1024;
// A pack is closed once the next content would take it past this size.
inline constexpr std::uint64_t kPackTargetSize = 4 * 1024 * 1024;
// A solid pack is closed once the next file would take its decoded stream past this size.
inline constexpr std::uint64_t kSolidPackTargetSize = 8 * 1024 * 1024;
// The largest decoded stream, and dictionary, of a solid pack a reader accepts: what one
// pack costs the client in memory while it is decoded.
inline constexpr std::uint64_t kSolidPackMaxDecodedSize = 16 * 1024 * 1024;
// The largest solid pack file a reader accepts: its decoded bound and room for the stream's
// overhead on bytes that do not compress.
inline constexpr std::uint64_t kSolidPackMaxSize = kSolidPackMaxDecodedSize + kSolidPackMaxDecodedSize / 16;

// In a Raw pack, one object; in an Lzma pack, one file's raw bytes in the decoded stream
// (compression Raw, sha1 the file's).
struct PackedContent {
    REFLECTED_STRUCT(PackedContent);
    REFLECT_FIELD(std::string, sha1);              // of the object's bytes, as the release manifest's download has it
    REFLECT_FIELD(CompressionType, compression);  // Raw or Lzma
    REFLECT_FIELD(std::uint64_t, offset);         // where the object starts in the pack (its decoded stream)
    REFLECT_FIELD(std::uint64_t, length);         // its size in bytes
};

struct PackDescription {
    REFLECTED_STRUCT(PackDescription);
    REFLECT_FIELD(std::string, url);
    REFLECT_FIELD(std::string, sha1);  // of the whole pack file; also its name in the store
    REFLECT_FIELD(std::uint64_t, size);
    // Left out for a Raw pack (objects back to back); Lzma: the file is one LZMA "alone"
    // stream of the contents' raw bytes.
    REFLECT_FIELD(std::optional<CompressionType>, compression);
    REFLECT_FIELD(std::optional<std::uint64_t>, decodedSize);  // of an Lzma pack's stream
    REFLECT_FIELD(std::vector<PackedContent>, contents);  // by offset, without gaps
};

// Whether the pack is one LZMA stream of raw contents, fetched whole.
bool isSolidPack(const PackDescription& pack);

struct PackIndex {
    REFLECTED_STRUCT(PackIndex);
    REFLECT_FIELD(std::uint32_t, version);
    REFLECT_FIELD(std::vector<PackDescription>, packs);
};

// Where the pack index of a release manifest lies: its URL with the final ".json" (before
// any query) replaced by ".packs.json"; empty when it does not end so.
std::string packIndexUrl(const std::string& releaseManifestUrl);

// The index as JSON text, written the way the manifests are.
std::string writePackIndex(const PackIndex& index);

// Reads an index with the manifest readers' rules (unknown or repeated keys refused, keys
// matched regardless of case) and checks it: its version, digests of 40 lowercase hex digits,
// Raw or Lzma contents of at least one byte that follow each other from offset 0 and end at
// the pack's size. An Lzma pack has a decoded size, at most kSolidPackMaxDecodedSize, a
// size at most kSolidPackMaxSize, and Raw contents that fill its decoded size the same way.
// `error` says what is wrong otherwise.
std::optional<PackIndex> readPackIndex(const std::string& text, std::string& error);

// Whether fetching the pack index can pay: enough small contents are wanted, and they are a
// good share of the release (the index grows with the release, about 150 bytes a content, so
// an update of a few files is cheaper without it).
bool packIndexWorthFetching(std::size_t smallDownloads, std::size_t releaseFiles);

// The largest index read for a release of that many files.
std::uint64_t packIndexMaxBytes(std::size_t releaseFiles);

// One piece of a pack that the update needs: download `download` lies at [offset, offset + length).
struct PackPiece {
    std::size_t download = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One request for a span [first, end) of a pack, and the pieces in it that are needed, by offset.
// A solid pack is fetched whole; its pieces' offsets are in the decoded stream.
struct PackFetch {
    std::string url;
    std::uint64_t packSize = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::vector<PackPiece> pieces;
    bool solid = false;
    std::string packSha1;            // of a solid pack, checked once it has arrived
    std::uint64_t decodedSize = 0;   // of a solid pack
};

// Fewer needed pieces than this in a span are fetched singly: the request saves nothing.
inline constexpr std::size_t kMinPiecesPerFetch = 4;

// The spans worth fetching for the downloads not yet `staged`. A download is taken from a
// pack when an entry has its digest, encoding and size (each download once). The needed
// pieces of one pack are fetched as one span when they fill at least half of it (bytes
// between them are fetched and thrown away); otherwise the span is split at its widest gap
// until each part does, and parts with fewer than kMinPiecesPerFetch pieces are left to
// single downloads. A download whose staging file holds the file itself (raw, or LZMA decoded
// as it arrives) is taken from a solid pack when an entry has the file's digest and size; a
// solid pack is fetched whole when its needed contents are at least half of its contents or
// of its decoded bytes, and hold at least kMinPiecesPerFetch pieces.
std::vector<PackFetch> planPackFetches(const std::vector<const PackIndex*>& indexes,
                                       const std::vector<download_operation>& downloads,
                                       const std::vector<bool>& staged);

} // namespace vantor
