/*
 * Checks the reading of product and release manifests, the choice of a release, the manifest URL
 * of a channel, and the signature of a product manifest. The reading tests turn JSON text into
 * typed maps and look at values or logged errors; their fixture first registers the types through
 * vantor::init(). The signature tests build one statement, sign it with a key pair made on the
 * spot, then change one thing at a time and look at the verdict. The tests of selection, URLs and
 * signatures run without the fixture.
 */
#include "vantor/Manifests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflection/JsonParseContext.h"
#include "support/LogCapture.h"
#include "support/ScopedLocale.h"
#include "vantor/ManifestScanner.h"
#include "vantor/ManifestSignature.h"
#include "vantor/SHA1.h"

using testsupport::LogCapture;
using vantor::Release;
using vantor::SelectionStrategy;

namespace {

class ManifestsTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so several times in one process; init() has to bear
    // being repeated.
    void SetUp() override { vantor::init(); }
};

// Sets progress and group explicitly even when they are 0; the other fields except the name keep
// their defaults.
Release release(std::int32_t progress, std::uint32_t group = 0, const std::string& name = "") {
    Release r;
    r.availability.progress = progress;
    r.availability.group = group;
    r.version.name = name;
    return r;
}

} // namespace

TEST_F(ManifestsTest, InitTwiceRegistersEachFieldOnce) {
    // SetUp() has already called it once. Registering again would double the four fields.
    vantor::init();
    const auto& info = reflection::getTypeInfo<vantor::SourceEntry>();
    // The kind decides what details points to, so it must be checked before the cast.
    ASSERT_EQ(info.variant.kind, reflection::TypeKind::Struct);
    const auto* details = static_cast<const reflection::StructTypeInfo*>(info.variant.details);
    ASSERT_EQ(details->info->fields.size(), 4u);
    // Fields keep their order of registration, and this is the last one.
    EXPECT_EQ(details->info->fields[3].name, "type");
}

TEST_F(ManifestsTest, ProductManifestKeepsReleaseOrder) {
    const auto manifest = vantor::readProductManifest(R"({
        "launcher-core-v2": [
            {"availability": {"group": 7, "progress": 30},
             "manifest": {"sha1": "ab", "size": 12, "URL": "http://h/m.json"},
             "version": {"name": "2.1", "released": "2026-01-02T03:04:05Z"}},
            {"version": {"name": "2.0"}}
        ],
        "jre-x64": []
    })");
    ASSERT_TRUE(manifest);
    const std::vector<Release>& releases = manifest->at("launcher-core-v2");
    // Ends the test before the indexing below could run past the list.
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(*releases[0].availability.group, 7u);
    EXPECT_EQ(*releases[0].availability.progress, 30);
    // The document spells this key "URL": keys match without regard to case.
    EXPECT_EQ(releases[0].manifest.url, "http://h/m.json");
    EXPECT_EQ(*releases[0].manifest.size, 12u);
    EXPECT_EQ(releases[0].version.released, "2026-01-02T03:04:05Z");
    EXPECT_EQ(releases[1].version.name, "2.0");
    // The second release has no availability at all, yet its progress is set and reads 0, so
    // selection can use it without a check.
    EXPECT_EQ(*releases[1].availability.progress, 0);
    // A product without releases keeps its key; at() would throw if it had been dropped.
    EXPECT_TRUE(manifest->at("jre-x64").empty());
}

