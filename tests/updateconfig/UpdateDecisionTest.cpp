/*
 * Tests how an update decision is reached: the preference files give channel, strategy and seed,
 * the channel gives the URL of the product manifest, and decideUpdates weighs that manifest
 * against the installed versions and the facts about the install folder. Manifests are written as
 * JSON text and go through the parser. currentInstall supplies an input in which each version
 * matches fullManifest, so a test changes only the fields it is about. Many outcomes are also
 * checked by their log lines, for which the LogCapture is made before the call.
 */
#include "update/ProductManifestFetch.h"
#include "update/UpdateDecision.h"
#include "update/UpdatePreferences.h"

#include "config/BootstrapConfig.h"
#include "vantor/Release.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fs = tarnex::filesystem;
using vantor::SelectionStrategy;

namespace {

// One release per component, as the publisher writes a product manifest.
std::string releaseJson(const std::string& version) {
    // The URL ends in the version, so a test can see from an entry which release was chosen. The
    // version is put in unescaped and must therefore hold no quote or backslash.
    return R"([{"availability":{"group":0,"progress":100},"manifest":{"sha1":")" + std::string(40, 'a') +
           R"(","size":100,"url":"https://cdn.test/)" + version + R"(.json"},"version":{"name":")" + version +
           R"(","released":"2026-12-19T09:00:00Z"}}])";
}

// Joins the components into one JSON object and parses it. The text is longer than its opening
// brace once a component has been added, which puts a comma before each one but the first. Text
// that does not parse records a failure and gives an empty manifest, and the test goes on with
// that.
vantor::ProductManifest productManifest(const std::vector<std::pair<std::string, std::string>>& components) {
    vantor::init();
    std::string text = "{";
    for (const auto& [name, version] : components)
        text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":") + releaseJson(version);
    text += "}";
    std::optional<vantor::product> product = vantor::product::fromVantorManifestContents(text);
    if (!product) {
        ADD_FAILURE() << "not a product manifest: " << text;
        return {};
    }
    return product->manifest;
}

// Built on first use and then shared by the tests, hence const. Apart from j2 of launcher-java,
// its releases are the ones currentInstall has installed, so changing a version here means
// changing it there too.
const vantor::ProductManifest& fullManifest() {
    static const vantor::ProductManifest manifest =
        productManifest({{"launcher-bootstrap", "b2"}, {"launcher-core-v2", "c2"}, {"launcher-java", "j2"}, {"jre-x64", "r2"}});
    return manifest;
}

fs::path unixy(const char* text) { return fs::path::fromUnixyPath(text); }

// A self-updating install whose every component is current.
UpdateDecisionInput currentInstall() {
    // Fields not set here keep their defaults, among them behaviour, useJar and launcherName.
    UpdateDecisionInput input;
    input.installed.bootstrap = {"b2", unixy("/opt/z/bootstrap.version")};
    input.installed.launcher = {"c2", unixy("/data/launcher/.version")};
    input.installed.javaRuntime = InstalledComponent{"r2", unixy("/data/runtime/jre-x64/.version")};
    input.selfUpdate.installDir = unixy("/opt/z");
    input.selfUpdate.markerPresent = true;
    input.selfUpdate.installWritable = true;
    return input;
}

// The table fixes which reason wins when several apply. An update made before this run outranks
// even a missing marker; then come the marker, the right to write and last a user folder inside. A
// marked install that is unwritable and also holds a user folder is therefore NotWritable.
TEST(SelfUpdateVerdict, TheMarkerComesFirst) {
    struct Case {
        bool marker, writable, folderInside, updatedThisStart;
        SelfUpdateVerdict verdict;
    };
    using V = SelfUpdateVerdict;
    const Case cases[] = {
        {true, true, false, false, V::Allowed},
        {false, true, false, false, V::NoMarker},      // a writable copy in a build tree or a home folder
        {false, false, true, false, V::NoMarker},
        {true, false, false, false, V::NotWritable},   // a shared install owned by root
        {true, false, true, false, V::NotWritable},
        {true, true, true, false, V::UserFolderInside},
        {true, true, false, true, V::UpdatedThisStart},
        {false, true, false, true, V::UpdatedThisStart},
    };
    for (const Case& c : cases) {
        // Made anew for each row, because userFolderInside is set for some rows and cleared for
        // none: a value from an earlier row would carry over.
        SelfUpdateFacts facts;
        facts.markerPresent = c.marker;
        facts.installWritable = c.writable;
        if (c.folderInside)
            facts.userFolderInside = unixy("/opt/z/data");
        facts.updatedThisStart = c.updatedThisStart;
        EXPECT_EQ(selfUpdateVerdict(facts), c.verdict) << "marker " << c.marker << " writable " << c.writable
                                                       << " inside " << c.folderInside << " updated " << c.updatedThisStart;
    }
}

