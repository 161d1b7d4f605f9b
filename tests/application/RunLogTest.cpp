// The run's log file as each executable opens it: in the data folder, started afresh, with
// the previous run's kept once, so that the story of an update survives the relaunch.
#include "startup/RunSetup.h"

#include "logging/Log.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace {

// The log is process-wide, so each opening is tried in a child process of its own; the
// child's exit code says which expectation failed.
TEST(RunLogDeathTest, EachStartKeepsThePreviousRunsLogAndStartsItsOwnAfresh) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testsupport::TempDir dir;
    dir.writeFile("data/zorvane/launcher_log.txt", "the run before\n");
    dir.writeFile("data/zorvane/launcher_log.1.txt", "two runs before\n");
    testsupport::ScopedEnvironment environment({{"XDG_DATA_HOME", (dir / "data").c_str()}});
    EXPECT_EXIT(
        {
            if (openRunLog("launcher_log.txt"))
                std::exit(2);
            LOG(Info) << "this run";
            logging::resetLogHandler();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(dir.readFile("data/zorvane/launcher_log.1.txt"), "the run before\n");
    const std::string current = dir.readFile("data/zorvane/launcher_log.txt");
    EXPECT_NE(current.find("this run"), std::string::npos) << current;
    EXPECT_EQ(current.find("the run before"), std::string::npos) << current;
}

// A data folder that cannot be made is the caller's to report; no log file is opened.
TEST(RunLogDeathTest, AnUnusableDataFolderIsReportedAndNothingIsOpened) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testsupport::TempDir dir;
    dir.writeFile("data", "a file where the folder should be");
    testsupport::ScopedEnvironment environment({{"XDG_DATA_HOME", (dir / "data").c_str()}});
    EXPECT_EXIT(std::exit(openRunLog("launcher_log.txt") && !logging::isOpen() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
