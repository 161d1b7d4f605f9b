#include "main.h"
#include "platform/Platform.h"
#include "tasks/UpdateTasks.h"
#include "tasks/Window.h"
#include "ui/ConsoleWindow.h"
#include "utils/LauncherConfiguration.h"
#include "utils/Settings.h"

#include "support/ScopedEnvironment.h"

#include "support/LogCapture.h"
#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "net/NetRequest.h"
#include "vantor/Manifests.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <mutex>
#include <sstream>

namespace fs = tarnex::filesystem;

namespace {

// Every call the tasks make, as text, in order. The engine reports from its own threads.
class RecordingWindow final : public Window {
public:
    // Records tenths, cut off and not rounded: 12.34 becomes "progress 123".
    void setProgress(double p) override { add("progress " + std::to_string(static_cast<int>(p * 10))); }
    void setTitle(std::string t) override { add("title " + t); }
    void setStatus(std::string s) override { add("status " + s); }
    void begin() override { add("begin"); }
    void setIndeterminate(bool i) override { add(i ? "indeterminate" : "determinate"); }

    // Returns a copy made under the lock, so a test can walk through it without holding the mutex.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return recorded;
    }

private:
    void add(std::string call) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(call));
    }
    // Guards "recorded", which is touched only in add() and calls().
    std::mutex mutex;
    std::vector<std::string> recorded;
};

class UpdateTasks : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no update is tried without
        // a network library or a published manifest.
        ASSERT_TRUE(networkReady);
        vantor::init();
        dir.writeFile("src/bin/tool", "#!/bin/sh\n", true);
        dir.writeFile("src/data.txt", "data\n");
        const auto manifest = testsupport::publishRelease(dir / "src", dir / "www", server.url("/"));
        ASSERT_TRUE(manifest);
        entry.targetVersion = "7.1";
        entry.manifestUrl = manifest->url;
        entry.manifestSha1 = manifest->sha1;
        // Lies inside the component folder, which does not exist until an update creates it.
        entry.versionFile = fs::path::fromUnixyPath(dir / "component/.version");
    }

    void TearDown() override {
        // The captured log is printed only for a failed test, where it helps to find the cause.
        if (HasFailure())
            for (const std::string& line : log.lines())
                std::printf("%s\n", line.c_str());
    }

    // Before the queue: the network library must be set up when a queue starts.
    const bool networkReady = tarnex::net::initialize();
    testsupport::LogCapture log;
    testsupport::TempDir dir;
    testsupport::TestServer server{dir / "www"};
    testsupport::LoopbackQueue queue;
    vantor::UpdateEntry entry;
    fs::path folder() { return fs::path::fromUnixyPath(dir / "component"); }
    // The release manifest's path below the served folder.
    std::string manifestPath() const { return entry.manifestUrl.substr(server.url("/").size()); }
    fs::path staging() { return fs::path::fromUnixyPath(dir / "staging"); }
};

TEST_F(UpdateTasks, ComponentUpdateReportsToTheWindowAndRecordsTheVersion) {
    RecordingWindow window;
    ASSERT_TRUE(UpdateVantorComponent(queue, {entry}, "Zorvane Launcher", folder(), staging(), window));
    EXPECT_EQ(dir.readFile("component/.version"), "7.1") << "the version name alone, no line end";
    EXPECT_EQ(dir.readFile("component/data.txt"), "data\n");

    const std::vector<std::string> calls = window.calls();
    ASSERT_GE(calls.size(), 4u);
    // Only these first four calls have a fixed place. Later ones depend on how the engine runs, so
    // the checks below look at neighbouring calls and not at positions.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"begin", "progress 0", "title Updating Zorvane Launcher...", "status "}));
    // Inspection has no measurable progress; every measured value comes after "determinate".
    const auto indeterminate = std::find(calls.begin(), calls.end(), "indeterminate");
    ASSERT_NE(indeterminate, calls.end());
    EXPECT_EQ(*(indeterminate - 1), "status Inspecting current version and preparing for update...");
    // Starts at 4 because the "progress 0" of the opening calls has no "determinate" before it.
    for (std::size_t i = 4; i < calls.size(); ++i) {
        if (calls[i].rfind("progress", 0) == 0) {
            EXPECT_EQ(calls[i - 1], "determinate") << "call " << i;
        }
    }
    EXPECT_NE(std::find(calls.begin(), calls.end(), "status Updating..."), calls.end());
}

