// Updates killed at any moment, the launcher and everything it started at once (a closed
// terminal, a crash): the next plain run finishes the job and hands over, every installed path
// whole, and nothing of the killed update's own is left behind.
#include "Contents.h"
#include "EndToEndFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace endtoend;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether a process of the group is still alive (a zombie has ended: it can change nothing).
bool groupAlive(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool alive = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid pgrp ...": the name may hold anything, up to the last ')'.
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        char state = 0;
        long parent = 0, processGroup = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &parent, &processGroup) == 3 &&
            processGroup == group && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

// The program in a process group of its own (the group's id is the returned pid), with no
// input and its output dropped.
pid_t startInGroup(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Reaps the group's first process and waits until no process of the group is alive; false
// when one still is after `limit`.
bool awaitGroup(pid_t group, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(group, &status, WNOHANG) == 0 || groupAlive(group)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string numbered(int i) {
    char name[8];
    std::snprintf(name, sizeof name, "%03d", i);
    return name;
}

class KilledUpdates : public EndToEndInMemory {
protected:
    void SetUp() override {
        EndToEndInMemory::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
    }

    void file(const std::string& folder, const std::string& name, const std::string& content, bool executable = false) {
        root.writeFile("src/" + folder + "/" + name, content, executable);
    }
    void link(const std::string& folder, const std::string& name, const std::string& target) {
        root.makeLink("src/" + folder + "/" + name, target);
    }

    // Release n (1 or 2) of the launcher core: the fake core, a large pack, a few hundred small
    // files in folders, plugins with and without executable bits, links. Release 2 changes
    // the library, the pack and a few of the small files (each content is a request of its
    // own, and requests are what an update here spends its time on), drops some and adds
    // others, flips executable bits, moves links, drops a folder and adds one.
    std::string writeCore(int n) {
        const std::string name = "core-" + std::to_string(n);
        const std::string folder = coreFolder(name, "core release " + std::to_string(n));
        file(name, "assets/pack.bin", noise(100 + n, 3 * kMiB));
        for (int i = n == 1 ? 0 : 10; i < (n == 1 ? 200 : 210); ++i)
            file(name, "assets/textures/t" + numbered(i) + ".dat", text(10 * i + (i % 10 == 0 ? n : 0), 1000 + 37 * i));
        for (int i = 0; i < 40; ++i)
            file(name, "lib/plugins/p" + numbered(i) + ".so", noise(1000 + i + (i % 8 == 0 ? 100 * n : 0), 2000),
                 n == 1 ? i % 2 == 0 : i % 3 == 0);
        file(name, "lib/libfoo.so." + std::to_string(n), noise(50 + n, 10000));
        link(name, "lib/libfoo.so", "libfoo.so." + std::to_string(n));
        link(name, "lib/current", n == 1 ? "plugins" : "../assets/textures");
        if (n == 1) {
            file(name, "gone-in-2/a.txt", "only in release 1\n");
            file(name, "gone-in-2/sub/b.txt", "only in release 1, deeper\n");
            link(name, "old-link", "liblauncher.so");
        } else {
            file(name, "new-in-2/c.txt", "only in release 2\n");
            link(name, "new-link", "lib/libfoo.so");
        }
        return folder;
    }

    // Release n of the Java runtime, published LZMA-encoded: a large text, a hundred small
    // files, executables, a link.
    std::string writeRuntime(int n) {
        const std::string name = "jre-" + std::to_string(n);
        file(name, "bin/java", "#!/bin/sh\necho java " + std::to_string(n) + " \"$@\"\n", true);
        file(name, "bin/keytool", "#!/bin/sh\n", n == 1);
        file(name, "release", name + "\n");
        file(name, "lib/modules", text(500 + n, 2 * kMiB));
        for (int i = n == 1 ? 0 : 5; i < (n == 1 ? 100 : 105); ++i)
            file(name, "conf/c" + numbered(i) + ".properties",
                 text(2000 + i + (i % 10 == 0 ? 1000 * n : 0), 300 + 5 * i));
        file(name, "legal/LICENSE", text(7, 4000));
        link(name, "legal/NOTICE", "LICENSE");
        return root / ("src/" + name);
    }

    // Release n of the bootstrap: the executables the install started with (the same in both)
    // and files of its own, which release 2 changes, adds, drops and links.
    std::string writeBootstrap(int n) {
        const std::string name = "bootstrap-" + std::to_string(n);
        for (const char* exe : executables())
            file(name, "bin/" + stdfs::path(exe).filename().string(), testsupport::readWholeFile(exe), true);
        file(name, "README", "bootstrap " + std::to_string(n) + "\n");
        file(name, "doc/a.txt", text(n, 3000));
        file(name, n == 1 ? "doc/b.txt" : "doc/c.txt", "doc of release " + std::to_string(n) + "\n");
        file(name, "lib/helper.sh", "#!/bin/sh\n", n == 1);
        if (n == 2)
            link(name, "bin/zv", "zorvane-launcher");
        return root / ("src/" + name);
    }

    void publishReleases(int n) {
        testsupport::ReleaseOptions raw, lzma, bootstrap;
        raw.formats = "raw";
        lzma.formats = "lzma";
        bootstrap.formats = "raw";
        bootstrap.bootstrap = true;
        const std::string number = std::to_string(n);
        publish("launcher-bootstrap", "bootstrap-" + number, writeBootstrap(n), {}, bootstrap);
        publish("launcher-core-v2", "core-" + number, writeCore(n), {}, raw);
        publish("jre-x64", "jre-" + number, writeRuntime(n), {}, lzma);
    }

    // Install and data folders hold release n of everything.
    std::string releaseDifferences(int n) const {
        const std::string number = std::to_string(n);
        std::string differences;
        if (testsupport::readWholeFile(install + "/bootstrap.version") != "bootstrap-" + number)
            differences += "bootstrap.version: " + testsupport::readWholeFile(install + "/bootstrap.version") + "\n";
        if (version("launcher/.version") != "core-" + number)
            differences += "launcher/.version: " + version("launcher/.version") + "\n";
        if (version("runtime/jre-x64/.version") != "jre-" + number)
            differences += "runtime/jre-x64/.version: " + version("runtime/jre-x64/.version") + "\n";
        if (!stdfs::exists(install + "/.zorvane-bootstrap"))
            differences += "the marker is gone\n";
        differences += bootstrapDifferences(install, root / ("src/bootstrap-" + number));
        differences += treeDifferences(data + "/launcher", root / ("src/core-" + number), {".version"});
        differences += treeDifferences(data + "/runtime/jre-x64", root / ("src/jre-" + number), {".version"});
        return differences;
    }

    void restoreReleaseOne() {
        ASSERT_TRUE(restoreTree(root / "pristine/install", install));
        ASSERT_TRUE(restoreTree(root / "pristine/home", root / "home"));
    }
};

TEST_F(KilledUpdates, TheNextRunFinishesAnUpdateKilledAtAnyMoment) {
    // Reproduce a run with ZORVANE_KILL_SEED=<the seed it printed>.
    const char* seedText = std::getenv("ZORVANE_KILL_SEED");
    const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 20261219;
    constexpr int kKillsInTheSelfUpdate = 7;
    constexpr int kKillsInTheComponents = 13;

    root.writeFile("install/.zorvane-bootstrap", "");
    publishReleases(1);
    ASSERT_FALSE(HasFailure());
    const ProcessResult first = runLauncher();
    ASSERT_EQ(first.exitCode, 0) << describe(first);
    ASSERT_EQ(releaseDifferences(1), "");
    root.makeDir("pristine");
    ASSERT_TRUE(copyTree(install, root / "pristine/install"));
    ASSERT_TRUE(copyTree(root / "home", root / "pristine/home"));
    publishReleases(2);
    ASSERT_FALSE(HasFailure());

    // One uninterrupted update, to place the kills: when the self-update has recorded its
    // version, when the last component has.
    const Clock::time_point start = Clock::now();
    const pid_t measured = startInGroup({install + "/bin/zorvane-launcher"});
    ASSERT_GT(measured, 0);
    long long selfUpdated = -1, componentsUpdated = -1;
    while (componentsUpdated < 0 && millisecondsSince(start) < 120000) {
        if (selfUpdated < 0 && testsupport::readWholeFile(install + "/bootstrap.version") == "bootstrap-2")
            selfUpdated = millisecondsSince(start);
        if (version("runtime/jre-x64/.version") == "jre-2")
            componentsUpdated = millisecondsSince(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(awaitGroup(measured, std::chrono::seconds(60)));
    ASSERT_GT(selfUpdated, 0) << "the uninterrupted update did not update the bootstrap\n" << updaterLog();
    ASSERT_GT(componentsUpdated, selfUpdated) << "the uninterrupted update did not finish\n" << updaterLog();
    ASSERT_EQ(releaseDifferences(2), "");

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<long long> inSelfUpdate(0, selfUpdated);
    std::uniform_int_distribution<long long> inComponents(selfUpdated, componentsUpdated);
    for (int kill = 0; kill < kKillsInTheSelfUpdate + kKillsInTheComponents; ++kill) {
        const long long moment = kill < kKillsInTheSelfUpdate ? inSelfUpdate(random) : inComponents(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(kill + 1) + " at " +
                     std::to_string(moment) + " ms (uninterrupted: bootstrap after " + std::to_string(selfUpdated) +
                     " ms, components after " + std::to_string(componentsUpdated) + " ms)");
        ASSERT_NO_FATAL_FAILURE(restoreReleaseOne());
        const Clock::time_point started = Clock::now();
        const pid_t group = startInGroup({install + "/bin/zorvane-launcher"});
        ASSERT_GT(group, 0);
        std::this_thread::sleep_until(started + std::chrono::milliseconds(moment));
        ::kill(-group, SIGKILL);
        ASSERT_TRUE(awaitGroup(group, std::chrono::seconds(30))) << "a killed process lives on";

        const std::size_t before = handOvers();
        const testsupport::BoundedResult run = runLauncherWithin(std::chrono::seconds(120));
        ASSERT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(handOvers(), before + 1) << describe(run);
        EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
        EXPECT_EQ(releaseDifferences(2), "") << updaterLog();
        EXPECT_FALSE(stdfs::exists(staging));
        EXPECT_EQ(leftoverTemporaries({install, data, cache}), "");
        if (HasFailure())
            return;
    }
}

} // namespace
