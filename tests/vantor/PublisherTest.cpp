/*
 * Builds small source folders, publishes them and checks the files that end up in the output
 * folder against hashes, sizes and bytes worked out here. Each test has its own temporary folder
 * and follows the same path: a release is published first, and the path, URL, hash and size it
 * returns are what a product manifest is then made from. Stored files are read straight from disk,
 * decoded with the lzma and gzip tools, or passed to the vantor readers that clients use. Refusals
 * are tested by running the publisher as a process: exit code 1 means well-formed work that was
 * refused, 2 a command line that makes no sense.
 */
#include "support/Publish.h"
#include "support/TempDir.h"
#include "filesystem/filesystem.h"
#include "vantor/ManifestSignature.h"
#include "vantor/Manifests.h"
#include "vantor/Packs.h"
#include "vantor/Release.h"
#include "vantor/SHA1.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace {

using testsupport::runProcess;
using testsupport::TempDir;

// Prefix of every URL the publisher is told to write. The trailing slash matters: expected URLs
// are made by plain concatenation, and objectPath cuts off exactly this many characters.
const std::string kBase = "http://127.0.0.1:8080/content/";

// Hashes the whole string with a fresh SHA1 object on each call, so no state carries over from one
// content to the next.
std::string sha1Of(const std::string& data) {
    vantor::SHA1 sha;
    sha.update(data);
    return sha.final();
}

// Malformed JSON is recorded as a failure but does not stop the test, since EXPECT is not fatal;
// the caller goes on with whatever value the reader left behind.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

// Turns a published URL into a path below the output folder by dropping the 30 characters of
// kBase, so kBase + "objects/ab" gives "objects/ab". The prefix is not compared, and a URL shorter
// than kBase, such as the empty one of a format without a download, makes substr throw.
std::string objectPath(const std::string& url) { return url.substr(kBase.size()); }

// Counts files at every depth and leaves out the folders themselves, so an expected total need not
// know how objects are spread over folders. A missing folder throws instead of counting as zero.
std::size_t countFiles(const std::string& folder) {
    std::size_t n = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder))
        n += entry.is_regular_file() ? 1 : 0;
    return n;
}

