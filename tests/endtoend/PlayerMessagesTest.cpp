// What a player sees and keeps: boxes that say why the service or a folder cannot be used,
// a window that says what it waits for, a quiet terminal, the updater's exit status, and
// the logs of the previous run.
#include "EndToEndFixture.h"

namespace {

using namespace endtoend;

// A folder made read-only for the test's processes, made writable again when it goes.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
        stdfs::create_directories(folder_);
        made_ = makeReadOnly(folder_, why_);
    }
    ~ReadOnlyFolder() {
        if (made_)
            undoReadOnly(folder_);
    }
    bool made() const { return made_; }
    const std::string& why() const { return why_; }

private:
    std::string folder_;
    std::string why_;
    bool made_ = false;
};

class PlayerMessages : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
    }

    testsupport::BoundedResult runUpdaterWithin(std::chrono::milliseconds limit) {
        return testsupport::runProcessWithin({install + "/bin/zorvane-updater"}, limit);
    }

    static std::string unreachableBox(const std::string& reason) {
        return "Zorvane Launcher: Zorvane could not reach its update service. " + reason +
               " Please check your internet connection and try again later.\n";
    }

    static std::string folderBox(const std::string& folder, const std::string& reason) {
        return "Zorvane Launcher: Zorvane cannot use the folder \"" + folder + "\": " + reason +
               ". Please make sure that it can be created and written.\n";
    }
};

TEST_F(PlayerMessages, AFirstStartWithoutTheServiceSaysWhyAndWhatToTry) {
    publishDefaultProduct();
    enum class Fault { NoNetwork, NothingListens, NoAnswer };
    struct Case {
        const char* what;
        Fault fault;
        std::string box;
        bool connecting;  // the request ran long enough to say so
    };
    // The server goes last: nothing listens after that.
    const Case cases[] = {
        {"no answer", Fault::NoAnswer, unreachableBox("The update service did not answer in time."), true},
        {"no network", Fault::NoNetwork, unreachableBox("There is no network connection."), false},
        {"nothing listens", Fault::NothingListens,
         unreachableBox("No connection to the update service could be made."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        if (c.fault == Fault::NoNetwork) {
            ASSERT_TRUE(removeNetworkLink(why)) << why;
        }
        if (c.fault == Fault::NothingListens)
            server.reset();
        if (c.fault == Fault::NoAnswer) {
            testsupport::ScriptedAnswer silent;
            silent.firstByteDelaySeconds = 30;
            server->script("/" + service.productPath, silent);
            setVariable("ZORVANE_MANIFEST_TIMEOUT_SECONDS", "3");
        }
        const testsupport::BoundedResult run = runLauncherWithin(std::chrono::seconds(30));
        EXPECT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.exitCode, 1) << describe(run);
        EXPECT_TRUE(contains(run.err, c.box)) << describe(run);
        EXPECT_EQ(contains(run.err, "Connecting to the update service...\n"), c.connecting) << describe(run);
        EXPECT_FALSE(contains(run.err, "LoadErrorNotPresent")) << describe(run);
        // The error report of the failed fetch stays.
        EXPECT_TRUE(contains(log(), "Could not get manifest from vantor backend.")) << log();
        EXPECT_TRUE(coreCalls().empty());
        ASSERT_TRUE(restoreNetworkLink(why)) << why;
    }
}

TEST_F(PlayerMessages, TheBoxIsInThePlayersLanguage) {
    publishDefaultProduct();
    server.reset();
    setVariable("LANGUAGE", "de:en");
    setVariable("LC_ALL", std::nullopt);
    setVariable("LANG", "en_US.UTF-8");
    const ProcessResult run = runLauncher();
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(contains(run.err, "Zorvane konnte seinen Aktualisierungsdienst nicht erreichen. Es konnte keine "
                                  "Verbindung zum Aktualisierungsdienst hergestellt werden. Bitte überprüfe deine "
                                  "Internetverbindung und versuche es später erneut.\n"))
        << describe(run);
}

TEST_F(PlayerMessages, TheUpdaterSaysWhatItWaitsForAndFailsWithoutTheService) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);

    // A slow answer: the window says that the service is being contacted, then all is current.
    testsupport::ScriptedAnswer slow;
    slow.firstByteDelaySeconds = 3;
    server->script("/" + service.productPath, slow);
    const testsupport::BoundedResult waited = runUpdaterWithin(std::chrono::seconds(30));
    EXPECT_EQ(waited.exitCode, 0) << describe(waited);
    EXPECT_TRUE(contains(waited.err, "  Connecting to the update service...\n")) << describe(waited);

    // Without the service it could not do its job.
    server.reset();
    const testsupport::BoundedResult failed = runUpdaterWithin(std::chrono::seconds(30));
    EXPECT_EQ(failed.exitCode, 1) << describe(failed);
    EXPECT_TRUE(contains(failed.err, unreachableBox("No connection to the update service could be made.")))
        << describe(failed);
    // The launcher starts what is installed all the same.
    const ProcessResult launched = runLauncher();
    EXPECT_EQ(launched.exitCode, 0) << describe(launched);
    EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
}