// Only an allowed self-update decides on the bootstrap, even with --repair: the others leave
// it without a release and say why.
TEST(DecideUpdates, TheBootstrapUpdatesOnlyWhereTheMarkerRuleAllows) {
    struct Case {
        const char* name;
        bool marker, writable, folderInside, updatedThisStart;
        bool decided; // an entry was chosen, and with --repair the update is forced
        const char* logged;
    };
    const Case cases[] = {
        {"allowed", true, true, false, false, true, "launcher-bootstrap update forced"},
        {"writable_unmarked", false, true, false, false, false,
         "Bootstrap self-update is off: /opt/z has no .zorvane-bootstrap marker, so it is not a folder of the bootstrap's own."},
        {"unwritable_marked", true, false, false, false, false,
         "Bootstrap self-update is off: /opt/z cannot be written by this user."},
        {"user_folder_inside", true, true, true, false, false,
         "Bootstrap self-update is off: /opt/z/data lies inside /opt/z."},
        {"updated_this_start", true, true, false, true, false, "The bootstrap was updated before this run; it is current."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateDecisionInput input = currentInstall();
        // The installed b2 is already the manifest's release, so without Force even the allowed
        // case would have nothing to do and could not be told from the refused ones.
        input.behaviour = UpdateBehaviour::Force;
        input.selfUpdate.markerPresent = c.marker;
        input.selfUpdate.installWritable = c.writable;
        if (c.folderInside)
            input.selfUpdate.userFolderInside = unixy("/opt/z/data");
        input.selfUpdate.updatedThisStart = c.updatedThisStart;
        testsupport::LogCapture log;
        const UpdateDecisions decisions = decideUpdates(fullManifest(), input);
        EXPECT_EQ(decisions.bootstrap.update, c.decided);
        EXPECT_EQ(decisions.bootstrap.entry.has_value(), c.decided);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        if (c.decided) {
            // Only the allowed case has an entry. Dereferencing the empty optional of the others
            // would be undefined.
            EXPECT_EQ(decisions.bootstrap.entry->versionFile, unixy("/opt/z/bootstrap.version"));
        }
        // The other components are decided all the same.
        EXPECT_TRUE(decisions.launcher.update);
        EXPECT_TRUE(decisions.javaRuntime.update);
    }
}

// Sets one behaviour against one installed version of the Java runtime, and names both the
// decision and the log lines that lead to it.
struct BehaviourCase {
    const char* name;
    UpdateBehaviour behaviour;
    const char* installed;                 // of the runtime, whose release is "r2"
    bool manifestHasRuntime;
    bool update;
    std::vector<const char*> lines;        // in this order, "[Severity] message"
};

class RuntimeDecision : public ::testing::TestWithParam<BehaviourCase> {};

TEST_P(RuntimeDecision, FromBehaviourAndInstalledVersion) {
    const BehaviourCase& c = GetParam();
    UpdateDecisionInput input = currentInstall();
    input.behaviour = c.behaviour;
    // currentInstall always fills this optional, so it can be dereferenced here. Only the
    // runtime's version changes; the other components stay as current as before.
    input.installed.javaRuntime->version = c.installed;
    const vantor::ProductManifest manifest =
        c.manifestHasRuntime ? fullManifest() : productManifest({{"launcher-bootstrap", "b2"}, {"launcher-core-v2", "c2"}});
    testsupport::LogCapture log;
    const UpdateDecisions decisions = decideUpdates(manifest, input);
    EXPECT_EQ(decisions.javaRuntime.update, c.update);
    // An entry is there whenever the manifest has the component, whether or not an update follows:
    // normal_current has one with update false. Code that uses the decision has to go by update.
    EXPECT_EQ(decisions.javaRuntime.entry.has_value(), c.manifestHasRuntime);
    if (decisions.javaRuntime.entry) {
        EXPECT_EQ(decisions.javaRuntime.entry->targetVersion, "r2");
        EXPECT_EQ(decisions.javaRuntime.entry->manifestUrl, "https://cdn.test/r2.json");
        EXPECT_EQ(decisions.javaRuntime.entry->versionFile, unixy("/data/runtime/jre-x64/.version"));
    }
    // Index of the log line matched last, with -1 standing before the first. Each search is given
    // it, so the expected lines must come in order while others may lie between them.
    int at = -1;
    for (const char* expected : c.lines) {
        const std::string text(expected);
        // Takes the expected line apart. In "[Info] jre-x64 update forced" the bracket closes at
        // index 5, so the severity is the 4 characters from index 1 and the message starts at 7,
        // past the bracket and the space.
        const std::string severity = text.substr(1, text.find(']') - 1);
        const std::string message = text.substr(text.find(']') + 2);
        // In the log the message follows a closing parenthesis and bracket. Searching with them in
        // front ties the match to the start of a message, so text in the middle of another one
        // does not count.
        const int found = log.indexOf(")] " + message, at);
        // Has to be an ASSERT: a negative result must not go on to index the snapshot below.
        ASSERT_GE(found, 0) << "missing after line " << at << ": " << text << "\n" << log.text();
        EXPECT_EQ(log.snapshot()[found].rfind("[" + severity + ": ", 0), 0u) << log.snapshot()[found];
        at = found;
    }
}

// For the runtime the first line tells what the comparison found and the second what the behaviour
// made of it. So a repair reports the runtime as current and then forces it, and a skip reports
// the needed change and then ignores it. In normal_current the second line is already the
// bootstrap's, which places the runtime's decision before it. Without a release in the manifest,
// Force ends in an error line and no update.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeDecision,
    ::testing::Values(
        BehaviourCase{"normal_current", UpdateBehaviour::Normal, "r2", true, false,
                      {"[Info] Version of jre-x64 is current, no action is necessary.", "[Info] Bootstrap is current"}},
        BehaviourCase{"normal_outdated", UpdateBehaviour::Normal, "r1", true, true,
                      {"[Info] We should change jre-x64 from r1 to r2", "[Info] jre-x64 update is needed."}},
        // The version file holds the name without a line end: with one it is another version.
        BehaviourCase{"trailing_line_feed", UpdateBehaviour::Normal, "r2\n", true, true,
                      {"[Info] We should change jre-x64 from r2\n to r2", "[Info] jre-x64 update is needed."}},
        BehaviourCase{"repair_forces_a_current_one", UpdateBehaviour::Force, "r2", true, true,
                      {"[Info] Version of jre-x64 is current, no action is necessary.", "[Info] jre-x64 update forced"}},
        BehaviourCase{"skip_ignores_an_outdated_one", UpdateBehaviour::Skip, "r1", true, false,
                      {"[Info] We should change jre-x64 from r1 to r2",
                       "[Info] jre-x64 update ignored because of command line options or previous update failure."}},
        BehaviourCase{"missing_from_the_manifest", UpdateBehaviour::Force, "r1", false, false,
                      {"[Warning] Remote manifest has no jre-x64 component.",
                       "[Error] We cannot update jre-x64 because the manifest is not known."}}),
    [](const ::testing::TestParamInfo<BehaviourCase>& info) { return std::string(info.param.name); });