// Covers each kind of entry at once: an executable, two files with the same content, a folder that
// holds only another folder, and a link. The expected values come from the literals written here,
// not from the publisher.
TEST(Publisher, ReleaseOfASmallFolder) {
    TempDir dir;
    dir.writeFile("src/bin/tool", "#!/bin/sh\necho tool\n", true);
    dir.writeFile("src/lib/data.txt", "some data\n");
    dir.writeFile("src/lib/copy.txt", "some data\n");
    dir.makeDir("src/empty/nested");
    dir.makeLink("src/current", "lib/data.txt");

    auto manifest = testsupport::publishRelease(dir / "src", dir / "out", kBase);
    ASSERT_TRUE(manifest);
    std::string text = dir.readFile("out/" + manifest->path);
    EXPECT_EQ(manifest->url, kBase + manifest->path);
    EXPECT_EQ(manifest->sha1, sha1Of(text));
    EXPECT_EQ(manifest->size, text.size());

    Json::Value files = parse(text)["files"];
    std::vector<std::string> keys = files.getMemberNames();
    // getMemberNames returns keys in sorted order, so the list can be compared as it stands.
    // Parent folders have entries of their own, also "empty", which was only made on the way to
    // "empty/nested"; the root of the source has none.
    EXPECT_EQ(keys, (std::vector<std::string>{"bin", "bin/tool", "current", "empty", "empty/nested", "lib",
                                              "lib/copy.txt", "lib/data.txt"}));
    for (const char* folder : {"bin", "empty", "empty/nested", "lib"})
        EXPECT_EQ(files[folder]["type"], "Directory") << folder;
    EXPECT_EQ(files["current"]["type"], "Link");
    EXPECT_EQ(files["current"]["target"], "lib/data.txt");
    EXPECT_EQ(files["bin/tool"]["executable"], true);
    EXPECT_EQ(files["lib/data.txt"]["executable"], false);

    // One executable and one plain file, each with the exact bytes that went in. Hash, size and
    // URL are all derived from that content below.
    struct Expected {
        const char* key;
        std::string content;
    } expected[] = {{"bin/tool", "#!/bin/sh\necho tool\n"}, {"lib/data.txt", "some data\n"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        const Json::Value& entry = files[e.key];
        EXPECT_EQ(entry["type"], "File");
        const Json::Value& raw = entry["downloads"]["raw"];
        EXPECT_EQ(raw["sha1"], sha1Of(e.content));
        EXPECT_EQ(raw["size"].asUInt64(), e.content.size());
        EXPECT_EQ(raw["url"], kBase + "objects/" + sha1Of(e.content));
        EXPECT_EQ(dir.readFile("out/" + objectPath(raw["url"].asString())), e.content);

        // The compressed content is what the lzma tool decodes, and its entry describes those bytes.
        const Json::Value& lzma = entry["downloads"]["lzma"];
        // The lzma entry's hash and size belong to the compressed bytes, so the stored object has
        // to be read before either can be checked; the original content only comes back after
        // decoding.
        std::string stored = dir.readFile("out/" + objectPath(lzma["url"].asString()));
        EXPECT_EQ(lzma["sha1"], sha1Of(stored));
        EXPECT_EQ(lzma["size"].asUInt64(), stored.size());
        auto decoded = runProcess({"lzma", "-dc"}, stored);
        EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
        EXPECT_EQ(decoded.out, e.content);
    }
    // Equal contents are stored once: two contents, raw and compressed, plus the manifest and
    // its gzip copy, which is the manifest once decoded; and one pack of the small contents
    // with its index and the index's gzip copy.
    EXPECT_EQ(files["lib/copy.txt"]["downloads"], files["lib/data.txt"]["downloads"]);
    // Two contents in two forms make 4 objects, the manifest and its gzip copy 2, the pack, its
    // index and the index's gzip copy 3: 9 in all. Storing lib/copy.txt separately would raise the
    // total.
    EXPECT_EQ(countFiles(dir / "out"), 9u);
    const auto gunzipped = runProcess({"gzip", "-dc"}, dir.readFile("out/" + manifest->path + ".gz"));
    EXPECT_EQ(gunzipped.exitCode, 0) << gunzipped.err;
    EXPECT_EQ(gunzipped.out, text);
}

// Bytes that LZMA cannot shrink, the same for the same seed.
std::string noise(std::size_t size, std::uint32_t seed) {
    // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32 by definition, so
    // results are the same on every platform. The top byte is used because the low bits of such a
    // generator repeat after short periods. Seed 0 gives 1013904223 first, whose top byte is 60.
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// With packs set to "raw", a pack is stored objects laid end to end. The test cuts each pack by
// its index, then works out from the release manifest alone which objects belong there and in what
// order, and compares the two lists.
TEST(Publisher, PacksHoldExactlyTheObjectsAClientDownloads) {
    TempDir dir;
    // Compressible and incompressible small files (LZMA and raw objects chosen), a content
    // twice, one file too large to pack, and enough bytes for more than one pack.
    for (int i = 0; i < 12; ++i)
        dir.writeFile("src/d" + std::to_string(i % 3) + "/t" + std::to_string(i), std::string(300 + 41 * i, 'a' + i));
    // 20 files of 240 KiB are 4800 KiB. At most 17 of them (4080 KiB) fit in a pack of 4096 KiB,
    // so a second pack is needed. The seeds 0 to 19 keep the contents distinct; equal ones would
    // be packed once and shrink the total.
    for (int i = 0; i < 20; ++i)
        dir.writeFile("src/n/" + std::to_string(i), noise(240 * 1024, static_cast<std::uint32_t>(i)));
    // The same 300 bytes as d0/t0. "d0/again" sorts before "d0/t0", so the shared content takes
    // its place in the pack from this file.
    dir.writeFile("src/d0/again", std::string(300, 'a'));
    // Noise gains nothing from LZMA, so the smallest download of this file remains about 300 KiB
    // and lands above the packing limit. Seed 99 is used by no other file.
    dir.writeFile("src/large", noise(300 * 1024, 99));
    testsupport::ReleaseOptions options;
    options.packs = "raw";
    auto manifest = testsupport::publishRelease(dir / "src", dir / "out", kBase, options);
    ASSERT_TRUE(manifest);

    // The index is found from the manifest's path alone, so no field in the manifest has to name
    // it. The assertion below fixes the name, which carries the manifest's hash.
    const std::string indexPath = vantor::packIndexUrl(manifest->path);
    ASSERT_EQ(indexPath, "manifests/" + manifest->sha1 + ".packs.json");
    const std::string indexText = dir.readFile("out/" + indexPath);
    std::string why;
    const std::optional<vantor::PackIndex> index = vantor::readPackIndex(indexText, why);
    // Fatal, because the rest of the test dereferences the index; the reason given by the reader
    // is printed on failure.
    ASSERT_TRUE(index) << why;
    ASSERT_EQ(index->packs.size(), 2u) << "4.8 MB of small contents in packs of at most 4 MiB";
    EXPECT_EQ(runProcess({"gzip", "-dc"}, dir.readFile("out/" + indexPath + ".gz")).out, indexText);

    // Every slice is the object the release manifest's smallest download names, in path order.
    const Json::Value files = parse(dir.readFile("out/" + manifest->path))["files"];
    std::map<std::string, std::string> packedObjects;  // object path -> slice
    // Kept beside the map because the map sorts by hash and would lose the order in which contents
    // lie in the packs, which is compared at the end.
    std::vector<std::string> order;
    for (const vantor::PackDescription& pack : index->packs) {
        const std::string bytes = dir.readFile("out/packs/" + pack.sha1);
        EXPECT_EQ(pack.url, kBase + "packs/" + pack.sha1);
        EXPECT_EQ(sha1Of(bytes), pack.sha1);
        EXPECT_EQ(bytes.size(), *pack.size);
        EXPECT_LE(bytes.size(), vantor::kPackTargetSize);
        for (const vantor::PackedContent& content : pack.contents) {
            // substr shortens a slice that runs past the end of the pack instead of failing. Such
            // a slice is caught by the hash check that follows.
            const std::string slice = bytes.substr(*content.offset, *content.length);
            EXPECT_EQ(sha1Of(slice), content.sha1);
            order.push_back(content.sha1);
            packedObjects[content.sha1] = slice;
        }
    }
    std::vector<std::string> expected;
    for (const std::string& key : files.getMemberNames()) {
        // On a const value, looking up a missing key yields null and inserts nothing. Folders and
        // links have no downloads, so they drop out at the next check.
        const Json::Value& downloads = files[key]["downloads"];
        if (!downloads.isObject())
            continue;
        // A tie goes to lzma. A run of 300 equal letters is packed compressed, while noise, which
        // LZMA only makes longer, is packed raw.
        const bool lzma = downloads["lzma"]["size"].asUInt64() <= downloads["raw"]["size"].asUInt64();
        const Json::Value& chosen = lzma ? downloads["lzma"] : downloads["raw"];
        // The limit applies to the chosen download and not to the file, so a big file that
        // compresses well could still be packed. A size equal to the limit is already too large.
        if (chosen["size"].asUInt64() >= vantor::kPackedContentMaxSize) {
            EXPECT_FALSE(packedObjects.count(chosen["sha1"].asString())) << key;
            continue;
        }
        // A linear search in a vector, because expected must keep the order of first appearance:
        // d0/again adds the 300 letters, and d0/t0 is then passed over.
        if (std::find(expected.begin(), expected.end(), chosen["sha1"].asString()) != expected.end())
            continue;  // a content is packed once
        expected.push_back(chosen["sha1"].asString());
        // If the object is in no pack, the map lookup yields an empty string, and comparing it
        // with the stored object's bytes reports the missing slice.
        EXPECT_EQ(packedObjects[chosen["sha1"].asString()], dir.readFile("out/" + objectPath(chosen["url"].asString())))
            << key;
    }
    // Full equality covers three things at once: no object is missing, none is packed that a
    // client would not choose, and they lie in path order across both packs.
    EXPECT_EQ(order, expected);

    // The same folder gives the same packs and index.
    auto again = testsupport::publishRelease(dir / "src", dir / "again", kBase, options);
    ASSERT_TRUE(again);
    EXPECT_EQ(dir.readFile("again/" + indexPath), indexText);
    // Existence is enough here: the index text was just found equal, and a pack's file name is the
    // hash of its bytes.
    for (const vantor::PackDescription& pack : index->packs)
        EXPECT_TRUE(std::filesystem::exists(dir / ("again/packs/" + pack.sha1.get())));
}

// The default packs: each one LZMA stream that the standard tool decodes to the files' raw
// bytes at the offsets the index gives, in path order, each content once.
TEST(Publisher, SolidPacksDecodeToTheRawFilesAtTheirOffsets) {
    TempDir dir;
    for (int i = 0; i < 12; ++i)
        dir.writeFile("src/d" + std::to_string(i % 3) + "/t" + std::to_string(i), std::string(300 + 41 * i, 'a' + i));
    // 40 files of 240 KiB are 9600 KiB. At most 34 of them (8160 KiB) fit in a stream of 8192 KiB,
    // so there are two packs. Here the limit counts decoded bytes, not the size of the stored
    // pack.
    for (int i = 0; i < 40; ++i)
        dir.writeFile("src/n/" + std::to_string(i), noise(240 * 1024, static_cast<std::uint32_t>(i)));
    dir.writeFile("src/d0/again", std::string(300, 'a'));
    dir.writeFile("src/large", noise(300 * 1024, 99));
    // Left as constructed on purpose: the test relies on solid packs being the default, which the
    // isSolidPack check below confirms.
    testsupport::ReleaseOptions options;
    auto manifest = testsupport::publishRelease(dir / "src", dir / "out", kBase, options);
    ASSERT_TRUE(manifest);
    const std::string indexPath = vantor::packIndexUrl(manifest->path);
    const std::string indexText = dir.readFile("out/" + indexPath);
    std::string why;
    const std::optional<vantor::PackIndex> index = vantor::readPackIndex(indexText, why);
    ASSERT_TRUE(index) << why;
    ASSERT_EQ(index->packs.size(), 2u) << "9.8 MB of small files in streams of at most 8 MiB";

    std::map<std::string, std::string> packed;  // file SHA-1 -> its bytes in a decoded stream
    std::vector<std::string> order;
    for (const vantor::PackDescription& pack : index->packs) {
        ASSERT_TRUE(vantor::isSolidPack(pack));
        const std::string bytes = dir.readFile("out/packs/" + pack.sha1);
        EXPECT_EQ(sha1Of(bytes), pack.sha1);
        EXPECT_EQ(bytes.size(), *pack.size);
        // An .lzma stream starts with a 13-byte header: one byte of properties, four of dictionary
        // size and eight of decoded size. The check keeps the header reads below within the
        // string.
        ASSERT_GE(bytes.size(), 13u);
        // The dictionary size is little-endian in bytes 1 to 4, so the loop starts from the
        // highest byte. Bytes 00 00 80 00 give 0, 0x80, 0x8000 and then 0x800000, which is 8 MiB.
        // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended where
        // char is signed.
        std::uint64_t dictionary = 0;
        for (int i = 4; i >= 1; --i)
            dictionary = (dictionary << 8) | static_cast<unsigned char>(bytes[i]);
        // A decoder allocates its dictionary from this header field, so the bound limits the
        // memory a client needs to unpack any of these packs.
        EXPECT_LE(dictionary, vantor::kSolidPackMaxDecodedSize);
        const auto decoded = runProcess({"lzma", "-dc"}, bytes);
        ASSERT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.out.size(), *pack.decodedSize);
        EXPECT_LE(decoded.out.size(), vantor::kSolidPackTargetSize);
        for (const vantor::PackedContent& content : pack.contents) {
            // Raw describes the slice inside the decoded stream. The compression of the pack as a
            // whole is a separate matter, which is why the offsets below index decoded.out and not
            // bytes.
            EXPECT_EQ(*content.compression, vantor::CompressionType::Raw);
            packed[content.sha1] = decoded.out.substr(*content.offset, *content.length);
            order.push_back(content.sha1);
        }
    }
    const Json::Value files = parse(dir.readFile("out/" + manifest->path))["files"];
    std::vector<std::string> expected;
    for (const std::string& key : files.getMemberNames()) {
        // Folders and links have no downloads at all; the chained const lookup then passes through
        // null to null, and the isObject check skips them.
        const Json::Value& raw = files[key]["downloads"]["raw"];
        if (!raw.isObject())
            continue;
        const std::string sha1 = raw["sha1"].asString();
        // Here the file's raw size decides, since a solid pack holds raw bytes. With packs of
        // stored objects it is the size of the smaller download that counts.
        if (raw["size"].asUInt64() >= vantor::kPackedContentMaxSize) {
            EXPECT_FALSE(packed.count(sha1)) << key;
            continue;
        }
        if (std::find(expected.begin(), expected.end(), sha1) != expected.end())
            continue;
        expected.push_back(sha1);
        // Compared with the source file itself and not with a stored object, so this covers the
        // whole way from the folder through the stream and back.
        EXPECT_EQ(packed[sha1], dir.readFile("src/" + key)) << key;
    }
    EXPECT_EQ(order, expected);

    // The same folder gives the same packs, also from a store without raw objects.
    options.formats = "lzma";
    // Without raw downloads the manifest text differs, and with it the hash that a default name is
    // built from. Pinning the path of the first manifest keeps the index at the same place, so the
    // two stores can be compared file by file.
    options.manifestPath = manifest->path;
    ASSERT_TRUE(testsupport::publishRelease(dir / "src", dir / "again", kBase, options));
    EXPECT_EQ(dir.readFile("again/" + indexPath), indexText);
    for (const vantor::PackDescription& pack : index->packs)
        EXPECT_EQ(dir.readFile("again/packs/" + pack.sha1.get()), dir.readFile("out/packs/" + pack.sha1.get()));

    // And a maker may do without packs.
    options.packs = "none";
    ASSERT_TRUE(testsupport::publishRelease(dir / "src", dir / "none", kBase, options));
    // The manifest path is still pinned from the step above, so this is exactly where an index
    // would have been written.
    EXPECT_FALSE(std::filesystem::exists(dir / ("none/" + indexPath)));
    EXPECT_FALSE(std::filesystem::exists(dir / "none/packs"));
}

// The formats differ in what they leave in an entry: without raw downloads the raw part stays with
// an empty URL, because a client still needs the hash and size of the final file, while without
// lzma that part is absent.
TEST(Publisher, FormatsAndBootstrapMarker) {
    TempDir dir;
    dir.writeFile("src/a", "alpha");
    testsupport::ReleaseOptions options;
    options.manifestPath = "m/lzma.json";
    options.formats = "lzma";
    options.bootstrap = true;
    auto lzmaOnly = testsupport::publishRelease(dir / "src", dir / "out", kBase, options);
    ASSERT_TRUE(lzmaOnly);
    EXPECT_EQ(lzmaOnly->path, "m/lzma.json");
    Json::Value files = parse(dir.readFile("out/m/lzma.json"))["files"];
    // The raw entry still describes the content, but offers no download.
    EXPECT_EQ(files["a"]["downloads"]["raw"]["sha1"], sha1Of("alpha"));
    EXPECT_EQ(files["a"]["downloads"]["raw"]["url"], "");
    // rfind with position 0 can only match at the start, so this tests for a prefix without
    // searching the rest of the URL.
    EXPECT_TRUE(files["a"]["downloads"]["lzma"]["url"].asString().rfind(kBase + "objects/", 0) == 0);
    EXPECT_EQ(files[".zorvane-bootstrap"]["type"], "File");
    // The marker exists in the manifest only. Publishing must leave the maker's source folder as
    // it found it.
    EXPECT_FALSE(std::filesystem::exists(dir / "src/.zorvane-bootstrap"));

    // Assigning empty braces restores every default, so neither the bootstrap marker nor the fixed
    // manifest path carries over into the second release.
    options = {};
    options.formats = "raw";
    auto rawOnly = testsupport::publishRelease(dir / "src", dir / "out", kBase, options);
    ASSERT_TRUE(rawOnly);
    files = parse(dir.readFile("out/" + rawOnly->path))["files"];
    EXPECT_FALSE(files["a"]["downloads"].isMember("lzma"));
    EXPECT_FALSE(files.isMember(".zorvane-bootstrap"));
}

// Each publishProduct call adds one release to the same file, so the calls build on each other and
// their order decides what is listed first. Both releases must be published beforehand, since the
// product manifest records their URL, hash and size.
TEST(Publisher, ProductManifestWithReleasesAndChannel) {
    TempDir dir;
    dir.writeFile("v1/a", "one");
    dir.writeFile("v2/a", "two");
    auto first = testsupport::publishRelease(dir / "v1", dir / "out", kBase);
    auto second = testsupport::publishRelease(dir / "v2", dir / "out", kBase);
    ASSERT_TRUE(first && second);

    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "1", *first));
    testsupport::ProductOptions rollout;
    rollout.released = "2026-02-03T04:05:06Z";
    rollout.group = 7;
    rollout.progress = 30;
    auto product = testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "2", *second, rollout);
    testsupport::ProductOptions last;
    last.append = true;
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "jre-x64", "17", *first, last));
    // Checked before the pointer-like result is used for the first time; the call for jre-x64 in
    // between does not depend on it.
    ASSERT_TRUE(product);
    EXPECT_EQ(product->url, kBase + "v1/linux.json");

    Json::Value document = parse(dir.readFile("out/v1/linux.json"));
    // Names come back sorted, so this shows which components exist and not the order in which they
    // were published.
    EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"jre-x64", "launcher-core-v2"}));
    const Json::Value& core = document["launcher-core-v2"];
    ASSERT_EQ(core.size(), 2u);
    // The newest release is listed first.
    EXPECT_EQ(core[0]["version"]["name"], "2");
    EXPECT_EQ(core[0]["version"]["released"], "2026-02-03T04:05:06Z");
    EXPECT_EQ(core[0]["availability"]["group"].asUInt(), 7u);
    EXPECT_EQ(core[0]["availability"]["progress"].asInt(), 30);
    EXPECT_EQ(core[0]["manifest"]["url"], second->url);
    EXPECT_EQ(core[0]["manifest"]["sha1"], second->sha1);
    EXPECT_EQ(core[0]["manifest"]["size"].asUInt64(), second->size);
    EXPECT_EQ(core[1]["version"]["name"], "1");
    // Release 1 was published without rollout options, so 100 is the default: offered to everyone.
    EXPECT_EQ(core[1]["availability"]["progress"].asInt(), 100);
    // Its gzip copy is rewritten with it: never older than the manifest.
    const auto gunzipped = runProcess({"gzip", "-dc"}, dir.readFile("out/v1/linux.json.gz"));
    EXPECT_EQ(gunzipped.exitCode, 0) << gunzipped.err;
    EXPECT_EQ(gunzipped.out, dir.readFile("out/v1/linux.json"));

    // A channel's manifest lies where the client derives it: the folder segment becomes
    // SHA-1(product name _ file name _ channel).
    testsupport::ProductOptions channel;
    channel.channel = "beta";
    auto beta = testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "3", *second, channel);
    ASSERT_TRUE(beta);
    // Product name "launcher", file name "linux" and channel "beta", joined by underscores. The
    // digest replaces the "v1" segment, so <base>v1/linux.json becomes <base><digest>/linux.json.
    std::string digest = sha1Of("launcher_linux_beta");
    EXPECT_EQ(beta->url, kBase + digest + "/linux.json");
    EXPECT_EQ(parse(dir.readFile("out/" + digest + "/linux.json"))["launcher-core-v2"][0]["version"]["name"], "3");
    // The command derives the same address from the default URL and the channel name alone, so a
    // maker can learn it without publishing. The output ends with a newline, hence the one added
    // in the comparison.
    auto url = runProcess({testsupport::publisherPath(), "channel-url", "--url", kBase + "v1/linux.json",
                           "--channel", "beta"});
    EXPECT_EQ(url.out, beta->url + "\n");
}

