// The two executables end to end: installing, handing over, update decisions, self-update,
// failures and error reports (the fixture is in EndToEndFixture.h).
#include "EndToEndFixture.h"

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace endtoend;

// Nothing is installed at the start, so one call of runLauncher covers the whole chain: the
// launcher finds both components outdated, starts the updater, relaunches itself, and the
// relaunched run calls into the fake core. The checks follow the same chain: terminal output,
// installed files, the two logs, then the calls the core recorded.
TEST_F(EndToEnd, FirstRunInstallsBothComponentsRelaunchesAndHandsOver) {
    publishDefaultProduct();
    const ProcessResult run = runLauncher({"--extra", "x y"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // The launcher prints the manifest URL it uses: once before the update, once after the
    // relaunch; the updater prints it too.
    EXPECT_TRUE(contains(run.out, ZORVANE_E2E_MANIFEST_URL "\n")) << describe(run);

    // Compared as whole file contents: a version file holds the bare version, with no line break
    // after it.
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    EXPECT_TRUE(stdfs::exists(data + "/launcher/liblauncher.so"));
    EXPECT_TRUE(stdfs::exists(data + "/runtime/jre-x64/bin/java"));
    // Staging lies in the user's private cache folder (TMPDIR plays no part) and is removed
    // after success.
    EXPECT_FALSE(stdfs::exists(staging)) << "staging is removed after success";
    // lstat does not follow links, so a cache folder that is a symbolic link would fail the
    // S_ISDIR check even if it pointed at a proper folder.
    struct stat st {};
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0) << cache;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the mode must
    // be exactly 0700: full access for the owner, nothing for anyone else, no special bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << cache;
    EXPECT_FALSE(stdfs::exists(root / "tmp/ZorvaneLauncher"));

    // The updater writes a log of its own, so its reasons for updating are still readable here
    // although the relaunch started the launcher's log again.
    const std::string updater = updaterLog();
    EXPECT_TRUE(contains(updater, "Game launcher outdated!")) << updater;
    EXPECT_TRUE(contains(updater, "Runtime outdated!")) << updater;

    // The launcher's log is the relaunched run's: it started afresh and handed over.
    const std::string launcher = log();
    EXPECT_TRUE(contains(launcher, "Running launcher bootstrap (version ")) << launcher;
    EXPECT_TRUE(contains(launcher, "Version of launcher-core-v2 is current, no action is necessary.")) << launcher;
    EXPECT_TRUE(contains(launcher, "Running launcher!")) << launcher;
    EXPECT_TRUE(contains(launcher, "Logging is open, passing it to Launcher Core.")) << launcher;
    // The core's result, 7, appears only in the log; the process itself ended with 0, as checked
    // above. The other tests use this line as proof that a core was run to its end.
    EXPECT_TRUE(contains(launcher, "Launcher ended with 7")) << launcher;
    // The first process decided to update, so this text would be here if its log had been kept or
    // appended to.
    EXPECT_FALSE(contains(launcher, "We need to update")) << launcher;

    const auto calls = coreCalls();
    // Must stop the test when nothing was recorded: names.back() and calls.back() below are
    // undefined on an empty vector.
    ASSERT_FALSE(calls.empty());
    std::vector<std::string> names;
    for (const auto& call : calls)
        names.push_back(call.name);
    // RunLauncher has to be the last call. With that settled, finding the two setters anywhere in
    // the list also shows that they came before it.
    EXPECT_EQ(names.back(), "RunLauncher");
    EXPECT_NE(std::find(names.begin(), names.end(), "SetBootstrapVersionInfo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "SetUpdateManifestURL"), names.end());
    // A reference into `calls`, which therefore has to stay a named variable; taken from
    // coreCalls() directly it would dangle after this statement.
    const Json::Value& run_args = calls.back().args;
    // The core is given the data folder with links resolved, so the expected path is resolved too;
    // a temporary folder reached through a link would otherwise not compare equal.
    EXPECT_EQ(run_args[0].asString(), stdfs::canonical(data).string()) << run_args.toStyledString();
    EXPECT_EQ(run_args[1].asString(), "");
    EXPECT_EQ(run_args[2].asString(), "") << "no --lockDir: an empty text";
    // argv of the launcher process, unchanged by the relaunch.
    ASSERT_TRUE(run_args[4].isArray()) << run_args.toStyledString();
    const Json::Value& argv = run_args[4];
    // Three entries: the program, "--extra" and "x y". The last one holds a space and must still
    // be a single argument after the relaunch. The program's own name is not compared.
    ASSERT_EQ(argv.size(), 3u) << run_args.toStyledString();
    EXPECT_EQ(argv[1].asString(), "--extra");
    EXPECT_EQ(argv[2].asString(), "x y");
}

// The first run leaves both version files equal to what is published, so the second has no reason
// to start the updater and must reach the core in the same process, without the word "relaunching"
// in its log.
TEST_F(EndToEnd, SecondRunFindsEverythingCurrentAndHandsOverAtOnce) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    const ProcessResult second = runLauncher();
    ASSERT_EQ(second.exitCode, 0) << describe(second);
    const std::string launcher = log();
    EXPECT_FALSE(contains(launcher, "We need to update")) << launcher;
    EXPECT_FALSE(contains(launcher, "relaunching")) << launcher;
    EXPECT_TRUE(contains(launcher, "Launcher ended with 7")) << launcher;
}

// What a run killed while it replaced a file of the data folder left there is removed by the
// next run, once it holds the update lock; a link of that name is left alone.
TEST_F(EndToEnd, TemporariesAKilledRunLeftInTheDataFolderAreRemoved) {
    // The first run creates the data folder and installs both components. The second then has
    // nothing to update, which shows that the clean-up does not depend on an update taking place.
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the launcher starts.
    std::ofstream(data + "/.zorvane-tmp-4242-0") << "half a record";
    // The relative target resolves to the installed launcher folder beside the link, so the name
    // matches the temporaries while the target is something that must survive.
    ASSERT_EQ(::symlink("launcher", (data + "/.zorvane-tmp-4242-1").c_str()), 0);
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_FALSE(stdfs::exists(data + "/.zorvane-tmp-4242-0"));
    // is_symlink looks at the link itself; exists would follow it and report on the launcher
    // folder instead.
    EXPECT_TRUE(stdfs::is_symlink(data + "/.zorvane-tmp-4242-1"));
    EXPECT_TRUE(contains(log(), "/.zorvane-tmp-4242-0, left by an interrupted run.")) << log();
}

// Only the core differs from the default product; the runtime is the usual one. Both version files
// must go all the same, because a refused core invalidates the two components together.
TEST_F(EndToEnd, InterfaceVersionTwoIsRefusedAndTheVersionsAreInvalidated) {
    // The release itself brings a core of another interface version: the relaunched run
    // after the update refuses it (the first run's status is the relaunch's).
    publishDefaultProduct("v2");
    const ProcessResult run = runLauncher();
    // A core that cannot be loaded does not show in the exit status, so the error text on the
    // terminal and in the log is what tells this run from a good one.
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(run.err, "LoadErrorABIMismatch")) << describe(run);
    EXPECT_TRUE(contains(log(), "Couldn't load launcher core from ")) << log();
    EXPECT_TRUE(contains(log(), ": LoadErrorABIMismatch")) << log();
    // The next run installs both again.
    EXPECT_FALSE(exists("launcher/.version"));
    EXPECT_FALSE(exists("runtime/jre-x64/.version"));
}

TEST_F(EndToEnd, SkipUpdateRunsWhatIsInstalled) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // Published after the install, so there is a real update to ignore: core-1 is on disk and
    // core-2 is offered.
    publish("launcher-core-v2", "core-2", testsupport::fakecore::libraryFolder("v1"));
    const ProcessResult run = runLauncher({"--skipUpdate"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // The option does not stop the check. The manifest is still fetched and compared, and only the
    // resulting change is dropped, which is why both messages are expected.
    EXPECT_TRUE(contains(log(), "We should change launcher-core-v2 from core-1 to core-2")) << log();
    EXPECT_TRUE(contains(log(), "launcher-core-v2 update ignored because of command line options or previous update failure."));
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
}

// --help and --version answer at once: no folder is made, nothing is asked of the service.
TEST_F(EndToEnd, HelpAndVersionPrintAndExitWithoutARun) {
    // Publishing writes into the served folder and sends the server no requests, so the empty
    // request list at the end speaks for the programs alone.
    publishDefaultProduct();
    for (const char* program : {"zorvane-launcher", "zorvane-updater"}) {
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(program) + " " + option);
            // These runs go through runInstalled directly because the updater is tried as well,
            // and with 30 seconds instead of the launcher's usual 90.
            const ProcessResult run = runInstalled(program, {option}, std::chrono::seconds(30));
            EXPECT_EQ(run.exitCode, 0) << describe(run);
            const std::string expected = std::string(option) == "--help" ? std::string("Usage: ") + program
                                                                         : std::string(program) + " ";
            // rfind with position 0 can only match at the very start, so this is a "begins with"
            // test: 0 when the output starts with the expected text, npos otherwise.
            EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
        }
    }
    EXPECT_TRUE(contains(runLauncherWithin(std::chrono::seconds(30), {"--help"}).out, "--skipUpdate"));
    // SetUp only names the data folder and does not create it, so its existence would be the work
    // of one of the runs above.
    EXPECT_FALSE(stdfs::exists(data));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(EndToEnd, RepairUpdatesCurrentComponentsOnceAndHandsOver) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // The version file stays and still says core-1, so an ordinary run would take the component as
    // current and not notice the missing library. Only a forced update brings it back.
    stdfs::remove(data + "/launcher/liblauncher.so"); // a damaged install
    const ProcessResult run = runLauncher({"--repair"});
    // The relaunched run must hand over and not repair again. If it kept the order to repair, the
    // runs would follow each other until the fixture's time limit killed them and failed the test.
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(updaterLog(), "launcher-core-v2 update forced")) << updaterLog();
    EXPECT_TRUE(stdfs::exists(data + "/launcher/liblauncher.so"));
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, LauncherUiOpensNoLogFile) {
    publishDefaultProduct();
    // A first start: the updater, which gets the same arguments, writes none either.
    const ProcessResult run = runLauncher({"--launcherui"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Shows that the updater did its work, so the missing log files below are due to the option
    // and not to a run that did nothing.
    EXPECT_EQ(version("launcher/.version"), "core-1");
    for (const char* file : {"launcher_log.txt", "launcher_log.1.txt", "updater_log.txt", "updater_log.1.txt"})
        EXPECT_FALSE(exists(file)) << file;
    // With no log to read, the core's own record is the evidence of the hand-over.
    EXPECT_EQ(coreCalls().back().name, "RunLauncher");
}

TEST_F(EndToEnd, WorkDirOptionMovesTheComponentsButNotTheLog) {
    publishDefaultProduct();
    const std::string work = root / "elsewhere";
    const ProcessResult run = runLauncher({"--workDir=" + work});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Read by full path because version() and exists() look in the default data folder, which must
    // stay without components. log() reads there too, so the last check shows that the log did not
    // move.
    EXPECT_EQ(testsupport::readWholeFile(work + "/launcher/.version"), "core-1");
    EXPECT_EQ(testsupport::readWholeFile(work + "/runtime/jre-x64/.version"), "jre-1");
    EXPECT_FALSE(exists("launcher/.version"));
    EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
}

TEST_F(EndToEnd, LauncherComponentDirOptionSkipsUpdatesAndRunsThatCore) {
    // Published so that an install would be possible; that none happens is then the effect of the
    // option.
    publishDefaultProduct();
    const std::string own = root / "own-core";
    stdfs::create_directories(own);
    stdfs::copy_file(testsupport::fakecore::libraryFolder("v1") + "/liblauncher.so", own + "/liblauncher.so");
    const ProcessResult run = runLauncher({"--launcherComponentDir=" + own});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // The count covers the whole test, since publishing makes no requests. A single download of a
    // release manifest or an object would raise it above 2.
    EXPECT_TRUE(server->requests().size() == 2) << "only the product manifest and its signature are fetched";
    EXPECT_FALSE(exists("runtime/jre-x64/.version"));
    EXPECT_TRUE(contains(log(), "Starting ")) << log();
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, ChannelOfTheProfilesFileSelectsItsManifest) {
    // The default channel gets a complete product as well, so a launcher that ignored the profiles
    // file would install core-1 and fail on the versions below instead of on a missing manifest.
    publishDefaultProduct();
    testsupport::ProductOptions beta;
    beta.channel = "beta";
    publish("launcher-core-v2", "core-beta", testsupport::fakecore::libraryFolder("v1"), beta);
    publish("jre-x64", "jre-beta", runtimeFolder("jre-beta"), beta);
    // This is the data folder, given relative to the test's root. The file has to be there before
    // the run, which reads the channel from it.
    root.writeFile("home/.local/share/zorvane/launcher_profiles.json",
                   R"({"clientToken":"00","settings":{"channel":"beta"}})");
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // The publisher tool works out the channel's address, so the test does not repeat the rule by
    // which it is made from the built-in one.
    const ProcessResult url = testsupport::runProcess({testsupport::publisherPath(), "channel-url", "--url",
                                                       ZORVANE_E2E_MANIFEST_URL, "--channel", "beta"});
    ASSERT_EQ(url.exitCode, 0) << url.err;
    EXPECT_TRUE(contains(run.out, url.out)) << describe(run) << "\nchannel URL: " << url.out;
    // The line break is part of the searched text, so a longer address that merely begins with the
    // built-in one does not count as a match.
    EXPECT_FALSE(contains(run.out, ZORVANE_E2E_MANIFEST_URL "\n"));
    EXPECT_EQ(version("launcher/.version"), "core-beta");
    EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-beta");
}

TEST_F(EndToEnd, StagedRolloutIsDecidedByTheClientsSeed) {
    // Listed first: a release for 30 of the 100 buckets; last: the release for everybody.
    testsupport::ProductOptions everybody;
    everybody.progress = 100;
    publish("launcher-core-v2", "core-stable", testsupport::fakecore::libraryFolder("v1"), everybody);
    testsupport::ProductOptions rollout;
    rollout.progress = 30;
    rollout.group = 3;
    publish("launcher-core-v2", "core-rollout", testsupport::fakecore::libraryFolder("v1"), rollout);
    publish("jre-x64", "jre-1", runtimeFolder("jre-1"));

    struct Case {
        const char* token;
        const char* expected;
    };
    // (3 xor seed) mod 100 < 30 takes the rollout: seed 0x07 gives 4; seed 0x63 (99) gives 96.
    for (const Case c : {Case{"07", "core-rollout"}, Case{"63", "core-stable"}}) {
        // Each case starts without an installed core, so the version read afterwards comes from
        // this case's decision. On the first pass there is nothing to remove, which remove_all
        // does not treat as an error. The runtime is left in place.
        stdfs::remove_all(data + "/launcher");
        // The token is read as hexadecimal: "63" is 99, and 3 xor 99 is 96, which is not below 30,
        // so that client gets the release for everybody.
        root.writeFile("home/.local/share/zorvane/launcher_profiles.json",
                       std::string(R"({"clientToken":")") + c.token + R"(","settings":{"channel":"release"}})");
        const ProcessResult run = runLauncher();
        ASSERT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(version("launcher/.version"), c.expected) << "token " << c.token;
    }
}

TEST_F(EndToEnd, WithoutNetworkNothingIsUpdatedAndTheInstalledCoreRuns) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // Gives the next run something to miss: if it reached the service after all, the installed
    // version would become core-2.
    publish("launcher-core-v2", "core-2", testsupport::fakecore::libraryFolder("v1"));
    std::string why;
    // Changes the network of the whole test process, not just of the launcher. TearDown puts the
    // link back, also when the test stops early.
    ASSERT_TRUE(endtoend::removeNetworkLink(why)) << why;
    // Drops the requests of the first run, so that the check for none below concerns the run
    // without network only.
    server->clear();
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(contains(log(), "Could not get manifest from vantor backend.")) << log();
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, UnreachableServerEndsLikeNoNetwork) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // Unlike in the test before, the network itself is up and only the connection fails. TearDown
    // resets the same pointer again, which does nothing once it is empty.
    server.reset(); // nothing listens on the manifest address any more
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(log(), "Could not get manifest from vantor backend.")) << log();
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, SelfUpdatingInstallTheUserCannotWriteIsNotSelfUpdated) {
    publishDefaultProduct();
    publishBootstrapRelease("bootstrap-9", "raw");
    // This marker file is what makes an install a self-updating one. It is written empty; without
    // it the launcher leaves its own files alone, as the test of the packaged install shows.
    root.writeFile("install/.zorvane-bootstrap", "");
    std::string why;
    // Only the bin folder is made read-only, yet the expected message names the install folder as
    // a whole. TearDown takes the protection off again.
    ASSERT_TRUE(endtoend::makeReadOnly(install + "/bin", why)) << why;
    // A shared install (owned by root, say): its users run it as it is.
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(updaterLog(), "Bootstrap self-update is off: " + install + " cannot be written by this user."))
        << updaterLog();
    // A finished self-update records its version in this file, so its absence means that none took
    // place. The components live in the user's data folder and are installed regardless.
    EXPECT_FALSE(stdfs::exists(install + "/bootstrap.version"));
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, PackagedInstallIsNeitherCheckedNorSelfUpdated) {
    publishDefaultProduct();
    // A bootstrap release the packaged copy must not install over its folder.
    root.writeFile("src/bootstrap/bin/zorvane-launcher", "not for a packaged install", true);
    publish("launcher-bootstrap", "bootstrap-9", root / "src/bootstrap");
    std::string why;
    ASSERT_TRUE(endtoend::makeReadOnly(install + "/bin", why)) << why;
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Said in the launcher's own log here. In the test before, with the marker file present, it is
    // the updater that turns the self-update down.
    EXPECT_TRUE(contains(log(), "Bootstrap self-update is off")) << log();
    EXPECT_FALSE(stdfs::exists(install + "/bootstrap.version"));
    EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
}

