#include "tasks/LauncherPlugin.h"
#include "tasks/StartLibrary.h"

#include "config/BootstrapConfig.h"
#include "credits/Credits.h"
#include "platform/Platform.h"
#include "utils/Settings.h"

#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/fakecore/FakeCore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>

using tarnex::filesystem::path;
namespace fakecore = testsupport::fakecore;

namespace {

// Reduces the recorded calls to their names, so one comparison covers both which calls came and
// their order; arguments are checked by index afterwards.
std::vector<std::string> callNames(const std::vector<fakecore::Call>& calls) {
    std::vector<std::string> names;
    for (const fakecore::Call& call : calls)
        names.push_back(call.name);
    return names;
}

// Settings whose launcher component is one of the fake cores (copied into a folder with a
// blank in its name), the calls it receives recorded in a file, message boxes caught.
class StartLibraryTest : public ::testing::Test {
protected:
    // The body replaces HOME with a folder inside dir, and FAKECORE_RECORD tells the fake core
    // where to write its calls. Both must be set before a test loads a core.
    StartLibraryTest()
        : environment({{"HOME", nullptr}, {"XDG_DATA_HOME", nullptr}, {"LANG", nullptr}, {"LANGUAGE", nullptr},
                       {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}}) {
        environment.set("HOME", (dir / "home").c_str());
        environment.set("TMPDIR", dir.path().c_str());
        environment.set("FAKECORE_RECORD", record().c_str());
        // The callback captures this and fills boxes, so it must not stay installed once the
        // fixture is gone; the destructor puts the previous one back.
        previousPresenter = tarnex::platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string& title) { boxes.emplace_back(text, title); });
        // Remembers the working directory, as a start may change it. If getcwd fails, savedCwd
        // stays empty and the destructor does not try to return.
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd)))
            savedCwd = cwd;
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time dir goes away.
    ~StartLibraryTest() override {
        tarnex::platform::setMessageBoxPresenter(previousPresenter);
        if (!savedCwd.empty() && ::chdir(savedCwd.c_str()) != 0)
            ADD_FAILURE() << "could not return to " << savedCwd;
    }

    std::string record() const { return dir / "calls.jsonl"; }
    std::string componentDir() const { return dir / "launcher component"; }

    // Builds Settings for one fake core; an empty form leaves the component folder without a
    // library. copy_file throws when the target exists, so a test that calls this again with a
    // form has to remove the folder first.
    std::unique_ptr<Settings> settingsFor(const std::string& form, std::vector<std::string> extra = {}) {
        dir.makeDir("launcher component");
        if (!form.empty())
            std::filesystem::copy_file(fakecore::libraryFolder(form) + "/liblauncher.so",
                                       componentDir() + "/liblauncher.so");
        // The / binds tighter than the +, so each path is joined before it is appended to its
        // option.
        arguments = {"exe", "--workDir=" + dir / "work", "--launcherComponentDir=" + componentDir(),
                     "--nativeStartupPath", dir.path()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<Settings>(arguments);
    }

    // Declared before environment and so destroyed after it: the variables naming this folder are
    // dealt with while dir still exists.
    testsupport::TempDir dir;
    testsupport::ScopedEnvironment environment;
    tarnex::platform::MessageBoxPresenter previousPresenter;
    std::vector<std::pair<std::string, std::string>> boxes;
    std::vector<std::string> arguments;
    std::string savedCwd;
};

} // namespace

