/*
 * Checks File against real entries on disk: what counts as a file or folder, making and removing
 * directories, copying, moving, stream use and launching a program. A test lays out its entries
 * with TempDir, runs the File operation, then reads contents back through TempDir, so the result
 * does not rest on File's own reading. Failures are expected as a false return or a failed stream.
 * Where a log line matters too, a LogCapture has to be alive before the operation runs.
 */
#include "io/File.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using tarnex::filesystem::path;

namespace {

// Joining a TempDir with a relative name gives text, while File takes a path, so the conversion is
// kept in one place.
path at(const testsupport::TempDir& dir, const std::string& relative) { return path::fromUnixyPath(dir / relative); }

} // namespace

TEST(FileTest, KindsOfPathsAndLinks) {
    testsupport::TempDir dir;
    dir.writeFile("file", "x");
    dir.makeDir("folder");
    dir.makeLink("fileLink", dir / "file");
    dir.makeLink("folderLink", dir / "folder");

    struct Case {
        const char* name;
        bool exists, isFile, isDirectory;
    };
    // A link is neither a file nor a directory here, whatever it points to.
    for (const Case& c : {Case{"file", true, true, false}, Case{"folder", true, false, true},
                          Case{"fileLink", true, false, false}, Case{"folderLink", true, false, false},
                          Case{"missing", false, false, false}, Case{"file/below", false, false, false}}) {
        // "file/below" leads through a regular file, so the system reports "not a directory"
        // instead of "no such file". Both errors have to read as not existing.
        File file(at(dir, c.name));
        EXPECT_EQ(file.exist(), c.exists) << c.name;
        EXPECT_EQ(file.isFile(), c.isFile) << c.name;
        EXPECT_EQ(file.isDirectory(), c.isDirectory) << c.name;
    }
    // The child is appended to its parent unless it is absolute: "x" gives folder/x, but "/abs"
    // drops the parent altogether.
    EXPECT_EQ(File(File(at(dir, "folder")), path::fromUnixyPath("x")).getPath(), at(dir, "folder/x"));
    EXPECT_EQ(File(File(at(dir, "folder")), path::fromUnixyPath("/abs")).getPath(), path::fromUnixyPath("/abs"));
}

TEST(FileTest, MakingAndRemovingDirectories) {
    testsupport::TempDir dir;
    dir.makeDir("existing");
    ::chmod((dir / "existing").c_str(), 0555);
    // An existing directory is success without touching the disk, even when it is read-only.
    EXPECT_TRUE(File(at(dir, "existing")).mkDir());
    EXPECT_TRUE(File(at(dir, "existing")).mkDirs());
    ::chmod((dir / "existing").c_str(), 0755);

    // mkDir makes a single level and "a" is not there yet, so it fails. It has to be tried before
    // mkDirs, which creates the same path and would turn this call into a success.
    EXPECT_FALSE(File(at(dir, "a/b/c")).mkDir());
    EXPECT_TRUE(File(at(dir, "a/b/c")).mkDirs());
    EXPECT_TRUE(File(at(dir, "a/b/c")).isDirectory());
    // With a file three levels down, the remove() of "a" below passes only if it deletes the whole
    // tree.
    dir.writeFile("a/b/c/file", "x");
    dir.writeFile("plain", "x");
    EXPECT_FALSE(File(at(dir, "plain")).mkDir());

    File(at(dir, "a")).remove();
    EXPECT_FALSE(File(at(dir, "a")).exist());
    File(at(dir, "never-there")).remove();  // silent
}

TEST(FileTest, CopyWritesTheWholeContentAndAnEmptySourceIsACompleteCopy) {
    testsupport::TempDir dir;
    std::string content(100000, '\0');
    // The byte values step by 7 and wrap at 256, so zero bytes turn up regularly, starting with
    // the first. A copy that treated the content as a C string would come out short.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    dir.writeFile("big", content);
    dir.writeFile("empty", "");
    dir.writeFile("target", "old content");

    EXPECT_TRUE(File(at(dir, "big")).copy(at(dir, "big.copy")));
    EXPECT_EQ(dir.readFile("big.copy"), content);
    // No bytes are transferred here, yet the call must report success and cut the 11 bytes of "old
    // content" down to nothing.
    EXPECT_TRUE(File(at(dir, "empty")).copy(at(dir, "target")));
    EXPECT_EQ(dir.readFile("target"), "");

    dir.writeFile("kept", "keep me");
    // A source that cannot be opened must leave the target as it was, so the target may not be
    // truncated before the source is known to be readable.
    EXPECT_FALSE(File(at(dir, "missing")).copy(at(dir, "kept")));
    EXPECT_EQ(dir.readFile("kept"), "keep me");
    dir.makeDir("folder");
    EXPECT_FALSE(File(at(dir, "folder")).copy(at(dir, "kept")));
    EXPECT_FALSE(File(at(dir, "big")).copy(at(dir, "no/such/folder/x")));
}

