// Where an update's contents wait between download and installation, and the modes of what is
// installed: another user who prepared the staging place in a shared folder gets nothing
// written for them and nothing of theirs installed; the umask decides no mode.
#include "EndToEndFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace {

using namespace endtoend;

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// One filesystem change the other user makes. Built before the fork: the child only makes
// system calls on these texts.
struct Step {
    enum Kind { Folder, Link, Fifo, File } kind;
    std::string path;
    std::string text; // link target or file content
    mode_t mode = 0;
};

// Makes the steps as kOtherUser in a child process that gave up root for good; false, with
// the failing step, when one could not be made.
bool makeAsOtherUser(const std::vector<Step>& steps, std::string& why) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0 || ::setuid(0) == 0)
            ::_exit(255);
        ::umask(0);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            const char* p = step.path.c_str();
            bool made = false;
            switch (step.kind) {
            case Step::Folder:
                made = ::mkdir(p, step.mode) == 0 && ::chmod(p, step.mode) == 0;
                break;
            case Step::Link:
                made = ::symlink(step.text.c_str(), p) == 0;
                break;
            case Step::Fifo:
                made = ::mkfifo(p, step.mode) == 0;
                break;
            case Step::File: {
                const int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, step.mode);
                made = fd >= 0 && ::write(fd, step.text.data(), step.text.size()) == static_cast<ssize_t>(step.text.size());
                if (fd >= 0)
                    ::close(fd);
                break;
            }
            }
            if (!made)
                ::_exit(static_cast<int>(i) + 1);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    why = code == 255 ? "cannot become user " + std::to_string(kOtherUser)
          : code > 0 && static_cast<std::size_t>(code) <= steps.size()
              ? "user " + std::to_string(kOtherUser) + " cannot make " + steps[static_cast<std::size_t>(code) - 1].path
              : "the child process failed";
    return false;
}

// Every entry below `top` with its kind, owner, mode and content (file bytes, link target),
// never following a link and never opening anything but regular files.
std::map<std::string, std::string> snapshot(const std::string& top) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(top, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::ostringstream text;
        text << (S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "folder" : S_ISLNK(st.st_mode) ? "link"
                                                : S_ISFIFO(st.st_mode)                          ? "fifo"
                                                                                                : "other")
             << " uid " << st.st_uid << " mode " << std::oct << (st.st_mode & 07777);
        if (S_ISREG(st.st_mode))
            text << " \"" << testsupport::readWholeFile(it->path().string()) << '"';
        else if (S_ISLNK(st.st_mode))
            text << " -> " << stdfs::read_symlink(it->path(), ec).string();
        entries[it->path().lexically_relative(top).generic_string()] = text.str();
    }
    return entries;
}

std::string mapDifferences(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) {
    std::string differences;
    for (const auto& [name, entry] : before) {
        const auto found = after.find(name);
        if (found == after.end())
            differences += "gone: " + name + " (" + entry + ")\n";
        else if (found->second != entry)
            differences += "changed: " + name + ": " + entry + " -> " + found->second + "\n";
    }
    for (const auto& [name, entry] : after)
        if (!before.count(name))
            differences += "new: " + name + " (" + entry + ")\n";
    return differences;
}

class StagingFolder : public EndToEnd {
protected:
    // The first line of the launcher's log that holds `text` (empty if none).
    std::string logLineWith(const std::string& text) const {
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (contains(line, text))
                return line;
        return {};
    }

    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
    }

    // Release 1 installed by a normal run; release 2 published, with new contents for both
    // components. Returns the SHA-1 of release 2's files by path ("launcher/..." and
    // "runtime/..."), which are the names its contents get in staging.
    std::map<std::string, std::string> installOneAndPublishTwo() {
        publish("launcher-core-v2", "core-1", coreFolder("core-1", "release 1"));
        publish("jre-x64", "jre-1", runtimeFolder("jre-1"));
        const ProcessResult first = runLauncher();
        EXPECT_EQ(first.exitCode, 0) << describe(first);
        EXPECT_EQ(version("launcher/.version"), "core-1");

        std::map<std::string, std::string> digests;
        const std::string core = publishRelease("launcher-core-v2", "core-2", coreFolder("core-2", "release 2"));
        root.writeFile("src/jre-2/lib/notes.txt", "new in release 2\n");
        const std::string runtime = publishRelease("jre-x64", "jre-2", runtimeFolder("jre-2"));
        for (const auto& [file, sha1] : releaseFileDigests(core))
            digests["launcher/" + file] = sha1;
        for (const auto& [file, sha1] : releaseFileDigests(runtime))
            digests["runtime/" + file] = sha1;
        return digests;
    }
};