TEST_F(UpdateTasks, TheReleaseIsRecordedBesideTheFolderOnlyWhenTheUpdateSucceeds) {
    const std::string relative = manifestPath();
    // Kept from before the served file is overwritten below; both record checks compare with this
    // first text.
    const std::string text = dir.readFile("www/" + relative);
    RecordingWindow window;
    ASSERT_TRUE(UpdateVantorComponent(queue, {entry}, "Java runtime", folder(), staging(), window));
    EXPECT_EQ(dir.readFile("component.release.json"), text);
    EXPECT_FALSE(std::filesystem::exists(dir / "component.release.json_tmp"));

    // A manifest that reads as one but is refused as a release (a path out of the folder):
    // its text, set aside for the record as soon as it was read, is not kept.
    Json::Value json;
    std::istringstream(text) >> json;
    // The entry is a copy of a good one, so the path is the only thing wrong with it. Followed
    // literally from the component folder, it would create outside.txt directly in the temporary
    // folder, which is checked below.
    json["files"]["../outside.txt"] = json["files"]["data.txt"];
    dir.writeFile("www/" + relative, Json::writeString(Json::StreamWriterBuilder(), json));
    // The digest must fit the altered manifest. With the old one the download would be refused
    // earlier, and the refusal as a release would not be reached.
    entry.manifestSha1 = testsupport::describeFile(dir / "www", relative, server.url("/")).sha1;
    // A new name makes a wrongly written version file visible: it must still hold 7.1 at the end.
    entry.targetVersion = "7.2";
    EXPECT_FALSE(UpdateVantorComponent(queue, {entry}, "Java runtime", folder(), staging(), window));
    EXPECT_EQ(dir.readFile("component.release.json"), text) << "the record of the installed release stays";
    EXPECT_FALSE(std::filesystem::exists(dir / "component.release.json_tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside.txt"));
    EXPECT_EQ(dir.readFile("component/.version"), "7.1");
}

TEST_F(UpdateTasks, AFirstInstallWhoseFolderHasNoParentYetIsRecordedToo) {
    // As runtime/jre-x64 on a first start: runtime/ is not there yet when the manifest arrives.
    entry.versionFile = fs::path::fromUnixyPath(dir / "runtime/component/.version");
    RecordingWindow window;
    ASSERT_TRUE(UpdateVantorComponent(queue, {entry}, "Java runtime", fs::path::fromUnixyPath(dir / "runtime/component"),
                                      staging(), window));
    // The record takes the component folder's name plus ".release.json" and lies next to that
    // folder, so here it belongs in runtime/.
    EXPECT_EQ(dir.readFile("runtime/component.release.json"), dir.readFile("www/" + manifestPath()));
    EXPECT_TRUE(log.containing("Could not keep the installed release").empty());
}

TEST_F(UpdateTasks, AnUnwritableVersionFileFailsTheTaskAfterTheUpdate) {
    entry.versionFile = fs::path::fromUnixyPath(dir / "no-such-folder/.version");
    RecordingWindow window;
    const vantor::UpdateResult result = UpdateVantorComponent(queue, {entry}, "Java runtime", folder(), staging(), window);
    EXPECT_EQ(result.stage, vantor::UpdateStage::Commit) << result.detail;
    EXPECT_EQ(dir.readFile("component/data.txt"), "data\n") << "the folder itself was updated";
    EXPECT_EQ(log.containing("Error opening: ").size(), 1u);
}

TEST_F(UpdateTasks, AbsentVersionFileWritesNothing) {
    // The version file is optional; without one the update must still succeed.
    entry.versionFile.reset();
    RecordingWindow window;
    ASSERT_TRUE(UpdateVantorComponent(queue, {entry}, "Java runtime", folder(), staging(), window));
    EXPECT_EQ(dir.readFile("component/.version"), "");
}