// The longest chain of runs: the bootstrap is replaced first, the new launcher starts and finds
// the components outdated, updates them, starts once more and hands over. All of this happens
// within the one bounded call of runLauncher.
TEST_F(EndToEnd, SelfUpdateThenComponentsThenHandOver) {
    root.writeFile("install/.zorvane-bootstrap", "");
    publishDefaultProduct();
    publishBootstrapRelease("bootstrap-9");

    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // The first install has no README; only the published release brings one, so it shows that the
    // release's files really arrived and not just the version record.
    EXPECT_EQ(testsupport::readWholeFile(install + "/README"), "bootstrap 9\n");
    EXPECT_EQ(testsupport::readWholeFile(install + "/bootstrap.version"), "bootstrap-9");
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
    // This message belongs to the guard against endless updating. A second update in the chain is
    // legitimate when the first one was the bootstrap's, so the guard must not step in here.
    EXPECT_FALSE(contains(log(), "still outdated")) << log();
}

TEST_F(EndToEnd, RepairOfASelfUpdatingInstallReachesEveryComponent) {
    root.writeFile("install/.zorvane-bootstrap", "");
    publishDefaultProduct();
    publishBootstrapRelease("bootstrap-9");
    ASSERT_EQ(runLauncher().exitCode, 0);
    stdfs::remove(data + "/launcher/liblauncher.so"); // a damaged install
    const ProcessResult run = runLauncher({"--repair"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Bootstrap first, then (the bootstrap now counting as current) the other components.
    EXPECT_TRUE(stdfs::exists(data + "/launcher/liblauncher.so")) << log();
    // Without this exception the forced update would pick the bootstrap again after each relaunch
    // and the damaged core would never be reached.
    EXPECT_TRUE(contains(updaterLog(), "The bootstrap was updated before this run; it is current.")) << updaterLog();
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, WorkFoldersInsideTheInstallFolderKeepTheSelfUpdateOff) {
    root.writeFile("install/.zorvane-bootstrap", "");
    publishDefaultProduct();
    publishBootstrapRelease("bootstrap-9");
    // A relative work folder lies below the application folder, the current directory.
    const ProcessResult run = runLauncher({"--workDir=data"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_FALSE(stdfs::exists(install + "/bootstrap.version"));
    // "data" ends up below bin, not directly below the install folder, because the path is taken
    // relative to the folder of the executables. The components are installed there even though
    // the self-update is off.
    EXPECT_EQ(testsupport::readWholeFile(install + "/bin/data/launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "lies inside")) << log();
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, UpdaterFailureEndsWithOneAndNoRelaunch) {
    publishDefaultProduct();
    // Replaces the install folder's copy of the updater with an executable script. The built
    // updater that SetUp copied from is not touched.
    root.writeFile("install/bin/zorvane-updater", "#!/bin/sh\nexit 3\n", true);
    const ProcessResult run = runLauncher();
    // The updater's status 3 is not passed on: the launcher reports a failed update as 1.
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(contains(log(), "Updater failed for some reason... exiting with error.")) << log();
    EXPECT_FALSE(contains(log(), "relaunching")) << log();
    EXPECT_TRUE(coreCalls().empty());
}

// The stub reports success, so the launcher relaunches as after a real update, and the components
// are as outdated as before. The second run has to recognise this and stop updating; otherwise the
// two programs would start each other until the time limit.
TEST_F(EndToEnd, AnUpdateThatDoesNotStickDoesNotLoop) {
    publishDefaultProduct();
    // An updater that succeeds without updating anything.
    root.writeFile("install/bin/zorvane-updater", "#!/bin/sh\nexit 0\n", true);
    const ProcessResult run = runLauncher();
    // The relaunched run starts what is installed (nothing) instead of the updater again.
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(log(), "still outdated")) << log();
    EXPECT_TRUE(contains(log(), "Couldn't load launcher core from ")) << log();
}

TEST_F(EndToEnd, LogFileHoldsTheRuntimeReportInOrder) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    const std::string launcher = log();
    const char* ordered[] = {"Running launcher bootstrap (version ", "Native Launcher Version: ", "Operating System: Linux",
                             "Application Data directory: ", "Executable Path: ", "App Directory dir: ",
                             "Game data directory: ", "Launcher dir: ", "Java dir: ", "TmpDir dir: ", "x64: true",
                             "Using update preferences at path: ", "Running launcher!", "Launcher ended with 7"};
    // Each search starts where the previous text was found, so a text that occurs only earlier in
    // the log counts as missing. Other lines may stand between the expected ones.
    std::size_t at = 0;
    for (const char* line : ordered) {
        const std::size_t found = launcher.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << launcher;
        at = found;
    }
    // The process that relaunched wrote nothing into the new run's log (its writes at its
    // old offset would leave holes of zero bytes).
    EXPECT_EQ(launcher.find('\0'), std::string::npos);
    // Every line has the log header.
    std::istringstream lines(launcher);
    // regex_match needs the whole line to fit: a level, a time with six decimals, a name without
    // parentheses followed by a number in parentheses, then free text, which may be empty. A
    // message spread over several lines fails unless each line has its own header.
    const std::regex header(R"(\[(Info|Warning|Error|Fatal): \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: [^()]+\(\d+\)\] .*)");
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, header)) << line;
}

TEST_F(EndToEndReporting, ReportsCarryBreadcrumbsWithoutTheUsersFolders) {
    publishDefaultProduct();
    // Installs the core that the next run falls back on; without it the failed manifest request
    // would leave nothing to hand over to.
    ASSERT_EQ(runLauncher().exitCode, 0);
    // The next run cannot get its manifest: an error report, then the installed core runs.
    testsupport::ScriptedAnswer missing;
    missing.status = 404;
    // The scripted answer takes the place of the published manifest at the same path, so the
    // server is reachable and the failure is a plain 404.
    server->script("/" + service.productPath, missing);
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);

    const std::vector<testsupport::RecordedRequest> received = reports();
    ASSERT_FALSE(received.empty()) << "no report reached the store endpoint\n" << log();
    bool reportedManifest = false;
    for (const testsupport::RecordedRequest& report : received) {
        EXPECT_EQ(report.method, "POST");
        EXPECT_EQ(report.path, "/api/42/store/");
        EXPECT_TRUE(contains(report.header("X-Sentry-Auth"), "sentry_key=" ZORVANE_E2E_SENTRY_KEY));
        // No folder name of the user's, in any form, leaves the machine.
        EXPECT_FALSE(contains(report.body, root.path())) << report.body;
        // The folder's last name is searched for by itself because a path could also leave in
        // another form, for example with its slashes escaped in the JSON text, which the search
        // for the full path would miss.
        EXPECT_FALSE(contains(report.body, stdfs::path(root.path()).filename().string())) << report.body;
        Json::Value event;
        std::istringstream in(report.body);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) << report.body;
        if (contains(event["message"].asString(), "Could not get manifest from vantor backend."))
            reportedManifest = true;
        // Both flags start anew for each report: each one received must carry the breadcrumbs,
        // while the manifest message is needed in only one of them.
        bool sawRuntimeReport = false;
        bool sawQueue = false;  // the main queue's breadcrumbs reach the client
        for (const Json::Value& crumb : event["breadcrumbs"]["values"]) {
            const std::string message = crumb["message"].asString();
            if (contains(message, "Game data directory: ")) {
                sawRuntimeReport = true;
                // The breadcrumb is still sent, with "..." in the text where the folder has been
                // shortened, so the scrubbing must not drop the entry as a whole.
                EXPECT_TRUE(contains(message, "...")) << message;
                EXPECT_EQ(crumb["category"].asString(), "config");
            }
            sawQueue = sawQueue || (crumb["category"].asString() == "network" &&
                                    contains(message, "NetQueue: Action failed in finalization: "));
        }
        EXPECT_TRUE(sawRuntimeReport) << report.body;
        EXPECT_TRUE(sawQueue) << report.body;
    }
    EXPECT_TRUE(reportedManifest);
}

