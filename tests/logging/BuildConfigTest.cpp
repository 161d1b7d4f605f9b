/*
 * Checks the values built into the launcher and the script that stamps them. The first test
 * matches each text of the compiled configuration against a pattern. The second runs the CMake
 * script in a separate process and searches the header it writes. Its runs share one output
 * folder, and the header left by one run influences the next, so their order matters.
 */
#include "config/BootstrapConfig.h"
#include "support/Publish.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

TEST(BuildConfig, EveryTextHasItsForm)
{
    const auto& c = BootstrapBuildConfig;
    struct Case {
        const char* field;
        const std::string& value;
        const char* form;
    };
    // regex_match needs the whole text to fit, so stray characters at either end fail. The three
    // sentry patterns also accept an empty text; the others need at least one character.
    const Case cases[] = {
        {"version", c.version, "[0-9]+"},
        {"buildTime", c.buildTime, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"},
        {"commitHash", c.commitHash, "[0-9a-f]{40}"},
        {"updateManifestUrl", c.updateManifestUrl, "https?://[^/]+/v1/products/launcher/[0-9a-f]{40}/linux\\.json"},
        {"helpUrl", c.helpUrl, "https://.+"},
        {"javaMainClass", c.javaMainClass, "([A-Za-z_][A-Za-z0-9_]*\\.)+[A-Za-z_][A-Za-z0-9_]*"},
        {"gameDataFolderName", c.gameDataFolderName, ".+"},
        {"secondGameDataFolderName", c.secondGameDataFolderName, ".+"},
        {"sentryHost", c.sentryHost, "[A-Za-z0-9.:-]*"},
        {"sentryProjectId", c.sentryProjectId, "[0-9]*"},
        {"sentryPublicKey", c.sentryPublicKey, "([0-9a-fA-F]{32})?"},
    };
    for (const auto& row : cases)
        EXPECT_TRUE(std::regex_match(row.value, std::regex(row.form))) << row.field << " = '" << row.value << "'";
}

// The build-time stamp script, run as the build runs it; environment is the env(1) arguments.
std::string stamp(const testsupport::TempDir& dir, const std::string& sourceDir,
    const std::vector<std::string>& environment, const std::vector<std::string>& settings = {})
{
    // env reads its own arguments first, either NAME=value to set a variable or -u NAME to remove
    // one, and runs what follows them.
    std::vector<std::string> command = {"env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(),
        {CMAKE_COMMAND, "-DSOURCE_DIR=" + sourceDir, "-DOUTPUT=" + (dir / "stamp.h"), "-DGIT=" GIT_EXECUTABLE});
    command.insert(command.end(), settings.begin(), settings.end());
    // CMake wants the -D definitions before -P, so the script comes last, after the caller's
    // settings.
    command.insert(command.end(), {"-P", ZORVANE_SOURCE_DIR "/application/config/BuildStamp.cmake"});
    const auto result = testsupport::runProcess(command);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
    // recorded and the header is still read.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return dir.readFile("stamp.h");
}

TEST(BuildConfig, StampOutsideACheckoutAndFromSourceDateEpoch)
{
    testsupport::TempDir dir;
    dir.makeDir("not-a-checkout");
    const std::string outside = dir / "not-a-checkout";

    // 86401 seconds are one day and one second after the epoch, hence 1970-01-02T00:00:01Z. With
    // no checkout to ask, the commit hash becomes forty zeros and the version 0.
    auto header = stamp(dir, outside, {"SOURCE_DATE_EPOCH=86401"});
    EXPECT_NE(header.find("ZORVANE_COMMIT_HASH \"0000000000000000000000000000000000000000\""), std::string::npos) << header;
    EXPECT_NE(header.find("ZORVANE_BOOTSTRAP_VERSION \"0\""), std::string::npos) << header;
    EXPECT_NE(header.find("ZORVANE_BUILD_TIME \"1970-01-02T00:00:01Z\""), std::string::npos) << header;

    // Without SOURCE_DATE_EPOCH the time of the first build of a commit is kept, so that an
    // unchanged checkout is not rebuilt.
    header = stamp(dir, outside, {"-u", "SOURCE_DATE_EPOCH"});
    // The 1970 date can only come from the stamp.h of the previous run, so this run needs the same
    // folder.
    EXPECT_NE(header.find("ZORVANE_BUILD_TIME \"1970-01-02T00:00:01Z\""), std::string::npos) << header;
    // A new commit (here: a given version) takes the time of this build.
    header = stamp(dir, outside, {"-u", "SOURCE_DATE_EPOCH"}, {"-DVERSION=973"});
    EXPECT_NE(header.find("ZORVANE_BOOTSTRAP_VERSION \"973\""), std::string::npos) << header;
    // The current time is not known in advance, so the test only checks that the old date has
    // gone.
    EXPECT_EQ(header.find("1970-01-02"), std::string::npos) << header;

    // Given settings win over the checkout.
    header = stamp(dir, ZORVANE_SOURCE_DIR, {"-u", "SOURCE_DATE_EPOCH"},
        {"-DVERSION=12", "-DBUILD_TIME=2026-12-18T21:08:41Z", "-DCOMMIT_HASH=ABCDEF0123456789abcdef0123456789abcdef01"});
    EXPECT_NE(header.find("ZORVANE_BOOTSTRAP_VERSION \"12\""), std::string::npos) << header;
    EXPECT_NE(header.find("ZORVANE_BUILD_TIME \"2026-12-18T21:08:41Z\""), std::string::npos) << header;
    // The hash was given partly in capitals and is written in lower case.
    EXPECT_NE(header.find("ZORVANE_COMMIT_HASH \"abcdef0123456789abcdef0123456789abcdef01\""), std::string::npos) << header;
}

} // namespace
