// A damaged launcher core is noticed on a normal start, against the release recorded beside its
// folder: it is repaired before it is loaded, and when it cannot be repaired it is not loaded
// at all (a truncated library would end the process with SIGBUS).
#include "Contents.h"
#include "EndToEndFixture.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace endtoend;

// Leaves a socket file at `file` (bound, then closed: the name stays).
bool makeSocketFile(const std::string& file) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (file.size() >= sizeof address.sun_path)
        return false;
    file.copy(address.sun_path, file.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

class DamagedCore : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
    }

    // A core of several files, an executable and a link, installed by a normal run.
    void installCore() {
        core = coreFolder("core-1", "release 1",
                          {{"resources/strings.txt", text(1, 20000)}, {"resources/icons/app.png", noise(2, 30000)}});
        root.writeFile("src/core-1/bin/crash-reporter", "#!/bin/sh\nexit 0\n", true);
        root.makeLink("src/core-1/resources/current", "icons");
        publish("launcher-core-v2", "core-1", core);
        publish("jre-x64", "jre-1", runtimeFolder("jre-1"));
        const ProcessResult first = runLauncher();
        ASSERT_EQ(first.exitCode, 0) << describe(first);
        ASSERT_EQ(treeDifferences(data + "/launcher", core, {".version"}), "");
        ASSERT_TRUE(exists("launcher.release.json") && exists("launcher.sha1cache"));
    }

    std::string library() const { return data + "/launcher/liblauncher.so"; }
    std::string core;
};

TEST_F(DamagedCore, ANormalStartRepairsTheCoreThenHandsOver) {
    ASSERT_NO_FATAL_FAILURE(installCore());
    const std::string folder = data + "/launcher";
    struct Case {
        const char* what;
        std::function<bool()> damage;
    };
    const Case cases[] = {
        {"the library truncated", [&] { return ::truncate(library().c_str(), stdfs::file_size(library()) / 2) == 0; }},
        {"a file of the core deleted", [&] { return ::unlink((folder + "/resources/strings.txt").c_str()) == 0; }},
        {"an executable bit taken away", [&] { return ::chmod((folder + "/bin/crash-reporter").c_str(), 0644) == 0; }},
        {"a link changed",
         [&] {
             const std::string link = folder + "/resources/current";
             return ::unlink(link.c_str()) == 0 && ::symlink(".", link.c_str()) == 0;
         }},
        // Opening any of these would block or fail; the repair removes the strays like any
        // entry the release does not name.
        {"a FIFO in place of a file, and a FIFO, a socket and a device node beside it",
         [&] {
             const std::string file = folder + "/resources/icons/app.png";
             return ::unlink(file.c_str()) == 0 && ::mkfifo(file.c_str(), 0644) == 0 &&
                    ::mkfifo((folder + "/stray.fifo").c_str(), 0644) == 0 && makeSocketFile(folder + "/stray.sock") &&
                    ::mknod((folder + "/resources/stray.dev").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove(data + "/updater_log.txt");
        const std::size_t before = handOvers();
        ASSERT_TRUE(c.damage()) << std::strerror(errno);
        ASSERT_NE(treeDifferences(folder, core, {".version"}), "");

        const testsupport::BoundedResult run = runLauncherWithin(std::chrono::seconds(90));
        ASSERT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(contains(updaterLog(), "launcher-core-v2 update forced")) << "no repair ran\n" << updaterLog();
        EXPECT_EQ(handOvers(), before + 1) << describe(run);
        EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
        EXPECT_EQ(treeDifferences(folder, core, {".version"}), "");
        EXPECT_EQ(version("launcher/.version"), "core-1");
        EXPECT_EQ(leftoverTemporaries({data, cache}), "");
        if (HasFailure())
            return;
    }
}

TEST_F(DamagedCore, ATruncatedCoreThatCannotBeRepairedIsNotLoaded) {
    ASSERT_NO_FATAL_FAILURE(installCore());
    ASSERT_EQ(::truncate(library().c_str(), stdfs::file_size(library()) / 2), 0);
    std::string why;
    ASSERT_TRUE(endtoend::removeNetworkLink(why)) << why;
    const std::size_t before = handOvers();

    const testsupport::BoundedResult run = runLauncherWithin(std::chrono::seconds(60));
    ASSERT_FALSE(run.timedOut) << describe(run);
    // A signal would give -1: the process ended by itself.
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(contains(run.err, "The installed Zorvane Game Launcher is damaged and could not be repaired. Please "
                                  "check your internet connection and start Zorvane again."))
        << describe(run);
    EXPECT_TRUE(contains(log(), "The installed launcher core is damaged and could not be repaired.")) << log();
    EXPECT_EQ(handOvers(), before) << "the damaged library was loaded";
}

} // namespace
