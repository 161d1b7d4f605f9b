// Small contents fetched through packs: what the plan takes from a pack, and installs through
// packs against the loopback server, with each way a pack can fail falling back to singles.

#include "vantor/Packs.h"
#include "vantor/VantorUpdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "vantor/Release.h"
#include "vantor/SHA1.h"

using tarnex::filesystem::path;
using tarnex::filesystem::posix_filesystem;
using testsupport::LogCapture;
using vantor::release;
using vantor::SHA1;

namespace {

// A pack of `lengths` back to back, and a download wanted for each entry listed in `wanted`.
// A solid pack holds files, and is fetched whole or not at all.
struct PlanCase {
    // Shown with each failed expectation, since all cases run in one loop.
    const char* name;
    // Stored bytes for a plain pack, decoded bytes for a solid one. Entry i starts where the sum
    // of the earlier lengths ends.
    std::vector<std::uint64_t> lengths;
    // Must be in ascending order: downloads are built in entry order, and the loop below maps the
    // d-th download back to wanted[d].
    std::vector<std::size_t> wanted;  // entries of the pack that the update needs
    // Left empty when the plan should make no request, so that the contents come singly. Entries
    // that lie inside a span but are not wanted do not appear here.
    std::vector<std::vector<std::size_t>> spans;  // expected: the entries each request brings
    bool solid = false;
};

// Builds a one-pack index and its matching downloads from each row, plans the fetches and turns
// the planned pieces back into entry numbers to compare. Rows with three wanted entries expect no
// request even where nearly everything is needed, and the rows that expect one have at least four
// per span. In the split row the two clusters need 40 of 40 bytes each, while one span over both
// would need only 80 of 1080.
TEST(PackPlan, FetchesSpansThatAreAtLeastHalfNeeded) {
    const std::vector<PlanCase> cases = {
        {"every entry", {10, 10, 10, 10, 10}, {0, 1, 2, 3, 4}, {{0, 1, 2, 3, 4}}},
        {"too few to be worth a request", {10, 10, 10, 10}, {0, 2, 3}, {}},
        {"half the span is enough", {10, 10, 10, 10, 10, 10}, {0, 1, 3, 5}, {{0, 1, 3, 5}}},
        // Two clusters far apart: one span each, not the hole between them.
        {"split at the widest gap", {10, 10, 10, 10, 1000, 10, 10, 10, 10},
         {0, 1, 2, 3, 5, 6, 7, 8}, {{0, 1, 2, 3}, {5, 6, 7, 8}}},
        {"a sparse pack is left to singles", {10, 100, 10, 100, 10, 100, 10}, {0, 2, 4, 6}, {}},
        {"solid: half the contents", {10, 100, 10, 100, 10, 100, 10, 100}, {0, 2, 4, 6}, {{0, 2, 4, 6}}, true},
        {"solid: half the decoded bytes", {100, 100, 100, 100, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3},
         {{0, 1, 2, 3}}, true},
        {"solid: a small share goes singly", {10, 100, 10, 100, 10, 100, 10, 100, 10, 100}, {0, 2, 4, 6}, {}, true},
        {"solid: too few to be worth a request", {10, 10, 10}, {0, 1, 2}, {}, true},
    };
    for (const PlanCase& c : cases) {
        vantor::PackIndex index;
        index.version = vantor::kPackIndexVersion;
        vantor::PackDescription pack;
        pack.url = "http://host/packs/p";
        std::vector<vantor::download_operation> downloads;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            vantor::PackedContent content;
            // The last character makes each digest distinct, 'a' for entry 0, 'b' for entry 1, so
            // that a download can match one entry only.
            content.sha1 = std::string(39, '0') + static_cast<char>('a' + i);
            // A solid pack lists its files as Raw because the compression is that of the whole
            // stream, not of the single entries.
            content.compression = c.solid ? vantor::CompressionType::Raw : vantor::CompressionType::Lzma;
            content.offset = offset;
            content.length = c.lengths[i];
            offset += c.lengths[i];
            if (std::find(c.wanted.begin(), c.wanted.end(), i) != c.wanted.end()) {
                // A solid pack names the file, which the download decodes to.
                vantor::download_operation op;
                // The download itself is an LZMA object for both kinds of pack. With a solid pack
                // it therefore differs from the entry in encoding, digest and size.
                op.compression = vantor::CompressionType::Lzma;
                // In a solid pack no entry has the digest of forty f's, so a match can come only
                // through file_sha1 below.
                op.sha1 = c.solid ? std::string(40, 'f') : content.sha1.get();
                // A made-up compressed size that differs from the decoded length for the longer
                // entries, 51 for 100 and 6 for 10. The added 1 keeps the one-byte entries from
                // getting size 0.
                op.size = c.solid ? c.lengths[i] / 2 + 1 : c.lengths[i];
                if (c.solid) {
                    // The digest and size of the decoded file tie the download to the pack's
                    // entry, whose length also counts decoded bytes.
                    op.file_sha1 = content.sha1;
                    op.file_size = c.lengths[i];
                }
                downloads.push_back(op);
            }
            pack.contents.push_back(content);
        }
        // The solid pack is given a stored size of half its decoded size. With eight entries that
        // sum to 440 it is 220 bytes long, so a plan that mixes up the two sizes fails the check
        // of fetch.end.
        pack.size = c.solid ? offset / 2 : offset;
        if (c.solid) {
            pack.compression = vantor::CompressionType::Lzma;
            pack.decodedSize = offset;
        }
        index.packs.push_back(pack);
        // Each wanted entry's download, by entry.
        std::map<std::size_t, std::size_t> entryOf;
        // Downloads were added while walking the pack, so download 2 of the split row is entry 2
        // and download 4 is entry 5.
        for (std::size_t d = 0; d < c.wanted.size(); ++d)
            entryOf[d] = c.wanted[d];

        // The flags start out false, one for each download, and their number has to follow the
        // number of downloads.
        const auto fetches = vantor::planPackFetches({&index}, downloads, std::vector<bool>(downloads.size()));
        std::vector<std::vector<std::size_t>> spans;
        for (const vantor::PackFetch& fetch : fetches) {
            std::vector<std::size_t> entries;
            for (const vantor::PackPiece& piece : fetch.pieces)
                entries.push_back(entryOf[piece.download]);
            spans.push_back(entries);
            EXPECT_EQ(fetch.solid, c.solid) << c.name;
            // The end is exclusive. The second span of the split row starts at 40 + 1000 = 1040
            // and ends at 1080. A solid pack runs from 0 to its stored size, wherever the wanted
            // files lie in the decoded stream.
            EXPECT_EQ(fetch.first, c.solid ? 0 : fetch.pieces.front().offset) << c.name;
            EXPECT_EQ(fetch.end, c.solid ? *pack.size : fetch.pieces.back().offset + fetch.pieces.back().length)
                << c.name;
        }
        EXPECT_EQ(spans, c.spans) << c.name;
    }
}