TEST_F(StagingFolder, AnotherUsersPreparedStagingIsNeverUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as a second user (" << kOtherUser << ")";
    enum class Setup { TheirStagingFolder, LinkToTheirFolder, TheirTemporaryFolder };
    struct Case {
        const char* name;
        Setup setup;
        std::string refusal; // the reason given; empty: the run must update correctly
    };
    const std::string theirTemporary = root / "shared/zv";
    const Case cases[] = {
        {"their own staging folder, open to all, with links and a pipe at the content names",
         Setup::TheirStagingFolder, "it belongs to user id 65534"},
        {"a link to a folder of theirs", Setup::LinkToTheirFolder, "it is a symbolic link"},
        // They could rename a private folder of ours away from below theirs after it was
        // checked, and put one of their own in its place.
        {"their temporary folder, empty", Setup::TheirTemporaryFolder,
         "the folder " + theirTemporary + " above it belongs to user id 65534"},
    };

    // Release 2's contents are what the attacker tries to catch or replace.
    const std::map<std::string, std::string> digests = installOneAndPublishTwo();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(digests.count("launcher/liblauncher.so") && digests.count("runtime/release") &&
                digests.count("runtime/lib/notes.txt"));

    // The victim's file the links point at, and a shared folder like /tmp that the other user
    // can reach (the test folder is 0700).
    root.writeFile("home/Documents/important.txt", "the user's own words\n");
    const std::string important = root / "home/Documents/important.txt";
    ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
    const std::string shared = root / "shared";
    stdfs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(shared);
        stdfs::create_directories(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        stdfs::remove(data + "/updater_log.txt");

        // Like /tmp itself (root's, sticky) for the first two; a folder of theirs for the third.
        const std::string tmp = c.setup == Setup::TheirTemporaryFolder ? theirTemporary : shared;
        const std::string theirs = shared + "/theirs";
        // At the staging names of three of release 2's contents: a link to the victim's file,
        // a pipe (a run that opens it hangs), a file of theirs.
        auto plant = [&](const std::string& folder) {
            return std::vector<Step>{
                {Step::Link, folder + "/" + digests.at("launcher/liblauncher.so"), important},
                {Step::Fifo, folder + "/" + digests.at("runtime/release"), {}, 0666},
                {Step::File, folder + "/" + digests.at("runtime/lib/notes.txt"), "planted\n", 0666},
            };
        };
        std::vector<Step> steps;
        switch (c.setup) {
        case Setup::TheirStagingFolder: {
            steps.push_back({Step::Folder, tmp + "/VantorStaging", {}, 0777});
            const std::vector<Step> planted = plant(tmp + "/VantorStaging");
            steps.insert(steps.end(), planted.begin(), planted.end());
            break;
        }
        case Setup::LinkToTheirFolder: {
            steps.push_back({Step::Folder, theirs, {}, 0777});
            const std::vector<Step> planted = plant(theirs);
            steps.insert(steps.end(), planted.begin(), planted.end());
            steps.push_back({Step::Link, tmp + "/VantorStaging", theirs});
            break;
        }
        case Setup::TheirTemporaryFolder:
            steps.push_back({Step::Folder, tmp, {}, 0777});
            break;
        }
        std::string why;
        ASSERT_TRUE(makeAsOtherUser(steps, why)) << why;
        const std::map<std::string, std::string> before = snapshot(shared);
        ASSERT_TRUE(contains(before.at(c.setup == Setup::TheirTemporaryFolder ? "zv" : "VantorStaging"), "uid 65534"));

        const testsupport::BoundedResult run = runLauncherWithin(std::chrono::seconds(90), {"--tmpDir=" + tmp});
        ASSERT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        const std::string words = testsupport::readWholeFile(important);
        EXPECT_TRUE(words == "the user's own words\n")
            << "the victim's file now holds " << words.size() << " bytes: " << words.substr(0, 40);
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(important)));

        // Nothing of theirs was changed, removed or added to; only a private staging folder of
        // ours may appear below their temporary folder.
        std::map<std::string, std::string> after = snapshot(shared);
        if (c.refusal.empty()) {
            const auto own = after.find("zv/VantorStaging");
            if (own != after.end()) {
                EXPECT_EQ(own->second, "folder uid 0 mode 700");
                for (auto it = after.begin(); it != after.end();)
                    it = it->first.rfind("zv/VantorStaging", 0) == 0 ? after.erase(it) : std::next(it);
            }
        }
        EXPECT_EQ(mapDifferences(before, after), "");

        EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
        if (!c.refusal.empty()) {
            const std::string message = "The staging folder " + tmp + "/VantorStaging cannot be used: " + c.refusal +
                                        ". No update will run.";
            EXPECT_TRUE(contains(run.err, message + "\n")) << describe(run) << "\nexpected: " << message;
            EXPECT_EQ(logLineWith(message).rfind("[Error: ", 0), 0u) << log();
            EXPECT_FALSE(stdfs::exists(data + "/updater_log.txt")) << "the updater ran:\n" << updaterLog();
            EXPECT_EQ(version("launcher/.version"), "core-1");
            EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-1");
            EXPECT_EQ(treeDifferences(data + "/launcher", root / "src/core-1", {".version"}), "");
            EXPECT_EQ(treeDifferences(data + "/runtime/jre-x64", root / "src/jre-1", {".version"}), "");
        } else {
            EXPECT_EQ(version("launcher/.version"), "core-2") << describe(run);
            EXPECT_EQ(version("runtime/jre-x64/.version"), "jre-2");
            EXPECT_EQ(treeDifferences(data + "/launcher", root / "src/core-2", {".version"}), "");
            EXPECT_EQ(treeDifferences(data + "/runtime/jre-x64", root / "src/jre-2", {".version"}), "");
        }
        if (HasFailure())
            return;
    }
}

