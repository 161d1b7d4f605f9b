// The two executables, run for real: an install folder with copies of them, a content
// service (the test server on the built-in manifest address, inside a network of the test's
// own), releases made with the publisher tool, and a fake launcher core that records what it
// is given.
#include "Isolation.h"

#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "support/fakecore/FakeCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <json/json.h>

namespace {

namespace stdfs = std::filesystem;
using testsupport::ProcessResult;

bool isolated = false;
std::string isolationProblem;

// Where the built bootstrap looks for its product manifest.
struct BuiltInService {
    int port;
    std::string productPath; // below the served folder
};

BuiltInService builtInService() {
    const std::regex form("https?://127\\.0\\.0\\.1:([0-9]+)/(.*)");
    std::smatch match;
    const std::string url = ZORVANE_E2E_MANIFEST_URL;
    if (!std::regex_match(url, match, form))
        return {0, {}};
    return {std::stoi(match[1]), match[2]};
}


bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolated)
            GTEST_SKIP() << isolationProblem;
        service = builtInService();
        ASSERT_NE(service.port, 0) << "the built-in manifest URL is not a loopback address: " << ZORVANE_E2E_MANIFEST_URL;
        install = root / "install";
        data = root / "home/.local/share/zorvane";
        www = root / "www";
        stdfs::create_directories(install + "/bin");
        stdfs::create_directories(www);
        for (const char* exe : executables()) {
            const std::string target = install + "/bin/" + stdfs::path(exe).filename().string();
            stdfs::copy_file(exe, target);
        }
        // The runs must never touch the real home folder.
        setVariable("HOME", root / "home");
        setVariable("XDG_DATA_HOME", root / "home/.local/share");
        setVariable("TMPDIR", root / "tmp");
        stdfs::create_directories(root / "tmp");
        setVariable("FAKECORE_RECORD", root / "core-calls.jsonl");
        setVariable("DISPLAY", std::nullopt);
        setVariable("WAYLAND_DISPLAY", std::nullopt);
        server = std::make_unique<testsupport::TestServer>(www, testsupport::TestServer::Scheme::Http, service.port);
        baseUrl = server->url("/");
    }

    // The builds of the launcher and the updater that the install folder gets.
    virtual std::vector<const char*> executables() const { return {ZORVANE_E2E_LAUNCHER, ZORVANE_E2E_UPDATER}; }

    void TearDown() override {
        server.reset();
        if (isolated) {
            std::string why;
            EXPECT_TRUE(endtoend::restoreNetworkLink(why)) << why;
            if (!install.empty())
                endtoend::undoReadOnly(install + "/bin");
        }
        for (auto it = savedEnvironment.rbegin(); it != savedEnvironment.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    void setVariable(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        savedEnvironment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    // Publishes one release of a component from a folder.
    void publish(const std::string& component, const std::string& version, const std::string& source,
                 testsupport::ProductOptions options = {}, testsupport::ReleaseOptions release = {}) {
        options.productPath = service.productPath;
        ASSERT_TRUE(testsupport::publishComponent(source, www, baseUrl, component, version, options, release));
    }

    // A runtime folder as the Java runtime component ships it.
    std::string runtimeFolder(const std::string& name) {
        const std::string dir = root / ("src/" + name);
        root.writeFile("src/" + name + "/bin/java", "#!/bin/sh\necho java \"$@\"\n", true);
        root.writeFile("src/" + name + "/release", name + "\n");
        return dir;
    }

    // A new bootstrap release: the same executables, plus a file of its own.
    void publishBootstrapRelease(const std::string& version) {
        root.makeDir("src/bootstrap/bin");
        stdfs::copy_file(install + "/bin/zorvane-launcher", root / "src/bootstrap/bin/zorvane-launcher");
        stdfs::copy_file(install + "/bin/zorvane-updater", root / "src/bootstrap/bin/zorvane-updater");
        root.writeFile("src/bootstrap/README", "bootstrap 9\n");
        testsupport::ReleaseOptions bootstrapRelease;
        bootstrapRelease.bootstrap = true;
        publish("launcher-bootstrap", version, root / "src/bootstrap", {}, bootstrapRelease);
    }

    void publishDefaultProduct(const std::string& coreForm = "v1") {
        publish("launcher-core-v2", "core-1", testsupport::fakecore::libraryFolder(coreForm));
        publish("jre-x64", "jre-1", runtimeFolder("jre-1"));
    }

    ProcessResult runLauncher(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), install + "/bin/zorvane-launcher");
        return testsupport::runProcess(arguments);
    }

    std::string log() const { return testsupport::readWholeFile(data + "/launcher_log.txt"); }
    std::string updaterLog() const { return testsupport::readWholeFile(data + "/updater_log.txt"); }
    std::string version(const std::string& file) const { return testsupport::readWholeFile(data + "/" + file); }
    bool exists(const std::string& file) const { return stdfs::exists(data + "/" + file); }
    std::vector<testsupport::fakecore::Call> coreCalls() const {
        return testsupport::fakecore::readCalls(root / "core-calls.jsonl");
    }
    static std::string describe(const ProcessResult& r) {
        return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
    }

    testsupport::TempDir root;
    BuiltInService service;
    std::string install, data, www, baseUrl;
    std::unique_ptr<testsupport::TestServer> server;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
};