// Two valid indexes come first, one plain and one solid, to show that the frame built by the
// helpers is accepted. Each refused document then departs from that frame, mostly in a single
// point, so that the refusal can be put down to that point.
TEST(PackIndexReading, RefusesWhatDoesNotDescribeAPackExactly) {
    const std::string sha(40, 'a');
    // The stored size is fixed at 30, so the entries of a plain pack must cover bytes 0 to 30.
    // `extra` adds keys beside the version, `pack` adds keys inside the pack; both begin with
    // their own comma.
    auto document = [&](const std::string& contents, const std::string& extra = "", const std::string& pack = "") {
        return "{\"version\": 1" + extra + ", \"packs\": [{\"url\": \"http://h/p\", \"sha1\": \"" + sha +
               "\", \"size\": 30" + pack + ", \"contents\": [" + contents + "]}]}";
    };
    // A solid pack of 30 bytes whose stream decodes to `decoded`.
    auto solid = [&](std::uint64_t decoded) {
        return ", \"compression\": \"Lzma\", \"decodedSize\": " + std::to_string(decoded);
    };
    auto content = [&](const std::string& compression, int offset, int length) {
        return "{\"sha1\": \"" + sha + "\", \"compression\": \"" + compression + "\", \"offset\": " +
               std::to_string(offset) + ", \"length\": " + std::to_string(length) + "}";
    };
    std::string why;
    // The lengths 10 and 20 meet at offset 10 and end at 30. The second encoding is written in
    // lower case on purpose: both spellings are read.
    EXPECT_TRUE(vantor::readPackIndex(document(content("Lzma", 0, 10) + "," + content("raw", 10, 20)), why)) << why;
    // These entries cover 0 to 400, which fits a decoded size of 400 and not the stored size of
    // 30. The solid rows below reuse them with one detail changed.
    const std::string tiled = content("Raw", 0, 100) + "," + content("Raw", 100, 300);
    EXPECT_TRUE(vantor::readPackIndex(document(tiled, "", solid(400)), why)) << why;
    const std::uint64_t bound = vantor::kSolidPackMaxDecodedSize;
    // The second entry ends at 100 + bound - 99 = bound + 1, exactly the decoded size given with
    // it. The entries tile the stream, which leaves the bound as the reason to refuse.
    const std::string overBound = content("Raw", 0, 100) + "," + content("Raw", 100, static_cast<int>(bound - 99));
    // The row with a gap still ends at 11 + 19 = 30, and the solid one at 101 + 299 = 400. A
    // reader that compared only the end of the last entry would accept both.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"a gap", document(content("Lzma", 0, 10) + "," + content("Raw", 11, 19))},
        {"past the end", document(content("Lzma", 0, 10) + "," + content("Raw", 10, 21))},
        {"short of the end", document(content("Lzma", 0, 10))},
        {"an unknown encoding", document(content("Zstd", 0, 30))},
        {"an unknown key", document(content("Raw", 0, 30), ", \"extra\": 1")},
        {"another version", "{\"version\": 2, \"packs\": []}"},
        {"no version", "{\"packs\": []}"},
        {"not JSON", "packs"},
        {"solid: entries short of the decoded size", document(tiled, "", solid(401))},
        {"solid: entries with a gap", document(content("Raw", 0, 100) + "," + content("Raw", 101, 299), "", solid(400))},
        {"solid: entries that tile the file, not the stream", document(content("Raw", 0, 30), "", solid(400))},
        {"solid: an LZMA entry inside the stream", document(content("Lzma", 0, 100) + "," + content("Raw", 100, 300), "", solid(400))},
        {"solid: decoded size over the bound", document(overBound, "", solid(bound + 1))},
        {"solid: no decoded size", document(tiled, "", ", \"compression\": \"Lzma\"")},
        {"raw with a decoded size", document(content("Raw", 0, 30), "", ", \"decodedSize\": 30")},
        {"a pack of another kind", document(content("Raw", 0, 30), "", ", \"compression\": \"Unknown\"")},
    };
    for (const auto& [name, text] : refused)
        EXPECT_FALSE(vantor::readPackIndex(text, why)) << name;
}

