/*
 * Tests the code that gathers what an update decision needs: channel, strategy and seed from a
 * preference file, the versions recorded on disk, the facts about the install folder, and the
 * release picked from a product manifest. Most tests write small files into a temporary folder,
 * call one function and compare its return value and out parameters with a table. Another group
 * collects the marked JSON examples from the Markdown pages and passes them through the readers,
 * so that a format and its page cannot drift apart unnoticed.
 */
#include "utils/LauncherConfiguration.h"

#include "config/BootstrapConfig.h"
#include "vantor/Packs.h"
#include "vantor/Release.h"
#include "vantor/SHA1.h"

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace fs = tarnex::filesystem;
using vantor::SelectionStrategy;

namespace {

// The token is cut into pairs of characters, each pair is read as a hexadecimal byte and the bytes
// are XORed together. For 0a0b that is 0x0a ^ 0x0b = 0x01, and for ff0f1 it is 0xff ^ 0x0f = 0xf0,
// with the last 1 left over.
TEST(ClientTokenSeed, XorOfHexadecimalPairs) {
    struct Case {
        const char* token;
        std::uint32_t seed;
    };
    // In the 32 digit token the second half repeats the first, so the bytes cancel in pairs and
    // the expected seed is 0.
    const Case cases[] = {
        {"", 0},
        {"a", 0},            // a single character is no group
        {"0a", 0x0a},
        {"0a0b", 0x0a ^ 0x0b},
        {"ff0f1", 0xff ^ 0x0f}, // the trailing single character is ignored
        {"0123456789abcdef0123456789abcdef", 0x01 ^ 0x23 ^ 0x45 ^ 0x67 ^ 0x89 ^ 0xab ^ 0xcd ^ 0xef ^ 0x01 ^ 0x23 ^ 0x45 ^
                                                 0x67 ^ 0x89 ^ 0xab ^ 0xcd ^ 0xef},
        {"zz10", 0x10},      // a group that is not hexadecimal counts as 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(seedFromClientToken(c.token), c.seed) << "token: " << c.token;
}

// One preference file and what reading it must give. The two layouts differ: with profiles set,
// the channel sits under settings and the seed comes from clientToken; otherwise the channel sits
// at the top level and the seed comes from deviceId.
struct PreferenceCase {
    const char* name;
    bool profiles;
    const char* content; // nullptr: no file
    // 2 when there is no file, 1 when a channel was read, and 0 when the file is there but gave no
    // channel, be it malformed, of the wrong shape or just without one.
    int result;
    SelectionStrategy strategy;
    std::uint32_t seed;
    const char* channel;
};

// Holds no state of its own: each case makes its folder in the test body, so the cases share
// nothing.
class UpdatePreferences : public ::testing::TestWithParam<PreferenceCase> {};

TEST_P(UpdatePreferences, Read) {
    const PreferenceCase& c = GetParam();
    testsupport::TempDir dir;
    if (c.content)
        dir.writeFile("prefs.json", c.content);
    // These are the defaults a start uses. A case that expects them back cannot tell a value left
    // alone from the same value written again; the test with a folder in place of the file starts
    // from another channel for that reason.
    auto strategy = SelectionStrategy::StableVersions;
    std::uint32_t seed = 0;
    std::string channel = "release";
    const int result =
        readUpdatePreferences(fs::path::fromUnixyPath(dir / "prefs.json"), c.profiles, strategy, seed, channel);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(strategy, c.strategy);
    EXPECT_EQ(seed, c.seed);
    EXPECT_EQ(channel, c.channel);
}

// An explicit snapshots or stable_versions is taken as it stands. Otherwise the seed decides: a
// nonzero one gives ControlledExperiment and 0 gives StableVersions, even where the file asks for
// controlled_experiment. The device id 4294967298 is 2^32 + 2 and must give seed 2, while a
// negative one gives 0. A result of 0 does not mean that nothing was set: without a channel, seed
// and strategy are still filled in. Text that is cut short or repeats a key leaves all three at
// their defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatePreferences,
    ::testing::Values(
        PreferenceCase{"missing_file", true, nullptr, 2, SelectionStrategy::StableVersions, 0, "release"},
        PreferenceCase{"profiles_token_and_channel", true,
                       R"({"clientToken":"0a0b","settings":{"channel":"beta"}})", 1,
                       SelectionStrategy::ControlledExperiment, 0x0a ^ 0x0b, "beta"},
        PreferenceCase{"profiles_snapshots", true,
                       R"({"clientToken":"0a0b","updateStrategy":"snapshots","settings":{}})", 0,
                       SelectionStrategy::Snapshots, 0x0a ^ 0x0b, "release"},
        PreferenceCase{"profiles_no_token_is_stable", true,
                       R"({"updateStrategy":"controlled_experiment","settings":{"channel":"release"}})", 1,
                       SelectionStrategy::StableVersions, 0, "release"},
        PreferenceCase{"profiles_token_not_text", true, R"({"clientToken":12,"settings":{"channel":7}})", 0,
                       SelectionStrategy::StableVersions, 0, "release"},
        PreferenceCase{"profiles_root_array", true, R"([1,2])", 0, SelectionStrategy::StableVersions, 0, "release"},
        PreferenceCase{"settings_device_id_without_channel", false,
                       R"({"deviceId":4294967298,"updateStrategy":""})", 0, SelectionStrategy::ControlledExperiment,
                       2, "release"},
        PreferenceCase{"settings_negative_device_id", false, R"({"deviceId":-3,"channel":"beta"})", 1,
                       SelectionStrategy::StableVersions, 0, "beta"},
        PreferenceCase{"settings_stable_wins_over_seed", false,
                       R"({"deviceId":5,"updateStrategy":"stable_versions","channel":"x"})", 1,
                       SelectionStrategy::StableVersions, 5, "x"},
        PreferenceCase{"not_json", false, R"({"channel":)", 0, SelectionStrategy::StableVersions, 0, "release"},
        PreferenceCase{"duplicate_key_is_rejected", false, R"({"channel":"a","channel":"b"})", 0,
                       SelectionStrategy::StableVersions, 0, "release"}),
    [](const ::testing::TestParamInfo<PreferenceCase>& info) { return std::string(info.param.name); });

// A folder in place of the file gives 0, not the 2 of a missing file. The channel starts at beta
// and not at the default, so that a reset to release would show.
TEST(UpdatePreferencesFile, AFolderOfThatNameIsNoDocument) {
    testsupport::TempDir dir;
    dir.makeDir("launcher_profiles.json");
    auto strategy = SelectionStrategy::Snapshots;
    std::uint32_t seed = 9;
    std::string channel = "beta";
    EXPECT_EQ(readUpdatePreferences(fs::path::fromUnixyPath(dir / "launcher_profiles.json"), true, strategy, seed, channel), 0);
    EXPECT_EQ(channel, "beta");
}

// Builds a product manifest in memory with one component and its releases in the given order. Each
// URL ends in the release's name, which lets a test see which one was chosen. With an empty list
// the component is not there at all, because manifest[component] creates it only inside the loop.
vantor::ProductManifest manifestWith(const std::string& component, const std::vector<std::pair<std::string, int>>& releases) {
    vantor::ProductManifest manifest;
    for (const auto& [name, progress] : releases) {
        vantor::Release release;
        release.version.name = name;
        release.availability.progress = progress;
        release.manifest.url = "http://127.0.0.1/" + name + ".json";
        release.manifest.sha1 = std::string(40, 'a');
        manifest[component].push_back(release);
    }
    return manifest;
}

// The flag follows from the behaviour and from an exact comparison of the installed version with
// the release's name: Skip clears it for an outdated version and Force sets it for a current one.
// The entry is filled in all five cases, so it tells which release was found and not that an
// update is wanted; that is for the flag alone to say.
TEST(DetermineUpdate, BehaviourAndVersionDecide) {
    struct Case {
        UpdateBehaviour behaviour;
        const char* installed;
        bool expected;
    };
    const Case cases[] = {
        {UpdateBehaviour::Normal, "1", true},
        {UpdateBehaviour::Normal, "2", false},
        {UpdateBehaviour::Normal, "2\n", true}, // a line feed makes it another version
        {UpdateBehaviour::Skip, "1", false},
        {UpdateBehaviour::Force, "2", true},
    };
    const auto manifest = manifestWith("jre-x64", {{"2", 100}});
    for (const Case& c : cases) {
        // Starts at the opposite of the expected value, so a function that did not write the flag
        // would fail every case.
        bool flag = !c.expected;
        std::optional<vantor::UpdateEntry> entry;
        const fs::path versionFile = fs::path::fromUnixyPath("/x/.version");
        determineUpdateFor(manifest, SelectionStrategy::StableVersions, c.behaviour, 0, "jre-x64", c.installed, flag,
                           entry, versionFile);
        EXPECT_EQ(flag, c.expected) << "installed " << c.installed << " behaviour " << static_cast<int>(c.behaviour);
        // Guards the dereferences below. A failed ASSERT leaves the whole test, so the cases after
        // it are not run.
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->targetVersion, "2");
        EXPECT_EQ(entry->manifestUrl, "http://127.0.0.1/2.json");
        EXPECT_EQ(entry->versionFile, versionFile);
    }
}