TEST_F(ManifestsTest, ReleaseManifestEntries) {
    const auto manifest = vantor::readReleaseManifest(R"({"files": {
        "bin/tool": {"type": "FILE", "executable": true,
                     "downloads": {"raw": {"sha1": "s", "size": 3, "url": "u"}, "lzma": {"url": "v"}}},
        "doc": {"type": "directory"},
        "plain": {"downloads": {}},
        "link": {"type": "Link", "target": "bin/tool"},
        "dangling": {"type": "link"}
    }})");
    ASSERT_TRUE(manifest);
    const auto& files = manifest->files;
    // The document writes "FILE", "directory" and "Link": enum values match without regard to case
    // too.
    EXPECT_EQ(*files.at("bin/tool").type, vantor::SourceType::File);
    EXPECT_TRUE(*files.at("bin/tool").executable);
    EXPECT_EQ(files.at("bin/tool").downloads.size(), 2u);
    EXPECT_EQ(*files.at("doc").type, vantor::SourceType::Directory);
    // An entry without a type is a file, and without the flag it is not executable.
    EXPECT_EQ(*files.at("plain").type, vantor::SourceType::File);
    EXPECT_FALSE(*files.at("plain").executable);
    EXPECT_EQ(files.at("link").target, std::optional<std::string>("bin/tool"));
    // A link without a target still reads. The missing target stays visible as an empty optional,
    // for the code that uses the entry to handle.
    EXPECT_FALSE(files.at("dangling").target.has_value());
}

// Every error of a document is logged; the document is then unusable as a whole.
TEST_F(ManifestsTest, ErrorsAreLoggedWithTheirLocation) {
    struct Case {
        std::string json;
        // The messages in the order they are logged. The case with two bad numbers expects two, so
        // reading goes on after the first error.
        std::vector<std::string> messages;
    };
    // The name is the same for both kinds of manifest: the release manifest below is reported
    // under it as well. The path after it puts map keys and list indexes in brackets and fields
    // after a dot.
    const std::string prefix = "Error parsing manifest: ProductManifest.json";
    const Case cases[] = {
        {R"({"launcher": [{"version": {"name": "1"}, "comment": "x"}]})",
         {prefix + "[launcher][0].comment: Unknown key"}},
        {R"({"launcher": [{"manifest": {"url": "a", "URL": "b"}}]})",
         {prefix + "[launcher][0].manifest.url: Field has multiple values"}},
        {R"({"launcher": [{"availability": {"group": -1, "progress": 1}, "manifest": {"size": -1}}]})",
         {prefix + "[launcher][0].availability.group: Value out of range",
          prefix + "[launcher][0].manifest.size: Value out of range"}},
        {R"({"launcher": [{"manifest": {"size": 1e30}}]})", {prefix + "[launcher][0].manifest.size: Value out of range"}},
        {R"({"launcher": {}})", {prefix + "[launcher]: Expected array"}},
    };
    for (const Case& c : cases) {
        // A new capture each round, so that the messages of one case do not run into the next.
        LogCapture log;
        EXPECT_FALSE(vantor::readProductManifest(c.json)) << c.json;
        // The whole list is compared, so an extra, missing or reordered message fails.
        EXPECT_EQ(log.messages(), c.messages) << c.json;
    }

    LogCapture log;
    EXPECT_FALSE(vantor::readReleaseManifest(R"({"files": {"x": {"type": "folder"}}})"));
    EXPECT_EQ(log.messages(), std::vector<std::string>{prefix + ".files[x].type: Invalid enum value"});
}

// The documents read the same under the user's locale (the entry flow takes it) as under C.
TEST_F(ManifestsTest, DocumentsReadTheSameUnderEveryLocale) {
    const std::string missing = testsupport::underEachLocale({"tr_TR.UTF-8", "de_DE.UTF-8"}, [](const char* name) {
        SCOPED_TRACE(name);
        LogCapture log;
        const auto product = vantor::readProductManifest(R"({"launcher": [{"VERSION": {"NAME": "2.1"},
            "AVAILABILITY": {"GROUP": 7, "PROGRESS": 30}, "MANIFEST": {"SIZE": 12, "URL": "u", "SHA1": "s"}}]})");
        // Inside the lambda a failed ASSERT leaves only this locale's round.
        ASSERT_TRUE(product) << testing::PrintToString(log.messages());
        EXPECT_EQ(product->at("launcher")[0].version.name, "2.1");
        EXPECT_EQ(*product->at("launcher")[0].availability.progress, 30);
        const auto release = vantor::readReleaseManifest(
            R"({"FILES": {"l": {"TYPE": "LINK", "TARGET": "f"}, "f": {"TYPE": "FILE", "EXECUTABLE": true}}})");
        ASSERT_TRUE(release) << testing::PrintToString(log.messages());
        EXPECT_EQ(*release->files.at("l").type, vantor::SourceType::Link);
        EXPECT_EQ(*release->files.at("f").type, vantor::SourceType::File);
    });
    // Text returned here marks the test as skipped and is shown as the reason, after the rounds
    // that could run have been checked.
    if (!missing.empty())
        GTEST_SKIP() << missing;
}