// useJar decides which of two slots receives the launcher: launcherJar with it, launcher without
// it, and the other stays empty. An install that has no runtime record gets no runtime entry,
// although the manifest offers r2.
TEST(DecideUpdates, TheLauncherSlotAndTheRuntimeFollowThePlatformAndTheInstall) {
    UpdateDecisionInput input = currentInstall();
    // Differs from c2 as well as j2, so an update is due whichever of the two launcher components
    // is looked up.
    input.installed.launcher.version = "old";
    input.useJar = true;
    input.installed.javaRuntime.reset(); // its folder has no absolute form
    const UpdateDecisions jar = decideUpdates(fullManifest(), input);
    EXPECT_FALSE(jar.launcher.entry.has_value());
    ASSERT_TRUE(jar.launcherJar.entry.has_value());
    EXPECT_EQ(jar.launcherJar.entry->targetVersion, "j2");
    EXPECT_TRUE(jar.launcherJar.update);
    EXPECT_FALSE(jar.javaRuntime.entry.has_value());
    EXPECT_FALSE(jar.javaRuntime.update);

    // The same input goes on, still without a runtime. A launcher name the manifest lacks leaves
    // the slot empty and asks for no update; neither launcher-core-v2 nor the jar is taken in its
    // place.
    input.useJar = false;
    input.launcherName = "launcher-core"; // not in this manifest
    const UpdateDecisions core = decideUpdates(fullManifest(), input);
    EXPECT_FALSE(core.launcher.entry.has_value());
    EXPECT_FALSE(core.launcher.update);
    EXPECT_FALSE(core.launcherJar.entry.has_value());
}

