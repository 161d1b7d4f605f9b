// A self-updating install in a folder that holds other programs' files too (the bootstrap put
// into ~/.local, say): the self-update changes and removes only what a bootstrap release
// installed there.
#include "EndToEndFixture.h"

#include <sys/stat.h>

namespace {

using namespace endtoend;

class SharedInstallFolder : public EndToEnd {
protected:
    // A bootstrap release: the executables the install started with, plus `files`. Returns
    // its release manifest below the served folder.
    std::string publishBootstrap(const std::string& name, const std::map<std::string, std::string>& files,
                                 const std::set<std::string>& executable = {}) {
        const std::string source = root / ("src/" + name);
        for (const char* exe : executables())
            root.writeFile("src/" + name + "/bin/" + stdfs::path(exe).filename().string(),
                           testsupport::readWholeFile(exe), true);
        for (const auto& [file, content] : files)
            root.writeFile("src/" + name + "/" + file, content, executable.count(file) > 0);
        testsupport::ReleaseOptions release;
        release.bootstrap = true;
        release.formats = "raw"; // the executables are large; packing them is slow
        return publishRelease("launcher-bootstrap", name, source, release);
    }

    // The folder as it should be: `release`'s files with the player's beside them.
    std::string expectedFolder(const std::string& release) {
        const std::string expected = root / ("expected-" + release);
        EXPECT_TRUE(copyTree(root / ("src/" + release), expected));
        EXPECT_TRUE(copyTree(root / "players-files/.", expected));
        return expected;
    }
};

TEST_F(SharedInstallFolder, OtherFilesInTheFolderSurviveTwoSelfUpdates) {
    // The player's own files, in folders of their own and in folders the releases use.
    root.writeFile("players-files/bin/othertool", "#!/bin/sh\necho other\n", true);
    root.writeFile("players-files/lib/python3.11/site.py", "import sys\n");
    root.writeFile("players-files/share/keyrings/login.keyring", "secret keyring bytes\n");
    ::chmod((root / "players-files/share/keyrings/login.keyring").c_str(), 0600);
    // In a folder release 2 brings and release 3 no longer has.
    root.writeFile("players-files/lib/zorvane/plugin.local", "the player's plugin\n");
    ASSERT_TRUE(copyTree(root / "players-files/.", install));
    root.writeFile("install/.zorvane-bootstrap", "");

    publishDefaultProduct();
    ASSERT_FALSE(publishBootstrap("bootstrap-2", {{"share/zorvane/README", "bootstrap 2\n"},
                                                  {"share/zorvane/legal.txt", "only in release 2\n"},
                                                  {"lib/zorvane/helper.sh", "#!/bin/sh\n"}},
                                  {"lib/zorvane/helper.sh"})
                     .empty());
    const ProcessResult first = runLauncher();
    ASSERT_EQ(first.exitCode, 0) << describe(first);
    EXPECT_EQ(testsupport::readWholeFile(install + "/bootstrap.version"), "bootstrap-2");
    EXPECT_EQ(bootstrapDifferences(install, expectedFolder("bootstrap-2")), "");

    const std::string third = publishBootstrap(
        "bootstrap-3", {{"share/zorvane/README", "bootstrap 3\n"}, {"share/zorvane/new.txt", "new in release 3\n"}});
    ASSERT_FALSE(third.empty());
    const std::size_t before = handOvers();
    const ProcessResult second = runLauncher();
    ASSERT_EQ(second.exitCode, 0) << describe(second);
    EXPECT_EQ(handOvers(), before + 1);
    EXPECT_EQ(testsupport::readWholeFile(install + "/bootstrap.version"), "bootstrap-3");
    // The player's files byte for byte, release 3's files, and nothing of release 2's that
    // release 3 dropped (share/zorvane/legal.txt, lib/zorvane/helper.sh).
    EXPECT_EQ(bootstrapDifferences(install, expectedFolder("bootstrap-3")), "");
    EXPECT_FALSE(stdfs::exists(install + "/share/zorvane/legal.txt"));
    struct stat st {};
    ASSERT_EQ(::lstat((install + "/share/keyrings/login.keyring").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the player's file keeps its mode";
    // What it installed is kept, to know next time which paths are the bootstrap's.
    EXPECT_EQ(testsupport::readWholeFile(install + "/.zorvane-bootstrap.release.json"),
              testsupport::readWholeFile(www + "/" + third));
}

} // namespace