TEST_F(UpdateTasks, FailedEngineRunLeavesTheVersionFileAlone) {
    dir.writeFile("component/.version", "7.0");
    entry.manifestSha1 = std::string(40, '0'); // no manifest has that digest
    RecordingWindow window;
    const vantor::UpdateResult result = UpdateVantorComponent(queue, {entry}, "Java runtime", folder(), staging(), window);
    EXPECT_EQ(result.stage, vantor::UpdateStage::Manifest) << result.detail;
    EXPECT_EQ(dir.readFile("component/.version"), "7.0");
}

// The flow's first checks stop it with their box before anything is fetched.
TEST(CommonMain, UnusableFoldersStopTheRunWithTheirBox) {
    testsupport::TempDir dir;
    const std::string home = dir / "home", data = dir / "data", cache = dir / "cache";
    testsupport::ScopedEnvironment environment{
        {"HOME", home.c_str()}, {"XDG_DATA_HOME", data.c_str()}, {"XDG_CACHE_HOME", cache.c_str()}};
    dir.writeFile("a-file", "not a folder");
    std::vector<std::pair<std::string, std::string>> boxes;
    const tarnex::platform::MessageBoxPresenter previous = tarnex::platform::setMessageBoxPresenter(
        [&boxes](const std::string& text, const std::string& title) { boxes.emplace_back(text, title); });
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string event;
        std::string box;  // how the box's text starts
    };
    const std::vector<Case> cases = {
        {"work folder is a file", {"--workDir=" + dir / "a-file", "--nativeStartupPath", dir.path()},
         "Invalid start directory!", ""},
        {"application folder missing", {"--workDir=" + dir / "work", "--nativeStartupPath", dir / "no-such-folder"},
         "Could not access application directory.", "Cannot access application directory \"" + dir / "no-such-folder"},
    };
    const bool networkReady = tarnex::net::initialize();
    ASSERT_TRUE(networkReady);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        std::vector<std::string> arguments = {dir / "bin/zorvane-updater"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        testsupport::LoopbackQueue queue;
        RecordingWindow window;
        testsupport::LogCapture log;
        EXPECT_EQ(commonMain(queue, &window, arguments), 1);
        EXPECT_EQ(log.containing(c.event).size(), 1u);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].first.rfind(c.box, 0), 0u) << boxes[0].first;
        EXPECT_FALSE(boxes[0].second.empty());
        EXPECT_TRUE(window.calls().empty()) << "no update ran";
        ASSERT_EQ(::chdir(cwd), 0);
    }
    tarnex::platform::setMessageBoxPresenter(previous);
}