TEST_F(StartLibraryTest, InterfaceVersionOneReceivesEverythingAndRuns) {
    std::unique_ptr<Settings> settings = settingsFor("v1", {"--lockDir=" + dir / "lock"});
    testsupport::LogCapture log;  // an open log is handed to the core
    char first[] = "zorvane-launcher";
    char second[] = "--flag";
    char* argv[] = {first, second, nullptr};

    // True means the core was run, not that it succeeded: the log checked below ends with
    // "Launcher ended with 7".
    EXPECT_TRUE(StartLibrary(*settings, 2, argv));

    std::vector<fakecore::Call> calls = fakecore::readCalls(record());
    // Has to be an ASSERT, since the checks below index up to calls[6].
    ASSERT_EQ(callNames(calls), (std::vector<std::string>{"GetABIVersion", "SetLauncherType", "SetLogger",
                                                          "SetBootstrapVersionInfo", "SetBootstrapLicenseInfo",
                                                          "SetUpdateManifestURL", "RunLauncher"}));
    EXPECT_EQ(calls[1].args[0].asString(), "zorvane");
    EXPECT_TRUE(calls[2].args[0].asBool());
    EXPECT_EQ(calls[3].args[0].asString(), BootstrapBuildConfig.version);
    EXPECT_EQ(calls[3].args[1].asString(), BootstrapBuildConfig.commitHash);
    EXPECT_EQ(calls[3].args[2].asString(), BootstrapBuildConfig.buildTime);
    EXPECT_EQ(calls[4].args[0].asString(), getSerializedCredits());
    EXPECT_EQ(calls[4].args[1].asUInt(), getCredits().libraries.size());
    EXPECT_EQ(calls[5].args[0].asString(), BootstrapBuildConfig.updateManifestUrl);
    const Json::Value& run = calls[6].args;
    // The working folder arrives with links resolved, hence the comparison with its canonical
    // form; the lock folder is expected just as it was given.
    EXPECT_EQ(run[0].asString(), std::filesystem::canonical(dir / "work").string());
    EXPECT_EQ(run[1].asString(), "");
    EXPECT_EQ(run[2].asString(), dir / "lock");
    EXPECT_EQ(run[3].asInt(), 2);
    ASSERT_EQ(run[4].size(), 2u);
    EXPECT_EQ(run[4][0].asString(), "zorvane-launcher");
    EXPECT_EQ(run[4][1].asString(), "--flag");

    // The core wrote into the bootstrap's own log through the shared handle.
    int starting = log.indexOf("Starting " + std::string("'") + componentDir() + "/liblauncher.so'");
    // Each search starts at the previous hit, so an earlier copy of a line cannot pass for the one
    // that has to follow.
    int running = log.indexOf("Running launcher!", starting);
    int passing = log.indexOf("Logging is open, passing it to Launcher Core.", running);
    int shared = log.indexOf("Fake launcher core writes into the shared log", passing);
    int ended = log.indexOf("Launcher ended with 7", shared);
    EXPECT_TRUE(starting >= 0 && running > starting && passing > running && shared > passing && ended > shared)
        << starting << " " << running << " " << passing << " " << shared << " " << ended;
    EXPECT_TRUE(boxes.empty());
}

// Compared with the v1 core, SetLauncherType, SetLogger, SetBootstrapLicenseInfo and
// SetUpdateManifestURL drop out of the sequence, and the start still succeeds.
TEST_F(StartLibraryTest, WithoutOptionalEntryPointsOrLockDirItStillRuns) {
    std::unique_ptr<Settings> settings = settingsFor("minimal");
    EXPECT_TRUE(StartLibrary(*settings, 0, nullptr));
    std::vector<fakecore::Call> calls = fakecore::readCalls(record());
    ASSERT_EQ(callNames(calls),
              (std::vector<std::string>{"GetABIVersion", "SetBootstrapVersionInfo", "RunLauncher"}));
    // No lock folder: an empty text, not a null pointer.
    EXPECT_TRUE(calls[2].args[2].isString());
    // The type check above tells the two apart, as jsoncpp's asString() gives "" for a null value
    // too.
    EXPECT_EQ(calls[2].args[2].asString(), "");
    EXPECT_EQ(calls[2].args[3].asInt(), 0);
}

TEST_F(StartLibraryTest, LoadFailuresShowTheirStatusAndDoNotRun) {
    struct Case {
        const char* form;  // "": no library at all
        std::string content; // written as the library when there is no form
        std::string status;  // with the loader's own reason when it refused the file
    };
    const std::string library = componentDir() + "/liblauncher.so";
    // The first library loads and is turned down for its version; the other two are refused by the
    // system loader, whose own wording is part of the status. "truncated" is nine bytes, too few
    // for an ELF header.
    const Case cases[] = {
        {"v2", "", "LoadErrorABIMismatch"},
        {"", "", "LoadErrorNotPresent (" + library + ": cannot open shared object file: No such file or directory)"},
        {"", "truncated", "LoadErrorNotPresent (" + library + ": file too short)"},
    };
    for (const Case& c : cases) {
        // Clears what the previous row left: its library would block the next copy, and its
        // recorded calls and boxes would be counted again.
        std::filesystem::remove_all(componentDir());
        std::filesystem::remove(record());
        boxes.clear();
        std::unique_ptr<Settings> settings = settingsFor(c.form);
        // Comes after settingsFor, which creates the folder this writes into.
        if (!c.content.empty())
            dir.writeFile("launcher component/liblauncher.so", c.content);
        testsupport::LogCapture log;
        EXPECT_FALSE(StartLibrary(*settings, 0, nullptr)) << c.form;

        std::string expected = "Couldn't load launcher core from '" + library + "': " + c.status;
        ASSERT_EQ(boxes.size(), 1u) << c.form;
        EXPECT_EQ(boxes[0].first, expected);
        EXPECT_EQ(boxes[0].second, settings->messages.messageBoxTitle);
        ASSERT_EQ(log.containing(expected).size(), 1u);
        EXPECT_NE(log.containing(expected)[0].find("[Error: "), std::string::npos);
        // Rows whose library never loaded have no calls, so the loop has nothing to check for
        // them.
        for (const fakecore::Call& call : fakecore::readCalls(record()))
            EXPECT_EQ(call.name, "GetABIVersion") << c.form;  // asked, never run
    }
}

