// The launcher executable's effects that need no install, no root and no service: its
// statements, the updater run and the relaunch (through the process seam), and the end of a
// start whose network library cannot be set up.
#include "startup/LauncherEntry.h"

#include "platform/Platform.h"
#include "platform/UpdateLock.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedLocale.h"
#include "support/TempDir.h"
#include "utils/Settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace platform = tarnex::platform;
using startup::RelaunchMark;
using startup::Statement;
using testsupport::LogCapture;

using Environment = std::vector<std::pair<std::string, std::string>>;

// A home of the test's own (data and cache folders below it), an install folder, and the
// seams for processes and boxes recording what the launcher asks for.
class LauncherEntryTest : public ::testing::Test {
protected:
    // The paths are built from dir inside the initializer of environment, so dir must already
    // exist. A null value leaves a variable unset, so neither the developer's folders, languages
    // and display nor a leftover relaunch mark reach a test.
    LauncherEntryTest()
        : environment({{"HOME", (dir / "home").c_str()},
                       {"XDG_DATA_HOME", nullptr},
                       {"XDG_CACHE_HOME", nullptr},
                       {"TMPDIR", nullptr},
                       {"LANGUAGE", nullptr},
                       {"LC_ALL", nullptr},
                       {"LC_MESSAGES", nullptr},
                       {"LANG", nullptr},
                       {"DISPLAY", nullptr},
                       {"WAYLAND_DISPLAY", nullptr},
                       {relaunchMarkVariable, nullptr}}) {
        dir.makeDir("home");
        dir.makeDir("install/bin");
        // Nothing is really started here. Each request is copied into children in the order it was
        // made, so a test can tell the updater from the relaunch by its index.
        previousSpawner = platform::setProcessSpawner([this](const platform::ChildProcess& child) -> std::optional<int> {
            children.push_back(child);
            // A child that is not waited for has no exit status to give. The 0 only says that it
            // started, so updaterStatus affects the updater and not the relaunch.
            if (!child.wait)
                return 0;
            return updaterStatus;
        });
        // Only the first string, the box's text, is kept. With the presenter replaced, no test
        // waits for somebody to close a window.
        previousPresenter = platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string&) { boxes.push_back(text); });
    }
    // Both recorders capture this, so they must be out of the process-wide seams before the
    // fixture's members go. The network initializer is emptied for the same reason: one test
    // installs a lambda that refers to its own local counter.
    ~LauncherEntryTest() override {
        platform::setProcessSpawner(previousSpawner);
        platform::setMessageBoxPresenter(previousPresenter);
        setNetworkInitializer({});
    }

    std::string install() const { return dir / "install"; }
    std::string launcher() const { return dir / "install/bin/zorvane-launcher"; }

    // The launcher's command line: the user's arguments after the install's own.
    std::vector<std::string> commandLine(const std::vector<std::string>& user) const {
        // The first five entries are the executable and the install's own two options with their
        // values. User arguments {"--extra", "x y"} therefore make a line of seven.
        std::vector<std::string> line = {launcher(), "--nativeStartupPath", dir / "install/bin", "--nativeExecutable",
                                         launcher()};
        line.insert(line.end(), user.begin(), user.end());
        return line;
    }
    // The pointers reach into the buffers of texts, as main's argv would reach into the process's.
    // Changing texts after construction, or using a copy of an Argv, would leave pointers that no
    // longer belong to the strings beside them.
    struct Argv {
        std::vector<std::string> texts;
        std::vector<char*> pointers;
        explicit Argv(std::vector<std::string> t) : texts(std::move(t)) {
            for (std::string& text : texts)
                pointers.push_back(text.data());
        }
        int argc() const { return static_cast<int>(texts.size()); }
        char** argv() { return pointers.data(); }
    };

    // The order of the members matters: dir comes before environment, whose initializer uses it.
    // Destruction runs the other way, so the variables are put back before the folder they name is
    // removed.
    testsupport::TempDir dir;
    testsupport::ScopedEnvironment environment;
    testsupport::ScopedLocale locale{"C"};
    platform::ProcessSpawner previousSpawner;
    platform::MessageBoxPresenter previousPresenter;
    std::vector<platform::ChildProcess> children;
    std::vector<std::string> boxes;
    // This is what a waited-for child reports: 0 is a successful updater, another number its
    // failing exit status, and an empty value an updater that could not be started.
    std::optional<int> updaterStatus = 0;
};