// Even Force cannot update to a release the manifest does not have. The flag starts as true, so
// the function has to clear it and cannot just return early.
TEST(DetermineUpdate, MissingComponentLeavesNoEntry) {
    const auto manifest = manifestWith("jre-x64", {{"2", 100}});
    bool flag = true;
    std::optional<vantor::UpdateEntry> entry;
    determineUpdateFor(manifest, SelectionStrategy::StableVersions, UpdateBehaviour::Force, 0, "launcher-core-v2",
                       "1", flag, entry, std::nullopt);
    EXPECT_FALSE(flag);
    EXPECT_FALSE(entry.has_value());
}

// A version name of any length is compared in full; one cut short would differ from its
// release's name on every start.
TEST(ComponentVersionFile, ReadsTheWholeName) {
    testsupport::TempDir dir;
    dir.writeFile("short", "1.2.3");
    dir.writeFile("empty", "");
    dir.writeFile("long", std::string(70000, 'v'));
    // One variable goes through all four calls, so their order matters. The missing file comes
    // first and must keep unknown; the empty file comes last and must replace the 70000 characters
    // with an empty name, which shows that empty and missing are told apart.
    std::string version = "unknown";
    readComponentVersionFile(fs::path::fromUnixyPath(dir / "missing"), version);
    EXPECT_EQ(version, "unknown");
    readComponentVersionFile(fs::path::fromUnixyPath(dir / "short"), version);
    EXPECT_EQ(version, "1.2.3");
    readComponentVersionFile(fs::path::fromUnixyPath(dir / "long"), version);
    EXPECT_EQ(version, std::string(70000, 'v'));
    readComponentVersionFile(fs::path::fromUnixyPath(dir / "empty"), version);
    EXPECT_EQ(version, "");
}