// Takes away one folder at a time, after Settings was built, so that StartLibrary itself meets the
// missing folder.
TEST_F(StartLibraryTest, UnresolvableFoldersEndBeforeLoading) {
    std::unique_ptr<Settings> settings = settingsFor("v1");
    std::filesystem::remove_all(dir / "work");
    testsupport::LogCapture log;
    EXPECT_FALSE(StartLibrary(*settings, 0, nullptr));
    EXPECT_EQ(log.containing("Could not determine absolute path for GameDataDirectory!").size(), 1u);

    // The working folder is restored so that the second start gets past the first check and
    // reaches the component folder.
    std::filesystem::create_directories(dir / "work");
    std::filesystem::remove_all(componentDir());
    EXPECT_FALSE(StartLibrary(*settings, 0, nullptr));
    EXPECT_EQ(log.containing("Could not determine absolute path for the core launcher component!").size(), 1u);
    // Covers both starts: neither got as far as asking the core for its version, and neither
    // showed a box.
    EXPECT_TRUE(fakecore::readCalls(record()).empty());
    EXPECT_TRUE(boxes.empty());
}

TEST(LauncherPluginTest, StatusNamesAndDefaultsOfAnUnloadedPlugin) {
    EXPECT_EQ(reflection::toString(LoadStatus::NotLoaded), "NotLoaded");
    EXPECT_EQ(reflection::toString(LoadStatus::LoadErrorBadType), "LoadErrorBadType");
    EXPECT_EQ(reflection::toString(LoadStatus::Loaded), "Loaded");
    // A value outside the enumeration gets a fixed text.
    EXPECT_EQ(reflection::toString(static_cast<LoadStatus>(9)), "INVALID");

    LauncherPlugin missing(path::fromUnixyPath("/no/such/liblauncher.so"), LauncherType::Zorvane);
    EXPECT_EQ(missing.status(), LoadStatus::LoadErrorNotPresent);
    // Without a library the calls answer with fixed values: -1 as the version, which no usable
    // core should report, and 1 as the launcher's result.
    EXPECT_EQ(missing.GetABIVersion(), -1);
    EXPECT_EQ(missing.RunLauncher("", "", "", 0, nullptr), 1);
    missing.SetBootstrapVersionInfo("a", "b", "c");  // do nothing
    missing.SetLogger(nullptr);

    // A rejected library keeps no entry point of it: calling them is harmless.
    LauncherPlugin v2(path::fromUnixyPath(fakecore::libraryFolder("v2") + "/liblauncher.so"), LauncherType::Zorvane);
    EXPECT_EQ(v2.status(), LoadStatus::LoadErrorABIMismatch);
    EXPECT_EQ(v2.RunLauncher("", "", "", 0, nullptr), 1);
}

TEST_F(StartLibraryTest, StartJarRunsTheRuntimeJavaWithTheJarArguments) {
    // --repair is missing from the arguments expected below: it is not passed on to java.
    std::unique_ptr<Settings> settings = settingsFor("", {"--repair"});
    std::string java = settings->javaDir.toUnixyPath() + "/bin/java";
    std::filesystem::create_directories(settings->javaDir.toUnixyPath() + "/bin");
    {
        // The enclosing block closes the script before it is started. Linux refuses to execute a
        // file still open for writing, and its text might not be flushed yet.
        std::ofstream script(java);
        // Writes the working directory first, then one argument per line, so a path containing a
        // blank still shows as a single argument.
        script << "#!/bin/sh\npwd > \"" << dir / "java.out" << "\"\nprintf '%s\\n' \"$@\" >> \"" << dir / "java.out"
               << "\"\n";
    }
    // A file created through ofstream has no executable bit.
    std::filesystem::permissions(java, std::filesystem::perms::owner_all);

    EXPECT_TRUE(StartJar(*settings));
    // The order is working directory, class path, main class, then the launcher's own arguments
    // without the program name "exe", and last the bootstrap's version.
    std::string expected = std::filesystem::canonical(dir / "work").string() + "\n-cp\n" + componentDir() +
                           "/launcher.jar\n" + settings->javaMainClass + "\n--workDir=" + dir / "work" +
                           "\n--launcherComponentDir=" + componentDir() + "\n--nativeStartupPath\n" + dir.path() +
                           "\n--nativeLauncherVersion\n" + BootstrapBuildConfig.version + "\n";
    EXPECT_EQ(dir.readFile("java.out"), expected);
}