// What a folder holds, in a form that prints readably when two differ.
std::string describe(const release& r) {
    // Both the installed folder and the manifest go through this function, so equal text means
    // equal directories, links and file digests and sizes. Anything else a release records is not
    // compared.
    std::ostringstream out;
    for (const path& d : r.directories)
        out << "dir " << d << "\n";
    for (const auto& [p, f] : r.files)
        out << "file " << p << " " << f.sha1 << " " << f.size << "\n";
    for (const auto& [p, target] : r.symlinks)
        out << "link " << p << " -> " << target << "\n";
    return out.str();
}

// Content of small file i: mostly compressible (LZMA objects), every fifth one not (raw).
std::string smallContent(int i) {
    // A run of one letter with the number behind it. For i = 3 that is 469 times 'd' and then "3".
    if (i % 5 != 4)
        return std::string(400 + 23 * i, static_cast<char>('a' + i % 26)) + std::to_string(i);
    // Noise of 700 + i bytes that compression cannot shrink. It must depend on i alone, because
    // the tests call this again to write a file that has to match the published one.
    std::string bytes(700 + i, '\0');
    std::uint32_t seed = static_cast<std::uint32_t>(i);
    for (char& c : bytes) {
        // The unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on
        // every platform. The top byte is taken because the low bits of such a generator repeat
        // quickly.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Spreads the files over four folders: 5 becomes "d1/f1005". Adding 1000 keeps every number at
// four digits, so names sort by number within a folder, and the failure test can parse the number
// back from position 4.
std::string smallName(int i) { return "d" + std::to_string(i % 4) + "/f" + std::to_string(1000 + i); }

// Each test runs against the store's packs of each kind: "raw" (objects fetched by range) and
// "lzma" (solid streams fetched whole).
class PackInstallTest : public ::testing::TestWithParam<const char*> {
protected:
    // Enough that the index is larger than the allowance of a release without files: its
    // bound has to come from the release's size.
    static constexpr int kFiles = 500;

    // The server is given its root only after makeFolder has created it, which works because `out`
    // is declared before `server`.
    PackInstallTest() : out(dir / "out"), server(makeFolder(out)) {}

    // Returns its argument so that the folder can be created inside the initializer list.
    static std::string makeFolder(const std::string& p) {
        std::filesystem::create_directories(p);
        return p;
    }

    // Publishes 500 small files and one large one, then reads the pack index back from the store's
    // disk. The server has answered no request yet when a test starts.
    void SetUp() override {
        vantor::init();
        ASSERT_TRUE(netReady);
        ASSERT_NE(server.port(), 0);
        for (int i = 0; i < kFiles; ++i)
            dir.writeFile("r1/" + smallName(i), smallContent(i));
        std::string large;
        // 5 * i + 4 picks the incompressible contents only, so the file stays above 400 KiB in any
        // encoding. The tests count on it coming as a single download beside the pack.
        for (int i = 0; large.size() < 400 * 1024; ++i)
            large += smallContent(5 * i + 4);
        dir.writeFile("r1/large.bin", large);
        entry = publish("r1");
        std::string why;
        // The root address ends in a slash. Cutting its full length leaves a path relative to the
        // store, and cutting one character less, as for the pack below, keeps the leading slash.
        const std::string indexPath = vantor::packIndexUrl(entry.manifestUrl).substr(server.url("/").size());
        const std::string indexText = testsupport::readWholeFile(out + "/" + indexPath);
        ASSERT_GT(indexText.size(), vantor::packIndexMaxBytes(0));
        index = vantor::readPackIndex(indexText, why);
        ASSERT_TRUE(index) << why;
        // The tests look at packs[0] alone and count the requests for that one pack.
        ASSERT_EQ(index->packs.size(), 1u);
        indexUrlPath = "/" + indexPath;
        packUrlPath = index->packs[0].url.get().substr(server.url("/").size() - 1);
    }

    bool solid() const { return std::string(GetParam()) == "lzma"; }

    // Adds a release to the shared store, with packs of the kind under test. The source folder's
    // name serves as the version. A failed publication gives an empty entry.
    vantor::UpdateEntry publish(const std::string& source) {
        testsupport::ReleaseOptions options;
        options.packs = GetParam();
        const auto published = testsupport::publishRelease(dir / source, out, server.url("/"), options);
        if (!published)
            return {};
        return vantor::UpdateEntry{source, published->url, published->sha1, std::nullopt, published->size};
    }

    // Always installs into the same target folder, so what an earlier step left there decides what
    // still has to be fetched. A test that wants a fresh install removes the folder first.
    bool update(const vantor::UpdateEntry& e) {
        const vantor::UpdateResult result = vantor::vantorUpdate(fs, queue, {e}, path::fromUnixyPath(dir / "target"),
                                                                 path::fromUnixyPath(dir / "staging"), {}, {});
        return result.ok();
    }

    std::string installed() {
        std::error_code ec;
        return describe(release::fromInspectedFolder(fs, path::fromUnixyPath(dir / "target"), ec));
    }
    // Reads the manifest from disk rather than through the server, so that it does not add to the
    // request counts.
    std::string publishedTree(const vantor::UpdateEntry& e) {
        return describe(release::fromVantorManifestContents(
            testsupport::readWholeFile(out + "/" + e.manifestUrl.substr(server.url("/").size()))));
    }

    // Counts requests, not distinct contents, and includes the one for the large file. Hence the
    // "+ 1" in the expectations.
    int singleDownloads() {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path.rfind("/objects/", 0) == 0;
        return n;
    }

    // Members are built in this order and destroyed in reverse: the folder exists before the
    // server that serves from it and is removed after the server is gone.
    testsupport::TempDir dir;
    std::string out;
    testsupport::TestServer server;
    // Has to stay above the queue, since the library must be set up before a queue is built.
    bool netReady = tarnex::net::initialize();
    testsupport::LoopbackQueue queue;
    posix_filesystem fs;
    vantor::UpdateEntry entry;
    std::optional<vantor::PackIndex> index;
    // Both paths begin with a slash. That is the form the server's log and scripts use, and
    // appended to `out` it names the file on disk.
    std::string indexUrlPath;
    std::string packUrlPath;
};

TEST_P(PackInstallTest, FreshInstallThroughPacksMatchesOneByOneWithFarFewerRequests) {
    ASSERT_TRUE(update(entry));
    EXPECT_EQ(installed(), publishedTree(entry));
    // The manifest, its pack index, the one pack, and the large file on its own.
    EXPECT_EQ(server.requestsFor(indexUrlPath), 1);
    EXPECT_EQ(server.requestsFor(packUrlPath), 1);
    EXPECT_EQ(singleDownloads(), 1);
    const std::size_t throughPacks = server.requests().size();

    // The same release from a store without packs: one request per content.
    std::filesystem::remove_all(dir / "target");
    // Without its index file the store offers no packs, though the pack itself is still there.
    std::filesystem::remove(out + indexUrlPath);
    // Drops the requests of the first install, so the counts below are those of the second alone.
    server.clear();
    ASSERT_TRUE(update(entry));
    EXPECT_EQ(installed(), publishedTree(entry));
    EXPECT_EQ(singleDownloads(), kFiles + 1);
    std::cout << "requests for a fresh install of " << kFiles + 1 << " files: " << throughPacks
              << " through packs, " << server.requests().size() << " one by one\n";
}

// However a pack fails, the install ends whole: what the pack did not bring comes singly.
// The folder already holds the first files, so the span asked for starts inside the pack; a
// solid pack is asked for whole, and the retry of a cut one continues where it stopped.
TEST_P(PackInstallTest, EveryPackFailureEndsInACorrectInstall) {
    constexpr int kHeld = 10;
    const std::string packFile = out + packUrlPath;
    const std::string pristine = testsupport::readWholeFile(packFile);
    // Where the 30th content lies (the pack holds the files in path order, which is by name
    // within each folder: d0/f1000, d0/f1004, ...).
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i)
        names.push_back(smallName(i));
    // After sorting, names[k] is the file behind contents[k] of the pack. The held files are
    // therefore the first ten entries, d0/f1000 to d0/f1036, and the span still needed starts at
    // entry 10.
    std::sort(names.begin(), names.end());

    // Both markers are negative, so neither can be taken for an expected count.
    static constexpr int kSome = -1;
    static constexpr int kSame = -2;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int expectedSingles;   // besides the large file; kSome: at least one, not all
        int expectedPackRequests;
        int solidSingles = kSame;  // a solid pack's, where they differ
    };
    // Entry 30 lies behind the ten held files, so its bytes are among those asked for.
    const vantor::PackedContent& damaged = index->packs[0].contents[30];
    // The index as it is, naming another pack file in its place.
    auto indexNaming = [&](const std::string& packBytes) {
        // Works on a copy and serves it as a scripted answer. The index on disk and the member
        // `index`, which the checks below read, stay as published.
        vantor::PackIndex changed = *index;
        SHA1 sha;
        sha.update(packBytes);
        changed.packs[0].sha1 = sha.final();
        changed.packs[0].size = packBytes.size();
        testsupport::ScriptedAnswer answer;
        answer.body = vantor::writePackIndex(changed);
        server.script(indexUrlPath, answer);
    };
    const std::vector<Case> cases = {
        // A solid pack's digest fails first: all of it comes singly.
        {"a corrupted piece",
         [&] {
             std::string bytes = pristine;
             // With a raw pack the damage hits the middle of one content, so that content alone is
             // fetched again. The xor with a nonzero value changes the byte whatever it was.
             bytes[solid() ? bytes.size() / 3 : *damaged.offset + *damaged.length / 2] ^= 0x55;
             std::ofstream(packFile, std::ios::binary | std::ios::trunc) << bytes;
         },
         1, 1, kFiles - kHeld},
        // An index that vouches for a broken stream: what decodes right before the damage is kept.
        {"a corrupted stream its index names",
         [&] {
             std::string bytes = pristine;
             // The pack's own digest agrees with the damaged bytes here, so the fault has to be
             // found in the contents. Some pass and some do not, and the exact number is left
             // open.
             bytes[bytes.size() / 2] ^= 0x55;
             std::ofstream(packFile, std::ios::binary | std::ios::trunc) << bytes;
             indexNaming(bytes);
         },
         kSome, 1},
        {"a pack shorter than its index says",
         [&] {
             // One byte is missing from the file while the index keeps the full size and digest. A
             // raw pack still yields contents that arrived whole; a solid one yields none, which
             // makes 500 - 10 = 490 singles.
             const std::string bytes = pristine.substr(0, pristine.size() - 1);
             std::ofstream(packFile, std::ios::binary | std::ios::trunc) << bytes;
             indexNaming(pristine);
         },
         kSome, 1, kFiles - kHeld},
        {"the pack is missing",
         [&] {
             testsupport::ScriptedAnswer missing;
             // Expected once only: a missing pack is not asked for again.
             missing.status = 404;
             server.script(packUrlPath, missing);
         },
         kFiles - kHeld, 1},
        {"the server ignores the range", [&] { server.script(packUrlPath, testsupport::ScriptedAnswer{}); }, 0, 1},
        {"the pack is cut half way",
         [&] {
             testsupport::ScriptedAnswer cut;
             cut.dropAfter = static_cast<long>(pristine.size() / 2);
             // Only the first answer is cut. The second request then brings the rest, and no small
             // file has to come singly.
             cut.times = 1;
             server.script(packUrlPath, cut);
         },
         0, 2},
        {"the index is unreadable",
         [&] {
             testsupport::ScriptedAnswer unreadable;
             // Well-formed JSON in which packs is a number, so the refusal comes from reading the
             // index and not from parsing. The pack is never asked for.
             unreadable.body = "{\"version\": 1, \"packs\": 3}";
             server.script(indexUrlPath, unreadable);
         },
         kFiles - kHeld, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "target");
        // The content is rebuilt from the name: "d0/f1004" gives "1004" from position 4, hence
        // file 4.
        for (int i = 0; i < kHeld; ++i)
            dir.writeFile("target/" + names[i], smallContent(std::stoi(names[i].substr(4)) - 1000));
        // An earlier case may have damaged the pack on disk. The stream is a temporary, closed at
        // the end of the statement, so the bytes are on disk before the update runs.
        std::ofstream(packFile, std::ios::binary | std::ios::trunc) << pristine;
        server.clear();
        // Runs after the restore and the clearing, which would otherwise undo the damage it does.
        c.arrange();
        LogCapture log;
        ASSERT_TRUE(update(entry)) << log.text();
        EXPECT_EQ(installed(), publishedTree(entry));
        // The second number applies to solid packs where a case sets one. The corrupted piece
        // expects 1 single for raw and 490 for solid, plus the large file in both.
        const int singles = solid() && c.solidSingles != kSame ? c.solidSingles : c.expectedSingles;
        if (singles == kSome) {
            EXPECT_GT(singleDownloads(), 1);
            // The upper bound is 500 - 10 + 1 = 491, the count if the pack had brought nothing.
            EXPECT_LT(singleDownloads(), kFiles - kHeld + 1);
        } else {
            EXPECT_EQ(singleDownloads(), singles + 1);
        }
        EXPECT_EQ(server.requestsFor(packUrlPath), c.expectedPackRequests);
        std::vector<std::string> ranges;
        for (const auto& r : server.requests())
            if (r.path == packUrlPath)
                ranges.push_back(r.header("Range"));
        // A raw pack is asked for from the first content that the folder lacks.
        const std::uint64_t first = solid() ? 0 : *index->packs[0].contents[kHeld].offset;
        if (!ranges.empty()) {
            // The end of an HTTP range is inclusive, hence size - 1. A solid pack is asked for
            // without a Range header, which reads as an empty string here.
            EXPECT_EQ(ranges[0], solid() ? "" : "bytes=" + std::to_string(first) + "-" +
                                                    std::to_string(*index->packs[0].size - 1));
        }
        if (ranges.size() > 1) {
            // Position 6 is just behind "bytes=", and the conversion stops at the dash.
            EXPECT_GT(std::stoull(ranges[1].substr(6)), first) << "the retry asks for the rest only";
        }
    }
    std::ofstream(packFile, std::ios::binary | std::ios::trunc) << pristine;
}

