/*
 * Checks how a release is built from two origins, JSON manifests and folders on disk, and what
 * makes one invalid. The manifest tests turn small JSON texts into a release and compare its
 * files, links, directories and sources, along with the exact messages printed on standard error.
 * The merge tests then combine releases that are acceptable alone and ask for the problems of the
 * whole, once directly and once through a real update against a local server. The inspection tests
 * write a tree into a temporary folder, walk it, and compare digests, sizes and permissions, with
 * errors read from the captured log. Some of them replace the filesystem with one that fails at a
 * chosen path, or run the walk again to see whether the cache file is used.
 */
#include "vantor/Release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "net/NetRequest.h"
#include "support/FaultyFilesystem.h"
#include "support/LogCapture.h"
#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "vantor/Inspection.h"
#include "vantor/Manifests.h"
#include "vantor/SHA1.h"
#include "vantor/Sha1Cacher.h"
#include "vantor/VantorUpdate.h"

using tarnex::filesystem::path;
using tarnex::filesystem::posix_filesystem;
using vantor::CompressionType;
using vantor::permissions;
using vantor::release;

namespace {

// The messages of the Error lines, each ending in a line feed.
std::string errorsIn(const testsupport::LogCapture& log) {
    std::string errors;
    // Lines of other levels are skipped. The text kept starts three characters after the first ")]
    // ", which is the length of that separator.
    for (const std::string& line : log.snapshot())
        if (line.rfind("[Error: ", 0) == 0)
            errors += line.substr(line.find(")] ") + 3) + "\n";
    return errors;
}

// Forty lower-case hex digits, the form the manifest reader accepts; forty capital letters are
// refused in the path table below. Having two different values lets a test tell the digest of the
// content from the digest of a compressed download.
const std::string kSha1A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kSha1B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Runs vantor::init() before each test and offers build(), which pairs a parsed release with the
// text printed while it was parsed. The manifest tests compare that text whole, so an additional
// message fails them as much as a missing one.
class ReleaseTest : public ::testing::Test {
protected:
    void SetUp() override { vantor::init(); }

    // Builds the release and returns what it printed on standard error.
    std::string build(const std::string& json, release& out) {
        ::testing::internal::CaptureStderr();
        // Must stay between the two capture calls. GoogleTest allows one standard error capture at
        // a time, so a caller may not hold its own capture around build().
        out = release::fromVantorManifestContents(json);
        return ::testing::internal::GetCapturedStderr();
    }
};

// The digest is pasted in without any check, so a test can pass a malformed one such as
// "../../../../tmp/evil". The default URL keeps the entry from being reported as a raw source
// without an URL.
std::string rawFile(const std::string& sha1, int size, const std::string& url = "http://h/raw") {
    return R"({"downloads": {"raw": {"sha1": ")" + sha1 + R"(", "size": )" + std::to_string(size) +
           R"(, "url": ")" + url + R"("}}})";
}

// The target goes into the JSON unescaped: "a\\nb" in C++ source arrives as the JSON escape \n,
// and the parser turns it into a real line feed.
std::string link(const std::string& target) { return R"({"type": "link", "target": ")" + target + R"("})"; }

// Takes a vector of pairs instead of a map, so names stay in the order written. Names are pasted
// in as they are, so JSON escapes in them work as in link().
std::string manifest(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string json = R"({"files": {)";
    // From the second entry on, a comma goes first. The parentheses around the quoted name make it
    // a std::string before the separator is added; two plain character pointers could not be
    // added.
    for (std::size_t i = 0; i < entries.size(); ++i)
        json += (i ? ", " : "") + ("\"" + entries[i].first + "\": ") + entries[i].second;
    return json + "}}";
}

// Keeps the order of the set, so a test that compares the result with a literal list also fixes
// the order given by fast_path_compare.
std::vector<std::string> texts(const std::set<path, tarnex::filesystem::fast_path_compare>& paths) {
    std::vector<std::string> out;
    for (const path& p : paths)
        out.push_back(p.toUnixyPath());
    return out;
}

} // namespace