// What follows the configuration, from decisions made by hand: releases served on loopback,
// a 404 for one that fails. Each component that is offered but not due has a release that
// would install, so looking at it when it should not be looked at shows.
TEST(CommonMain, TheUpdatesAfterTheConfigurationAndTheirBoxes) {
    const bool networkReady = tarnex::net::initialize();
    ASSERT_TRUE(networkReady);
    vantor::init();
    testsupport::TempDir shared;
    shared.writeFile("src/bin/tool", "#!/bin/sh\n", true);
    shared.writeFile("src/data.txt", "data\n");
    testsupport::TestServer server{shared / "www"};
    testsupport::ReleaseOptions bootstrapRelease;
    bootstrapRelease.manifestPath = "bootstrap.json";
    bootstrapRelease.bootstrap = true;
    const auto bootstrapManifest = testsupport::publishRelease(shared / "src", shared / "www", server.url("/"), bootstrapRelease);
    const auto componentManifest = testsupport::publishRelease(shared / "src", shared / "www", server.url("/"));
    ASSERT_TRUE(bootstrapManifest && componentManifest);
    testsupport::LoopbackQueue queue;

    std::vector<std::pair<std::string, std::string>> boxes;
    const tarnex::platform::MessageBoxPresenter previous = tarnex::platform::setMessageBoxPresenter(
        [&boxes](const std::string& text, const std::string& title) { boxes.emplace_back(text, title); });
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);

    enum Offer { Current, Due, DueButMissing }; // Current: a release is chosen, no update is due
    const char* bootstrapFailed = "Updating bootstrap failed!";
    const char* componentFailed = "Updating common component failed!";
    const std::string bootstrapTitle = "title Updating launcher bootstrap...";
    const std::string launcherTitle = "title Updating " + Settings::getApplicationName() + "...";
    const std::string runtimeTitle = "title Updating Java runtime...";
    using Box = std::string Messages::*;
    struct Case {
        const char* name;
        Offer bootstrap, launcher, runtime;
        int code;
        std::vector<std::string> titles; // the tasks that ran, in order
        std::vector<Box> boxes;
        std::vector<const char*> events;
        std::string installed;           // B bootstrap, L launcher, R runtime
    };
    const std::vector<Case> cases = {
        {"bootstrap fails", DueButMissing, Due, Due, 1, {bootstrapTitle},
         {&Messages::updateNativeLauncherFailedMessage}, {bootstrapFailed}, ""},
        {"bootstrap updated, nothing else that run", Due, Due, Due, 0, {bootstrapTitle}, {}, {}, "B"},
        {"launcher core fails, runtime not looked at", Current, DueButMissing, Due, 1, {launcherTitle},
         {&Messages::updateNativeLauncherFailedMessage}, {componentFailed}, ""},
        {"runtime fails", Current, Current, DueButMissing, 1, {runtimeTitle},
         {&Messages::updateRuntimeFailedMessage}, {componentFailed}, ""},
        {"launcher core updated, runtime fails", Current, Due, DueButMissing, 1, {launcherTitle, runtimeTitle},
         {&Messages::updateRuntimeFailedMessage}, {componentFailed}, "L"},
        {"only the runtime outdated", Current, Current, Due, 0, {runtimeTitle}, {}, {}, "R"},
        {"launcher core and runtime outdated", Current, Due, Due, 0, {launcherTitle, runtimeTitle}, {}, {}, "LR"},
        {"nothing outdated", Current, Current, Current, 0, {}, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        testsupport::TempDir dir;
        const std::string home = dir / "home", data = dir / "data", cache = dir / "cache";
        testsupport::ScopedEnvironment environment{
            {"HOME", home.c_str()}, {"XDG_DATA_HOME", data.c_str()}, {"XDG_CACHE_HOME", cache.c_str()}};
        dir.makeDir("install/app");
        std::vector<std::string> arguments = {dir / "install/app/zorvane-updater", "--workDir=" + dir / "work",
                                              "--nativeStartupPath", dir / "install/app"};
        testsupport::LogCapture log;
        Settings settings(arguments);
        ASSERT_TRUE(settings.checkValidStartDirectory() && settings.checkValidApplicationDirectory());

        const fs::path bootstrapVersion = settings.launcherComponentDir / "bootstrap.version";
        const auto decide = [&](Offer offer, const testsupport::Published& release, const fs::path& versionFile) {
            ComponentDecision decision;
            decision.entry.emplace();
            decision.entry->targetVersion = "7.1";
            decision.entry->manifestUrl = release.url;
            decision.entry->manifestSha1 = release.sha1;
            decision.entry->manifestSize = release.size;
            decision.entry->versionFile = versionFile;
            if (offer == DueButMissing) {
                decision.entry->manifestUrl = server.url("/no-such-release.json");
                decision.entry->manifestSha1 = std::string(40, '0');
            }
            decision.update = offer != Current;
            return decision;
        };
        UpdateDecisions decisions;
        decisions.bootstrap = decide(c.bootstrap, *bootstrapManifest, bootstrapVersion);
        decisions.launcher = decide(c.launcher, *componentManifest, settings.launcherComponentDir / ".version");
        decisions.javaRuntime = decide(c.runtime, *componentManifest, settings.javaDir / ".version");
        const LauncherConfiguration configuration(settings, decisions);

        RecordingWindow window;
        EXPECT_EQ(updateFromConfiguration(queue, settings, window, configuration), c.code);

        std::vector<std::string> titles;
        for (const std::string& call : window.calls())
            if (call.rfind("title ", 0) == 0)
                titles.push_back(call);
        EXPECT_EQ(titles, c.titles);
        ASSERT_EQ(boxes.size(), c.boxes.size()) << log.text();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].first, settings.messages.*c.boxes[i]);
            EXPECT_EQ(boxes[i].second, settings.messages.messageBoxTitle);
        }
        for (const char* event : {bootstrapFailed, componentFailed}) {
            const bool expected = std::find(c.events.begin(), c.events.end(), event) != c.events.end();
            const std::vector<std::string> lines = log.containing(event);
            ASSERT_EQ(lines.size(), expected ? 1u : 0u) << event;
            if (expected) {
                EXPECT_EQ(lines[0].rfind("[Error: ", 0), 0u) << lines[0];
            }
        }
        const auto installed = [](const fs::path& folder) {
            return std::filesystem::exists(folder.toUnixyPath() + "/data.txt");
        };
        const auto recorded = [](const fs::path& file) { return testsupport::readWholeFile(file.toUnixyPath()); };
        const bool b = c.installed.find('B') != std::string::npos, l = c.installed.find('L') != std::string::npos,
                   r = c.installed.find('R') != std::string::npos;
        EXPECT_EQ(installed(settings.applicationDir.parent_path()), b);
        EXPECT_EQ(recorded(bootstrapVersion), b ? "7.1" : "");
        EXPECT_EQ(installed(settings.launcherComponentDir), l);
        EXPECT_EQ(recorded(settings.launcherComponentDir / ".version"), l ? "7.1" : "");
        EXPECT_EQ(installed(settings.javaDir), r);
        EXPECT_EQ(recorded(settings.javaDir / ".version"), r ? "7.1" : "");
        // This flow only updates: the launcher core is started by the executable that ran it.
        for (const std::string& message : log.messages()) {
            EXPECT_NE(message.rfind("Starting ", 0), 0u) << message;
            EXPECT_NE(message, "Running launcher!");
        }
        ASSERT_EQ(::chdir(cwd), 0);
    }
    tarnex::platform::setMessageBoxPresenter(previous);
}

