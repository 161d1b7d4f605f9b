// A failed update never locks the player out: when the disk is too small for the new release,
// or the service cannot deliver one of its contents, nothing of the installed release is
// changed and the installed launcher core starts, with a message.
#include "Contents.h"
#include "EndToEndFixture.h"

#include <unistd.h>

namespace {

using namespace endtoend;

constexpr std::uint64_t kMiB = 1024 * 1024;

class FailedUpdate : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
    }

    // Release 1 of both components installed by a normal run.
    void installReleaseOne() {
        core1 = coreFolder("core-1", "release 1",
                           {{"data/strings.txt", text(1, 5000)}, {"data/old.txt", "dropped in release 2\n"}});
        root.makeLink("src/core-1/data/current", "strings.txt");
        runtime1 = runtimeFolder("jre-1");
        publish("launcher-core-v2", "core-1", core1);
        publish("jre-x64", "jre-1", runtime1);
        const ProcessResult first = runLauncher();
        ASSERT_EQ(first.exitCode, 0) << describe(first);
        ASSERT_EQ(version("launcher/.version"), "core-1");
        ASSERT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    }

    // Release 2: a changed library and text, a new file that brings what it writes into the
    // core's folder to `writes` bytes (when given), one file fewer, a link moved. Returns the
    // SHA-1 of the new file.
    std::string publishReleaseTwo(std::uint64_t writes, std::size_t newFileSize, const std::string& formats) {
        core2 = coreFolder("core-2", "release 2", {{"data/strings.txt", text(2, 5000)}});
        root.makeLink("src/core-2/data/current", "new.bin");
        if (writes) {
            std::uint64_t changed = 0;
            // Every file of release 2 differs from release 1's.
            for (const auto& entry : stdfs::recursive_directory_iterator(core2))
                if (stdfs::is_regular_file(entry.symlink_status()))
                    changed += entry.file_size();
            newFileSize = static_cast<std::size_t>(writes - changed);
        }
        root.writeFile("src/core-2/data/new.bin", noise(3, newFileSize));
        testsupport::ReleaseOptions release;
        release.formats = formats;
        const std::string manifest = publishRelease("launcher-core-v2", "core-2", core2, release);
        publish("jre-x64", "jre-2", runtimeFolder("jre-2"), {}, release);
        return manifest.empty() ? std::string() : releaseFileDigests(manifest).at("data/new.bin");
    }

    // The run after the failed update started release 1 as it was installed, and said so.
    void expectReleaseOneStarted(const testsupport::BoundedResult& run, std::size_t handOversBefore) {
        EXPECT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(contains(run.err, "The update failed. The installed version of Zorvane starts now.\n"))
            << describe(run);
        EXPECT_TRUE(contains(log(), "Updater failed for some reason; the installed launcher core starts.")) << log();
        EXPECT_EQ(handOvers(), handOversBefore + 1) << describe(run);
        EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
        EXPECT_EQ(version("launcher/.version"), "core-1");
        EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
        EXPECT_EQ(treeDifferences(data + "/launcher", core1, {".version"}), "");
        EXPECT_EQ(treeDifferences(data + "/runtime/jre-x64", runtime1, {".version"}), "");
    }


    std::string core1, core2, runtime1;
};

// Which folder lies on the small disk: the data folder (the core's folder is too small for
// what the update writes) or the cache folder (staging is too small for the downloads).
enum class SmallFolder { Data, Cache };

void PrintTo(SmallFolder folder, std::ostream* out) { *out << (folder == SmallFolder::Data ? "data" : "cache"); }

class TooLittleSpace : public FailedUpdate, public ::testing::WithParamInterface<SmallFolder> {};