// A verified product manifest passes the signed digest of each chosen release manifest on.
TEST(DecideUpdates, ChosenReleasesCarryTheirSignedDigest) {
    UpdateDecisionInput input = currentInstall();
    const std::string digest(64, 'f');
    // The digests are looked up by the URL of the release manifest. Only the launcher's is listed,
    // so the other two entries must come out with no digest at all, not with an empty one or the
    // launcher's.
    input.signedReleaseManifests = {{"https://cdn.test/c2.json", digest}};
    const UpdateDecisions signedOnes = decideUpdates(fullManifest(), input);
    // All three components are current, yet each has an entry to carry a digest. The assert guards
    // the dereferences that follow.
    ASSERT_TRUE(signedOnes.launcher.entry && signedOnes.javaRuntime.entry && signedOnes.bootstrap.entry);
    EXPECT_EQ(signedOnes.launcher.entry->manifestSha256, digest);
    EXPECT_EQ(signedOnes.javaRuntime.entry->manifestSha256, std::nullopt);
    EXPECT_EQ(signedOnes.bootstrap.entry->manifestSha256, std::nullopt);
}

// The preference files of a work directory, read as a start reads them.
class PreferenceFiles : public ::testing::Test {
protected:
    // Reads the files anew on each call, so a test can add one between two reads.
    UpdatePreferences read() { return readUpdatePreferenceFiles(fs::path::fromUnixyPath(dir.path())); }
    // Judged by the log, since the values alone do not tell where they came from. The line is
    // logged even when the file does not exist, so it means that the settings file was turned to,
    // not that it was found. The log covers the whole test: a line from an earlier read still
    // counts after a later one.
    bool settingsFileRead() const { return log.indexOf("Using update preferences at path: " + dir / "launcher_settings.json") >= 0; }

    testsupport::TempDir dir;
    testsupport::LogCapture log;
};

// Having neither file is an ordinary start: the settings file is turned to, no failure is logged,
// and the release channel leaves the URL as the build has it.
TEST_F(PreferenceFiles, NoFilesGiveTheDefaultsAndTheBuildsUrl) {
    const UpdatePreferences preferences = read();
    EXPECT_EQ(preferences.channel, "release");
    EXPECT_EQ(preferences.strategy, SelectionStrategy::StableVersions);
    EXPECT_EQ(preferences.seed, 0u);
    EXPECT_TRUE(settingsFileRead());
    EXPECT_TRUE(log.containing("clientToken").empty()) << log.text();
    EXPECT_TRUE(log.containing("Failed").empty()) << log.text();
    EXPECT_EQ(productManifestUrl(BootstrapBuildConfig.updateManifestUrl, preferences.channel),
              BootstrapBuildConfig.updateManifestUrl);
}