// What the publisher writes is what the client reads: the release built from the manifest
// equals the inspection of the published folder, and the product manifest reads back.
TEST(Publisher, DocumentsReadBackThroughTheClientsReaders) {
    TempDir dir;
    // A space in a file name has to survive being written to the manifest and read back.
    dir.writeFile("src/bin/run me", "#!/bin/sh\n", true);
    dir.writeFile("src/lib/a.so", std::string(70000, 'x') + "tail");
    dir.writeFile("src/lib/same.so", std::string(70000, 'x') + "tail");
    dir.writeFile("src/empty.txt", "");
    dir.makeDir("src/share/empty");
    dir.makeLink("src/lib/current.so", "a.so");
    // A link to a folder whose target climbs with "..": from bin it leads to lib, still inside the
    // source, so it is allowed.
    dir.makeLink("src/bin/lib", "../lib");

    auto manifest = testsupport::publishRelease(dir / "src", dir / "out", kBase);
    ASSERT_TRUE(manifest);
    testsupport::ProductOptions options;
    options.progress = 40;
    options.group = 3;
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "jre-x64", "17.0.1", *manifest));
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "2", *manifest, options));

    vantor::init();
    std::string text = dir.readFile("out/" + manifest->path);
    ASSERT_TRUE(vantor::readReleaseManifest(text));
    vantor::release published = vantor::release::fromVantorManifestContents(text);
    tarnex::filesystem::posix_filesystem fs;
    std::error_code ec;
    // Built by walking the source folder, without the manifest. Agreement between the two releases
    // therefore means the manifest lost and added nothing.
    vantor::release inspected =
        vantor::release::fromInspectedFolder(fs, tarnex::filesystem::path::fromUnixyPath(dir / "src"), ec);
    ASSERT_TRUE(published.valid);
    ASSERT_TRUE(inspected.valid);
    EXPECT_TRUE(published.directories == inspected.directories);
    EXPECT_TRUE(published.symlinks == inspected.symlinks);
    // Equal counts are half of the proof. The loop finds every inspected file among the published
    // ones, and with equal counts no published file can be left over.
    ASSERT_EQ(published.files.size(), inspected.files.size());
    for (const auto& [file, entry] : inspected.files) {
        SCOPED_TRACE(file.toUnixyPath());
        auto it = published.files.find(file);
        ASSERT_NE(it, published.files.end());
        EXPECT_EQ(it->second.sha1, entry.sha1);
        EXPECT_EQ(it->second.permissions, entry.permissions);
        EXPECT_EQ(it->second.size, entry.size);
        // Each content can be fetched raw and compressed (the empty file compresses to more
        // bytes than it has, so its raw source is the smaller one).
        ASSERT_EQ(published.sources[entry.sha1].size(), 2u);
    }

    auto product = vantor::readProductManifest(dir.readFile("out/v1/linux.json"));
    ASSERT_TRUE(product);
    ASSERT_EQ(product->size(), 2u);
    const vantor::Release& core = product->at("launcher-core-v2").at(0);
    EXPECT_EQ(core.version.name, "2");
    // This test sets no release time, so the value checked here is the default.
    EXPECT_EQ(core.version.released, "2026-01-01T00:00:00Z");
    EXPECT_EQ(core.availability.group, 3u);
    EXPECT_EQ(core.availability.progress, 40);
    EXPECT_EQ(core.manifest.url, manifest->url);
    EXPECT_EQ(core.manifest.sha1, manifest->sha1);
    EXPECT_EQ(core.manifest.size, manifest->size);
    EXPECT_EQ(product->at("jre-x64").at(0).version.name, "17.0.1");
}