// The JSON examples of the documents in docs/, each marked by the reader that must accept it
// and what that reader must make of it:
//   <!-- example: launcher_profiles.json channel=beta seed=36 strategy=controlled-experiment -->
//   ```json
//   ...
//   ```
struct DocumentExample {
    std::string where; // "formats.md:87", for the failure messages
    // The file name without its folder, by which the publication test picks the examples of one
    // page.
    std::string document;
    std::string reader;
    // The key=value words that follow the reader's name. They are compared only for the two
    // preference files; the other readers have just to accept the text.
    std::map<std::string, std::string> expected;
    std::string text; // as a file holding it would: each line ended by a line feed
};

// Goes through the .md files directly in docs, without subfolders, and returns the marked blocks
// in file name order and, within a page, from top to bottom. A docs folder that cannot be opened
// throws, which is a failure of the calling test.
std::vector<DocumentExample> documentExamples() {
    std::vector<std::filesystem::path> documents;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZORVANE_SOURCE_DIR) + "/docs"))
        if (entry.path().extension() == ".md")
            documents.push_back(entry.path());
    // directory_iterator promises no order, so without the sort the failures would come in a
    // different order from one machine to the next.
    std::sort(documents.begin(), documents.end());

    const std::string opening = "<!-- example: ";
    std::vector<DocumentExample> examples;
    for (const auto& document : documents) {
        std::istringstream lines(testsupport::readWholeFile(document.string()));
        std::string line;
        // Raised before the line is looked at, so counting starts at 1 and where names the line of
        // the marker itself.
        int number = 0;
        while (std::getline(lines, line)) {
            ++number;
            // With position 0, rfind can match only at the very start, so this asks whether the
            // line begins with the marker and does not search the rest.
            if (line.rfind(opening, 0) != 0)
                continue;
            DocumentExample example;
            example.document = document.filename().string();
            example.where = example.document + ":" + std::to_string(number);
            // Cuts out the words between the opening and the closing arrow. If the arrow is
            // missing, rfind gives npos, the length becomes huge and substr takes the rest of the
            // line.
            std::istringstream words(line.substr(opening.size(), line.rfind(" -->") - opening.size()));
            words >> example.reader;
            for (std::string word; words >> word;) {
                const auto equals = word.find('=');
                // channel=beta becomes the key channel with the value beta. The split is at the
                // first equals sign, so a value may hold more of them; a word without one gets an
                // empty value, and a repeated key keeps the last.
                example.expected[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
            }
            // The fence has to be the very next line, with nothing after it. ADD_FAILURE does not
            // stop the scan, so one bad marker does not hide the examples behind it.
            if (!std::getline(lines, line) || line != "```json") {
                ADD_FAILURE() << example.where << ": the marked example is no ```json block";
                continue;
            }
            ++number;
            while (std::getline(lines, line) && line != "```") {
                ++number;
                // getline drops the line feed, so it is put back. The publication test takes its
                // digest and size over exactly this text, where one missing byte would make both
                // wrong.
                example.text += line + "\n";
            }
            ++number;
            examples.push_back(std::move(example));
        }
    }
    return examples;
}