TEST_F(ReleaseTest, ManifestGivesFilesLinksAndEveryAncestorDirectory) {
    release r;
    // Type names are not case-sensitive here: "Directory" with a capital is read like "directory"
    // in the other tests.
    const std::string printed = build(manifest({{"a/b/c.txt", rawFile(kSha1A, 5)},
                                                {"bin/tool", R"({"executable": true, "downloads": {"raw":
                                                    {"sha1": ")" + kSha1B + R"(", "size": 9, "url": "u"}}})"},
                                                {"d", link("a/b")},
                                                {"empty/dir", R"({"type": "Directory"})"}}),
                                      r);
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(r.valid);
    // "a" and "a/b" come from a/b/c.txt, "bin" from bin/tool and "empty" from empty/dir; none of
    // them has an entry of its own. The link d is absent because it is no directory. Paths with
    // fewer components come first, which puts "empty" before "a/b".
    EXPECT_EQ(texts(r.directories), (std::vector<std::string>{".", "a", "bin", "empty", "a/b", "empty/dir"}));
    ASSERT_EQ(r.files.size(), 2u);
    const vantor::file_entry& c = r.files.at(path::fromUnixyPath("a/b/c.txt"));
    EXPECT_EQ(c.sha1, kSha1A);
    EXPECT_EQ(c.size, 5u);
    EXPECT_EQ(c.permissions, permissions::not_executable);
    EXPECT_EQ(r.files.at(path::fromUnixyPath("bin/tool")).permissions, permissions::executable);
    ASSERT_EQ(r.symlinks.size(), 1u);
    EXPECT_EQ(r.symlinks.at(path::fromUnixyPath("d")), path::fromUnixyPath("a/b"));
    // Sources are looked up by the digest of the unpacked content, the same value the file entry
    // holds.
    ASSERT_EQ(r.sources.at(kSha1A).size(), 1u);
    EXPECT_EQ(r.sources.at(kSha1A).begin()->compression, CompressionType::Raw);
}

TEST_F(ReleaseTest, EmptyManifestHoldsOnlyTheFolder) {
    release r;
    EXPECT_EQ(build(R"({"files": {}})", r), "");
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(texts(r.directories), (std::vector<std::string>{"."}));
}

TEST_F(ReleaseTest, SourcesOfAFile) {
    // Only an lzma download: no raw entry, invalid.
    release onlyLzma;
    // The raw entry is what gives a file its digest and size, so a compressed download alone
    // cannot describe it.
    EXPECT_EQ(build(manifest({{"f", R"({"downloads": {"lzma": {"sha1": ")" + kSha1A +
                                         R"(", "size": 3, "url": "u"}}})"}}),
                    onlyLzma),
              "File f has no raw download entry.\n");
    EXPECT_FALSE(onlyLzma.valid);

    // A raw entry without URL describes the content; the lzma one is its only source.
    release rawWithoutUrl;
    EXPECT_EQ(build(manifest({{"f", R"({"downloads": {"raw": {"sha1": ")" + kSha1A + R"(", "size": 10},
                                         "lzma": {"sha1": ")" + kSha1B + R"(", "size": 4, "url": "u.lzma"}}})"}}),
                    rawWithoutUrl),
              "ignoring raw source of f without an URL...\n");
    ASSERT_TRUE(rawWithoutUrl.valid);
    // The key is the raw digest even though the one download left is compressed. The source entry
    // carries the digest and size of the lzma data (kSha1B, 4 bytes), while the file entry keeps
    // the 10 bytes of the unpacked content.
    ASSERT_EQ(rawWithoutUrl.sources.at(kSha1A).size(), 1u);
    const vantor::source_entry& lzma = *rawWithoutUrl.sources.at(kSha1A).begin();
    EXPECT_EQ(lzma.compression, CompressionType::Lzma);
    EXPECT_EQ(lzma.sha1, kSha1B);
    EXPECT_EQ(lzma.size, 4u);
    EXPECT_EQ(lzma.url, "u.lzma");
    EXPECT_EQ(rawWithoutUrl.files.at(path::fromUnixyPath("f")).size, 10u);

    // Equal sizes: the first in key order ("lzma" < "raw") is the one that stays.
    release equal;
    // The capital spelling still yields Lzma, and "LZMA" sorts before "raw" just as "lzma" does.
    // The messages returned by build() are not looked at here.
    build(manifest({{"f", R"({"downloads": {"raw": {"sha1": ")" + kSha1A + R"(", "size": 4, "url": "r"},
                              "LZMA": {"sha1": ")" + kSha1B + R"(", "size": 4, "url": "l"}}})"}}),
          equal);
    ASSERT_TRUE(equal.valid);
    ASSERT_EQ(equal.sources.at(kSha1A).size(), 1u);
    EXPECT_EQ(equal.sources.at(kSha1A).begin()->compression, CompressionType::Lzma);

    // No URL anywhere.
    release none;
    // Two messages for one cause: dropping the raw source leaves the file without any download,
    // and it is the second finding that makes the release invalid.
    EXPECT_EQ(build(manifest({{"f", R"({"downloads": {"raw": {"sha1": ")" + kSha1A + R"(", "size": 4}}})"}}), none),
              "ignoring raw source of f without an URL...\nfile f, has no downloads... it's pure bad.\n");
    EXPECT_FALSE(none.valid);

    // An encoding nobody knows is kept as such; the update refuses it later.
    release unknown;
    build(manifest({{"f", R"({"downloads": {"raw": {"sha1": ")" + kSha1A + R"(", "size": 9, "url": "r"},
                              "zstd": {"sha1": ")" + kSha1B + R"(", "size": 2, "url": "z"}}})"}}),
          unknown);
    ASSERT_TRUE(unknown.valid);
    // The zstd download comes first although its key sorts after "raw": it takes 2 bytes against
    // 9, so the smaller source leads the set.
    EXPECT_EQ(unknown.sources.at(kSha1A).begin()->compression, CompressionType::Unknown);
}

