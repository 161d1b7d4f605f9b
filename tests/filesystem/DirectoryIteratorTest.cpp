/*
 * Walks small trees in a temporary folder with recursive_directory_iterator and checks which
 * entries come out, in what order and with which error. The walk helper turns a traversal into
 * relative names and stops at the first error. Failures that are hard to stage on disk come from a
 * FaultyFilesystem used in place of the posix one. The iterator goes on writing to the error code
 * given at construction, so ec is looked at after plain increments.
 */
#include "filesystem/filesystem.h"
#include "support/FaultyFilesystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

using namespace tarnex::filesystem;
using testsupport::FaultyFilesystem;

class DirectoryIteratorTest : public ::testing::Test {
protected:
    path root() const { return path::fromUnixyPath(tmp.path()); }

    // The entries below the start directory as relative unixy texts, in walk order.
    std::vector<std::string> walk(base_filesystem& fs, std::error_code& ec) const {
        std::vector<std::string> names;
        for (recursive_directory_iterator it(fs, root(), ec); !it.at_end(); ++it) {
            if (ec)
                break;
            EXPECT_EQ(it->fs, &fs);
            path relative = it->path;
            // Entry paths start with the root's components, so dropping that many leaves a/b/y of
            // root/a/b/y.
            relative.erase_first_n(root().components.size());
            names.push_back(relative.toUnixyPath());
        }
        return names;
    }

    testsupport::TempDir tmp;
    posix_filesystem fs;
};

TEST_F(DirectoryIteratorTest, EmptyOrMissingStartIsAtTheEnd) {
    std::error_code ec;
    // The start folder is no entry of its own walk. Being at the end therefore means empty or
    // failed, and ec tells which.
    recursive_directory_iterator empty(fs, root(), ec);
    EXPECT_TRUE(empty.at_end());
    EXPECT_FALSE(ec);
    ++empty;  // harmless at the end
    EXPECT_TRUE(empty.at_end());

    recursive_directory_iterator missing(fs, root() / "missing", ec);
    EXPECT_TRUE(missing.at_end());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    tmp.writeFile("file", "x");
    recursive_directory_iterator notADirectory(fs, root() / "file", ec);
    EXPECT_TRUE(notADirectory.at_end());
    EXPECT_EQ(ec, std::errc::not_a_directory);
}

TEST_F(DirectoryIteratorTest, PreOrderWithoutFollowingLinks) {
    tmp.writeFile("a/x", "x");
    tmp.writeFile("a/b/y", "y");
    tmp.makeDir("a/b/empty");
    tmp.makeDir("a/c");
    tmp.writeFile("top", "t");
    tmp.makeLink("linkToA", "a");
    // Followed, this link would lead back to the root and the walk would not finish.
    tmp.makeLink("a/b/linkToRoot", "../..");
    tmp.makeLink("dangling", "nowhere");

    std::error_code ec;
    std::vector<std::string> names = walk(fs, ec);
    EXPECT_FALSE(ec) << ec.message();

    // The system lists a folder in no fixed order, so the set of names is compared sorted and the
    // nesting separately.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a/b", "a/b/empty", "a/b/linkToRoot", "a/b/y", "a/c", "a/x",
                                                "dangling", "linkToA", "top"}));

    // Every directory is followed at once by everything below it, and by nothing else.
    for (const std::string& dir : {std::string("a"), std::string("a/b"), std::string("a/b/empty"), std::string("a/c")}) {
        auto at = std::find(names.begin(), names.end(), dir);
        ASSERT_NE(at, names.end()) << dir;
        // The slash keeps a sibling such as a/bc out of a/b. Six names lie below a, so the six
        // right after it must all match; a/b/empty has none.
        auto below = [&](const std::string& n) { return n.rfind(dir + "/", 0) == 0; };
        const auto count = std::count_if(names.begin(), names.end(), below);
        EXPECT_TRUE(std::all_of(at + 1, at + 1 + count, below)) << dir;
    }
}

TEST_F(DirectoryIteratorTest, CopiesShareOneTraversal) {
    tmp.writeFile("a", "");
    tmp.writeFile("b", "");
    tmp.writeFile("c", "");
    std::error_code ec;
    recursive_directory_iterator it(fs, root(), ec);
    ASSERT_FALSE(it.at_end());
    recursive_directory_iterator copy = it;
    const path first = it->path;
    ++copy;
    EXPECT_NE(it->path, first);
    EXPECT_EQ(it->path, copy->path);
    // One step through the copy and two here use up the three entries.
    ++it;
    ++it;
    EXPECT_TRUE(copy.at_end());
}

TEST_F(DirectoryIteratorTest, AnErrorStopsTheWalkWithTheErrorKept) {
    tmp.writeFile("a/b/deep", "d");
    tmp.writeFile("a/c", "c");

    // A directory that cannot be opened: the walk stops on its entry, the error is there.
    FaultyFilesystem unreadable;
    unreadable.inject({FaultyFilesystem::Op::open_directory, EACCES, 0, root() / "a/b"});
    std::error_code ec;
    recursive_directory_iterator it(unreadable, root(), ec);
    while (!it.at_end() && !ec)
        ++it;
    EXPECT_EQ(ec, std::errc::permission_denied);
    ASSERT_FALSE(it.at_end());
    EXPECT_EQ(it->path, root() / "a/b");
    // Stepping on does not skip the unreadable folder: it ends the walk and keeps the error.
    ++it;
    EXPECT_TRUE(it.at_end());
    EXPECT_EQ(ec, std::errc::permission_denied);

    // An entry whose status fails ends the walk at once.
    FaultyFilesystem failingStatus;
    failingStatus.inject({FaultyFilesystem::Op::symlink_status, EIO, 0, root() / "a/c"});
    // ec still holds permission_denied from above, so io_error shows that it was replaced.
    std::vector<std::string> names = walk(failingStatus, ec);
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a/c"), 0);
}

} // namespace