TEST_P(TooLittleSpace, TheUpdateRefusesBeforeAnythingChangesAndTheInstalledCoreStarts) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs";
    const bool dataIsSmall = GetParam() == SmallFolder::Data;
    // Release 1 fits with room to spare; release 2 writes 12 MB, more than the disk holds.
    const std::uint64_t library = stdfs::file_size(testsupport::fakecore::libraryFolder("v1") + "/liblauncher.so");
    const std::uint64_t size = (library / kMiB + 4) * kMiB;
    ASSERT_LT(size, 12'000'000u);
    TmpfsMount disk;
    std::string why;
    const std::string options = "size=" + std::to_string(size) + (dataIsSmall ? ",mode=0755" : ",mode=0700");
    if (!disk.mount(dataIsSmall ? data : cache, options, why))
        GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(installReleaseOne());
    // Raw contents only: what is downloaded is then what is written, 12 MB either way.
    const std::string newContent = publishReleaseTwo(12'000'000, 0, "raw");
    ASSERT_FALSE(newContent.empty());
    const std::size_t before = handOvers();

    const testsupport::BoundedResult run = runLauncherWithin(std::chrono::seconds(90));
    expectReleaseOneStarted(run, before);

    // "The update needs <n> free in <folder>; <m> are free." on a line of its own.
    const std::string folder = dataIsSmall ? data + "/launcher" : staging;
    const std::string start = "The update needs 12 MB free in " + folder + "; ";
    const std::size_t at = run.err.find(start);
    ASSERT_NE(at, std::string::npos) << describe(run) << "\nexpected: " << start << "<m> are free.";
    const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    EXPECT_TRUE(at == 0 || run.err[at - 1] == '\n') << line;
    EXPECT_TRUE(contains(updaterLog(), line)) << updaterLog();
    std::smatch free;
    const std::string rest = line.substr(start.size());
    ASSERT_TRUE(std::regex_match(rest, free, std::regex(R"(([0-9]+(\.[0-9])?) (MB|kB) are free\.)"))) << line;
    // What is free as the message has it, to its precision (the logs grow a little after).
    const bool megabytes = free[3].str() == "MB";
    const double bytes = std::stod(free[1].str()) * (megabytes ? 1e6 : 1e3);
    const double precision = megabytes ? (free[2].matched ? 0.05e6 : 0.5e6) : 500.0;
    EXPECT_NEAR(bytes, static_cast<double>(disk.available()), precision + 64 * 1024) << line;
    EXPECT_EQ(server->requestsFor("/objects/" + newContent), 0) << "downloaded before the space was checked";
}

INSTANTIATE_TEST_SUITE_P(OnASmallDisk, TooLittleSpace, ::testing::Values(SmallFolder::Data, SmallFolder::Cache),
                         [](const ::testing::TestParamInfo<SmallFolder>& info) {
                             return info.param == SmallFolder::Data ? "DataFolder" : "CacheFolder";
                         });

TEST_F(FailedUpdate, AContentTheServiceCannotDeliverLeavesReleaseOneToStart) {
    ASSERT_NO_FATAL_FAILURE(installReleaseOne());
    const std::string newContent = publishReleaseTwo(0, 200'000, "raw,lzma");
    ASSERT_FALSE(newContent.empty());
    struct Case {
        const char* what;
        testsupport::ScriptedAnswer answer;
        std::string why;  // what the line that gives up on the download says after "failed: "
    };
    testsupport::ScriptedAnswer failing, corrupt, truncated;
    failing.status = 500;
    corrupt.corrupt = true;
    truncated.dropAfter = 1000;
    const Case cases[] = {
        {"the service answers 500", failing, "HTTP status 500."},
        {"the bytes are corrupt", corrupt, "SHA-1 [0-9a-f]{40} where the release has [0-9a-f]{40}\\."},
        {"the body ends early", truncated, "transfer closed with [0-9]+ bytes remaining to read\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->clear();
        // Whichever form the update asks for.
        server->script("/objects/" + newContent, c.answer);
        server->script("/objects/" + newContent + ".lzma", c.answer);
        const std::size_t before = handOvers();
        const testsupport::BoundedResult run = runLauncherWithin(std::chrono::seconds(90));
        expectReleaseOneStarted(run, before);
        EXPECT_GT(server->requestsFor("/objects/" + newContent) + server->requestsFor("/objects/" + newContent + ".lzma"), 0)
            << "the broken content was never asked for";
        EXPECT_TRUE(std::regex_search(updaterLog(), std::regex("Download of [^ ]+/objects/" + newContent +
                                                               "(\\.lzma)? failed: " + c.why)))
            << updaterLog();
        if (HasFailure())
            return;
    }
}

} // namespace