TEST_F(ReleaseTest, EveryBrokenEntryIsReported) {
    release r;
    const std::string printed =
        build(manifest({{"a", R"({"type": "link"})"}, {"b", rawFile(kSha1A, 1)}, {"c", R"({"type": "link", "target": ""})"}}),
              r);
    // A link without a target and one with an empty target get the same message. Reading goes on
    // after the first fault, so both are named in one pass.
    EXPECT_EQ(printed, "symlink a target is empty...\nsymlink c target is empty...\n");
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.files.size(), 1u) << "the good entry is still read";
}

TEST_F(ReleaseTest, SamePathTwiceIsInvalid) {
    release r;
    // The two JSON keys differ as text, but "x//y" becomes x/y once it is a path. The clash is
    // therefore found between paths and not by the JSON parser.
    EXPECT_EQ(build(manifest({{"x/y", rawFile(kSha1A, 1)}, {"x//y", rawFile(kSha1A, 1)}}), r),
              "we already have this path... x/y\n");
    EXPECT_FALSE(r.valid);
}

// Nothing a manifest lists may lead an update outside the component folder.
TEST_F(ReleaseTest, PathsLeavingTheFolderAreInvalid) {
    // One manifest with its expected verdict. The entries are read together, so one of them can
    // change what another means.
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        bool valid;
        std::string printed;
    };
    // An entry path may not contain ".." at all, so a/../b is refused although it would end up
    // inside. A link target may, as long as it stays inside: from a/b, "../../x" leads to x in the
    // folder, while from a, "../.." climbs one level above it. A target inside the folder that
    // does not exist is accepted. Links that refer to each other, as l and l2 do, never resolve
    // and count as pointing outside. One entry can earn two messages, as the link to /tmp with a
    // file below it does.
    const Case cases[] = {
        {{{"../outside", rawFile(kSha1A, 1)}}, false, "path ../outside is not inside the folder...\n"},
        {{{"a/../../outside", rawFile(kSha1A, 1)}}, false, "path a/../../outside is not inside the folder...\n"},
        {{{"a/../b", rawFile(kSha1A, 1)}}, false, "path a/../b is not inside the folder...\n"},
        {{{"/etc/passwd", rawFile(kSha1A, 1)}}, false, "path /etc/passwd is not inside the folder...\n"},
        {{{"..", R"({"type": "directory"})"}}, false, "path .. is not inside the folder...\n"},
        {{{".", rawFile(kSha1A, 1)}}, false, "path . is not inside the folder...\n"},
        {{{"l", link("/etc")}}, false, "symlink l target /etc points outside the folder...\n"},
        {{{"a/l", link("../..")}}, false, "symlink a/l target ../.. points outside the folder...\n"},
        {{{"a/b/l", link("../../x")}}, true, ""},
        // Through another link: l1 is the folder itself, so l1/.. is its parent.
        {{{"l1", link(".")}, {"d/l2", link("../l1/../x")}}, false,
         "symlink d/l2 target ../l1/../x points outside the folder...\n"},
        // Layout of a framework bundle: links through links that stay inside.
        {{{"Versions/A/Headers/h", rawFile(kSha1A, 1)},
          {"Versions/Current", link("A")},
          {"Headers", link("Versions/Current/Headers")}},
         true, ""},
        {{{"l", link("l2/x")}, {"l2", link("l/y")}}, false,
         "symlink l target l2/x points outside the folder...\nsymlink l2 target l/y points outside the folder...\n"},
        {{{"dir", link("/tmp")}, {"dir/file", rawFile(kSha1A, 1)}}, false,
         "symlink dir target /tmp points outside the folder...\nsymlink dir has other entries below it...\n"},
        {{{"dir", link("elsewhere")}, {"dir/sub", R"({"type": "directory"})"}}, false,
         "symlink dir has other entries below it...\n"},
        // The system cuts a name at NUL: "..\0" would be "..". No control character passes.
        {{{"..\\u0000/x", rawFile(kSha1A, 1)}}, false, "path ..\\x00/x holds a control character...\n"},
        {{{"a/b\\u001f", R"({"type": "directory"})"}}, false, "path a/b\\x1f holds a control character...\n"},
        {{{"del\\u007f", link("x")}}, false, "path del\\x7f holds a control character...\n"},
        {{{"esc", link("..\\u0000")}}, false, "symlink esc target ..\\x00 holds a control character...\n"},
        {{{"l", link("a\\nb")}}, false, "symlink l target a\\x0ab holds a control character...\n"},
        {{{"caf\xc3\xa9/\xe2\x82\xac", rawFile(kSha1A, 1)}}, true, ""},
        // Nothing below a file: the update would fail half-way.
        {{{"f", rawFile(kSha1A, 1)}, {"f/g", rawFile(kSha1A, 1)}}, false, "file f has other entries below it...\n"},
        // Found however deep below, through the folders between.
        {{{"f", rawFile(kSha1A, 1)}, {"f/x/y/g", rawFile(kSha1A, 1)}}, false, "file f has other entries below it...\n"},
        {{{"l", link("x")}, {"l/sub/deep/f", rawFile(kSha1A, 1)}}, false, "symlink l has other entries below it...\n"},
        {{{"f", rawFile("../../../../tmp/evil", 1)}}, false, "file f has an invalid SHA-1...\n"},
        {{{"f", rawFile(std::string(40, 'A'), 1)}}, false, "file f has an invalid SHA-1...\n"},
    };
    for (const Case& c : cases) {
        release r;
        // Kept so that a failing row can be recognised: the manifest text is added to both
        // messages.
        const std::string json = manifest(c.entries);
        EXPECT_EQ(build(json, r), c.printed) << json;
        EXPECT_EQ(r.valid, c.valid) << json;
    }
}