// RAII for the process umask.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The modes in the data folder `top` that depend on the umask, one line each. Below the
// component folders (and for them) an install has folders 0755, files 0644, executables 0755;
// whatever else the runs keep there that decides an update (version files, caches, the lock)
// is at least not writable by others. The logs are the user's alone.
std::string unexpectedModes(const std::string& top, const std::vector<std::string>& components) {
    std::string found;
    auto check = [&](const stdfs::path& p) {
        const std::string name = p.string();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            found += "cannot examine " + name + "\n";
            return;
        }
        if (name == top + "/launcher_log.txt" || name == top + "/updater_log.txt") {
            if ((st.st_mode & 07777) != 0600)
                found += name + ": not 600\n";
            return;
        }
        bool installed = false;
        for (const std::string& component : components)
            installed = installed || name == top + "/" + component || name.rfind(top + "/" + component + "/", 0) == 0;
        const mode_t mode = st.st_mode & 07777;
        const bool ok = !installed             ? (mode & 022) == 0
                        : S_ISDIR(st.st_mode) ? mode == 0755
                                              : S_ISREG(st.st_mode) && (mode == 0644 || mode == 0755);
        if (!ok) {
            std::ostringstream line;
            line << name << ": " << std::oct << mode << "\n";
            found += line.str();
        }
    };
    check(top);
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(top, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
        check(it->path());
    return found;
}

TEST_F(StagingFolder, InstalledModesDoNotDependOnTheUmask) {
    root.writeFile("src/jre-1/lib/server/libjvm.so", "not really a library\n");
    publishDefaultProduct();
    ProcessResult run;
    {
        const ScopedUmask open(0);
        run = runLauncher();
    }
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    ASSERT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    struct stat st {};
    ASSERT_EQ(::lstat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the data folder the run made";
    EXPECT_EQ(unexpectedModes(data, {"launcher", "runtime/jre-x64"}), "");
    // Executables stay executable, the rest does not become so: the trees equal the releases,
    // executable bits included.
    EXPECT_EQ(treeDifferences(data + "/launcher", testsupport::fakecore::libraryFolder("v1"), {".version"}), "");
    EXPECT_EQ(treeDifferences(data + "/runtime/jre-x64", root / "src/jre-1", {".version"}), "");
    EXPECT_FALSE(stdfs::exists(staging));
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

} // namespace
