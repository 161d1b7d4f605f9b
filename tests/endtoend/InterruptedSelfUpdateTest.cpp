// The bootstrap's self-update stopped after each of its filesystem changes in turn, as a power
// cut or a kill would stop it: whatever the install folder then holds, the launcher in it
// still starts, finishes the self-update and hands over.
#include "EndToEndFixture.h"

#include "net/NetRequest.h"
#include "support/FaultyFilesystem.h"
#include "vantor/InstalledRelease.h"
#include "vantor/Manifests.h"
#include "vantor/VantorUpdate.h"

#include <atomic>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace endtoend;
using tarnex::filesystem::path;
using Op = testsupport::FaultyFilesystem::Op;

const char* opName(Op op) {
    switch (op) {
    case Op::mkdir: return "mkdir";
    case Op::rmdir: return "rmdir";
    case Op::rename: return "rename to";
    case Op::symlink: return "symlink";
    case Op::set_executable: return "set_executable";
    case Op::set_mode: return "set_mode";
    case Op::remove_impl: return "remove";
    case Op::open_private_file: return "create";
    default: return "?";
    }
}

// What the child process reports by its exit status.
constexpr int kFinished = 0;
constexpr int kFailed = 3;
constexpr int kStopped = 99;

class InterruptedSelfUpdate : public EndToEndInMemory {
protected:
    void SetUp() override {
        EndToEndInMemory::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
    }

    // A small bootstrap release: the executables (the launcher with `launcherTail` appended,
    // so that releases can differ in it) and `files`; returns the published release manifest.
    testsupport::Published publishBootstrap(const std::string& name, const std::string& launcherTail,
                                            const std::map<std::string, std::string>& files,
                                            const std::set<std::string>& executable,
                                            const std::map<std::string, std::string>& links) {
        root.writeFile("src/" + name + "/bin/zorvane-launcher",
                       testsupport::readWholeFile(ZORVANE_E2E_LAUNCHER) + launcherTail, true);
        root.writeFile("src/" + name + "/bin/zorvane-updater", testsupport::readWholeFile(ZORVANE_E2E_UPDATER), true);
        for (const auto& [file, content] : files)
            root.writeFile("src/" + name + "/" + file, content, executable.count(file) > 0);
        for (const auto& [link, target] : links)
            root.makeLink("src/" + name + "/" + link, target);
        testsupport::ReleaseOptions release;
        release.bootstrap = true;
        release.formats = "raw"; // the executables are large; packing them is slow
        const std::optional<testsupport::Published> manifest =
            testsupport::publishRelease(root / ("src/" + name), www, baseUrl, release);
        testsupport::ProductOptions product;
        product.productPath = service.productPath;
        if (!manifest || !testsupport::publishProduct(www, baseUrl, "launcher-bootstrap", name, *manifest, product))
            return {};
        return *manifest;
    }