// Two changed contents are fewer than the plan takes a pack for, so even asking for the index
// would be a wasted request. The new release is published with packs all the same, which makes the
// index available and its absence from the requests meaningful.
TEST_P(PackInstallTest, AnUpdateOfAFewFilesDoesNotFetchTheIndex) {
    ASSERT_TRUE(update(entry));
    std::filesystem::copy(dir / "r1", dir / "r2", std::filesystem::copy_options::recursive);
    dir.writeFile("r2/" + smallName(3), "changed");
    dir.writeFile("r2/" + smallName(7), "changed too");
    const vantor::UpdateEntry next = publish("r2");
    // Comes after the first install, so that the three requests counted are the update's own.
    server.clear();
    ASSERT_TRUE(update(next));
    EXPECT_EQ(installed(), publishedTree(next));
    EXPECT_EQ(server.requests().size(), 3u) << "the manifest and the two contents";
    EXPECT_EQ(server.requestsFor(vantor::packIndexUrl(next.manifestUrl).substr(server.url("/").size() - 1)), 0);
}

// The parameter doubles as the publisher's option and as the suffix of the test name, so it has to
// stay within the characters that a test name may hold.
INSTANTIATE_TEST_SUITE_P(Kinds, PackInstallTest, ::testing::Values("raw", "lzma"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