TEST(ConsoleWindow, PlainOutputHasTitlesStatusesAndTenPercentSteps) {
    testsupport::TempDir dir;
    const std::string file = dir / "out.txt";
    std::FILE* out = std::fopen(file.c_str(), "w+");
    ASSERT_NE(out, nullptr);
    {
        // The inner scope destroys the window before fclose, so it never holds a closed stream.
        ConsoleWindow window(out);
        window.begin();
        window.setProgress(0.0);
        window.setTitle("Updating Java runtime...");
        window.setStatus("");
        // The same status is set twice in a row but appears once in the output; the empty status
        // before it prints no line.
        window.setStatus("Downloading update files...");
        window.setStatus("Downloading update files...");
        // Runs from 5 to 31 in halves. A line appears only when a new multiple of ten is reached,
        // so 5 to 9.5 print nothing and the whole loop prints 10%, 20% and 30%.
        for (double p = 5; p <= 31; p += 0.5)
            window.setProgress(p);
        window.setIndeterminate(true);
        window.setStatus("Cleaning up...");
    }
    std::fclose(out);
    EXPECT_EQ(dir.readFile("out.txt"),
              "Updating Java runtime...\n  Downloading update files...\n  10%\n  20%\n  30%\n  Cleaning up...\n");
}

TEST(ConsoleWindow, TheShownPercentageNeverGoesBackWithinAPhase) {
    testsupport::TempDir dir;
    const std::string file = dir / "out.txt";
    std::FILE* out = std::fopen(file.c_str(), "w+");
    ASSERT_NE(out, nullptr);
    {
        // Values are cut down to tens and printed only when above the last one shown: 25 prints
        // 20%, 72 prints 70%, then 68, 61 and 75 print nothing, and 81 prints 80%.
        ConsoleWindow window(out);
        window.begin();
        // Sizes from the servers replace the manifest's: the reported value drops.
        for (double p : {25.0, 72.0, 68.0, 61.0, 75.0, 81.0})
            window.setProgress(p);
        // Unknown progress ends the phase; what follows counts afresh.
        window.setIndeterminate(true);
        window.setIndeterminate(false);
        window.setProgress(15.0);
        // So does the next task.
        window.begin();
        window.setProgress(12.0);
    }
    std::fclose(out);
    // The two 10% lines at the end come from 15 and 12, which belong to different phases; without
    // the resets neither would exceed the 80% already shown.
    EXPECT_EQ(dir.readFile("out.txt"), "  20%\n  70%\n  80%\n  10%\n  10%\n");
}

} // namespace