// The length is compared first because the subtraction is unsigned: for a text of 2 characters and
// an end of 3 it would wrap round to a huge position, and compare would throw.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(LauncherEntryTest, StatementsOfTheStartDecisions) {
    const struct {
        Statement statement;
        const char* severity;
        const char* message;
    } cases[] = {
        {Statement::StillOutdated, "Error",
         "Components are still outdated after an update; starting the installed launcher core."},
        {Statement::ForcedUpdateRan, "Info", "The forced update has run; starting the launcher core."},
        {Statement::UpdaterFailedExiting, "Error", "Updater failed for some reason... exiting with error."},
        {Statement::UpdaterFailedStartingInstalled, "Error",
         "Updater failed for some reason; the installed launcher core starts."},
        {Statement::NothingInstalledNoManifest, "Error",
         "No launcher core is installed and the product manifest did not arrive."},
        {Statement::DamagedNotRepaired, "Error", "The installed launcher core is damaged and could not be repaired."},
    };
    // The capture is made anew for each case, so the count of one line proves that a statement
    // logs once and is not mixed with the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture capture;
        writeStatement(c.statement, "unused");
        ASSERT_EQ(capture.lines().size(), 1u);
        const std::string& line = capture.lines()[0];
        // rfind with position 0 can match only at the very start, which makes it a prefix test:
        // the line has to begin with, for example, "[Error: ".
        EXPECT_EQ(line.rfind(std::string("[") + c.severity + ": ", 0), 0u) << line;
        EXPECT_NE(line.find("mainLinux("), std::string::npos) << line;
        // The message must close the line, with or without a newline. The second argument,
        // "unused", would show up here if one of these statements appended it.
        EXPECT_TRUE(endsWith(line, std::string(")] ") + c.message + "\n") || endsWith(line, std::string(")] ") + c.message))
            << line;
    }
    // The staging folder's problem goes to the terminal only.
    LogCapture capture;
    ::testing::internal::CaptureStderr();
    writeStatement(Statement::StagingProblem, "staging is not yours");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "staging is not yours\n");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LauncherEntryTest, ASuccessfulUpdaterRunHandsOverTheLockAndRelaunches) {
    Argv args(commandLine({"--extra", "x y"}));
    // Settings appends the launcher version to the vector it is given. Working on a copy keeps
    // args.texts as the user's command line, which is compared below, and keeps the pointers into
    // it valid.
    std::vector<std::string> settingsArguments = args.texts;
    const Settings settings(settingsArguments);
    platform::UpdateLock lock;
    std::string problem;
    ASSERT_TRUE(lock.acquire({tarnex::filesystem::path::fromUnixyPath(dir / "update.lock")}, {}, problem)) << problem;
    // The variable and the descriptors are read while the lock is held, because updateAndRelaunch
    // gives it up and they could not be asked for afterwards.
    const std::pair<std::string, std::string> inheritance = lock.inheritance();
    const std::vector<int> descriptors = lock.descriptors();

    LogCapture capture;
    // The first mark is the one this run was started with and goes to the updater; the last one is
    // for the relaunched launcher. "--repair" is an extra argument for the updater alone.
    ASSERT_TRUE(updateAndRelaunch(args.argc(), args.argv(), settings, RelaunchMark::Bootstrap, lock, {"--repair"},
                                  RelaunchMark::Components));
    EXPECT_FALSE(lock.held());
    ASSERT_EQ(children.size(), 2u);

    const platform::ChildProcess& updater = children[0];
    EXPECT_EQ(updater.executable.toUnixyPath(), dir / "install/bin/zorvane-updater");
    EXPECT_EQ(updater.directory, install());
    // The updater gets three options of its own, then the launcher's whole command line without
    // the executable, then the extra argument: 6 + 6 + 1 = 13 entries. The startup path and the
    // executable thus appear twice.
    std::vector<std::string> expected = {"--nativePath", install(), "--nativeStartupPath", dir / "install/bin",
                                         "--nativeExecutable", launcher()};
    expected.insert(expected.end(), args.texts.begin() + 1, args.texts.end());
    expected.push_back("--repair");
    EXPECT_EQ(updater.arguments, expected);
    EXPECT_TRUE(updater.wait);
    // After a self-update the updater must not update the bootstrap again either.
    EXPECT_EQ(updater.environment, (Environment{{relaunchMarkVariable, "bootstrap"}, inheritance}));
    EXPECT_EQ(updater.inheritedDescriptors, descriptors);

    const platform::ChildProcess& relaunched = children[1];
    EXPECT_EQ(relaunched.executable.toUnixyPath(), launcher());
    // The relaunch repeats the original arguments without the added "--repair"; otherwise the new
    // launcher would be asked to repair again.
    EXPECT_EQ(relaunched.arguments, std::vector<std::string>(args.texts.begin() + 1, args.texts.end()));
    // Only the new mark is passed. The variable that hands over the lock was meant for the updater
    // and must not reach the relaunched launcher.
    EXPECT_EQ(relaunched.environment, (Environment{{relaunchMarkVariable, "components"}}));
    EXPECT_FALSE(relaunched.wait);

    // Each search begins at the line found before, so the three messages must come in this order
    // and not merely be present.
    const int started = capture.indexOf("] We need to update - starting the updater.");
    const int succeeded = capture.indexOf("] Updater succeeded and exited.", started);
    EXPECT_GE(started, 0);
    EXPECT_GT(succeeded, started);
    EXPECT_GT(capture.indexOf("] Bootstrap is relaunching because of an update.", succeeded), succeeded);
}