TEST_F(EndToEndReporting, UpdaterReportsCarryNoFolderOfTheUsers) {
    // publishRelease is used for the core because it returns the release manifest's path, from
    // which the digest of the library is looked up below.
    const std::string core = publishRelease("launcher-core-v2", "core-1", testsupport::fakecore::libraryFolder("v1"));
    publish("jre-x64", "jre-1", runtimeFolder("jre-1"));
    // The library's content cannot be had in any form: the updater gives up on the update.
    const std::string library = releaseFileDigests(core).at("liblauncher.so");
    testsupport::ScriptedAnswer failing;
    failing.status = 500;
    // Both the raw and the LZMA form have to fail; with one of them intact the updater could still
    // get the file.
    server->script("/objects/" + library, failing);
    server->script("/objects/" + library + ".lzma", failing);
    const ProcessResult run = runLauncher();
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    ASSERT_TRUE(contains(updaterLog(), "Some downloads failed, update will not proceed.")) << updaterLog();

    // Wait for both reports, the updater's and the launcher's, that the update failed.
    std::vector<testsupport::RecordedRequest> received;
    // reports() returns as soon as one report is there, so the loop asks again until there are
    // two. With one already in, 100 passes of 50 ms give the second about 5 seconds to arrive.
    for (int i = 0; i < 100 && received.size() < 2; ++i) {
        received = reports();
        if (received.size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool updaterReported = false;
    for (const testsupport::RecordedRequest& report : received) {
        EXPECT_FALSE(contains(report.body, root.path())) << report.body;
        EXPECT_FALSE(contains(report.body, stdfs::path(root.path()).filename().string())) << report.body;
        Json::Value event;
        std::istringstream in(report.body);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) << report.body;
        // Reports with another message have passed the folder checks above and need nothing more;
        // the staging breadcrumb is expected of the updater's report only.
        if (!contains(event["message"].asString(), "Some downloads failed, update will not proceed."))
            continue;
        updaterReported = true;
        // The staging and target folders were on the updater's breadcrumbs, scrubbed.
        bool sawStaging = false;
        for (const Json::Value& crumb : event["breadcrumbs"]["values"])
            sawStaging = sawStaging || contains(crumb["message"].asString(), "Staging path: ");
        EXPECT_TRUE(sawStaging) << report.body;
    }
    // Running out of time with a single report is not a failure in itself: the test passes as long
    // as that report is the one about the failed downloads.
    EXPECT_TRUE(updaterReported) << received.size() << " reports reached the store endpoint\n" << updaterLog();
}

} // namespace
