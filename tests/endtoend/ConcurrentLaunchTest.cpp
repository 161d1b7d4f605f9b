// Several launchers started at the same moment on one install: one of them updates, the others
// wait for it, decide afresh and find everything current; every run hands over.
#include "Contents.h"
#include "EndToEndFixture.h"

#include <cstdint>
#include <fstream>
#include <latch>
#include <thread>

namespace {

using namespace endtoend;

std::size_t linesIn(const std::string& file) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

class ConcurrentLaunches : public EndToEnd, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
        // The launcher runs <application folder>/zorvane-updater: a script there notes each
        // run and hands everything on to the real updater.
        stdfs::rename(install + "/bin/zorvane-updater", install + "/bin/zorvane-updater.real");
        root.writeFile("install/bin/zorvane-updater",
                       "#!/bin/sh\necho \"$$\" >> '" + (root / "updater-runs") + "'\nexec '" + install +
                           "/bin/zorvane-updater.real' \"$@\"\n",
                       true);
    }

    std::size_t updaterRuns() const { return linesIn(root / "updater-runs"); }
    std::size_t coreRuns() const {
        std::size_t runs = 0;
        for (const auto& call : coreCalls())
            runs += call.name == "RunLauncher";
        return runs;
    }
};

TEST_P(ConcurrentLaunches, OneUpdatesTheOthersWaitAndEveryRunHandsOver) {
    const int launchers = GetParam();
    constexpr int kRounds = 10;
    constexpr std::size_t kMiB = 1024 * 1024;
    bool someoneWaited = false;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        const std::uint64_t seed = static_cast<std::uint64_t>(launchers) * 100 + static_cast<std::uint64_t>(round);
        // Every file differs from the last round's; the round-N files replace the previous ones.
        const std::string core = coreFolder("core-" + n, noise(seed, kMiB / 2),
                                            {{"assets/pack.bin", noise(seed + 50, 3 * kMiB)},
                                             {"round-" + n + ".txt", "core round " + n + "\n"}});
        const std::string runtime = runtimeFolder("jre-" + n);
        // Smaller: LZMA encoding is what publishing spends its time on.
        root.writeFile("src/jre-" + n + "/lib/modules", text(seed, kMiB));
        root.writeFile("src/jre-" + n + "/lib/round-" + n + ".txt", "runtime round " + n + "\n");
        // Raw contents for one component, LZMA-encoded ones for the other.
        testsupport::ReleaseOptions raw, lzma;
        raw.formats = "raw";
        lzma.formats = "lzma";
        publish("launcher-core-v2", "core-" + n, core, {}, raw);
        publish("jre-x64", "jre-" + n, runtime, {}, lzma);
        ASSERT_FALSE(HasFailure());

        std::vector<testsupport::BoundedResult> runs(static_cast<std::size_t>(launchers));
        std::latch ready(launchers);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < runs.size(); ++i)
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                runs[i] = runLauncherWithin(std::chrono::seconds(120));
            });
        for (std::thread& thread : threads)
            thread.join();

        for (const testsupport::BoundedResult& run : runs) {
            EXPECT_FALSE(run.timedOut) << describe(run);
            EXPECT_EQ(run.exitCode, 0) << describe(run);
            someoneWaited = someoneWaited || contains(run.err, "Waiting for another Zorvane launcher to finish updating...");
        }
        EXPECT_EQ(updaterRuns(), static_cast<std::size_t>(round)) << "the updater runs once per round";
        EXPECT_EQ(coreRuns(), static_cast<std::size_t>(round * launchers)) << "every launcher hands over";
        EXPECT_EQ(version("launcher/.version"), "core-" + n);
        EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-" + n);
        EXPECT_EQ(treeDifferences(data + "/launcher", core, {".version"}), "");
        EXPECT_EQ(treeDifferences(data + "/runtime/jre-x64", runtime, {".version"}), "");
        EXPECT_FALSE(stdfs::exists(staging));
        if (HasFailure())
            return;
        stdfs::remove_all(root / ("src/core-" + n));
        stdfs::remove_all(root / ("src/jre-" + n));
    }
    // The update takes seconds and all start together: some run must have found the lock held.
    EXPECT_TRUE(someoneWaited);
}

INSTANTIATE_TEST_SUITE_P(AtOnce, ConcurrentLaunches, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Launchers";
                         });

} // namespace