TEST_F(LauncherEntryTest, AFailedUpdaterRunNeitherRelaunchesNorPassesAMark) {
    Argv args(commandLine({}));
    std::vector<std::string> settingsArguments = args.texts;
    const Settings settings(settingsArguments);
    // A status of 3 and an empty status, an updater that never started, must lead to the same
    // outcome.
    for (const std::optional<int> status : {std::optional<int>(3), std::optional<int>()}) {
        SCOPED_TRACE(status ? "status " + std::to_string(*status) : std::string("not started"));
        children.clear();
        updaterStatus = status;
        // This lock is never acquired, so there is nothing to hand over. Together with
        // RelaunchMark::None that leaves the updater's extra environment and its descriptors
        // empty.
        platform::UpdateLock lock;
        LogCapture capture;
        EXPECT_FALSE(updateAndRelaunch(args.argc(), args.argv(), settings, RelaunchMark::None, lock, {},
                                       RelaunchMark::Components));
        ASSERT_EQ(children.size(), 1u);
        EXPECT_TRUE(children[0].environment.empty());
        EXPECT_TRUE(children[0].inheritedDescriptors.empty());
        EXPECT_TRUE(capture.containing("Updater succeeded").empty());
        EXPECT_TRUE(capture.containing("relaunching").empty());
    }
}

TEST_F(LauncherEntryTest, TheRelaunchMarkIsTakenOutOfTheEnvironment) {
    const struct {
        const char* value;
        RelaunchMark mark;
    } cases[] = {{nullptr, RelaunchMark::None}, {"bootstrap", RelaunchMark::Bootstrap},
                 {"components", RelaunchMark::Components}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        environment.set(relaunchMarkVariable, c.value);
        EXPECT_EQ(takeRelaunchMark(), c.mark);
        // Taking the mark also unsets the variable, so a process started later cannot inherit it
        // and mistake itself for a relaunch.
        EXPECT_EQ(std::getenv(relaunchMarkVariable), nullptr);
    }
}

TEST_F(LauncherEntryTest, ANetworkLibraryThatCannotStartEndsTheRunWithItsBox) {
    // --launcherui: no log file is opened in this test process.
    Argv args(commandLine({"--launcherui"}));
    std::vector<std::string> settingsArguments = args.texts;
    // The text comes from a Settings built with the same arguments and environment, so both sides
    // use the same language. The check for an empty text keeps the later comparison from passing
    // on two empty strings.
    const std::string expected = Settings(settingsArguments).messages.networkInitFailedMessage;
    ASSERT_FALSE(expected.empty());
    int initializations = 0;
    setNetworkInitializer([&initializations] {
        ++initializations;
        return false;
    });

    LogCapture capture;
    // The failed initialization must end the run early: one attempt, one box, the result -1 and no
    // updater or relaunch started.
    EXPECT_EQ(bootstrapMain(args.argc(), args.argv()), -1);
    EXPECT_EQ(initializations, 1);
    EXPECT_EQ(boxes, std::vector<std::string>{expected});
    EXPECT_TRUE(children.empty());
}

} // namespace