// Manifests of one component that stay inside one by one can leave together: the merge is
// held to the same rule.
TEST_F(ReleaseTest, MergedManifestsAreCheckedAsAWhole) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // Two manifests that each pass alone, and the problems expected of their merge. The texts lack
    // the trailing dots that the parser prints.
    struct Case {
        Entries first, second;
        std::vector<std::string> problems;
    };
    // In the first row, m is unknown to the first manifest, so "m/.." leads back to the folder
    // itself. Once the second manifest makes m a link to ".", the same target means the parent of
    // the folder. The last row spreads a framework layout over two manifests and must stay without
    // problems.
    const Case cases[] = {
        {{{"l", link("m/..")}}, {{"m", link(".")}}, {"symlink l target m/.. points outside the folder"}},
        {{{"a/l2", link("../l1/../x")}}, {{"l1", link(".")}},
         {"symlink a/l2 target ../l1/../x points outside the folder"}},
        {{{"d", link("elsewhere")}}, {{"d/f", rawFile(kSha1A, 1)}}, {"symlink d has other entries below it"}},
        {{{"d", link("elsewhere")}}, {{"d/a/b/f", rawFile(kSha1A, 1)}}, {"symlink d has other entries below it"}},
        {{{"p", rawFile(kSha1A, 1)}}, {{"p", link("x")}}, {"path p is both a file and a symlink"}},
        {{{"p", rawFile(kSha1A, 1)}}, {{"p", R"({"type": "directory"})"}}, {"file p is also a folder"}},
        {{{"p", link("x")}}, {{"p", R"({"type": "directory"})"}}, {"symlink p is also a folder"}},
        {{{"Versions/Current", link("A")}},
         {{"Versions/A/h", rawFile(kSha1A, 1)}, {"Headers", link("Versions/Current/h")}},
         {}},
    };
    for (const Case& c : cases) {
        const std::string texts = manifest(c.first) + " + " + manifest(c.second);
        release first, second;
        // Silence from both parses shows that what is found later comes from the combination.
        EXPECT_EQ(build(manifest(c.first), first), "") << texts;
        EXPECT_EQ(build(manifest(c.second), second), "") << texts;
        release merged;
        vantor::mergeManifests(merged, first);
        vantor::mergeManifests(merged, second);
        // Merging keeps the release valid even for the rows that conflict. It is the list from
        // containmentProblems() that tells them apart, so code that merges has to ask for it as
        // well.
        ASSERT_TRUE(merged.valid) << texts;
        EXPECT_EQ(vantor::containmentProblems(merged), c.problems) << texts;
    }
}