TEST_F(ManifestsTest, MalformedTextFails) {
    // Nothing at all, an object left open, a key given twice, and an array where an object
    // belongs.
    for (const char* text : {"", "{", R"({"files": {"a": {}, "a": {}}})", "[1]"}) {
        LogCapture log;
        EXPECT_FALSE(vantor::readReleaseManifest(text)) << text;
        ASSERT_FALSE(log.messages().empty()) << text;
        // Only the start is fixed; what follows depends on the kind of error.
        EXPECT_EQ(log.messages()[0].rfind("Error parsing manifest: ProductManifest.json", 0), 0u) << log.messages()[0];
    }
}

// The quick reader of release manifests takes the publisher's plain form and leaves every
// other spelling to the general reader; what it takes, it reads as the general reader does.
TEST_F(ManifestsTest, PlainReleaseManifestsReadAsTheGeneralReaderReadsThem) {
    // Carries the edge values a quick reader could stumble over: a size of 0 and an empty url.
    const std::string file = R"("downloads" : {"lzma" : {"sha1" : "b", "size" : 7, "url" : "http://h/b"},
        "raw" : {"sha1" : "a", "size" : 0, "url" : ""}}, "executable" : true, "type" : "File")";
    const std::string plain = "{\n  \"files\" : {\n    \"bin\" : {\"type\" : \"Directory\"},\n    \"bin/tool\" : {" + file +
                              "},\n    \"lib/x\" : {\"target\" : \"../bin/tool\", \"type\" : \"Link\"}\n  }\n}\n";
    struct Case {
        std::string text;
        bool scanned;     // the quick reader takes it
        bool readable;    // readReleaseManifest gives a manifest
    };
    // Each group is one pairing of the two flags. The size 18446744073709551616 is 2^64, one more
    // than 64 bits hold: a reader that let it wrap would see 0 and accept it.
    const Case cases[] = {
        {plain, true, true},
        {R"({"files":{"b/a":{"type":"LINK","target":"x"},"a":{"downloads":{}},"c":{"executable":false}}})", true, true},
        {R"({"files": {}})", true, true},
        // Spellings only the general reader decides on.
        {R"({"files": {"a": {"TYPE": "file"}}})", false, true},
        {R"({"files": {"a\/b": {"type": "file"}}})", false, true},
        {R"({"files": {"a": {"target": null, "type": "link"}}})", false, true},
        {R"({"files": {"a": {"downloads": {"raw": {"size": 1.0}}}}})", false, true},
        {R"({"files": {"a": {"downloads": {"raw": {"size": 007}}}}})", false, true},
        {"{\"files\": {} // a comment\n}", false, true},
        {R"({"files": {"a": {"type": "file"},}})", false, true},
        {R"({"files": {}} trailing)", false, true},
        {"\xEF\xBB\xBF{\"files\": {}}", false, true},
        {"{}", false, true},
        // And those it refuses.
        {R"({"files": {"a": {"type": "file"}, "a": {"type": "file"}}})", false, false},
        {R"({"files": {"a": {"type": "file", "type": "file"}}})", false, false},
        {R"({"files": {"a": {"downloads": {"raw": {"size": -1}}}}})", false, false},
        {R"({"files": {"a": {"downloads": {"raw": {"size": 18446744073709551616}}}}})", false, false},
        {R"({"files": {"a": {"mode": 7}}})", false, false},
        {R"({"files": {"a": {"type": "folder"}}})", false, false},
        {R"({"files": {"a": {"executable": 1}}})", false, false},
        {R"({"files": {"a": {"type": "file")", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // An empty result means only that the text is not in the plain form. It says nothing about
        // whether the manifest is valid.
        const auto scanned = vantor::scanPlainReleaseManifest(c.text);
        const auto general = vantor::readManifest<vantor::ReleaseManifest>(c.text);
        EXPECT_EQ(scanned.has_value(), c.scanned);
        EXPECT_EQ(general.has_value(), c.readable);
        if (scanned && general) {
            // The serialized text covers all registered fields at once, so a field read
            // differently shows up without being listed here.
            EXPECT_EQ(reflection::json::serialize(*scanned), reflection::json::serialize(*general));
        }
        // This one picks the reader itself, so its result must match the general reader whether or
        // not the quick one took the text.
        const auto read = vantor::readReleaseManifest(c.text);
        ASSERT_EQ(read.has_value(), c.readable);
        if (read && general) {
            EXPECT_EQ(reflection::json::serialize(*read), reflection::json::serialize(*general));
        }
    }
}