TEST_F(PreferenceFiles, AChannelInTheProfilesFileLeavesTheSettingsFileUnread) {
    dir.writeFile("launcher_profiles.json", R"({"clientToken":"0a0b","settings":{"channel":"beta"}})");
    // Each value differs from what the profiles file yields, so any of them slipping through would
    // show: seed 5 in place of 0x0a ^ 0x0b = 1, other in place of beta, Snapshots in place of
    // ControlledExperiment.
    dir.writeFile("launcher_settings.json", R"({"deviceId":5,"channel":"other","updateStrategy":"snapshots"})");
    const UpdatePreferences preferences = read();
    EXPECT_EQ(preferences.channel, "beta");
    EXPECT_EQ(preferences.seed, 0x0au ^ 0x0bu);
    EXPECT_EQ(preferences.strategy, SelectionStrategy::ControlledExperiment);
    EXPECT_FALSE(settingsFileRead()) << log.text();
    const std::string url = productManifestUrl(BootstrapBuildConfig.updateManifestUrl, preferences.channel);
    EXPECT_EQ(url, vantor::getManifestUrlForChannel("launcher", BootstrapBuildConfig.updateManifestUrl, "beta"));
    // Without this the comparison above would also hold if both sides had returned the build's URL
    // unchanged.
    EXPECT_NE(url, BootstrapBuildConfig.updateManifestUrl);
}

// A profiles file that was read but named no channel gives nothing to the settings file.
TEST_F(PreferenceFiles, AnUnreadableProfilesFileFallsBackToTheSettingsFileFromTheDefaults) {
    // Taken alone, this file would give seed 1 and Snapshots. Its settings name no channel, so the
    // read counts as failed and both are dropped, and the settings file starts from release,
    // StableVersions and 0.
    dir.writeFile("launcher_profiles.json", R"({"clientToken":"0a0b","updateStrategy":"snapshots","settings":{}})");
    const UpdatePreferences preferences = read();
    EXPECT_TRUE(log.contains("Failed to read update preferences from " + dir / "launcher_profiles.json")) << log.text();
    EXPECT_TRUE(settingsFileRead());
    EXPECT_EQ(preferences.channel, "release");
    EXPECT_EQ(preferences.strategy, SelectionStrategy::StableVersions);
    EXPECT_EQ(preferences.seed, 0u);

    // The profiles file is still there and fails as before. This time the settings file has a
    // channel, and its nonzero seed without a named strategy gives ControlledExperiment; Snapshots
    // here would mean that the dropped values had leaked in.
    dir.writeFile("launcher_settings.json", R"({"deviceId":5,"channel":"beta"})");
    const UpdatePreferences fromSettings = read();
    EXPECT_EQ(fromSettings.channel, "beta");
    EXPECT_EQ(fromSettings.seed, 5u);
    EXPECT_EQ(fromSettings.strategy, SelectionStrategy::ControlledExperiment);
}

// Unlike the profiles file, a settings file without a channel keeps what else it gave: seed 7 and
// the strategy that follows from it. Only the channel stays at its default.
TEST_F(PreferenceFiles, ASettingsFileWithoutChannelIsReportedButItsSeedTaken) {
    dir.writeFile("launcher_settings.json", R"({"deviceId":7})");
    const UpdatePreferences preferences = read();
    // The bracket ties the match to the start of a message, and the full stop shuts out the line
    // about the profiles file, which goes on with a path at that point.
    const std::vector<std::string> failed = log.containing("] Failed to read update preferences.");
    ASSERT_EQ(failed.size(), 1u) << log.text();
    EXPECT_EQ(failed[0].rfind("[Warning: ", 0), 0u) << failed[0];
    EXPECT_EQ(preferences.channel, "release");
    EXPECT_EQ(preferences.seed, 7u);
    EXPECT_EQ(preferences.strategy, SelectionStrategy::ControlledExperiment);
}

} // namespace