// Spells a strategy as the markers in the pages do, with a hyphen; the preference files write
// theirs with an underscore. The question mark is for a value outside the three enumerators and
// matches no marker.
const char* strategyName(SelectionStrategy strategy) {
    switch (strategy) {
    case SelectionStrategy::StableVersions:
        return "stable-versions";
    case SelectionStrategy::Snapshots:
        return "snapshots";
    case SelectionStrategy::ControlledExperiment:
        return "controlled-experiment";
    }
    return "?";
}

// What the documents show is what the launcher reads: every example goes through the reader
// a launcher uses for that file.
TEST(DocumentedExamples, ReadByTheRealReaders) {
    vantor::init();
    const std::vector<DocumentExample> examples = documentExamples();
    std::set<std::string> readers;
    for (const DocumentExample& example : examples) {
        SCOPED_TRACE(example.where);
        readers.insert(example.reader);
        if (example.reader == "product-manifest") {
            EXPECT_TRUE(vantor::product::fromVantorManifestContents(example.text).has_value());
        } else if (example.reader == "release-manifest") {
            // The release manifest has two hurdles: the text must parse, and the release made from
            // it must then be valid. The assert guards the dereference.
            const std::optional<vantor::ReleaseManifest> manifest = vantor::readReleaseManifest(example.text);
            ASSERT_TRUE(manifest.has_value());
            EXPECT_TRUE(vantor::release::fromVantorManifest(*manifest).valid);
        } else if (example.reader == "launcher_profiles.json" || example.reader == "launcher_settings.json") {
            // This reader takes a path and not a text, so the example is written out under the
            // name it documents. The result must be 1, so an example of either file has to name a
            // channel.
            testsupport::TempDir dir;
            dir.writeFile(example.reader, example.text);
            auto strategy = SelectionStrategy::StableVersions;
            std::uint32_t seed = 0;
            std::string channel = "release";
            EXPECT_EQ(readUpdatePreferences(fs::path::fromUnixyPath(dir / example.reader),
                                            example.reader == "launcher_profiles.json", strategy, seed, channel),
                      1);
            // The outcomes are turned into text to be compared with the marker's words. A seed of
            // 36 must be written as 36; 0x24 or 036 would not match.
            std::map<std::string, std::string> read = {
                {"channel", channel}, {"seed", std::to_string(seed)}, {"strategy", strategyName(strategy)}};
            // Only what the marker states is checked. The count comes before read[key], which
            // would otherwise add an empty value for an unknown key and hide the misspelling.
            for (const auto& [key, value] : example.expected) {
                ASSERT_TRUE(read.count(key)) << "no such outcome: " << key;
                EXPECT_EQ(read[key], value) << key;
            }
        } else if (example.reader == "pack-index") {
            std::string why;
            EXPECT_TRUE(vantor::readPackIndex(example.text, why)) << why;
        } else {
            // A misspelled reader must fail here, or its example would pass without having been
            // read.
            ADD_FAILURE() << "unknown reader " << example.reader;
        }
    }
    // Each of the five readers needs at least one example in the pages. Without this, deleted
    // examples or a changed marker would leave the loop with nothing to check and the test would
    // still pass.
    EXPECT_EQ(readers, (std::set<std::string>{"product-manifest", "release-manifest", "pack-index",
                                               "launcher_profiles.json", "launcher_settings.json"}));
}