TEST_F(ManifestsTest, AllPlatformsManifest) {
    // One level more than a product manifest: platform, then product, then the list of releases.
    const auto all = vantor::readAllPlatformsProductManifest(
        R"({"linux": {"launcher": [{"version": {"name": "9"}}]}, "mac-os": {}})");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->at("linux").at("launcher")[0].version.name, "9");
    // A platform without products keeps its key with an empty map.
    EXPECT_TRUE(all->at("mac-os").empty());
}

TEST(SelectSuitableRelease, Strategies) {
    struct Case {
        // The table shows the rules. StableVersions takes the first release with a progress of at
        // least 100, Snapshots the first of the list, and ControlledExperiment the first where
        // (group ^ seed) % 100 is below the progress. When none fits, the last release is the
        // fallback, as with progress 50 and 20, which gives index 1.
        std::vector<std::pair<std::int32_t, std::uint32_t>> releases; // (progress, group)
        SelectionStrategy strategy;
        std::uint32_t seed;
        int expected; // index, -1 for null
    };
    const Case cases[] = {
        {{{50, 0}, {100, 0}, {100, 0}}, SelectionStrategy::StableVersions, 0, 1},
        {{{50, 0}, {20, 0}}, SelectionStrategy::StableVersions, 0, 1},
        {{{100, 0}, {50, 0}}, SelectionStrategy::StableVersions, 0, 0},
        {{{250, 0}, {50, 0}}, SelectionStrategy::StableVersions, 0, 0},
        {{{0, 0}, {100, 0}}, SelectionStrategy::Snapshots, 0, 0},
        {{{5, 3}, {100, 0}}, SelectionStrategy::ControlledExperiment, 7, 0}, // (3^7)%100 = 4 < 5
        {{{4, 3}, {100, 0}}, SelectionStrategy::ControlledExperiment, 7, 1}, // 4 is not < 4
        {{{4, 3}}, SelectionStrategy::ControlledExperiment, 7, 0},            // the fallback
        {{{0, 0}, {0, 0}}, SelectionStrategy::ControlledExperiment, 0, 1},    // 0: nobody
        {{{30, 0}, {100, 0}}, SelectionStrategy::ControlledExperiment, 129, 0}, // 129%100 = 29
        {{{30, 0}, {100, 0}}, SelectionStrategy::ControlledExperiment, 130, 1},
        {{{-1, 0}, {1, 0}}, SelectionStrategy::ControlledExperiment, 150, 0}, // -1 reads as 2^32-1
        {{{-1, 0}, {1, 0}}, SelectionStrategy::StableVersions, 0, 0},
        {{{10, 0}, {100, 0}}, static_cast<SelectionStrategy>(9), 5, 0},       // as ControlledExperiment
        {{}, SelectionStrategy::StableVersions, 0, -1},
        {{}, SelectionStrategy::Snapshots, 0, -1},
        {{}, SelectionStrategy::ControlledExperiment, 0, -1},
    };
    for (const Case& c : cases) {
        std::vector<Release> releases;
        for (const auto& [progress, group] : c.releases)
            releases.push_back(release(progress, group));
        const Release* chosen = vantor::selectSuitableRelease(releases, c.strategy, c.seed);
        // The result points into the vector that was passed in, so the distance from its start is
        // the index, and the pointer is good only as long as the vector is. An empty list gives
        // null, which becomes -1.
        const int index = chosen ? static_cast<int>(chosen - releases.data()) : -1;
        EXPECT_EQ(index, c.expected) << "strategy " << static_cast<int>(c.strategy) << ", seed " << c.seed
                                     << ", " << c.releases.size() << " releases";
    }
}