    // In a child process, the self-update to `release` as the updater makes it (the engine's
    // update of the folder's own paths, the kept release, the version file), every change
    // going through a filesystem that notes it in `journal`; with `stopAfter` the process
    // ends right after that change. Returns the child's exit status (kFinished, kFailed or
    // kStopped), -1 when it ended otherwise.
    int selfUpdateInChild(const testsupport::Published& release, const std::string& versionName, int stopAfter) {
        const std::string journal = root / "journal.txt";
        const std::string output = root / "child-output.txt";
        const pid_t pid = ::fork();
        if (pid < 0)
            return -1;
        if (pid == 0) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int notes = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            if (out < 0 || notes < 0)
                ::_exit(4);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // Files are installed by several threads at once: each change takes its own number.
            std::atomic<int> changes = 0;
            testsupport::FaultyFilesystem fs;
            fs.setMutationHook([&](Op op, const path& p) {
                const int change = ++changes;
                const std::string line = std::to_string(change) + " " + opName(op) + " " + p.toUnixyPath() + "\n";
                if (::write(notes, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    ::_exit(5);
                if (change == stopAfter)
                    ::_exit(kStopped);
            });
            if (!tarnex::net::initialize())
                ::_exit(6);
            vantor::init();
            const path target = path::fromUnixyPath(install);
            const path versionFile = path::fromUnixyPath(install + "/bootstrap.version");
            const vantor::InstalledRecord record{path::fromUnixyPath(install + "/.zorvane-bootstrap.release.json"),
                                                 path::fromUnixyPath(install + "/.zorvane-bootstrap.sha1cache")};
            const std::optional<vantor::release> previous = vantor::readInstalledRecord(fs, record);
            // The engine keeps the release and writes the version file last, as for the bootstrap.
            vantor::UpdateOptions options;
            options.ownedPathsOnly = true;
            options.previous = previous ? &*previous : nullptr;
            options.record = record;
            testsupport::LoopbackQueue queue;
            const vantor::UpdateEntry entry{versionName, release.url, release.sha1, versionFile, release.size};
            if (!vantor::vantorUpdate(fs, queue, {entry}, target, path::fromUnixyPath(staging), {}, {}, options))
                ::_exit(kFailed);
            ::_exit(kFinished);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::readWholeFile(root / "journal.txt"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The install folder holds bootstrap release 2 and the launcher in it handed over.
    void expectReleaseTwoStarted(const testsupport::BoundedResult& run, std::size_t handOversBefore) {
        ASSERT_FALSE(run.timedOut) << describe(run);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(handOvers(), handOversBefore + 1) << describe(run);
        EXPECT_TRUE(contains(log(), "Launcher ended with 7")) << log();
        EXPECT_EQ(testsupport::readWholeFile(install + "/bootstrap.version"), "bootstrap-2");
        EXPECT_EQ(bootstrapDifferences(install, root / "src/bootstrap-2"), "");
        EXPECT_EQ(leftoverTemporaries({install, data, cache}), "");
        EXPECT_FALSE(stdfs::exists(staging));
    }
};

TEST_F(InterruptedSelfUpdate, TheLauncherStartsAfterTheSelfUpdateStoppedAtAnyChange) {
    root.writeFile("install/.zorvane-bootstrap", "");
    publishDefaultProduct();
    ASSERT_FALSE(publishBootstrap("bootstrap-1", "",
                                  {{"README", "bootstrap 1\n"}, {"doc/notes.txt", "notes of release 1\n"},
                                   {"tools/helper.sh", "#!/bin/sh\n"}},
                                  {"tools/helper.sh"}, {{"tools/current", "helper.sh"}})
                     .url.empty());
    const ProcessResult first = runLauncher();
    ASSERT_EQ(first.exitCode, 0) << describe(first);
    ASSERT_EQ(testsupport::readWholeFile(install + "/bootstrap.version"), "bootstrap-1");
    const std::string pristine = root / "pristine-install";
    ASSERT_TRUE(copyTree(install, pristine));
    // Release 2 has another launcher executable, changes, adds and drops files, a folder and
    // links, and takes an executable bit away.
    const testsupport::Published second =
        publishBootstrap("bootstrap-2", "launcher of release 2",
                         {{"README", "bootstrap 2\n"}, {"share/info.txt", "new in release 2\n"},
                          {"tools/helper.sh", "#!/bin/sh\n"}},
                         {}, {{"tools/current", "../share/info.txt"}, {"bin/zorvane", "zorvane-launcher"}});
    ASSERT_FALSE(second.url.empty());

    // One uninterrupted self-update first: how many changes it makes.
    ASSERT_EQ(selfUpdateInChild(second, "bootstrap-2", 0), kFinished)
        << testsupport::readWholeFile(root / "child-output.txt");
    const std::vector<std::string> changes = journal();
    ASSERT_GE(changes.size(), 10u) << "the filesystem saw too few changes to be the update's";
    ASSERT_EQ(bootstrapDifferences(install, root / "src/bootstrap-2"), "");
    std::size_t before = handOvers();
    expectReleaseTwoStarted(runLauncherWithin(std::chrono::seconds(90)), before);
    ASSERT_FALSE(HasFailure());

    for (std::size_t k = 1; k <= changes.size(); ++k) {
        SCOPED_TRACE("stopped right after change " + changes[k - 1]);
        ASSERT_TRUE(restoreTree(pristine, install));
        stdfs::remove_all(staging);
        ASSERT_EQ(selfUpdateInChild(second, "bootstrap-2", static_cast<int>(k)), kStopped)
            << testsupport::readWholeFile(root / "child-output.txt");
        before = handOvers();
        expectReleaseTwoStarted(runLauncherWithin(std::chrono::seconds(90)), before);
        if (HasFailure())
            return;
    }
}

} // namespace