// Every refused run aims at the folder "outside", at an absolute path or at a malformed name, and
// the test then looks for stray files as well as at the exit code.
TEST(Publisher, NeverWritesOutsideItsOutputFolder) {
    TempDir dir;
    dir.writeFile("src/a", "alpha");
    dir.makeDir("outside");
    std::string tool = testsupport::publisherPath();
    auto release = [&](const std::string& out, const std::string& manifest) {
        return runProcess({tool, "release", "--source", dir / "src", "--out", out, "--base-url", kBase,
                           "--manifest", manifest});
    };
    // The first two lead out of the output folder. The last two would stay inside and are refused
    // all the same, so the rule concerns the form of the path and not only where it ends up.
    for (const char* manifest : {"../outside/m.json", "/tmp/m.json", "a/./m.json", "a b.json"}) {
        auto result = release(dir / "out", manifest);
        EXPECT_EQ(result.exitCode, 1) << manifest;
        EXPECT_NE(result.err.find("refusing to write"), std::string::npos) << result.err;
    }
    // A link planted below the output folder is not followed.
    dir.makeLink("planted/objects", "../outside");
    auto planted = release(dir / "planted", "m.json");
    EXPECT_EQ(planted.exitCode, 1);
    EXPECT_NE(planted.err.find("not a folder"), std::string::npos) << planted.err;
    // Nor is the output folder allowed inside the folder being published.
    auto inside = release(dir / "src/out", "m.json");
    EXPECT_EQ(inside.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "src/out"));

    // Covers all the release runs above. The same check is repeated after the product command,
    // which takes its own path from the maker.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
    auto product = runProcess({tool, "product", "--out", dir / "out", "--base-url", kBase, "--product",
                               "../outside/p.json", "--component", "c", "--version", "1", "--release-manifest",
                               "m.json"});
    EXPECT_EQ(product.exitCode, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

// Clients check a release by one rule (vantor::containmentProblems); the publisher applies
// it to the whole folder before it stores anything.
TEST(Publisher, RefusesWhatAClientCouldNotInstall) {
    TempDir dir;
    dir.makeLink("up/link", "../../etc/passwd");
    dir.makeLink("abs/link", "/etc/passwd");
    // Each link stays inside on its own; a/l2 leaves through l1, which is the folder itself.
    dir.makeLink("through/l1", ".");
    // Read as text, a/../l1/../x shortens to x, which is inside. Followed on disk, l1 is the root
    // of the folder, so the ".." after it climbs to the parent and x lies outside. Only resolving
    // links step by step shows this.
    dir.makeLink("through/a/l2", "../l1/../x");
    // The newline is legal in a POSIX file name. In the message it must appear escaped as \x0a, or
    // it would break the one-line-per-problem output.
    dir.writeFile("control/bad\nname", "x");
    struct Case {
        const char* source;
        std::string message;
    } cases[] = {
        {"up", "symlink link target ../../etc/passwd points outside the folder"},
        {"abs", "symlink link target /etc/passwd points outside the folder"},
        {"through", "symlink a/l2 target ../l1/../x points outside the folder"},
        {"control", "path bad\\x0aname holds a control character"},
    };
    std::string tool = testsupport::publisherPath();
    for (const Case& c : cases) {
        // Each case has its own output folder, so the check that it does not exist says something
        // about this run alone.
        const std::string out = dir / (std::string("out-") + c.source);
        auto result = runProcess({tool, "release", "--source", dir / c.source, "--out", out, "--base-url", kBase});
        EXPECT_EQ(result.exitCode, 1) << c.source;
        // The text runs from the heading through the first indented line to its line end, so the
        // expected problem must be listed first and match in full.
        EXPECT_NE(result.err.find("every client would refuse it:\n  " + c.message + "\n"), std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is stored for a refused folder";
    }
}

TEST(Publisher, CommandLine) {
    std::string tool = testsupport::publisherPath();
    auto help = runProcess({tool, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage:", 0), 0u);
    // Wrong command lines, from no command at all to keygen without --out. Some are wrong only in
    // combination or form: --sequence comes without a signing key, and --expires-in 30 has no
    // unit, unlike the "2h" accepted in the signing test. All must give 2, which sets them apart
    // from refused work.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"publish"},
             {"release", "--source", "x"},
             {"release", "--source", "x", "--out", "y", "--base-url", "not-a-url"},
             {"release", "--source", "x", "--out", "y", "--base-url", kBase, "--level", "12"},
             {"product", "--out", "y", "--base-url", kBase, "--product", "p.json", "--component", "c", "--version",
              "1", "--release-manifest", "m.json", "--progress", "many"},
             {"release", "--frobnicate"},
             {"product", "--out", "y", "--base-url", kBase, "--product", "p.json", "--component", "c", "--version",
              "1", "--release-manifest", "m.json", "--sequence", "4"},
             {"product", "--out", "y", "--base-url", kBase, "--product", "p.json", "--component", "c", "--version",
              "1", "--release-manifest", "m.json", "--signing-key", ZORVANE_SOURCE_DIR "/demo/dev-signing.key",
              "--expires-in", "30"},
             {"keygen"}}) {
        // args is a copy of the list element, so the program name can be put in front without
        // touching the table.
        args.insert(args.begin(), tool);
        auto result = runProcess(args);
        EXPECT_EQ(result.exitCode, 2) << testing::PrintToString(args);
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
}

// What a maker is kept from: a misspelled component, a version published twice, a channel
// manifest without the default channel's other components, a URL for "release" that no
// client reads. And a staged rollout is widened in place.
TEST(Publisher, ChannelsRolloutsAndTheTrapsAround) {
    TempDir dir;
    dir.writeFile("v1/a", "one");
    dir.writeFile("v2/a", "two");
    auto first = testsupport::publishRelease(dir / "v1", dir / "out", kBase);
    auto second = testsupport::publishRelease(dir / "v2", dir / "out", kBase);
    ASSERT_TRUE(first && second);
    // The direct runs of the tool below pass no signing key, so the manifests they update are made
    // unsigned from the start. staged and beta are copied from this value and inherit the choice.
    testsupport::ProductOptions unsignedProduct;
    unsignedProduct.sign = false;
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "jre-x64", "17", *first, unsignedProduct));
    testsupport::ProductOptions staged = unsignedProduct;
    staged.progress = 10;
    staged.group = 4;
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "1", *first, unsignedProduct));
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "2", *second, staged));
    // The exact bytes before the refused runs, to show that a refusal leaves the published
    // manifest untouched.
    const std::string before = dir.readFile("out/v1/linux.json");

    const std::string tool = testsupport::publisherPath();
    // Runs the tool itself instead of publishProduct, because the exit code and the error text are
    // what is being tested. Extra options are appended after the fixed ones.
    auto product = [&](const std::string& component, const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {tool, "product", "--out", dir / "out", "--base-url", kBase, "--product",
                                         "v1/linux.json", "--component", component, "--version", version,
                                         "--release-manifest", second->path};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProcess(args);
    };
    auto misspelled = product("launcher-core-v3", "3");
    EXPECT_EQ(misspelled.exitCode, 1);
    EXPECT_NE(misspelled.err.find("unknown component launcher-core-v3; clients read only launcher-bootstrap "),
              std::string::npos) << misspelled.err;
    auto duplicate = product("launcher-core-v2", "2");
    EXPECT_EQ(duplicate.exitCode, 1);
    EXPECT_NE(duplicate.err.find("launcher-core-v2 already has a release named 2"), std::string::npos) << duplicate.err;
    EXPECT_EQ(dir.readFile("out/v1/linux.json"), before);
    // --replace leaves one release, so the name cannot clash.
    EXPECT_EQ(product("jre-x64", "17", {"--replace"}).exitCode, 0);

    // Widening the rollout of release 2 changes only its availability.
    auto widened = runProcess({tool, "rollout", "--out", dir / "out", "--base-url", kBase, "--product",
                               "v1/linux.json", "--component", "launcher-core-v2", "--version", "2", "--progress", "50"});
    EXPECT_EQ(widened.exitCode, 0) << widened.err;
    Json::Value core = parse(dir.readFile("out/v1/linux.json"))["launcher-core-v2"];
    ASSERT_EQ(core.size(), 2u);
    EXPECT_EQ(core[0]["availability"]["progress"].asInt(), 50);
    // Only --progress was given, so the group stays at the 4 it was published with, and release 1
    // below keeps its 100. A client's place in the rollout therefore does not shift when it is
    // widened.
    EXPECT_EQ(core[0]["availability"]["group"].asUInt(), 4u);
    EXPECT_EQ(core[1]["availability"]["progress"].asInt(), 100);
    // A known component with an unknown version, then a component the manifest does not list. Both
    // are well-formed requests about something that is not there, so they end with 1.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--component", "launcher-core-v2", "--version", "9", "--progress", "60"},
             {"--component", "jre-x86", "--version", "2", "--progress", "60"}}) {
        args.insert(args.begin(), {tool, "rollout", "--out", dir / "out", "--base-url", kBase, "--product", "v1/linux.json"});
        auto refused = runProcess(args);
        EXPECT_EQ(refused.exitCode, 1) << refused.err;
        EXPECT_NE(refused.err.find("lists no release"), std::string::npos) << refused.err;
    }
    // A rollout that names neither a progress nor a group has nothing to change; that is a mistake
    // in the command line, so the code is 2.
    auto nothing = runProcess({tool, "rollout", "--out", dir / "out", "--base-url", kBase, "--product",
                               "v1/linux.json", "--component", "launcher-core-v2", "--version", "2"});
    EXPECT_EQ(nothing.exitCode, 2);

    // A new channel starts with the default channel's other components; the one published
    // there has only its new release.
    testsupport::ProductOptions beta = unsignedProduct;
    beta.channel = "beta";
    auto betaManifest = testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "3", *second, beta);
    ASSERT_TRUE(betaManifest);
    Json::Value channel = parse(dir.readFile("out/" + betaManifest->path));
    EXPECT_EQ(channel.getMemberNames(), (std::vector<std::string>{"jre-x64", "launcher-core-v2"}));
    // Compared with the default manifest as it is now, after --replace has changed jre-x64, so the
    // channel must have copied the current state.
    EXPECT_EQ(channel["jre-x64"], parse(dir.readFile("out/v1/linux.json"))["jre-x64"]);
    // Releases 1 and 2 of the default channel are not carried over for the component being
    // published; only the other components are.
    ASSERT_EQ(channel["launcher-core-v2"].size(), 1u);
    EXPECT_EQ(channel["launcher-core-v2"][0]["version"]["name"], "3");

    // "release" is the default channel: its URL is the default one, and so is its manifest.
    auto url = runProcess({tool, "channel-url", "--url", kBase + "v1/linux.json", "--channel", "release"});
    EXPECT_EQ(url.out, kBase + "v1/linux.json\n");
    testsupport::ProductOptions release = unsignedProduct;
    release.channel = "release";
    auto defaultManifest = testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "4", *second, release);
    ASSERT_TRUE(defaultManifest);
    // Naming the channel "release" must not lead to a hashed folder, since clients on the default
    // channel read the plain path.
    EXPECT_EQ(defaultManifest->path, "v1/linux.json");
}