TEST(ManifestUrlForChannel, ReplacesTheFolderSegment) {
    vantor::SHA1 sha1;
    // The hashed text joins product, platform and channel with underscores. The platform is the
    // file name without its extension, so linux.json gives linux.
    sha1.update(std::string("launcher_linux_beta"));
    const std::string digest = sha1.final();
    // Only the folder just before the file name, here abc, gives way to the digest; everything
    // around it stays.
    EXPECT_EQ(vantor::getManifestUrlForChannel("launcher", "https://cdn.example/v1/products/launcher/abc/linux.json", "beta"),
              "https://cdn.example/v1/products/launcher/" + digest + "/linux.json");
    EXPECT_EQ(digest.size(), 40u);

    // The same object can be used again because final() started a fresh digest.
    sha1.update(std::string("launcher_mac-os_snapshot"));
    EXPECT_EQ(vantor::getManifestUrlForChannel("launcher", "http://127.0.0.1:8765/p/x/mac-os.json", "snapshot"),
              "http://127.0.0.1:8765/p/" + sha1.final() + "/mac-os.json");
}

namespace {

// A key pair made for the test and a statement it signs.
struct Signer {
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    Signer() { EXPECT_TRUE(vantor::generateSigningKeyPair(secretKey, publicKey)); }
    std::string sign(const vantor::SignedStatement& statement) const {
        // A failed signing gives an empty document, which a test then sees as a refusal and not as
        // a crash.
        return vantor::writeSignatureDocument(statement, secretKey).value_or("");
    }
    std::string secretKey, publicKey;
};

const std::string kManifest = R"({"jre-x64": []})";
// This second is 2027-01-15T08:00:00Z. The expiry 100 seconds later is the 08:01:40 named in the
// refusal for an expired signature.
constexpr std::uint64_t kIssued = 1800000000;

// A statement that is valid for this manifest from kIssued on, and the starting point that the
// tests alter.
vantor::SignedStatement statementOf(const std::string& manifest) {
    vantor::SignedStatement statement;
    statement.channel = "release";
    statement.manifestSha256 = vantor::sha256Hex(manifest);
    statement.issued = kIssued;
    statement.expires = kIssued + 100;
    statement.sequence = 5;
    // Added with b before a on purpose: the signed bytes must list them sorted by address,
    // whatever the order of adding.
    statement.releaseManifests["http://h/m/b.json"] = vantor::sha256Hex("b");
    statement.releaseManifests["http://h/m/a.json"] = vantor::sha256Hex("a");
    return statement;
}

} // namespace