TEST(FileTest, MoveIsARenameAndReportsOnlyACrossDeviceFailure) {
    testsupport::TempDir dir;
    dir.writeFile("from", "data");
    testsupport::LogCapture log;

    EXPECT_TRUE(File(at(dir, "from")).move(at(dir, "to")));
    EXPECT_EQ(dir.readFile("to"), "data");
    // A missing target folder fails without a log line; that message is kept for the cross-device
    // case below.
    EXPECT_FALSE(File(at(dir, "to")).move(at(dir, "missing/to")));
    EXPECT_TRUE(log.containing("Cannot move").empty());

    // A second temporary folder on another file system (tmpfs).
    const char* oldTmp = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer getenv returned. From here on oldTmp just
    // tells whether the variable was set at all.
    std::string savedTmp = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", "/dev/shm", 1);
    std::unique_ptr<testsupport::TempDir> other;
    // If the folder cannot be created there, other stays null and the test is skipped further down
    // instead of failing.
    try {
        other = std::make_unique<testsupport::TempDir>();
    } catch (...) {
    }
    // TMPDIR is put back before the skip below, which leaves the test at once.
    oldTmp ? ::setenv("TMPDIR", savedTmp.c_str(), 1) : ::unsetenv("TMPDIR");
    struct stat here {}, there {};
    // Differing st_dev values prove that the two folders are on separate file systems; otherwise
    // the rename would simply succeed.
    if (!other || ::stat(dir.path().c_str(), &here) != 0 || ::stat(other->path().c_str(), &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system for the cross-device case";

    EXPECT_FALSE(File(at(dir, "to")).move(at(*other, "to")));
    EXPECT_EQ(dir.readFile("to"), "data");  // nothing is copied across devices
    std::vector<std::string> lines = log.containing("Cannot move");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Error: "), std::string::npos);
    EXPECT_NE(lines[0].find("Cannot move " + dir / "to" + " because it is on a different device than " +
                            (*other / "to")),
              std::string::npos)
        << lines[0];
}

TEST(FileTest, StreamOperationsAndAbsolutePath) {
    testsupport::TempDir dir;
    dir.makeDir("folder");
    File folder(at(dir, "folder"));
    EXPECT_FALSE(folder.openFile(std::ios::out));
    folder.write("x", 1);  // nothing happens for a directory
    folder.flush();
    EXPECT_TRUE(folder.isDirectory());

    File file(at(dir, "folder/../data"));
    ASSERT_TRUE(file.openFile(std::ios::out | std::ios::binary));
    file.write("hello", 5);
    file.flush();
    file.close();
    // The first close succeeds and leaves the stream good. The second finds no open file, which
    // sets the fail bit.
    EXPECT_FALSE(file.getStream().fail());
    EXPECT_EQ(dir.readFile("data"), "hello");
    file.close();  // not open any more: the stream fails
    EXPECT_TRUE(file.getStream().fail());

    // Copies get a fresh, closed stream.
    File copy(file);
    EXPECT_FALSE(copy.getStream().is_open());
    EXPECT_EQ(file.getAbsolutePath(), at(dir, "data"));
    // A path that cannot be resolved comes back unchanged, whereas "folder/../data" above was
    // reduced to "data".
    path missing = path::fromUnixyPath("relative/missing/x");
    EXPECT_EQ(File(missing).getAbsolutePath(), missing);
}

TEST(FileTest, LaunchApplicationRunsTheExecutableInItsDirectory) {
    testsupport::TempDir dir;
    // The script writes to a relative name, so the place of "launched" shows the working
    // directory. A comma after each argument shows that "a b" stayed one argument.
    dir.writeFile("tool", "#!/bin/sh\nprintf '%s,' \"$@\" > launched\nexit 5\n", true);
    dir.makeDir("work");
    testsupport::LogCapture log;
    // The child's exit status is not read: it started, so the launch succeeded.
    EXPECT_TRUE(File(at(dir, "tool")).launchApplication({"-cp", "a b"}, dir / "work", true));
    EXPECT_EQ(dir.readFile("work/launched"), "-cp,a b,");
    EXPECT_EQ(log.containing("Launch directory " + dir / "work").size(), 1u);
    EXPECT_EQ(log.containing("Launch file: " + dir / "tool").size(), 1u);

    EXPECT_FALSE(File(at(dir, "no-such-tool")).launchApplication({}, "", true));
}
