// The updater's progress window on a virtual X display (Xvfb): shown with the running task
// while an update trickles in, gone at the end, and the console instead whenever the window
// cannot be had. A screenshot of the window lands in the build folder.
#include "EndToEndFixture.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace endtoend;
using namespace std::chrono_literals;

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string candidate = rest.substr(0, colon) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return std::nullopt;
}

// An X server for the life of the object, on a display number it picks itself (-displayfd),
// so tests running beside each other never share one.
class VirtualDisplay {
public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() { stop(); }

    // False, with the reason, when the server is not there or not ready within 10 s.
    bool start(const std::string& program, const std::string& logFile, std::string& why) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            why = "pipe failed";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        std::vector<std::string> argv = {program, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (error != 0) {
            pid_ = -1;
            ::close(ready[0]);
            why = "cannot start " + program;
            return false;
        }
        // The server writes its display number once it accepts clients.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{ready[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            char buffer[32];
            const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ready[0]);
        if (number.find('\n') == std::string::npos) {
            why = "the X server did not get ready: " + testsupport::readWholeFile(logFile);
            stop();
            return false;
        }
        name_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

class ProgressWindow : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "xwd", "xwdtopnm", "pnmtopng"})
            if (!findProgram(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
        std::string why;
        ASSERT_TRUE(display.start(*findProgram("Xvfb"), root / "xvfb.log", why)) << why;
        setVariable("DISPLAY", display.name());
        // No accessibility bus or settings daemon on a bare X server: GTK would wait for them.
        setVariable("NO_AT_BRIDGE", "1");
        setVariable("GSETTINGS_BACKEND", "memory");
        setVariable("ZORVANE_CONSOLE_WINDOW", std::nullopt);
        // GTK's own caches are not freed at exit; the sanitizer build is told so.
        const std::optional<std::string> lsan = valueBeforeTheTest("LSAN_OPTIONS");
        setVariable("LSAN_OPTIONS", (lsan ? *lsan + ":" : std::string()) +
                                        "suppressions=" ZORVANE_SOURCE_DIR "/scripts/lsan-gtk.supp");
        englishMessages();
    }

    // The module where an install keeps it.
    void installModule(const std::string& name = "zorvane-window-gtk.so") {
        stdfs::create_directories(install + "/lib/zorvane");
        stdfs::copy_file(ZORVANE_E2E_WINDOW_MODULE, install + "/lib/zorvane/" + name,
                         stdfs::copy_options::overwrite_existing);
    }

    // The launcher core, and a runtime whose one large file the server sends at `rate` bytes a
    // second (0: at once), so the runtime's task is on screen for a while.
    void publishProduct(int rate) {
        publish("launcher-core-v2", "core-1", testsupport::fakecore::libraryFolder("v1"));
        const std::string runtime = runtimeFolder("jre-1");
        root.writeFile("src/jre-1/lib/modules", std::string(8 * 1024, 'm'));
        testsupport::ReleaseOptions raw;
        raw.formats = "raw";
        const std::string manifest = publishRelease("jre-x64", "jre-1", runtime, raw);
        ASSERT_FALSE(manifest.empty());
        if (rate == 0)
            return;
        testsupport::ScriptedAnswer slow;
        slow.trickleBytesPerSecond = rate;
        server->script("/objects/" + releaseFileDigests(manifest)["lib/modules"], slow);
    }

    testsupport::BoundedResult x11(const std::vector<std::string>& argv) {
        return testsupport::runProcessWithin(argv, 10s);
    }

    // The ids of the top-level windows whose name matches, one per line; empty when none.
    std::string windowsNamed(const std::string& pattern) {
        const testsupport::BoundedResult search = x11({*findProgram("xdotool"), "search", "--name", pattern});
        lastSearch = describe(search);
        return search.out;
    }

    // What is on the screen, for a failure's message.
    std::string screen() {
        return lastSearch + "\n--- xwininfo\n" + x11({*findProgram("xwininfo"), "-root", "-tree"}).out;
    }

    // Waits (at most `limit`, and no longer than the update runs) for a window whose name
    // matches; its id, or empty.
    std::string awaitWindow(const std::string& pattern, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool lastLook = updateEnded;
            std::string ids = windowsNamed(pattern);
            if (!ids.empty())
                return ids.substr(0, ids.find('\n'));
            if (lastLook)
                break;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    // An update run in the background, so the test can look at the screen meanwhile.
    std::thread startUpdate(testsupport::BoundedResult& result) {
        return std::thread([this, &result] {
            result = runLauncherWithin(40s);
            updateEnded = true;
        });
    }

    VirtualDisplay display;
    std::string lastSearch;
    std::atomic<bool> updateEnded{false};
};

TEST_F(ProgressWindow, ShowsTheRunningTaskAndGoesAtTheEnd) {
    installModule();
    publishProduct(2 * 1024);
    testsupport::BoundedResult run;
    std::thread update = startUpdate(run);
    const std::string id = awaitWindow("Updating Java runtime", 30s);
    std::string shownName, screenAtFailure;
    if (id.empty()) {
        screenAtFailure = screen();
    } else {
        shownName = x11({*findProgram("xdotool"), "getwindowname", id}).out;
        // Let the bar move before the picture is taken.
        std::this_thread::sleep_for(500ms);
        const std::string shot = ZORVANE_BINARY_DIR "/progress-window.png";
        const testsupport::BoundedResult picture =
            x11({"/bin/sh", "-c", "xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '" + shot + "'"});
        EXPECT_EQ(picture.exitCode, 0) << picture.err;
        EXPECT_GT(stdfs::file_size(shot), 1000u) << shot;
    }
    update.join();

    ASSERT_FALSE(id.empty()) << "no window showed the runtime's task\n"
                             << describe(run) << "\n" << screenAtFailure << "\n--- updater log\n" << updaterLog();
    EXPECT_EQ(shownName, "Updating Java runtime... - Zorvane\n");
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    EXPECT_TRUE(contains(updaterLog(), "Progress window: " + install + "/lib/zorvane/zorvane-window-gtk.so"))
        << updaterLog();
    // The window took the progress; the terminal got none of it.
    EXPECT_FALSE(contains(run.err, "Updating Java runtime...")) << run.err;
    EXPECT_EQ(windowsNamed("Zorvane"), "") << "the window is still there after the run";
}

// The X server goes away in the middle of the update: the window cannot be drawn any more,
// but the update finishes, and the process ends as usual.
TEST_F(ProgressWindow, LostDisplayDoesNotStopTheUpdate) {
    installModule();
    publishProduct(2 * 1024);
    testsupport::BoundedResult run;
    std::thread update = startUpdate(run);
    const std::string id = awaitWindow("Updating Java runtime", 30s);
    display.stop();
    update.join();

    ASSERT_FALSE(id.empty()) << describe(run);
    EXPECT_FALSE(run.timedOut) << describe(run);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
}

TEST_F(ProgressWindow, ConsoleWhenTheWindowCannotBeHad) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reason; // in the updater's log line
    };
    const std::vector<Case> cases = {
        {"no display", [&] { installModule(); setVariable("DISPLAY", std::nullopt); },
         "no display (DISPLAY and WAYLAND_DISPLAY are not set)"},
        {"module renamed away", [&] { installModule("zorvane-window-gtk.so.off"); }, "no window module at " + install},
        {"display that is not there", [&] { installModule(); setVariable("DISPLAY", ":9999"); },
         "GTK cannot open the display (DISPLAY=:9999"},
        {"console asked for", [&] { installModule(); setVariable("ZORVANE_CONSOLE_WINDOW", "1"); },
         "ZORVANE_CONSOLE_WINDOW is set"},
    };
    publishProduct(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data);
        stdfs::remove_all(install + "/lib");
        c.arrange();
        const testsupport::BoundedResult run = runLauncherWithin(40s);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
        EXPECT_TRUE(contains(run.err, "Updating Java runtime...")) << run.err;
        EXPECT_TRUE(contains(updaterLog(), "Progress on the terminal: " + c.reason)) << updaterLog();
        setVariable("DISPLAY", display.name());
        setVariable("ZORVANE_CONSOLE_WINDOW", std::nullopt);
    }
}

} // namespace