// The formats page shows one publication: its product manifest names its release manifest
// by the digest and size of exactly the bytes shown.
TEST(DocumentedExamples, TheProductManifestNamesTheReleaseShown) {
    vantor::init();
    // These point into examples, which is const and lives to the end of the test, so they stay
    // valid. Where a page has several examples for one reader, the last one is used.
    const DocumentExample* product = nullptr;
    const DocumentExample* release = nullptr;
    const std::vector<DocumentExample> examples = documentExamples();
    for (const DocumentExample& example : examples) {
        if (example.document == "formats.md" && example.reader == "product-manifest")
            product = &example;
        if (example.document == "formats.md" && example.reader == "release-manifest")
            release = &example;
    }
    ASSERT_TRUE(product && release);
    const std::optional<vantor::ProductManifest> manifest = vantor::readProductManifest(product->text);
    ASSERT_TRUE(manifest.has_value());
    // One component with one release is required, so that begin and front can only mean the
    // release shown on the page.
    ASSERT_EQ(manifest->size(), 1u);
    ASSERT_EQ(manifest->begin()->second.size(), 1u);
    const vantor::Downloadable& named = manifest->begin()->second.front().manifest;
    vantor::SHA1 digest;
    digest.update(release->text);
    const std::string sha1 = digest.final();
    const std::string& namedSha1 = named.sha1;
    const std::string& namedUrl = named.url;
    const std::uint64_t namedSize = named.size;
    // A change of a single byte in the page's release example changes its digest, so the product
    // example above it has to be brought in line by hand: digest, size and the file name in the
    // URL.
    EXPECT_EQ(namedSha1, sha1);
    EXPECT_EQ(namedSize, release->text.size());
    EXPECT_NE(namedUrl.find(sha1 + ".json"), std::string::npos) << namedUrl;
}


// An install folder <dir>/inst with its executables in bin, the run's folders outside it
// unless a case says otherwise; the current directory is put back afterwards.
class InstallOnDisk : public ::testing::Test {
protected:
    // HOME is pointed at a folder inside the temporary one, so that paths derived from it do not
    // lead into the home of whoever runs the tests.
    InstallOnDisk()
        : environment({{"HOME", nullptr}, {"XDG_DATA_HOME", nullptr}, {"XDG_CACHE_HOME", nullptr}}) {
        dir.makeDir("home");
        dir.makeDir("inst/bin");
        environment.set("HOME", (dir / "home").c_str());
        // If getcwd fails, savedCwd stays empty and the destructor does not try to go back.
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd)))
            savedCwd = cwd;
    }
    // The body of a destructor runs before the members are destroyed, so the process has left the
    // temporary folder by the time dir goes.
    ~InstallOnDisk() override {
        if (!savedCwd.empty() && ::chdir(savedCwd.c_str()) != 0)
            ADD_FAILURE() << "could not return to " << savedCwd;
    }
    // Makes settings from a command line, as a launcher started from inst/bin would get it. The
    // arguments are kept in the fixture and replaced by the next call. In --tmpDir the slash binds
    // tighter than the plus, so the prefix is put before the finished path.
    Settings settingsWith(const std::string& workDir) {
        arguments = {dir / "inst/bin/zorvane-launcher", "--workDir=" + workDir, "--tmpDir=" + dir / "cache",
                     "--nativeStartupPath", dir / "inst/bin"};
        return Settings(arguments);
    }

    // Declared first, so it is built before the other members and destroyed after them.
    testsupport::TempDir dir;
    testsupport::ScopedEnvironment environment;
    std::string savedCwd;
    std::vector<std::string> arguments;
};