// The update refuses such a pair before it changes anything, and says why.
TEST(MergedRelease, LeavingTogetherFailsTheUpdateBeforeAnythingChanges) {
    // A plain TEST has no fixture to do this, so the library is initialised here.
    vantor::init();
    testsupport::TempDir dir;
    // The same pair as the first row of the table above, this time as real links that are
    // published and downloaded as two releases.
    dir.makeLink("one/l", "m/..");
    dir.makeLink("two/m", ".");
    dir.writeFile("component/installed.txt", "release 1");
    dir.makeDir("out");
    testsupport::TestServer server(dir / "out");
    ASSERT_TRUE(tarnex::net::initialize());
    testsupport::LoopbackQueue queue;
    std::vector<vantor::UpdateEntry> entries;
    for (const char* source : {"one", "two"}) {
        // Publishing writes into the folder the server serves and returns the address, digest and
        // size that the update entry needs.
        const auto published = testsupport::publishRelease(dir / source, dir / "out", server.url("/"));
        ASSERT_TRUE(published);
        entries.push_back(vantor::UpdateEntry{source, published->url, published->sha1, std::nullopt, published->size});
    }

    testsupport::LogCapture log;
    ::testing::internal::CaptureStdout();
    tarnex::filesystem::posix_filesystem fs;
    const bool updated = vantor::vantorUpdate(fs, queue, entries, path::fromUnixyPath(dir / "component"),
                                      path::fromUnixyPath(dir / "staging"), {}, {})
                             .ok();
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(updated);
    // The reason must be logged exactly once, with the wording of containmentProblems().
    EXPECT_EQ(log.containing("reach outside the folder: symlink l target m/.. points outside the folder").size(), 1u);
    EXPECT_EQ(dir.readFile("component/installed.txt"), "release 1");
    // Together with the unchanged file content above, an exact listing shows that the update
    // neither added nor removed anything at the top of the component folder.
    EXPECT_EQ(std::vector<std::string>{"installed.txt"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir / "component"))
            names.push_back(e.path().filename());
        return names;
    }());
    EXPECT_FALSE(std::filesystem::exists(dir / "staging"));
}