TEST_F(PlayerMessages, AFolderThatCannotBeWrittenIsNamedWithTheSystemsReason) {
    publishDefaultProduct();
    {
        // The data folder's parent, as a read-only XDG_DATA_HOME: the folder cannot be made.
        ReadOnlyFolder dataHome(root / "home/.local/share");
        if (!dataHome.made())
            GTEST_SKIP() << dataHome.why();
        const ProcessResult run = runLauncher();
        EXPECT_EQ(run.exitCode, 1) << describe(run);
        EXPECT_TRUE(contains(run.err, folderBox(data, "Read-only file system"))) << describe(run);
    }
    {
        // The log's folder alone: the run goes on in another work folder, without a log.
        stdfs::create_directories(data);
        ReadOnlyFolder logFolder(data);
        ASSERT_TRUE(logFolder.made()) << logFolder.why();
        const ProcessResult run = runLauncher({"--workDir=" + root / "elsewhere"});
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(contains(run.err, folderBox(data, "Read-only file system"))) << describe(run);
        EXPECT_EQ(testsupport::readWholeFile(root / "elsewhere/launcher/.version"), "core-1");
        EXPECT_FALSE(exists("launcher_log.txt"));
    }
    {
        // The temporary folder: nothing can be staged, the installed core starts.
        ASSERT_EQ(runLauncher().exitCode, 0);
        publish("launcher-core-v2", "core-2", testsupport::fakecore::libraryFolder("v1"));
        ReadOnlyFolder cacheFolder(cache);
        ASSERT_TRUE(cacheFolder.made()) << cacheFolder.why();
        const ProcessResult run = runLauncher();
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(contains(run.err, folderBox(cache, "Read-only file system"))) << describe(run);
        EXPECT_EQ(version("launcher/.version"), "core-1");
        EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
    }
}

TEST_F(PlayerMessages, TheTerminalGetsNeitherInspectionLinesNorOk) {
    root.writeFile("src/jre-1/bin/java", "#!/bin/sh\n", true);
    root.makeLink("src/jre-1/bin/java-link", "java");
    publish("launcher-core-v2", "core-1", testsupport::fakecore::libraryFolder("v1"));
    publish("jre-x64", "jre-1", root / "src/jre-1");
    const ProcessResult run = runLauncher();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    ASSERT_EQ(stdfs::read_symlink(data + "/runtime/jre-x64/bin/java-link"), "java");
    EXPECT_FALSE(contains(run.err, "Mklink(")) << describe(run);
    EXPECT_FALSE(contains("\n" + run.out, "\nOK\n")) << describe(run);
    // Both are in the updater's log.
    EXPECT_TRUE(contains(updaterLog(), "/bin/java-link, java)")) << updaterLog();
    EXPECT_TRUE(contains(updaterLog(), ")] OK\n")) << updaterLog();
}

TEST_F(PlayerMessages, ThePreviousRunsLogIsKeptOnce) {
    publishDefaultProduct();
    ASSERT_EQ(runLauncher().exitCode, 0);
    // The run that started the updater, kept when its relaunch began the log afresh.
    const std::string updating = testsupport::readWholeFile(data + "/launcher_log.1.txt");
    EXPECT_TRUE(contains(updating, "We need to update - starting the updater.")) << updating;
    EXPECT_FALSE(contains(log(), "We need to update")) << log();

    publish("launcher-core-v2", "core-2", testsupport::fakecore::libraryFolder("v1"));
    ASSERT_EQ(runLauncher().exitCode, 0);
    EXPECT_TRUE(contains(testsupport::readWholeFile(data + "/updater_log.1.txt"), " to core-1"));
    EXPECT_TRUE(contains(updaterLog(), " to core-2")) << updaterLog();
    EXPECT_FALSE(stdfs::exists(data + "/launcher_log.1.1.txt"));
    EXPECT_FALSE(stdfs::exists(data + "/launcher_log.2.txt"));
}

} // namespace