// Published signatures name the manifest by this digest: the standard's test vectors, whole
// and fed in pieces, and a hash that starts afresh after final().
TEST(ManifestSignature, Sha256GivesTheStandardDigests) {
    EXPECT_EQ(vantor::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vantor::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string million(1000000, 'a');
    vantor::Sha256 pieces;
    // The last piece is shorter than the others, 1308 bytes, and min keeps it inside the string.
    for (std::size_t at = 0; at < million.size(); at += 4093)
        pieces.update(million.data() + at, std::min<std::size_t>(4093, million.size() - at));
    EXPECT_EQ(pieces.final(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    pieces.update("abc", 3);
    EXPECT_EQ(pieces.final(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The signed bytes are a contract between every published signature and every client: a
// change here makes all of them invalid.
TEST(ManifestSignature, SignedBytesAreFixedLinesInAFixedOrder) {
    const vantor::SignedStatement statement = statementOf(kManifest);
    // "none" stands for a refused statement, so a refusal shows up as a plain mismatch.
    EXPECT_EQ(vantor::signedBytes(statement).value_or("none"),
              "zorvane-product-manifest-signature 1\n"
              "channel release\n"
              "sha256 " + vantor::sha256Hex(kManifest) + "\n"
              "issued 1800000000\n"
              "expires 1800000100\n"
              "sequence 5\n"
              "release-manifest " + vantor::sha256Hex("a") + " http://h/m/a.json\n"
              "release-manifest " + vantor::sha256Hex("b") + " http://h/m/b.json\n");
    // SHA-256 of "abc" (FIPS 180-2 example).
    EXPECT_EQ(vantor::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Anything that could end a line early, or read back another way, is refused.
    auto broken = [&](auto edit) {
        vantor::SignedStatement changed = statement;
        edit(changed);
        return !vantor::signedBytes(changed).has_value();
    };
    // Written out as it stands, this channel would add a line of its own and so a second sequence.
    EXPECT_TRUE(broken([](auto& s) { s.channel = "release\nsequence 9"; }));
    EXPECT_TRUE(broken([](auto& s) { s.channel.clear(); }));
    // The digest is a valid one, so only the line feed in the address can be the reason.
    EXPECT_TRUE(broken([](auto& s) { s.releaseManifests["http://h/x\n"] = s.manifestSha256; }));
    // Too short for a SHA-256 digest and in upper case.
    EXPECT_TRUE(broken([](auto& s) { s.releaseManifests["http://h/x"] = "ABC"; }));
    // The same digest could be spelled with a or A, which are different bytes to sign; only lower
    // case is accepted.
    EXPECT_TRUE(broken([](auto& s) { s.manifestSha256[0] = 'A'; }));
}

TEST(ManifestSignature, VerificationNamesTheRuleThatFailed) {
    // Two unrelated key pairs: the first signs, the second stands for a key that did not.
    const Signer signer, other;
    const vantor::SignedStatement statement = statementOf(kManifest);
    const std::string good = signer.sign(statement);
    // The sequence in the document changed without signing it again.
    std::string edited = good;
    // 14 is the length of the text being replaced, which includes the space on each side of the
    // colon. If the writer spaced it another way, find() would return npos and replace() would
    // throw. The signature stays the one made over sequence 5.
    edited.replace(edited.find("\"sequence\" : 5"), 14, "\"sequence\" : 9");
    vantor::SignedStatement beta = statement;
    beta.channel = "beta";

    struct Case {
        const char* name;
        std::string manifest, signature;
        std::vector<std::string> keys;
        // The time of checking. The expiry itself is already too late: kIssued + 100 is refused.
        std::uint64_t now;
        // The sequence accepted before, if there was one. With 5 in the statement, 4 and 5 pass
        // and 6 is refused, so the same manifest can be accepted again but an older one cannot.
        std::optional<std::uint64_t> last;
        // Only the beginning of the refusal, so that a case can leave out the details a parser
        // adds.
        std::string refusal; // empty: accepted
    } cases[] = {
        {"valid", kManifest, good, {signer.publicKey}, kIssued, std::nullopt, ""},
        {"same sequence as before", kManifest, good, {signer.publicKey}, kIssued, 5, ""},
        {"second key of a rotation", kManifest, good, {other.publicKey, signer.publicKey}, kIssued, 4, ""},
        {"changed manifest", kManifest + " ", good, {signer.publicKey}, kIssued, std::nullopt,
         "it was changed after it was signed (SHA-256 " + vantor::sha256Hex(kManifest + " ") + ", signed " +
             statement.manifestSha256 + ")"},
        {"other key", kManifest, good, {other.publicKey, "not hex"}, kIssued, std::nullopt,
         "it is not signed by a trusted key (2 listed)"},
        {"edited statement", kManifest, edited, {signer.publicKey}, kIssued, std::nullopt,
         "it is not signed by a trusted key (1 listed)"},
        {"expired", kManifest, good, {signer.publicKey}, kIssued + 100, std::nullopt,
         "its signature expired at 2027-01-15T08:01:40Z"},
        {"rollback", kManifest, good, {signer.publicKey}, kIssued, 6,
         "its sequence number 5 is lower than the one accepted before, 6 (an older manifest)"},
        {"other channel", kManifest, signer.sign(beta), {signer.publicKey}, kIssued, std::nullopt,
         "it was signed for the channel beta, not release"},
        {"not JSON", kManifest, "<html>", {signer.publicKey}, kIssued, std::nullopt,
         "its signature document is unreadable: signature: "},
        {"unknown key", kManifest, R"({"version": 1, "comment": "x"})", {signer.publicKey}, kIssued, std::nullopt,
         "its signature document is unreadable: signature.comment: Unknown key"},
        {"other format", kManifest, R"({"version": 2})", {signer.publicKey}, kIssued, std::nullopt,
         "its signature document is unreadable: its format version is 2, not 1"},
        {"oversized", kManifest, std::string(vantor::kSignatureMaxBytes + 1, ' '), {signer.publicKey}, kIssued,
         std::nullopt, "its signature document is unreadable: it has more than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantor::SignatureVerdict verdict =
            vantor::verifyProductManifest(c.manifest, c.signature, c.keys, "release", c.now, c.last);
        // An accepted case has an empty refusal, for which the prefix check below is trivially
        // true, so this line carries the result.
        EXPECT_EQ(verdict.accepted, c.refusal.empty());
        EXPECT_EQ(verdict.refusal.substr(0, c.refusal.size()), c.refusal) << verdict.refusal;
        if (verdict.accepted) {
            EXPECT_EQ(verdict.statement.releaseManifests, statement.releaseManifests);
            // The index refers to the list as it was passed in: 1 in the rotation case, where the
            // signer comes second.
            EXPECT_EQ(c.keys[verdict.keyIndex], signer.publicKey);
        }
    }
}

TEST(ManifestSignature, EveryReleaseManifestMustBeCovered) {
    vantor::ProductManifest product;
    // emplace_back returns the new release, which is otherwise left at its defaults.
    product["jre-x64"].emplace_back().manifest.url = "http://h/m/a.json";
    product["launcher-core-v2"].emplace_back().manifest.url = "http://h/m/c.json";
    // Covers a.json and b.json. The product names a.json and c.json, so c.json is the one left
    // over, while b.json, covered but not used, does no harm.
    vantor::SignedStatement statement = statementOf(kManifest);
    EXPECT_EQ(vantor::firstUnsignedReleaseManifest(product, statement).value_or(""), "http://h/m/c.json");
    statement.releaseManifests["http://h/m/c.json"] = vantor::sha256Hex("c");
    // No value means that nothing is left uncovered.
    EXPECT_FALSE(vantor::firstUnsignedReleaseManifest(product, statement));
}

TEST(ManifestSignature, DamagedSecretKeyIsNoKey) {
    const Signer signer;
    // The public key can be had from the secret one alone, which is what makes the checks below
    // possible.
    EXPECT_EQ(vantor::publicKeyOf(signer.secretKey), signer.publicKey);
    std::string damaged = signer.secretKey;
    damaged.back() ^= 1; // the public half no longer belongs to the seed
    EXPECT_EQ(vantor::publicKeyOf(damaged), "");
    // One character short: the length is checked as well as the content.
    EXPECT_EQ(vantor::publicKeyOf(signer.secretKey.substr(1)), "");
    // Signing with such a key gives no document at all, so a broken key shows when signing and not
    // first at a client.
    EXPECT_FALSE(vantor::writeSignatureDocument(statementOf(kManifest), signer.secretKey.substr(1)));
}