TEST_F(ReleaseTest, UnreadableManifestFileSetsTheError) {
    testsupport::TempDir dir;
    posix_filesystem fs;
    std::error_code ec;
    // The caller gets an invalid release and the reason in ec; no exception is expected.
    release missing = release::fromVantorManifestFile(fs, path::fromUnixyPath(dir / "none.json"), ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(missing.valid);

    dir.makeDir("folder.json");
    release folder = release::fromVantorManifestFile(fs, path::fromUnixyPath(dir / "folder.json"), ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(folder.valid);
    EXPECT_FALSE(vantor::product::fromVantorManifestFile(fs, path::fromUnixyPath(dir / "folder.json"), ec));

    dir.writeFile("m.json", manifest({{"f", rawFile(kSha1A, 1)}}));
    // ec was last used by reads that failed, so the check below also shows that a successful read
    // clears it.
    release read = release::fromVantorManifestFile(fs, path::fromUnixyPath(dir / "m.json"), ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.files.size(), 1u);
}

TEST_F(ReleaseTest, ProductWrappers) {
    // Neither an empty text nor an array at the top gives a product; the reader needs a JSON
    // object.
    EXPECT_FALSE(vantor::product::fromVantorManifestContents(""));
    EXPECT_FALSE(vantor::product::fromVantorManifestContents("[]"));
    const auto p = vantor::product::fromVantorManifestContents(
        R"({"launcher": [{"version": {"name": "v2"}}, {"version": {"name": "v1"}}]})");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->manifest.at("launcher").size(), 2u);
    // Versions keep the order of the array: v2 was listed first, so v1 is at index 1.
    EXPECT_EQ(p->manifest.at("launcher")[1].version.name, "v1");

    const auto all = vantor::product_all_platforms::fromVantorManifestContents(
        R"({"linux": {"launcher": []}, "mac-os": {"java": [{}]}})");
    ASSERT_TRUE(all);
    // A platform counts even if its component list is empty, and in the next line an empty object
    // still counts as one version.
    EXPECT_EQ(all->platforms.size(), 2u);
    EXPECT_EQ(all->platforms.at("mac-os").manifest.at("java").size(), 1u);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own temporary
// folder. The log capture lives inside inspect(), which is why errors are handed back as text and
// not as a log.
class InspectionTest : public ::testing::Test {
protected:
    // The errors the inspection logs go to `printed`, a message a line; the terminal gets nothing.
    release inspect(const std::string& root, std::string& printed, std::error_code& ec) {
        // Has to exist before the walk starts, because errorsIn() can only report what was logged
        // while it was alive.
        testsupport::LogCapture log;
        ::testing::internal::CaptureStderr();
        release r = release::fromInspectedFolder(fs, path::fromUnixyPath(root), ec);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        printed = errorsIn(log);
        return r;
    }

    testsupport::TempDir dir;
    posix_filesystem fs;
};

TEST_F(InspectionTest, FolderBecomesARelease) {
    dir.writeFile("c/a.txt", "alpha");
    dir.writeFile("c/bin/run", "#!/bin/sh\n", true);
    dir.writeFile("c/sub/deeper/empty", "");
    dir.makeDir("c/nothing");
    dir.makeLink("c/to-sub", "sub");
    // The target does not exist. The walk records the target text of a link without following it,
    // so the dangling link is no error.
    dir.makeLink("c/sub/dangling", "../missing");

    std::string printed;
    std::error_code ec;
    const release r = inspect(dir / "c", printed, ec);
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(ec);
    ASSERT_TRUE(r.valid);
    // to-sub points to a directory but is missing from this list: links are kept apart, and
    // nothing below them is walked a second time.
    EXPECT_EQ(texts(r.directories), (std::vector<std::string>{".", "bin", "nothing", "sub", "sub/deeper"}));
    ASSERT_EQ(r.files.size(), 3u);
    const vantor::file_entry& a = r.files.at(path::fromUnixyPath("a.txt"));
    EXPECT_EQ(a.sha1, "be76331b95dfc399cd776d2fc68021e0db03cc4f");
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.permissions, permissions::not_executable);
    EXPECT_EQ(r.files.at(path::fromUnixyPath("bin/run")).permissions, permissions::executable);
    // The well-known SHA-1 of empty input, so an empty file has a real digest, unlike the named
    // pipe tested further down.
    EXPECT_EQ(r.files.at(path::fromUnixyPath("sub/deeper/empty")).sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    ASSERT_EQ(r.symlinks.size(), 2u);
    EXPECT_EQ(r.symlinks.at(path::fromUnixyPath("to-sub")), path::fromUnixyPath("sub"));
    EXPECT_EQ(r.symlinks.at(path::fromUnixyPath("sub/dangling")), path::fromUnixyPath("../missing"));
    // A folder on disk says nothing about downloads, so an inspected release has files without
    // sources.
    EXPECT_TRUE(r.sources.empty());
}

// Either hashing order, with files in groups and large ones alone, gives every file its digest.
TEST_F(InspectionTest, ManyFilesAreAllHashed) {
    // Files 0 to 199 grow in steps of 37 bytes, from empty to 7363; the last three are a little
    // over 2 MiB. Sizes differ throughout, so a digest given to the wrong file would show.
    auto content = [](int i) { return std::string(i < 200 ? i * 37 : (2 << 20) + i, char('a' + i % 26)); };
    auto name = [](int i) { return "d" + std::to_string(i % 7) + "/f" + std::to_string(i); };
    for (int i = 0; i < 203; ++i)
        dir.writeFile("c/" + name(i), content(i));
    using vantor::hashing_order;
    for (const hashing_order order : {hashing_order::smallest_first, hashing_order::largest_first}) {
        testsupport::LogCapture log;
        // A new cacher for each order, so nothing held from the first round can answer in the
        // second.
        vantor::Sha1Cacher cacher(fs);
        vantor::inspection_options options;
        options.order = order;
        std::error_code ec;
        const release r = vantor::inspectFolder(fs, path::fromUnixyPath(dir / "c"), cacher, ec, options);
        const int shown = static_cast<int>(order);
        ASSERT_TRUE(r.valid) << shown << errorsIn(log);
        EXPECT_FALSE(ec) << shown;
        ASSERT_EQ(r.files.size(), 203u) << shown;
        // Samples 0, 13, 26 and so on up to 195, then goes one by one to 202. The step changes at
        // 195 so that the three large files, 200 to 202, are all compared.
        for (int i = 0; i < 203; i += (i < 195 ? 13 : 1)) {
            vantor::SHA1 sha1;
            sha1.update(content(i));
            const auto& f = r.files.at(path::fromUnixyPath(name(i)));
            EXPECT_EQ(f.sha1, sha1.final()) << shown << " " << i;
            EXPECT_EQ(f.size, content(i).size()) << shown << " " << i;
        }
    }
}

TEST_F(InspectionTest, EmptyFolderHoldsOnlyItself) {
    dir.makeDir("c");
    std::string printed;
    std::error_code ec;
    const release r = inspect(dir / "c", printed, ec);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(texts(r.directories), (std::vector<std::string>{"."}));
    EXPECT_EQ(printed, "");
}

TEST_F(InspectionTest, MissingFolderFailsAtTheRoot) {
    std::string printed;
    std::error_code ec;
    const release r = inspect(dir / "missing", printed, ec);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    const std::string root = dir / "missing";
    // Two messages are expected: the failed status call on the root, then the closing line that
    // inspection adds when it gives up.
    EXPECT_EQ(printed, "symlink_status failed with path " + root + " error: " + ec.message() + "\n" +
                           "Failed to iterate over the " + root + " directory: " + ec.message() + "\n");
}

TEST_F(InspectionTest, NamedPipeIsAContentlessFileThatIsNeverOpened) {
    dir.writeFile("c/file", "x");
    ASSERT_EQ(::mkfifo((dir / "c/pipe").c_str(), 0600), 0);
    std::string printed;
    std::error_code ec;
    // Opening the FIFO would wait for a writer for ever; the walk must not.
    const release r = inspect(dir / "c", printed, ec);
    ASSERT_TRUE(r.valid) << printed;
    // The pipe is listed among the files. Code that uses the digest of an inspected file must
    // therefore expect an empty string.
    const vantor::file_entry& pipe = r.files.at(path::fromUnixyPath("pipe"));
    EXPECT_EQ(pipe.sha1, "");
    EXPECT_EQ(pipe.size, 0u);
    EXPECT_EQ(r.files.size(), 2u);
}

TEST_F(InspectionTest, UnreadableSubfolderStopsTheWalk) {
    dir.writeFile("c/sub/f", "x");
    testsupport::FaultyFilesystem faulty;
    // The error is injected at the call, so it also occurs when the tests run as root, whom
    // permission bits would not stop.
    faulty.inject({testsupport::FaultyFilesystem::Op::open_directory, EACCES, 0, path::fromUnixyPath(dir / "c/sub")});
    std::error_code ec;
    testsupport::LogCapture log;
    const release r = release::fromInspectedFolder(faulty, path::fromUnixyPath(dir / "c"), ec);
    const std::string printed = errorsIn(log);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(ec, std::errc::permission_denied);
    // The division binds tighter than the plus signs, so the full path is formed first and then
    // joined to the text.
    EXPECT_EQ(printed, "Error while iterating:" + ec.message() + "\nFailed to iterate over the " + dir / "c" +
                           " directory: " + ec.message() + "\n");
}

TEST_F(InspectionTest, PersistentCacheIsWrittenWhenTheInspectionEnds) {
    dir.writeFile("c/k", "data");
    // Lies beside the inspected folder and not in it, so the cache never shows up as one of its
    // files.
    const path cache = path::fromUnixyPath(dir / "hashes.cache");
    std::error_code ec;
    const release r =
        release::fromInspectedFolderWithPersistentCache(fs, path::fromUnixyPath(dir / "c"), cache, ec);
    ASSERT_TRUE(r.valid);
    const std::string saved = dir.readFile("hashes.cache");
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The time that follows the digest is left open because the file keeps the time it was
    // written.
    EXPECT_EQ(saved.rfind("k /#// " + r.files.at(path::fromUnixyPath("k")).sha1 + " ", 0), 0u) << saved;
}

// Many folders at several depths, so that their walks overlap on the pool: every entry is
// found once, with what an independent walk of the same tree sees.
TEST_F(InspectionTest, WideAndDeepTreeMatchesAnIndependentWalk) {
    // Runs on across all folders: 4 names times 5 subpaths times 5 files gives 100 files, with n
    // from 0 to 99. As the size is n * 97, no two are equally long, and one in three is
    // executable.
    int n = 0;
    for (const std::string a : {"a", "b", "c", "d"})
        for (const std::string b : {"", "/x", "/x/y", "/x/y/z", "/w"}) {
            const std::string folder = "c/" + a + b;
            for (int i = 0; i < 5; ++i, ++n)
                dir.writeFile(folder + "/f" + std::to_string(i), std::string(n * 97, char('a' + n % 26)), n % 3 == 0);
            // Points to the parent folder, so a walk that followed links would go round in
            // circles.
            dir.makeLink(folder + "/up", "..");
            dir.makeDir(folder + "/empty");
        }
    std::string printed;
    std::error_code ec;
    const release r = inspect(dir / "c", printed, ec);
    ASSERT_TRUE(r.valid) << printed;
    EXPECT_EQ(printed, "");

    namespace stdfs = std::filesystem;
    const stdfs::path top = dir / "c";
    // The iterator below does not yield the top folder itself, while the release lists it as ".".
    std::vector<std::string> directories{"."};
    std::size_t files = 0, links = 0;
    for (const stdfs::directory_entry& entry : stdfs::recursive_directory_iterator(top)) {
        const std::string relative = entry.path().lexically_relative(top).string();
        const path key = path::fromUnixyPath(relative);
        // Has to be asked first: is_directory() follows links, so each "up" link would otherwise
        // be counted as a folder. The iterator itself does not enter linked folders by default.
        if (entry.is_symlink()) {
            ++links;
            ASSERT_EQ(r.symlinks.count(key), 1u) << relative;
            EXPECT_EQ(r.symlinks.at(key).toUnixyPath(), stdfs::read_symlink(entry.path()).string()) << relative;
        } else if (entry.is_directory()) {
            directories.push_back(relative);
        } else {
            ++files;
            ASSERT_EQ(r.files.count(key), 1u) << relative;
            const vantor::file_entry& f = r.files.at(key);
            EXPECT_EQ(f.sha1, vantor::SHA1::from_file(entry.path().string())) << relative;
            EXPECT_EQ(f.size, entry.file_size()) << relative;
            const bool executable = (entry.status().permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
            EXPECT_EQ(f.permissions == permissions::executable, executable) << relative;
        }
    }
    // Both lists are sorted as plain text, since the iterator promises no order and the release
    // uses its own.
    std::sort(directories.begin(), directories.end());
    std::vector<std::string> found = texts(r.directories);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, directories);
    // The loop proved that each entry on disk is in the release; equal totals prove that the
    // release holds nothing more.
    EXPECT_EQ(r.files.size(), files);
    EXPECT_EQ(r.symlinks.size(), links);
}

// A failure anywhere in the tree fails the inspection with that error, reported once, while
// the walks of the other folders stop.
TEST_F(InspectionTest, FailingEntryDeepInTheTreeFailsTheInspection) {
    for (const std::string a : {"a", "b", "c", "d", "e", "f"})
        for (int i = 0; i < 20; ++i)
            dir.writeFile("c/" + a + "/sub/f" + std::to_string(i), "x");
    dir.makeLink("c/d/sub/link", "f1");
    using Op = testsupport::FaultyFilesystem::Op;
    // An operation that fails and the path below c at which it does. The siblings of that path
    // stay readable.
    struct Case {
        Op op;
        std::string victim;
    };
    // The link needs a case of its own because its target is read by a different call from the one
    // that finds out its type.
    for (const Case& c : {Case{Op::symlink_status, "d/sub/f7"}, Case{Op::read_symlink, "d/sub/link"}}) {
        SCOPED_TRACE(c.victim);
        testsupport::FaultyFilesystem faulty;
        faulty.inject({c.op, EIO, 0, path::fromUnixyPath(dir / ("c/" + c.victim))});
        std::error_code ec;
        testsupport::LogCapture log;
        const release r = release::fromInspectedFolder(faulty, path::fromUnixyPath(dir / "c"), ec);
        const std::string printed = errorsIn(log);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(ec, std::errc::io_error);
        // Exactly one line is allowed. It names the root and not the entry that failed, and the
        // walks that were stopped add nothing.
        EXPECT_EQ(printed, "Failed to iterate over the " + dir / "c" + " directory: " + ec.message() + "\n");
    }
}

// The cache is keyed by the last write the walk saw: an unchanged time keeps the digest
// without reading the file, a changed one hashes it again.
TEST_F(InspectionTest, PersistentCacheIsUsedWhileTheLastWriteStands) {
    dir.writeFile("c/k", "data");
    const std::string file = dir / "c/k";
    // Access time first, then last write, both a whole number of seconds so that the cached value
    // can be written out exactly.
    const timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), fixed, 0), 0);
    const path cache = path::fromUnixyPath(dir / "hashes.cache");
    const path root = path::fromUnixyPath(dir / "c");
    const path key = path::fromUnixyPath("k");
    std::error_code ec;
    const std::string first = release::fromInspectedFolderWithPersistentCache(fs, root, cache, ec).files.at(key).sha1;
    // The last field is the write time in microseconds: 1700000000 seconds times 1000000 gives
    // 1700000000000000.
    EXPECT_EQ(dir.readFile("hashes.cache"), "k /#// " + first + " 1700000000000000\n");

    dir.writeFile("c/k", "dat2"); // same size, same time: taken as unchanged
    // Writing the file moved its time, so it is set back before the next walk.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), fixed, 0), 0);
    // Getting the digest of "data" for a file that now holds "dat2" proves that the answer came
    // from the cache and not from the content.
    EXPECT_EQ(release::fromInspectedFolderWithPersistentCache(fs, root, cache, ec).files.at(key).sha1, first);

    const timespec later[2] = {{1700000001, 0}, {1700000001, 0}};
    // One second later is enough to make the cached entry stale, although the content has not
    // changed since the previous walk.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    vantor::SHA1 sha1;
    sha1.update(std::string("dat2"));
    EXPECT_EQ(release::fromInspectedFolderWithPersistentCache(fs, root, cache, ec).files.at(key).sha1, sha1.final());
}