TEST_F(EndToEnd, FirstRunInstallsBothComponentsRelaunchesAndHandsOver) {
    publishDefaultProduct();
    const ProcessResult run = runLauncher({"--extra", "x y"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // The launcher prints the manifest URL it uses: once before the update, once after the
    // relaunch; the updater prints it too.
    EXPECT_TRUE(contains(run.out, ZORVANE_E2E_MANIFEST_URL "\n")) << describe(run);

    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    EXPECT_TRUE(stdfs::exists(data + "/launcher/liblauncher.so"));
    EXPECT_TRUE(stdfs::exists(data + "/runtime/jre-x64/bin/java"));
    EXPECT_FALSE(stdfs::exists(root / "tmp/ZorvaneLauncher/VantorStaging")) << "staging is removed after success";

    const std::string updater = updaterLog();
    EXPECT_TRUE(contains(updater, "Game launcher outdated!")) << updater;
    EXPECT_TRUE(contains(updater, "Runtime outdated!")) << updater;

    // The launcher's log is the relaunched run's: it started afresh and handed over.
    const std::string launcher = log();
    EXPECT_TRUE(contains(launcher, "Running launcher bootstrap (version ")) << launcher;
    EXPECT_TRUE(contains(launcher, "Version of launcher-core-v2 is current, no action is necessary.")) << launcher;
    EXPECT_TRUE(contains(launcher, "Running launcher!")) << launcher;
    EXPECT_TRUE(contains(launcher, "Logging is open, passing it to Launcher Core.")) << launcher;
    EXPECT_TRUE(contains(launcher, "Launcher ended with 7")) << launcher;
    EXPECT_FALSE(contains(launcher, "We need to update")) << launcher;

    const auto calls = coreCalls();
    ASSERT_FALSE(calls.empty());
    std::vector<std::string> names;
    for (const auto& call : calls)
        names.push_back(call.name);
    EXPECT_EQ(names.back(), "RunLauncher");
    EXPECT_NE(std::find(names.begin(), names.end(), "SetBootstrapVersionInfo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "SetUpdateManifestURL"), names.end());
    const Json::Value& run_args = calls.back().args;
    EXPECT_EQ(run_args[0].asString(), stdfs::canonical(data).string()) << run_args.toStyledString();
    EXPECT_EQ(run_args[1].asString(), "");
    EXPECT_EQ(run_args[2].asString(), "") << "no --lockDir: an empty text";
    // argv of the launcher process, unchanged by the relaunch.
    ASSERT_TRUE(run_args[4].isArray()) << run_args.toStyledString();
    const Json::Value& argv = run_args[4];
    ASSERT_EQ(argv.size(), 3u) << run_args.toStyledString();
    EXPECT_EQ(argv[1].asString(), "--extra");
    EXPECT_EQ(argv[2].asString(), "x y");
}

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

TEST_F(EndToEnd, InterfaceVersionTwoIsRefusedAndTheVersionsAreInvalidated) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // The installed core is replaced by one of another interface version.
    stdfs::copy_file(testsupport::fakecore::libraryFolder("v2") + "/liblauncher.so", data + "/launcher/liblauncher.so",
                     stdfs::copy_options::overwrite_existing);
    const ProcessResult run = runLauncher();
    EXPECT_EQ(run.exitCode, 1) << describe(run);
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
    publish("launcher-core-v2", "core-2", testsupport::fakecore::libraryFolder("v1"));
    const ProcessResult run = runLauncher({"--skipUpdate"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(log(), "We should change launcher-core-v2 from core-1 to core-2")) << log();
    EXPECT_TRUE(contains(log(), "launcher-core-v2 update ignored because of command line options or previous update failure."));
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
}

TEST_F(EndToEnd, RepairUpdatesCurrentComponentsOnceAndHandsOver) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    stdfs::remove(data + "/launcher/liblauncher.so"); // a damaged install
    const ProcessResult run = runLauncher({"--repair"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(updaterLog(), "launcher-core-v2 update forced")) << updaterLog();
    EXPECT_TRUE(stdfs::exists(data + "/launcher/liblauncher.so"));
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, LauncherUiOpensNoLogFile) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    stdfs::remove(data + "/launcher_log.txt");
    const ProcessResult run = runLauncher({"--launcherui"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_FALSE(exists("launcher_log.txt"));
    EXPECT_EQ(coreCalls().back().name, "RunLauncher");
}

TEST_F(EndToEnd, WorkDirOptionMovesTheComponentsButNotTheLog) {
    publishDefaultProduct();
    const std::string work = root / "elsewhere";
    const ProcessResult run = runLauncher({"--workDir=" + work});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(testsupport::readWholeFile(work + "/launcher/.version"), "core-1");
    EXPECT_EQ(testsupport::readWholeFile(work + "/runtime/jre-x64/.version"), "jre-1");
    EXPECT_FALSE(exists("launcher/.version"));
    EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
}

TEST_F(EndToEnd, LauncherComponentDirOptionSkipsUpdatesAndRunsThatCore) {
    publishDefaultProduct();
    const std::string own = root / "own-core";
    stdfs::create_directories(own);
    stdfs::copy_file(testsupport::fakecore::libraryFolder("v1") + "/liblauncher.so", own + "/liblauncher.so");
    const ProcessResult run = runLauncher({"--launcherComponentDir=" + own});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server->requests().size() == 1) << "only the product manifest is fetched";
    EXPECT_FALSE(exists("runtime/jre-x64/.version"));
    EXPECT_TRUE(contains(log(), "Starting ")) << log();
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, ChannelOfTheProfilesFileSelectsItsManifest) {
    publishDefaultProduct();
    testsupport::ProductOptions beta;
    beta.channel = "beta";
    publish("launcher-core-v2", "core-beta", testsupport::fakecore::libraryFolder("v1"), beta);
    publish("jre-x64", "jre-beta", runtimeFolder("jre-beta"), beta);
    root.writeFile("home/.local/share/zorvane/launcher_profiles.json",
                   R"({"clientToken":"00","settings":{"channel":"beta"}})");
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    const ProcessResult url = testsupport::runProcess({testsupport::publisherPath(), "channel-url", "--url",
                                                       ZORVANE_E2E_MANIFEST_URL, "--channel", "beta"});
    ASSERT_EQ(url.exitCode, 0) << url.err;
    EXPECT_TRUE(contains(run.out, url.out)) << describe(run) << "\nchannel URL: " << url.out;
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
        stdfs::remove_all(data + "/launcher");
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
    publish("launcher-core-v2", "core-2", testsupport::fakecore::libraryFolder("v1"));
    std::string why;
    ASSERT_TRUE(endtoend::removeNetworkLink(why)) << why;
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
    server.reset(); // nothing listens on the manifest address any more
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(contains(log(), "Could not get manifest from vantor backend.")) << log();
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, ReadOnlySelfUpdatingInstallStopsBeforeAnyRequest) {
    publishDefaultProduct();
    root.writeFile("install/.zorvane-bootstrap", "");
    std::string why;
    ASSERT_TRUE(endtoend::makeReadOnly(install + "/bin", why)) << why;
    const ProcessResult run = runLauncher();
    EXPECT_EQ(run.exitCode, 255) << describe(run);
    EXPECT_TRUE(contains(log(), "main executable is not writable: ")) << log();
    EXPECT_TRUE(server->requests().empty());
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
    EXPECT_TRUE(contains(log(), "Bootstrap self-update is off")) << log();
    EXPECT_FALSE(stdfs::exists(install + "/bootstrap.version"));
    EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
}

TEST_F(EndToEnd, SelfUpdateThenComponentsThenHandOver) {
    root.writeFile("install/.zorvane-bootstrap", "");
    publishDefaultProduct();
    publishBootstrapRelease("bootstrap-9");

    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(testsupport::readWholeFile(install + "/README"), "bootstrap 9\n");
    EXPECT_EQ(testsupport::readWholeFile(install + "/bootstrap.version"), "bootstrap-9");
    EXPECT_EQ(version("launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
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
    EXPECT_EQ(testsupport::readWholeFile(install + "/bin/data/launcher/.version"), "core-1");
    EXPECT_TRUE(contains(log(), "lies inside")) << log();
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(EndToEnd, UpdaterFailureEndsWithOneAndNoRelaunch) {
    publishDefaultProduct();
    root.writeFile("install/bin/zorvane-updater", "#!/bin/sh\nexit 3\n", true);
    const ProcessResult run = runLauncher();
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(contains(log(), "Updater failed for some reason... exiting with error.")) << log();
    EXPECT_FALSE(contains(log(), "relaunching")) << log();
    EXPECT_TRUE(coreCalls().empty());
}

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
    const std::regex header(R"(\[(Info|Warning|Error|Fatal): \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: [^()]+\(\d+\)\] .*)");
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, header)) << line;
}

// The same executables built with an error-reporting endpoint, served by a second test
// server (TLS, from a CA that only this test process and its children trust).
class EndToEndReporting : public EndToEnd {
protected:
    std::vector<const char*> executables() const override {
        return {ZORVANE_E2E_REPORTING_LAUNCHER, ZORVANE_E2E_REPORTING_UPDATER};
    }

    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        store = std::make_unique<testsupport::TestServer>(std::string(), testsupport::TestServer::Scheme::Https,
                                                          ZORVANE_E2E_SENTRY_PORT);
        std::string why;
        if (!testsupport::trustCertificateForThisProcess(store->caCertificate(), why))
            GTEST_SKIP() << why;
        testsupport::ScriptedAnswer accepted;
        accepted.headers = {{"Content-Type", "application/json"}};
        accepted.body = R"({"id":"1"})";
        store->script("/api/42/store/", accepted);
    }

    void TearDown() override {
        store.reset();
        EndToEnd::TearDown();
    }

    // The reports that reached the store endpoint, waiting a little for the first one.
    std::vector<testsupport::RecordedRequest> reports() {
        for (int i = 0; i < 100; ++i) {
            std::vector<testsupport::RecordedRequest> received = store->requests();
            if (!received.empty())
                return received;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    std::unique_ptr<testsupport::TestServer> store;
};

TEST_F(EndToEndReporting, ReportsCarryBreadcrumbsWithoutTheUsersFolders) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // The next run cannot get its manifest: an error report, then the installed core runs.
    testsupport::ScriptedAnswer missing;
    missing.status = 404;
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
        EXPECT_FALSE(contains(report.body, stdfs::path(root.path()).filename().string())) << report.body;
        Json::Value event;
        std::istringstream in(report.body);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) << report.body;
        if (contains(event["message"].asString(), "Could not get manifest from vantor backend."))
            reportedManifest = true;
        bool sawRuntimeReport = false;
        for (const Json::Value& crumb : event["breadcrumbs"]["values"]) {
            const std::string message = crumb["message"].asString();
            if (contains(message, "Game data directory: ")) {
                sawRuntimeReport = true;
                EXPECT_TRUE(contains(message, "...")) << message;
                EXPECT_EQ(crumb["category"].asString(), "config");
            }
        }
        EXPECT_TRUE(sawRuntimeReport) << report.body;
    }
    EXPECT_TRUE(reportedManifest);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no isolation; running them does.
    if (!::testing::GTEST_FLAG(list_tests))
        isolated = endtoend::enterPrivateNetwork(isolationProblem);
    return RUN_ALL_TESTS();
}