// Only a regular marker file makes the folder the bootstrap's own; writability and the run's
// folders are looked at only then.
TEST_F(InstallOnDisk, SelfUpdateFactsComeFromTheMarkerAndTheRunsFolders) {
    struct Case {
        const char* name;
        const char* marker; // "file", "folder", "link" or nullptr
        const char* workDir;
        bool markerPresent;
        bool writable;
        bool inside;
    };
    // The last two cases use the same work directory inside the install and differ only in the
    // marker: with it the folder is reported as inside, without it both remaining facts stay
    // false.
    const Case cases[] = {
        {"no_marker", nullptr, "work", false, false, false},
        {"marker_folder", "folder", "work", false, false, false},
        {"marker_link", "link", "work", false, false, false},
        {"marker", "file", "work", true, true, false},
        {"work_inside", "file", "inst/data", true, true, true},
        {"work_inside_unmarked", nullptr, "inst/data", false, false, false},
    };
    const std::string marker = std::string("inst/") + bootstrapMarkerFileName;
    // The link case points here. The target exists and is a regular file, so that case can be
    // refused only for being a link and not for a dangling target.
    dir.writeFile("elsewhere", "");
    // All cases share one install folder, so each first removes the marker the one before left.
    // unlink takes a file or a link and rmdir an empty folder; the call that does not fit fails
    // without effect.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir / marker).c_str());
        ::rmdir((dir / marker).c_str());
        if (c.marker && std::string(c.marker) == "file")
            dir.writeFile(marker, "");
        if (c.marker && std::string(c.marker) == "folder")
            dir.makeDir(marker);
        if (c.marker && std::string(c.marker) == "link")
            dir.makeLink(marker, dir / "elsewhere");
        const Settings settings = settingsWith(dir / c.workDir);
        const SelfUpdateFacts facts = readSelfUpdateFacts(settings, false);
        // The command line names only inst/bin, from which the install folder must come out as
        // inst, marker or no marker.
        EXPECT_EQ(facts.installDir.toUnixyPath(), dir / "inst");
        EXPECT_EQ(facts.markerPresent, c.markerPresent);
        EXPECT_EQ(facts.installWritable, c.writable);
        EXPECT_EQ(facts.userFolderInside.has_value(), c.inside);
        EXPECT_FALSE(facts.updatedThisStart);
    }
}

// The bootstrap's record is read only when asked for; the other records as they are, bytes
// and all.
TEST_F(InstallOnDisk, InstalledVersionsComeFromTheRecords) {
    dir.writeFile(std::string("inst/") + bootstrapVersionFileName, "b7");
    dir.writeFile("work/launcher/.version", "c2\n");
    const Settings settings = settingsWith(dir / "work");
    // Although b7 is on disk, the version here must be the one built into the program. The path of
    // the record is filled in either way.
    const InstalledVersions withoutRecord = readInstalledVersions(settings, false);
    EXPECT_EQ(withoutRecord.bootstrap.version, BootstrapBuildConfig.version);
    EXPECT_EQ(withoutRecord.bootstrap.versionFile.toUnixyPath(), dir / "inst/bootstrap.version");
    const InstalledVersions installed = readInstalledVersions(settings, true);
    EXPECT_EQ(installed.bootstrap.version, "b7");
    // The line feed has to survive, since versions are compared exactly and c2 with a line feed is
    // another version than c2.
    EXPECT_EQ(installed.launcher.version, "c2\n");
    EXPECT_EQ(installed.launcher.versionFile.toUnixyPath(), dir / "work/launcher/.version");
    ASSERT_TRUE(installed.javaRuntime.has_value());
    EXPECT_EQ(installed.javaRuntime->version, "unknown"); // no runtime installed yet
    EXPECT_EQ(installed.javaRuntime->versionFile.toUnixyPath(), dir / ("work/runtime/" + settings.jreName + "/.version"));
}

} // namespace