TEST(Publisher, KeygenKeepsTheSecretPrivateAndNeverOverwrites) {
    TempDir dir;
    const std::string tool = testsupport::publisherPath();
    auto made = runProcess({tool, "keygen", "--out", dir / "maker.key"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "maker.key").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key = dir.readFile("maker.key");
    EXPECT_EQ(key.size(), 129u); // 128 hex digits and a line end
    // The public half goes to standard output: 64 hex digits and a line end. The secret is only in
    // the file.
    EXPECT_EQ(made.out.size(), 65u);

    auto again = runProcess({tool, "keygen", "--out", dir / "maker.key"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(dir.readFile("maker.key"), key);

    // A damaged key file (a digit of its public half changed) signs nothing.
    std::string damaged = key;
    // Index 126 lies in the second half of the 128 digits, at 64 to 127. The swap always gives a
    // different digit that is still valid hex: '7' becomes '0' and '0' becomes '1'. Length and
    // alphabet remain right, so the refusal has to come from the two halves no longer matching.
    damaged[126] = damaged[126] == '0' ? '1' : '0';
    dir.writeFile("damaged.key", damaged);
    dir.writeFile("v1/a", "one");
    // A real release is published first, so that the product command has everything it needs apart
    // from a sound key.
    auto release = testsupport::publishRelease(dir / "v1", dir / "out", kBase);
    ASSERT_TRUE(release);
    auto refused = runProcess({tool, "product", "--out", dir / "out", "--base-url", kBase, "--product",
                               "v1/linux.json", "--component", "jre-x64", "--version", "1", "--release-manifest",
                               release->path, "--signing-key", dir / "damaged.key"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("is not a secret key made by zorvane-publish keygen"), std::string::npos) << refused.err;
    // The key is checked before anything is written; no unsigned manifest is left in its place.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/v1/linux.json"));
}

// The signature verifies with the key's public half, covers every release manifest the
// product manifest names, and its sequence grows with every manifest written.
TEST(Publisher, SignsEveryProductManifestItWrites) {
    TempDir dir;
    const std::string tool = testsupport::publisherPath();
    auto made = runProcess({tool, "keygen", "--out", dir / "maker.key"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Drops the line end that keygen prints after the 64 digits; the verifier is given the bare
    // key.
    const std::string publicKey = made.out.substr(0, 64);
    dir.writeFile("v1/a", "one");
    dir.writeFile("v2/a", "two");
    auto first = testsupport::publishRelease(dir / "v1", dir / "out", kBase);
    auto second = testsupport::publishRelease(dir / "v2", dir / "out", kBase);
    ASSERT_TRUE(first && second);
    testsupport::ProductOptions options;
    options.signingKey = dir / "maker.key";
    options.expiresIn = "2h";
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "jre-x64", "1", *first, options));
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "2", *second, options));

    // Checks a manifest as a client would, with the signature read from the same path plus ".sig".
    // last is the sequence number already seen, absent for a first contact, and channel is the one
    // the client follows, "release" unless stated.
    auto verify = [&](const std::string& path, std::optional<std::uint64_t> last = std::nullopt,
                      const std::string& channel = "release") {
        return vantor::verifyProductManifest(dir.readFile("out/" + path), dir.readFile("out/" + path + ".sig"),
                                             {publicKey}, channel, static_cast<std::uint64_t>(std::time(nullptr)), last);
    };
    vantor::SignatureVerdict verdict = verify("v1/linux.json");
    ASSERT_TRUE(verdict.accepted) << verdict.refusal;
    // Two product manifests have been written so far, one per publishProduct call, and each took
    // the next number.
    EXPECT_EQ(verdict.statement.sequence, 2u);
    // The "2h" from the options, in seconds: 2 * 3600 = 7200.
    EXPECT_EQ(verdict.statement.expires - verdict.statement.issued, 7200u);
    // Maps each release manifest's URL to the SHA-256 of its bytes. The one for jre-x64 came from
    // an earlier call, so every signature must cover all the manifests named and not just the
    // newest.
    EXPECT_EQ(verdict.statement.releaseManifests,
              (std::map<std::string, std::string>{{first->url, vantor::sha256Hex(dir.readFile("out/" + first->path))},
                                                  {second->url, vantor::sha256Hex(dir.readFile("out/" + second->path))}}));
    // What an older client reads is unchanged by signing.
    EXPECT_TRUE(vantor::readProductManifest(dir.readFile("out/v1/linux.json")));

    auto rollout = runProcess({tool, "rollout", "--out", dir / "out", "--base-url", kBase, "--product",
                               "v1/linux.json", "--component", "jre-x64", "--version", "1", "--group", "3",
                               "--signing-key", dir / "maker.key"});
    ASSERT_EQ(rollout.exitCode, 0) << rollout.err;
    // With 2 as the number last seen, the manifest written by the rollout is accepted because it
    // carries 3. A rollout changes the document, so it needs a new signature like any other write.
    verdict = verify("v1/linux.json", 2);
    EXPECT_TRUE(verdict.accepted) << verdict.refusal;
    EXPECT_EQ(verdict.statement.sequence, 3u);

    // A channel manifest is signed for its channel.
    options.channel = "beta";
    auto beta = testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "5", *second, options);
    ASSERT_TRUE(beta);
    EXPECT_TRUE(verify(beta->path, std::nullopt, "beta").accepted);
    // The same files and key, but checked for the default channel: refused. The channel is part of
    // what is signed, so a beta manifest cannot be served in place of the default one.
    EXPECT_FALSE(verify(beta->path).accepted);

    // The sequence never goes back, and a release manifest that is not the one named is not
    // signed for.
    auto lower = runProcess({tool, "rollout", "--out", dir / "out", "--base-url", kBase, "--product",
                             "v1/linux.json", "--component", "jre-x64", "--version", "1", "--group", "4",
                             "--signing-key", dir / "maker.key", "--sequence", "3"});
    EXPECT_EQ(lower.exitCode, 1);
    EXPECT_NE(lower.err.find("the sequence number must grow"), std::string::npos) << lower.err;
    // One trailing space leaves the JSON meaning the same but changes its hash. The manifest on
    // disk is then no longer the one jre-x64 names.
    dir.writeFile("out/" + first->path, dir.readFile("out/" + first->path) + " ");
    auto changed = runProcess({tool, "rollout", "--out", dir / "out", "--base-url", kBase, "--product",
                               "v1/linux.json", "--component", "jre-x64", "--version", "1", "--group", "4",
                               "--signing-key", dir / "maker.key"});
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_NE(changed.err.find("is not the one the product manifest names"), std::string::npos) << changed.err;
    // Both refused runs left manifest and signature as they were. The check still passes through
    // the changed file because verifying needs only the product manifest and its signature, not
    // the release manifests.
    EXPECT_EQ(verify("v1/linux.json").statement.sequence, 3u);
}

} // namespace
