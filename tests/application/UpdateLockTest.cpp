/*
 * Checks that UpdateLock holds all its places against others, makes a second holder wait, lends
 * its hold to a child process and reports a place it cannot open. Whether a place is held is asked
 * from outside, by a child running the flock command. That works because such a lock belongs to
 * the open file, not to the process: a fresh open competes with it, an inherited descriptor shares
 * it.
 */
#include "platform/Platform.h"
#include "platform/UpdateLock.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform = tarnex::platform;
using tarnex::filesystem::path;

namespace {

// flock(1) run in a child on a path or an open descriptor's number: exit 0 when it could
// take the lock without waiting.
std::optional<int> childCanLock(const std::string& what, const std::vector<int>& inherited = {},
                                const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    platform::ChildProcess child;
    child.executable = path::fromUnixyPath("/bin/sh");
    // A text without a slash is taken as a descriptor number. "7" becomes flock -n -x '7', while a
    // path needs a command to run under the lock, hence the added true; that lock ends with the
    // command, so asking leaves nothing held.
    const bool descriptor = what.find('/') == std::string::npos;
    child.arguments = {"-c", "flock -n -x '" + what + "'" + (descriptor ? "" : " true")};
    child.inheritedDescriptors = inherited;
    child.environment = environment;
    return platform::spawnProcess(child);
}

} // namespace

TEST(UpdateLockTest, ASecondHolderWaitsUntilTheFirstReleases) {
    testsupport::TempDir dir;
    dir.makeDir("data");
    dir.makeDir("install");
    const std::vector<path> places = {path::fromUnixyPath(dir / "data/update.lock"), path::fromUnixyPath(dir / "install")};

    platform::UpdateLock first;
    std::string problem;
    int firstWaits = 0;
    ASSERT_TRUE(first.acquire(places, [&] { ++firstWaits; }, problem)) << problem;
    EXPECT_EQ(firstWaits, 0);
    // Both places are held: the lock file, created, and the folder itself.
    EXPECT_EQ(childCanLock(dir / "data/update.lock"), 1);
    EXPECT_EQ(childCanLock(dir / "install"), 1);

    std::atomic<int> secondWaits{0};
    std::atomic<bool> secondHolds{false};
    // Up to the join only EXPECT may be used: an ASSERT that returned early would destroy a
    // running thread, which ends the whole program.
    std::thread other([&] {
        platform::UpdateLock second;
        std::string why;
        if (second.acquire(places, [&] { ++secondWaits; }, why))
            secondHolds = true;
    });
    // Waits at most about a second (200 times 5 ms) for the second holder to report that it is
    // waiting.
    for (int i = 0; i < 200 && secondWaits == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(secondWaits, 1);
    EXPECT_FALSE(secondHolds);
    first.release();
    other.join();
    EXPECT_TRUE(secondHolds);
    EXPECT_EQ(secondWaits, 1) << "told once, however many places it waits for";
    // The second lock was a local of the thread and never called release(), so its destruction
    // gave the places back.
    EXPECT_EQ(childCanLock(dir / "data/update.lock"), 0) << "released with its holder";
}

TEST(UpdateLockTest, AChildGoesOnUnderItsParentsHold) {
    testsupport::TempDir dir;
    platform::UpdateLock lock;
    std::string problem;
    ASSERT_TRUE(lock.acquire({path::fromUnixyPath(dir / "update.lock")}, {}, problem)) << problem;
    ASSERT_EQ(lock.descriptors().size(), 1u);
    const int fd = lock.descriptors()[0];
    // The inherited descriptor is the same open file: its lock is the child's too.
    EXPECT_EQ(childCanLock(std::to_string(fd), lock.descriptors(), {lock.inheritance()}), 0);
    // Without it the child is refused; descriptors are never inherited by accident.
    EXPECT_EQ(childCanLock(dir / "update.lock"), 1);
    // The number alone means nothing in a child that did not inherit it. flock then fails for
    // another reason than a held lock, so any code but 0 will do.
    EXPECT_NE(childCanLock(std::to_string(fd)), 0);
    EXPECT_EQ(lock.inheritance(), (std::pair<std::string, std::string>{platform::UpdateLock::inheritedVariable,
                                                                       std::to_string(fd)}));
}

TEST(UpdateLockTest, APlaceThatCannotBeOpenedIsReported) {
    testsupport::TempDir dir;
    platform::UpdateLock lock;
    std::string problem;
    // The lock file would be created, as in the first test, but not the folder it lies in.
    EXPECT_FALSE(lock.acquire({path::fromUnixyPath(dir / "missing/update.lock")}, {}, problem));
    EXPECT_NE(problem.find("missing/update.lock cannot be opened for locking: "), std::string::npos) << problem;
    EXPECT_FALSE(lock.held());
}
