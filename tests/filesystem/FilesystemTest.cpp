/*
 * Checks posix_filesystem against real entries in a temporary folder, and its failure paths
 * through FaultyFilesystem, which makes a chosen operation fail with a chosen error. Tests prepare
 * entries with the folder helper or raw system calls and then look at them through the interface
 * under test. Many load the error code with EIO before a call: what is in it afterwards shows
 * whether the call cleared it or left it alone. Tests that change the umask, the working directory
 * or the environment put it back, because the whole process shares these. The last test calls the
 * bare base class and pins the failure value of its slots.
 */
#include "filesystem/filesystem.h"
#include "support/LogCapture.h"
#include "support/FaultyFilesystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tarnex::filesystem;
// <fcntl.h> declares a ::file_handle of its own.
using tarnex::filesystem::file_handle;
using testsupport::FaultyFilesystem;

// The answer of file_size() when there is no size to give (a folder, a missing file, an empty
// handle). It cannot be mistaken for the 0 of an empty file.
constexpr std::uint64_t allOnes = ~std::uint64_t{0};

// Two error codes are equal only if value and category both match, so the expected errno has to
// carry the generic category; the same number in the system category would compare unequal.
std::error_code posixError(int value) { return std::error_code(value, std::generic_category()); }

// Uses lstat, so a link would show its own mode and not its target's. The file type bits are still
// in the result, which is why callers mask it with 07777 or 0111. A failed lstat is recorded as a
// test failure, but the test goes on with the value in st, which starts zeroed.
mode_t modeOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode;
}

// gtest builds a new fixture for each TEST_F, so every test has a TempDir of its own and names
// such as "file" or "link" can be used again.
class FilesystemTest : public ::testing::Test {
protected:
    // The temporary folder with its links resolved, so canonical forms compare equal.
    path at(const std::string& relative = "") const {
        path p = root_ / relative;
        return p;
    }
    // The same place as at(), in the form the raw system calls take, so both ways name an entry
    // through the resolved root.
    std::string text(const std::string& relative) const { return at(relative).toUnixyPath(); }
    // Names of the folder's entries that are write temporaries.
    std::vector<std::string> temporaries() const {
        // Looks at the top level only, which is enough for copies whose destination lies directly
        // in the folder. rfind with position 0 can match only at the start of the name, so it
        // works as a prefix test.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
            if (entry.path().filename().string().rfind(tarnex::filesystem::temporary_prefix, 0) == 0)
                found.push_back(entry.path().filename().string());
        return found;
    }

    testsupport::TempDir tmp;
    // Serves the ordinary cases. Tests of injected failures make a FaultyFilesystem of their own
    // and still use this one to look at what is left on disk.
    posix_filesystem fs;

private:
    // Must stay declared after tmp: members are initialised in that order and the lambda needs
    // tmp's path. If the temporary folder were reached through a link and not resolved here, the
    // results of canonical() would differ from at(). realpath with a null buffer allocates its
    // result, hence the free.
    path root_ = [this] {
        char* resolved = ::realpath(tmp.path().c_str(), nullptr);
        path p = path::fromUnixyPath(resolved);
        std::free(resolved);
        return p;
    }();
};

// Restores the working directory when a test changed it.
class CwdGuard {
public:
    // Holds a descriptor and not a name, so fchdir finds the way back even if the folder was
    // renamed meanwhile. If the open fails, saved_ is -1 and the destructor does nothing.
    CwdGuard() : saved_(::open(".", O_RDONLY | O_DIRECTORY)) {}
    ~CwdGuard() {
        if (saved_ >= 0) {
            EXPECT_EQ(::fchdir(saved_), 0);
            ::close(saved_);
        }
    }

private:
    int saved_;
};

TEST_F(FilesystemTest, HoldsExactlyOnlyARegularFileWithTheSameBytes) {
    tmp.writeFile("same", "alpha\n");
    tmp.writeFile("other", "alphA\n");
    tmp.writeFile("longer", "alpha\n\n");
    ASSERT_EQ(::symlink(text("same").c_str(), text("link").c_str()), 0);
    ASSERT_EQ(::mkdir(text("folder").c_str(), 0700), 0);
    EXPECT_TRUE(fs.holds_exactly(at("same"), "alpha\n"));
    // Each name misses in one respect: one byte differs at equal length, one byte too many, a link
    // whose target would match, a folder, nothing there at all.
    for (const char* name : {"other", "longer", "link", "folder", "missing"})
        EXPECT_FALSE(fs.holds_exactly(at(name), "alpha\n")) << name;
    // An empty file is a match for empty content; the zero length must not be taken for a failed
    // read.
    tmp.writeFile("empty", "");
    EXPECT_TRUE(fs.holds_exactly(at("empty"), ""));
    // Compared a piece at a time: a difference past the first mebibyte still counts.
    std::string large(3 << 20, 'x');
    tmp.writeFile("large", large);
    EXPECT_TRUE(fs.holds_exactly(at("large"), large));
    // Alters only the expected text, at byte 2097152 + 5 = 2097157, while the file stays all x.
    // Length and the first two mebibytes still agree, so only a comparison that reads on can find
    // it.
    large[(2 << 20) + 5] = 'y';
    EXPECT_FALSE(fs.holds_exactly(at("large"), large));
}

TEST_F(FilesystemTest, SyncPathTakesAFileOrAFolderButNoLink) {
    tmp.writeFile("file", "x");
    tmp.makeDir("folder");
    tmp.makeLink("link", "file");
    std::error_code ec;
    EXPECT_TRUE(fs.sync_path(at("file"), ec)) << ec.message();
    EXPECT_TRUE(fs.sync_path(at("folder"), ec)) << ec.message();
    EXPECT_FALSE(fs.sync_path(at("link"), ec));
    // This is ELOOP, the error that open gives for a link under O_NOFOLLOW. The target is a file
    // that could be synced, so the refusal is about the link itself.
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(fs.sync_path(at("missing"), ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FilesystemTest, StatusOfEveryKindOfEntry) {
    tmp.writeFile("plain", "x");
    tmp.writeFile("tool", "x", true);
    tmp.makeDir("dir");
    tmp.makeLink("dirlink", "dir");
    tmp.makeLink("dangling", "missing");
    ASSERT_EQ(::mkfifo(text("fifo").c_str(), 0644), 0);

    struct Case {
        const char* name;
        file_type status;
        file_type symlinkStatus;
        // Not a mode: 1 stands for executable (folders count as such), 0 for not executable, and
        // 0xFFFF for an entry that was not found.
        std::uint32_t permissions;  // of status()
        bool exists;
    };
    // The two links tell the calls apart. status() follows, so "dirlink" is a directory and
    // "dangling" is not found, while symlink_status() stops at the link in both cases. exists()
    // agrees with status(), so a dangling link does not exist.
    const Case cases[] = {
        {"plain", file_type::regular, file_type::regular, 0, true},
        {"tool", file_type::regular, file_type::regular, 1, true},
        {"dir", file_type::directory, file_type::directory, 1, true},
        {"dirlink", file_type::directory, file_type::symlink, 1, true},
        {"dangling", file_type::not_found, file_type::symlink, 0xFFFF, false},
        {"fifo", file_type::fifo, file_type::fifo, 0, true},
        {"missing", file_type::not_found, file_type::not_found, 0xFFFF, false},
        // Below a regular file: ENOTDIR from the system, reported as not there.
        {"plain/below", file_type::not_found, file_type::not_found, 0xFFFF, false},
    };
    for (const auto& c : cases) {
        // Loaded with an unrelated error, so that finding none afterwards proves the call cleared
        // it. This goes for missing entries too: "not found" is an answer here, not a failure.
        std::error_code ec = posixError(EIO);
        file_status st = fs.status(at(c.name), ec);
        EXPECT_EQ(st.type, c.status) << c.name;
        EXPECT_EQ(st.permissions, c.permissions) << c.name;
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();

        ec = posixError(EIO);
        EXPECT_EQ(fs.symlink_status(at(c.name), ec).type, c.symlinkStatus) << c.name;
        EXPECT_FALSE(ec) << c.name;

        ec = posixError(EIO);
        EXPECT_EQ(fs.exists(at(c.name), ec), c.exists) << c.name;
        EXPECT_FALSE(ec) << c.name;
    }

    // The same answers for the names of one folder at once, and the base class's way (one
    // call each) agrees.
    std::vector<std::string> names;
    // symlink_status_in() gets names directly inside the folder, so "plain/below" is left out and
    // the other seven stay.
    for (const auto& c : cases)
        if (std::string(c.name).find('/') == std::string::npos)
            names.push_back(c.name);
    std::error_code inFolder;
    const std::vector<file_status> together = fs.symlink_status_in(at(), names, inFolder);
    EXPECT_FALSE(inFolder);
    // Naming the base class switches off virtual dispatch for this call, so its own body runs on
    // the same object and can be compared with the override.
    const std::vector<file_status> oneByOne = fs.base_filesystem::symlink_status_in(at(), names, inFolder);
    // Results belong to names by their index alone, so the lengths have to agree before the loop
    // may use [i] on all three.
    ASSERT_EQ(together.size(), names.size());
    ASSERT_EQ(oneByOne.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::error_code single;
        const file_status expected = fs.symlink_status(at(names[i]), single);
        EXPECT_EQ(together[i].type, expected.type) << names[i];
        EXPECT_EQ(together[i].modified, expected.modified) << names[i];
        EXPECT_EQ(oneByOne[i].type, expected.type) << names[i];
    }
    // A name missing inside the folder is a normal result, but a folder that is missing itself is
    // an error of the whole call.
    fs.symlink_status_in(at("missing"), names, inFolder);
    EXPECT_EQ(inFolder, posixError(ENOENT));

    // Any other failure is unknown with the system's error.
    std::error_code ec;
    // Longer than the 255 bytes that common Linux filesystems allow for one name, so the system
    // rejects the name instead of reporting it as absent.
    const path tooLong = at(std::string(300, 'n'));
    EXPECT_EQ(fs.status(tooLong, ec).type, file_type::unknown);
    EXPECT_EQ(ec, posixError(ENAMETOOLONG));
    // False with an error means that the question could not be answered. A caller who must know
    // that the entry is absent has to look at ec as well.
    EXPECT_FALSE(fs.exists(tooLong, ec));
    EXPECT_EQ(ec, posixError(ENAMETOOLONG));
}

TEST_F(FilesystemTest, ErrorCodesUseTheGenericCategoryAndSuccessIsCleared) {
    std::error_code ec;
    EXPECT_FALSE(fs.rmdir(at("missing"), ec));
    EXPECT_EQ(ec.category(), std::generic_category());
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_TRUE(ec == std::errc::no_such_file_or_directory);
    EXPECT_TRUE(fs.mkdir(at("d"), ec));
    EXPECT_EQ(ec.value(), 0);
    // clear() leaves value 0 in the system category, so this tells a cleared code from one that
    // was assigned 0 in the generic category.
    EXPECT_EQ(ec.category(), std::system_category());
}

TEST_F(FilesystemTest, MkdirAndSetExecutableErrorCodes) {
    tmp.writeFile("file", "x");
    tmp.makeDir("dir");
    tmp.makeLink("link", "file");

    struct MkdirCase {
        const char* name;
        bool result;
        int error;
    };
    // The system call says EEXIST for any name already taken; only a real directory there turns
    // that into success. Parents are not made, so "missing/child" fails with ENOENT.
    const MkdirCase mkdirCases[] = {
        {"dir", true, 0},       // already there
        {"new", true, 0},
        {"file", false, EEXIST},
        {"link", false, EEXIST},  // a link is not a directory, whatever it points to
        {"missing/child", false, ENOENT},
        {"file/child", false, ENOTDIR},
    };
    for (const auto& c : mkdirCases) {
        std::error_code ec = posixError(EIO);
        EXPECT_EQ(fs.mkdir(at(c.name), ec), c.result) << c.name;
        EXPECT_EQ(ec.value(), c.error) << c.name << ": " << ec.message();
    }
    // Folders and installed files get their modes whatever the umask says.
    const mode_t umask = ::umask(0);
    std::error_code open;
    EXPECT_TRUE(fs.mkdir(at("open"), open)) << open.message();
    ::umask(0077);
    EXPECT_TRUE(fs.mkdir(at("closed"), open)) << open.message();
    ::umask(umask);
    // "new" was made under the umask the test started with, "open" under 0 and "closed" under
    // 0077, which would cut a plain mkdir with 0755 down to 0700. All three must come out the
    // same.
    EXPECT_EQ(modeOf(text("new")) & 07777, 0755u);
    EXPECT_EQ(modeOf(text("open")) & 07777, 0755u);
    EXPECT_EQ(modeOf(text("closed")) & 07777, 0755u);

    struct ExecCase {
        const char* name;
        int error;
    };
    // Only regular files may be changed. The folder and the link, although the link leads to a
    // regular file, are refused with EINVAL; an entry that cannot be reached keeps the system's
    // error.
    const ExecCase execCases[] = {
        {"dir", EINVAL},
        {"link", EINVAL},  // not followed
        {"missing", ENOENT},
        {"file/below", ENOTDIR},
    };
    for (const auto& c : execCases) {
        std::error_code ec;
        EXPECT_FALSE(fs.set_executable(at(c.name), true, ec)) << c.name;
        EXPECT_EQ(ec, posixError(c.error)) << c.name << ": " << ec.message();
    }

    ASSERT_EQ(::chmod(text("file").c_str(), 0640), 0);
    std::error_code ec = posixError(EIO);
    EXPECT_TRUE(fs.set_executable(at("file"), true, ec));
    EXPECT_FALSE(ec);
    // The mode is set outright and not adjusted: adding the execute bits to 0640 would have given
    // 0751. In the same way 0777 becomes 0644 below, where taking the bits away would have left
    // 0666.
    EXPECT_EQ(modeOf(text("file")) & 07777, 0755u);
    EXPECT_EQ(fs.status(at("file"), ec).permissions, 1u);
    ASSERT_EQ(::chmod(text("file").c_str(), 0777), 0);
    EXPECT_TRUE(fs.set_executable(at("file"), false, ec));
    EXPECT_EQ(modeOf(text("file")) & 07777, 0644u);
}

TEST_F(FilesystemTest, PrivateFilesAreNeverReachedThroughALinkAndNeverBlock) {
    tmp.writeFile("victim", "mine");
    tmp.writeFile("plain", "data");
    tmp.makeDir("dir");
    tmp.makeLink("link", text("victim"));
    ASSERT_EQ(::mkfifo(text("fifo").c_str(), 0666), 0);

    struct Case {
        const char* name;
        const char* mode;
        int error;
    };
    // With "x" any existing name is EEXIST, a link included, as with O_CREAT and O_EXCL; without
    // it the link is refused as a link, ELOOP. A pipe can be opened for reading without a wait but
    // is no regular file, hence EINVAL. "q" is no mode at all, so it fails even for a file that
    // exists.
    const Case cases[] = {
        {"link", "rb", ELOOP},   {"link", "wb", ELOOP}, {"link", "wbx", EEXIST},
        {"fifo", "rb", EINVAL},  {"fifo", "wb", ENXIO}, // no reader: refused at once, not waited for
        {"dir", "rb", EINVAL},   {"plain", "wbx", EEXIST}, {"missing", "rb", ENOENT},
        {"missing/x", "wb", ENOENT}, {"plain", "q", EINVAL},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        file_handle file = fs.open_private_file(at(c.name), c.mode, ec);
        EXPECT_TRUE(file.empty()) << c.name << " " << c.mode;
        EXPECT_EQ(ec, posixError(c.error)) << c.name << " " << c.mode << ": " << ec.message();
        // Does nothing for the empty handle expected here, and releases the stream if an open
        // succeeded against expectation. It may overwrite ec, so it comes after the check.
        fs.close_file(file, ec);
    }
    // Had "wb" gone through the link, the victim would have been cut to zero length even without a
    // write.
    EXPECT_EQ(tmp.readFile("victim"), "mine");

    // A file written this way is the user's alone, whatever the umask.
    const mode_t umask = ::umask(0);
    std::error_code ec;
    file_handle file = fs.open_private_file(at("new"), "wbx", ec);
    ::umask(umask);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs.write_file(file, "abc", 3, ec));
    EXPECT_TRUE(fs.close_file(file, ec));
    // The file was created while the umask was 0, which takes no bits away, so 0600 must come from
    // the open itself.
    EXPECT_EQ(modeOf(text("new")) & 07777, 0600u);
    file = fs.open_private_file(at("new"), "rb", ec);
    std::string content;
    EXPECT_TRUE(fs.read_file(file, content, 10, ec));
    EXPECT_EQ(content, "abc");
    fs.close_file(file, ec);
}

TEST_F(FilesystemTest, FileSizeReadSymlinkAndLastWriteTime) {
    tmp.writeFile("five", "12345");
    tmp.makeDir("dir");
    // 200 + 1 + 200 + 5 = 406 characters. readlink cuts a target that does not fit its buffer
    // without reporting an error, so a short buffer would show up in the comparison below. The
    // target need not exist.
    const std::string longTarget = std::string(200, 'x') + "/" + std::string(200, 'y') + "/../z";
    tmp.makeLink("long", longTarget);

    std::error_code ec = posixError(EIO);
    EXPECT_EQ(fs.file_size(at("five"), ec), 5u);
    EXPECT_FALSE(ec);
    ec = posixError(EIO);
    // A folder gives the same number as a missing file, but without an error; only ec tells the
    // two apart.
    EXPECT_EQ(fs.file_size(at("dir"), ec), allOnes);
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs.file_size(at("missing"), ec), allOnes);
    EXPECT_EQ(ec, posixError(ENOENT));

    EXPECT_EQ(fs.read_symlink(at("long"), ec), path::fromUnixyPath(longTarget));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(fs.read_symlink(at("missing"), ec).empty());
    EXPECT_EQ(ec, posixError(ENOENT));
    // A regular file exists but is no link: EINVAL, as against ENOENT for a name that is not
    // there.
    EXPECT_TRUE(fs.read_symlink(at("five"), ec).empty());
    EXPECT_EQ(ec, posixError(EINVAL));

    // Microseconds, nanoseconds cut off; a preset error is left alone on success.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    // The access time is left as it is and the modification time becomes 1700000000.123456789 s.
    // Cut to microseconds that is 1700000000123456; rounding would end in 457.
    ASSERT_EQ(::utimensat(AT_FDCWD, text("five").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ec = posixError(EIO);
    auto when = fs.last_write_time(at("five"), ec);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count(),
              1700000000123456LL);
    // The cast above would hide leftover nanoseconds. Where the system clock counts them, an uncut
    // value would leave 789 here.
    EXPECT_EQ(when.time_since_epoch() % std::chrono::microseconds(1), std::chrono::system_clock::duration::zero());
    EXPECT_EQ(ec, posixError(EIO));
    // Needed because last_write_time() does not clear the code on success. On failure it returns
    // the epoch, which is also a possible file time, so the error decides.
    ec.clear();
    EXPECT_EQ(fs.last_write_time(at("missing"), ec), std::chrono::system_clock::time_point{});
    EXPECT_EQ(ec, posixError(ENOENT));
}

TEST_F(FilesystemTest, StreamOperations) {
    tmp.writeFile("data", "0123456789");
    std::error_code ec;

    file_handle missing = fs.open_file(at("missing"), "rb", ec);
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(ec, posixError(ENOENT));

    file_handle file = fs.open_file(at("data"), "rb", ec);
    ASSERT_FALSE(file.empty());
    EXPECT_FALSE(ec);

    // Reads, size and seeking leave a preset error alone on success.
    ec = posixError(EIO);
    // Shared by the reads below. Each one replaces the content and sets the length to what was
    // really read, so nothing of an earlier read stays behind.
    std::string buffer;
    EXPECT_TRUE(fs.read_file(file, buffer, 4, ec));
    EXPECT_EQ(buffer, "0123");
    EXPECT_EQ(fs.file_size(file, ec), 10u);
    EXPECT_TRUE(fs.read_file(file, buffer, 100, ec));  // the size query kept the position
    EXPECT_EQ(buffer, "456789");
    EXPECT_TRUE(fs.read_file(file, buffer, 100, ec));  // end of file: true and nothing
    EXPECT_EQ(buffer, "");
    EXPECT_TRUE(fs.set_file_pointer(file, 8, ec));
    EXPECT_TRUE(fs.read_file(file, buffer, 100, ec));
    EXPECT_EQ(buffer, "89");
    EXPECT_EQ(ec, posixError(EIO));

    // The cap is not the size: a read takes what there is up to it, whether the file is
    // larger than a read's first piece or says its size is 0 (/proc).
    std::string large(300 * 1024, 'x');
    // Breaks the run of x at uneven places with changing letters ('a' at 0, 'j' at 997, since 997
    // % 26 is 9), so a piece that is repeated or put in the wrong order changes the text and not
    // just its length.
    for (std::size_t i = 0; i < large.size(); i += 997)
        large[i] = static_cast<char>('a' + i % 26);
    tmp.writeFile("large", large);
    // The file has 307200 bytes. The caps lie above that, below it and exactly on it; the last
    // must return the whole file without taking the reached cap for an error.
    struct {
        std::string path;
        std::size_t cap;
        std::size_t expected; // 0: the whole of `large`
    } reads[] = {{at("large").toUnixyPath(), 1 << 20, 0},
                 {at("large").toUnixyPath(), 100 * 1024, 100 * 1024},
                 {at("large").toUnixyPath(), large.size(), 0}};
    // The file is opened anew for each cap, so every read starts at position 0.
    for (const auto& r : reads) {
        file_handle f = fs.open_file(tarnex::filesystem::path::fromUnixyPath(r.path), "rb", ec);
        ASSERT_FALSE(f.empty());
        EXPECT_TRUE(fs.read_file(f, buffer, r.cap, ec));
        EXPECT_EQ(buffer, r.expected == 0 ? large : large.substr(0, r.expected)) << r.cap;
        EXPECT_TRUE(fs.close_file(f, ec));
    }
    file_handle status = fs.open_file(tarnex::filesystem::path::fromUnixyPath("/proc/self/status"), "rb", ec);
    ASSERT_FALSE(status.empty());
    EXPECT_TRUE(fs.read_file(status, buffer, 1 << 20, ec));
    // The text differs from run to run, so the test looks for one field that Linux lists for an
    // ordinary process, with the newline in front to match it at the start of a line only.
    EXPECT_NE(buffer.find("\nVmRSS:"), std::string::npos) << buffer.size();
    EXPECT_TRUE(fs.close_file(status, ec));

    // A stream opened for writing only cannot be read: EIO.
    file_handle writeOnly = fs.open_file(at("writeOnly"), "wb", ec);
    ASSERT_FALSE(writeOnly.empty());
    EXPECT_FALSE(fs.read_file(writeOnly, buffer, 4, ec));
    EXPECT_EQ(ec, posixError(EIO));
    EXPECT_TRUE(fs.close_file(writeOnly, ec));

    file_handle out = fs.open_file(at("out"), "wb", ec);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(fs.write_file(out, "abc", 3, ec));
    EXPECT_TRUE(fs.close_file(out, ec));
    // close_file() empties the caller's handle, so the object itself records that the stream is
    // gone. A repeated close then has nothing to release and succeeds.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tmp.readFile("out"), "abc");

    EXPECT_TRUE(fs.close_file(file, ec));
    EXPECT_TRUE(file.empty());
    EXPECT_FALSE(ec);
    EXPECT_TRUE(fs.close_file(file, ec));  // closed already

    // An empty handle is an invalid argument, except for an empty write.
    file_handle none;
    ec.clear();
    EXPECT_FALSE(fs.read_file(none, buffer, 1, ec));
    EXPECT_EQ(ec, posixError(EINVAL));
    // Cleared so that the EINVAL expected next comes from this call and is not left over from the
    // one before.
    ec.clear();
    EXPECT_FALSE(fs.write_file(none, "x", 1, ec));
    EXPECT_EQ(ec, posixError(EINVAL));
    ec.clear();
    EXPECT_TRUE(fs.write_file(none, "x", 0, ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs.set_file_pointer(none, 0, ec));
    EXPECT_EQ(ec, posixError(EINVAL));
    ec.clear();
    EXPECT_EQ(fs.file_size(none, ec), allOnes);
    EXPECT_EQ(ec, posixError(EINVAL));
}

// fclose that fails still releases the stream: the handle is emptied, so no second fclose
// (a use after free) can follow. /dev/full fails the flush of the buffered bytes.
TEST_F(FilesystemTest, FailedCloseEmptiesTheHandle) {
    std::error_code ec;
    file_handle full = fs.open_file(path::fromUnixyPath("/dev/full"), "wb", ec);
    ASSERT_FALSE(full.empty()) << ec.message();
    // Succeeds although the device takes nothing, because eight bytes stay in the stream's buffer.
    // A caller who ignores the result of the close would believe they were written.
    EXPECT_TRUE(fs.write_file(full, "buffered", 8, ec));
    EXPECT_FALSE(fs.close_file(full, ec));
    EXPECT_EQ(ec, posixError(ENOSPC));
    EXPECT_TRUE(full.empty());
    ec.clear();
    // The error is reported once, by the close that lost the data; closing the emptied handle
    // again is a plain success.
    EXPECT_TRUE(fs.close_file(full, ec));
    EXPECT_FALSE(ec);
}

TEST_F(FilesystemTest, RemoveAndRecursiveRemove) {
    std::error_code ec = posixError(EIO);
    // An entry that is already gone counts as removed, unlike with rmdir(), which reports ENOENT.
    EXPECT_TRUE(fs.remove(at("missing"), ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(fs.recursive_remove(at("missing"), ec));
    EXPECT_FALSE(ec);

    tmp.writeFile("file", "x");
    EXPECT_TRUE(fs.remove(at("file"), ec));
    EXPECT_FALSE(fs.exists(at("file"), ec));

    tmp.makeDir("full/sub");
    tmp.writeFile("full/x", "x");
    // remove() takes a single entry and leaves a folder with contents in place; only
    // recursive_remove() empties it first.
    EXPECT_FALSE(fs.remove(at("full"), ec));
    EXPECT_EQ(ec, posixError(ENOTEMPTY));

    // Links are removed, never followed: neither the one given nor those found inside.
    tmp.writeFile("target/keep", "k");
    tmp.makeLink("linkToDir", "target");
    // Leads out of the tree. If the removal went through this link, target/keep would be missing
    // at the end of the test.
    tmp.makeLink("tree/a/inner", tmp / "target");
    tmp.writeFile("tree/a/b/c", "c");
    tmp.makeDir("tree/empty");
    ec = posixError(EIO);
    EXPECT_TRUE(fs.recursive_remove(at("linkToDir"), ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs.symlink_status(at("linkToDir"), ec).type, file_type::not_found);
    EXPECT_TRUE(fs.recursive_remove(at("tree"), ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs.exists(at("tree"), ec));
    EXPECT_EQ(tmp.readFile("target/keep"), "k");
}

TEST_F(FilesystemTest, RecursiveRemoveGoesOnAfterAFailureAndReportsTheFirst) {
    tmp.writeFile("tree/a", "a");
    tmp.writeFile("tree/b", "b");
    tmp.writeFile("tree/sub/c", "c");
    FaultyFilesystem faulty;
    // Each fault is tied to one path, so just these two files resist and the rest of the tree can
    // still be removed.
    faulty.inject({FaultyFilesystem::Op::remove_impl, EACCES, 0, at("tree/b")});
    faulty.inject({FaultyFilesystem::Op::remove_impl, EPERM, 0, at("tree/sub/c")});

    std::error_code ec;
    EXPECT_FALSE(faulty.recursive_remove(at("tree"), ec));
    // The order in which a folder lists its entries is not fixed, so either of the two failures
    // may be the first.
    EXPECT_TRUE(ec == posixError(EACCES) || ec == posixError(EPERM)) << ec.message();
    // Everything else went.
    EXPECT_FALSE(fs.exists(at("tree/a"), ec));
    EXPECT_TRUE(fs.exists(at("tree/b"), ec));
    EXPECT_TRUE(fs.exists(at("tree/sub/c"), ec));
    // One call for each of the files a, b and sub/c: a failure neither ends the walk nor leads to
    // a second try.
    EXPECT_EQ(faulty.calls(FaultyFilesystem::Op::remove_impl), 3);
}

TEST_F(FilesystemTest, RecursiveMkdir) {
    tmp.makeDir("exists");
    tmp.writeFile("file", "x");
    std::error_code ec = posixError(EIO);
    EXPECT_TRUE(fs.recursive_mkdir(at("exists"), ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(fs.recursive_mkdir(at("a/b/../c/d"), ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs.status(at("a/c/d"), ec).type, file_type::directory);
    // The ".." is resolved in the text before anything is created, so a/b/../c/d is made as a/c/d
    // and a/b never appears on disk.
    EXPECT_EQ(fs.status(at("a/b"), ec).type, file_type::not_found);

    EXPECT_FALSE(fs.recursive_mkdir(at("file/x/y"), ec));
    EXPECT_EQ(ec, posixError(ENOTDIR));
    // mkdir() answers EEXIST for a file in the way; here the same situation is ENOTDIR, as it is
    // when the file stands further up the path.
    EXPECT_FALSE(fs.recursive_mkdir(at("file"), ec));
    EXPECT_EQ(ec, posixError(ENOTDIR));

    // A link to a directory counts as the directory.
    tmp.makeLink("viaLink", "exists");
    EXPECT_TRUE(fs.recursive_mkdir(at("viaLink/new"), ec));
    EXPECT_EQ(fs.status(at("exists/new"), ec).type, file_type::directory);

    // Being a local, it is destroyed before the fixture's members, so the process has left the
    // temporary folder by the time tmp goes.
    CwdGuard cwd;
    ASSERT_TRUE(fs.chdir(at("exists"), ec)) << ec.message();
    EXPECT_TRUE(fs.recursive_mkdir(path::fromUnixyPath("rel/deeper"), ec));
    EXPECT_EQ(fs.status(at("exists/rel/deeper"), ec).type, file_type::directory);
}

TEST_F(FilesystemTest, CopyFileThroughATemporary) {
    tmp.writeFile("src", std::string(100000, 's'), true);
    std::error_code ec = posixError(EIO);
    EXPECT_TRUE(fs.copy_file(at("src"), at("copy"), false, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(tmp.readFile("copy"), std::string(100000, 's'));
    // The source is executable, yet the copy is not: the execute bits follow the argument, not the
    // source. With true, all three are set.
    EXPECT_EQ(modeOf(text("copy")) & 0111, 0u);
    EXPECT_TRUE(fs.copy_file(at("src"), at("tool"), true, ec));
    EXPECT_EQ(modeOf(text("tool")) & 0111, 0111u);

    // With nothing to read there is nothing to write, but the destination must be created all the
    // same.
    tmp.writeFile("empty", "");
    EXPECT_TRUE(fs.copy_file(at("empty"), at("emptyCopy"), false, ec));
    EXPECT_EQ(tmp.readFile("emptyCopy"), "");

    EXPECT_FALSE(fs.copy_file(at("missing"), at("never"), false, ec));
    EXPECT_EQ(ec, posixError(ENOENT));
    EXPECT_FALSE(fs.exists(at("never.tmp"), ec));
    // A copy does not create the destination's folder; the caller has to do that first.
    EXPECT_FALSE(fs.copy_file(at("src"), at("noDir/x"), false, ec));
    EXPECT_EQ(ec, posixError(ENOENT));
}

TEST_F(FilesystemTest, CopyFileReplacesTheDestinationByRename) {
    tmp.writeFile("src", "new content");
    tmp.writeFile("dest", "old");
    // A reader that has the old destination open keeps seeing the old file: it was replaced,
    // not rewritten in place.
    int reader = ::open(text("dest").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(reader, &before), 0);

    std::error_code ec;
    EXPECT_TRUE(fs.copy_file(at("src"), at("dest"), false, ec));
    EXPECT_EQ(tmp.readFile("dest"), "new content");
    char old[8] = {};
    // The descriptor still refers to the old inode, so it reads the old three bytes although the
    // name now leads elsewhere. The buffer is zeroed and longer than that, which ends the text for
    // the comparison below.
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), 3);
    EXPECT_STREQ(old, "old");
    struct stat after {};
    ASSERT_EQ(::stat(text("dest").c_str(), &after), 0);
    // Conclusive only because reader is still open: the old inode is kept alive by it, so its
    // number cannot have been given to the new file.
    EXPECT_NE(after.st_ino, before.st_ino);
    ::close(reader);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(FilesystemTest, FailedCopyLeavesTheDestinationAndNoTemporary) {
    tmp.writeFile("src", std::string(100000, 'n'));
    tmp.writeFile("dest", "old");

    struct Case {
        const char* what;
        FaultyFilesystem::Fault fault;
    };
    // The number in a fault is the call that fails. There is a second write because 100000 bytes
    // are copied in more than one piece, and the second close is the temporary's, since the source
    // is closed first.
    const Case cases[] = {
        {"second write", {FaultyFilesystem::Op::write_file, ENOSPC, 2}},
        {"read", {FaultyFilesystem::Op::read_file, EIO, 1}},
        {"closing the temporary", {FaultyFilesystem::Op::close_file, ENOSPC, 2}},
        {"set_executable", {FaultyFilesystem::Op::set_executable, EPERM}},
        {"rename", {FaultyFilesystem::Op::rename, EXDEV}},
    };
    for (const auto& c : cases) {
        FaultyFilesystem faulty;
        faulty.inject(c.fault);
        std::error_code ec;
        EXPECT_FALSE(faulty.copy_file(at("src"), at("dest"), false, ec)) << c.what;
        EXPECT_EQ(ec, posixError(c.fault.error)) << c.what << ": " << ec.message();
        // The destination changes only through the rename, so any earlier failure leaves it whole.
        // That includes the close: buffered bytes may be refused only then, and a rename after it
        // would put a short file in place.
        EXPECT_EQ(tmp.readFile("dest"), "old") << c.what;
        EXPECT_EQ(temporaries(), std::vector<std::string>{}) << c.what;
        // Both streams were closed.
        EXPECT_EQ(faulty.calls(FaultyFilesystem::Op::close_file), 2) << c.what;
    }

    // The temporary could not be created: nothing is touched, the source is closed.
    FaultyFilesystem faulty;
    faulty.inject({FaultyFilesystem::Op::open_private_file, EACCES});
    std::error_code ec;
    EXPECT_FALSE(faulty.copy_file(at("src"), at("dest"), false, ec));
    EXPECT_EQ(ec, posixError(EACCES));
    EXPECT_EQ(faulty.calls(FaultyFilesystem::Op::close_file), 1);
    // No temporary came into being, so there is none to clean up. Deleting the name anyway could
    // hit an entry that this copy did not make.
    EXPECT_EQ(faulty.calls(FaultyFilesystem::Op::remove_impl), 0);
}

TEST_F(FilesystemTest, CanonicalResolvesLinksItself) {
    tmp.makeDir("real/sub");
    tmp.makeLink("rel", "real/sub/../sub");
    tmp.makeLink("abs", text("real"));
    tmp.makeLink("real/sub/up", "..");

    struct Case {
        const char* input;
        const char* expected;
    };
    // Traced for "rel/up/sub/./up": rel leads to real/sub, up from there to real, sub to real/sub,
    // the dot changes nothing, and up leads to real again. A link's relative target is taken from
    // the folder holding the link, not from the working directory.
    const Case cases[] = {
        {"rel", "real/sub"},
        {"abs/sub", "real/sub"},
        {"rel/up/sub/./up", "real"},
        {"real/../real", "real"},
    };
    for (const auto& c : cases) {
        std::error_code ec = posixError(EIO);
        EXPECT_EQ(fs.canonical(at(c.input), ec), at(c.expected)) << c.input;
        EXPECT_FALSE(ec) << c.input << ": " << ec.message();
    }

    CwdGuard cwd;
    std::error_code ec;
    ASSERT_TRUE(fs.chdir(at("real"), ec));
    // Relative input starts at the working directory: sub/up is real/sub/.., and the result is the
    // absolute path of real.
    EXPECT_EQ(fs.canonical(path::fromUnixyPath("sub/up"), ec), at("real"));

    EXPECT_TRUE(fs.canonical(at("missing/x"), ec).empty());
    EXPECT_EQ(ec, posixError(ENOENT));
}

TEST_F(FilesystemTest, CanonicalOfALinkLoopIsELOOP) {
    tmp.makeLink("a", "b");
    tmp.makeLink("b", "a");
    std::error_code ec;
    EXPECT_TRUE(fs.canonical(at("a/x"), ec).empty());
    EXPECT_EQ(ec, posixError(ELOOP));

    // A chain of 40 links is still resolved.
    tmp.makeDir("end");
    std::string next = "end";
    // chain0 points to "end" and each later link to the one before, so starting at chain39 takes
    // exactly 40 steps. That is also the number of links Linux follows in one lookup before it
    // answers ELOOP.
    for (int i = 0; i < 40; ++i) {
        std::string name = "chain" + std::to_string(i);
        tmp.makeLink(name, next);
        next = name;
    }
    EXPECT_EQ(fs.canonical(at(next), ec), at("end")) << ec.message();
}

// The walk itself must stop, also when status() does not see the loop (the links changed
// between the two, or a filesystem that answers differently).
TEST_F(FilesystemTest, CanonicalBoundsItsOwnLinkWalk) {
    // Only status() is replaced. The links on disk still form the loop and can still be read, but
    // the ELOOP that status() would otherwise report no longer stops the walk early.
    class StatusSaysDirectory : public posix_filesystem {
    public:
        file_status status(const path&, std::error_code& ec) override {
            ec.clear();
            return {file_type::directory, 1};
        }
    };
    tmp.makeLink("a", "b");
    tmp.makeLink("b", "a");
    StatusSaysDirectory lying;
    std::error_code ec;
    EXPECT_TRUE(lying.canonical(at("a"), ec).empty());
    EXPECT_EQ(ec, posixError(ELOOP));
}

TEST_F(FilesystemTest, WeaklyCanonical) {
    tmp.makeDir("real");
    tmp.makeLink("link", "real");
    struct Case {
        path input;
        path expected;
    };
    // The existing front part is resolved through the links and the rest is tidied as text. For
    // "link/missing/.././other/./x" style input, link becomes real, "missing/.." cancels out and
    // the dot drops, which leaves real/other/x. An empty path stays empty without an error.
    const Case cases[] = {
        {at("link/missing/deeper"), at("real/missing/deeper")},
        {at("link/missing/../other/./x"), at("real/other/x")},
        {at("link"), at("real")},
        {path::fromUnixyPath("/nonexistent-zorvane/a/../b"), path::fromUnixyPath("/nonexistent-zorvane/b")},
        {path::fromUnixyPath("/"), path::fromUnixyPath("/")},
        {path(), path()},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        EXPECT_EQ(fs.weakly_canonical(c.input, ec), c.expected) << c.input;
        EXPECT_FALSE(ec) << c.input << ": " << ec.message();
    }

    FaultyFilesystem faulty;
    // An entry that cannot be examined must not pass for a missing one. Otherwise the unresolved
    // name would be returned as if it were canonical.
    faulty.inject({FaultyFilesystem::Op::status, EIO, 0, at("real")});
    std::error_code ec;
    EXPECT_TRUE(faulty.weakly_canonical(at("real/missing"), ec).empty());
    EXPECT_EQ(ec, posixError(EIO));
}

TEST_F(FilesystemTest, RelativeAndIsInSubtree) {
    tmp.makeDir("a/b/c");
    tmp.makeDir("a/d");
    tmp.makeDir("a/bc");
    tmp.makeLink("alias", "a");
    std::error_code ec = posixError(EIO);
    EXPECT_EQ(fs.relative(at("a/b/c"), at("a/d"), ec), path::fromUnixyPath("../b/c"));
    EXPECT_FALSE(ec);
    // alias resolves to a, so both sides are the same folder. The answer for that is an empty path
    // without an error, where std::filesystem::relative would give ".".
    EXPECT_TRUE(fs.relative(at("a/b"), at("alias/b"), ec).empty());
    // Parts of the path that do not exist yet are allowed.
    EXPECT_EQ(fs.relative(at("a/b/new/file"), at("a"), ec), path::fromUnixyPath("b/new/file"));
    EXPECT_EQ(fs.relative(at("a"), at("a/b/c"), ec), path::fromUnixyPath("../.."));

    // Roots that differ cannot be related.
    const path drive = path::fromWindowsPath("Q:\\zorvane-missing");
    // On failure the first path comes back unchanged, so the result alone does not show that
    // nothing was worked out; ec does.
    EXPECT_EQ(fs.relative(drive, at("a"), ec), drive);
    EXPECT_EQ(ec, posixError(ENOENT));

    FaultyFilesystem faulty;
    // Hits a/d once as the base and once on the way to the path itself, so that a failure on
    // either side is covered.
    faulty.inject({FaultyFilesystem::Op::status, EIO, 0, at("a/d")});
    EXPECT_EQ(faulty.relative(at("a/b/c"), at("a/d"), ec), at("a/b/c"));
    EXPECT_EQ(ec, posixError(EIO));
    EXPECT_EQ(faulty.relative(at("a/d/x"), at("a"), ec), at("a/d/x"));
    EXPECT_EQ(ec, posixError(EIO));

    struct Case {
        const char* root;
        const char* candidate;
        bool inside;
    };
    // "a/bc" begins with the text "a/b" but is no entry below it, so whole path parts must be
    // compared. The last row resolves to a/d, which lies outside a/b/c although the candidate
    // begins with that path.
    const Case cases[] = {
        {"a", "a", true},
        {"a", "a/b/c", true},
        {"a", "alias/b/new", true},
        {"a/b", "a/bc", false},
        {"a/b", "a", false},
        {"a/b/c", "a/b/c/../../d", false},
    };
    for (const auto& c : cases) {
        ec.clear();
        EXPECT_EQ(fs.is_in_subtree(at(c.root), at(c.candidate), ec), c.inside) << c.root << " / " << c.candidate;
        EXPECT_FALSE(ec) << c.root << " / " << c.candidate;
    }
    // A candidate that cannot be examined counts as outside, so a caller who looks only at the
    // result gets the stricter answer.
    EXPECT_FALSE(faulty.is_in_subtree(at("a"), at("a/d"), ec));
    EXPECT_EQ(ec, posixError(EIO));
}

TEST_F(FilesystemTest, AbsolutePathsAndTheWorkingDirectory) {
    tmp.makeDir("base/sub");
    tmp.makeLink("baseLink", "base");
    std::error_code ec = posixError(EIO);
    EXPECT_EQ(fs.absolute_path(at("baseLink/sub"), ec), at("base/sub"));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(fs.absolute_path(at("missing"), ec).empty());
    EXPECT_EQ(ec, posixError(ENOENT));

    ec.clear();
    EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("x/y"), at("baseLink"), ec), at("base/x/y"));
    // An absolute path does not need the base, so a missing one does not matter. In the next call
    // it does: the relative path is returned unchanged, with ENOENT.
    EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("/etc"), at("missing"), ec), path::fromUnixyPath("/etc"));
    EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("x"), at("missing"), ec), path::fromUnixyPath("x"));
    EXPECT_EQ(ec, posixError(ENOENT));

    CwdGuard cwd;
    EXPECT_TRUE(fs.chdir(at("baseLink"), ec));
    // Entered through the link, but reported as the real folder.
    EXPECT_EQ(fs.getcwd(ec), at("base"));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs.chdir(at("missing"), ec));
    EXPECT_EQ(ec, posixError(ENOENT));
}

TEST_F(FilesystemTest, WritabilitySpaceAndResize) {
    tmp.writeFile("file", "x");
    std::error_code ec = posixError(EIO);
    EXPECT_TRUE(fs.is_writable(at("file"), ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs.is_writable(at("missing"), ec));
    EXPECT_EQ(ec, posixError(ENOENT));
    // The nearest existing ancestor decides.
    EXPECT_TRUE(fs.recursive_is_writable(at("missing/deeper/x"), ec));

    // The path does not exist, so the figures are those of the filesystem that holds the nearest
    // folder above it.
    space_info here = fs.space(at("missing/deeper"), ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(here.valid);
    EXPECT_GT(here.capacity, 0u);
    // Free space may include blocks reserved for the superuser, and available space does not, so
    // the three figures can only go down in this order.
    EXPECT_GE(here.capacity, here.free);
    EXPECT_GE(here.free, here.available);
    FaultyFilesystem faulty;
    faulty.inject({FaultyFilesystem::Op::status, EIO});
    space_info failed = faulty.space(at("file"), ec);
    // A capacity of 0 alone could be read as a full disk; the valid flag marks that there are no
    // figures.
    EXPECT_FALSE(failed.valid);
    EXPECT_EQ(failed.capacity, 0u);
    EXPECT_EQ(ec, posixError(EIO));

    // The old content is not kept: the file held "x" and afterwards has 4096 zero bytes, the first
    // one included. A file that does not exist is created, but its folder is not.
    EXPECT_TRUE(fs.resize(at("file"), 4096, ec)) << ec.message();
    EXPECT_EQ(tmp.readFile("file"), std::string(4096, '\0'));
    EXPECT_TRUE(fs.resize(at("grown"), 3, ec));
    EXPECT_EQ(tmp.readFile("grown"), std::string(3, '\0'));
    EXPECT_TRUE(fs.resize(at("file"), 0, ec));
    EXPECT_EQ(tmp.readFile("file"), "");
    EXPECT_FALSE(fs.resize(at("missing/x"), 1, ec));
    EXPECT_EQ(ec, posixError(ENOENT));
}

TEST(TempDirectoryPath, FirstVariableSetWins) {
    const char* names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    // The optional keeps "not set" apart from "set but empty". temp_directory_path() treats the
    // two differently, and the restoring at the end has to bring back the right one.
    std::optional<std::string> saved[4];
    for (int i = 0; i < 4; ++i) {
        // Copied into a string before unsetenv, because the pointer from getenv need not stay
        // valid once the environment changes.
        if (const char* v = std::getenv(names[i]))
            saved[i] = v;
        ::unsetenv(names[i]);
    }

    posix_filesystem fs;
    std::error_code ec = posixError(EIO);
    EXPECT_EQ(fs.temp_directory_path(ec), path::fromUnixyPath("/tmp"));
    EXPECT_FALSE(ec);
    ::setenv("TEMPDIR", "/from/tempdir", 1);
    // The variables are set from the back of the list towards the front and the earlier ones stay
    // set, so each new value has to win over a lower one.
    EXPECT_EQ(fs.temp_directory_path(ec), path::fromUnixyPath("/from/tempdir"));
    ::setenv("TMP", "/from/tmp", 1);
    EXPECT_EQ(fs.temp_directory_path(ec), path::fromUnixyPath("/from/tmp"));
    // Set counts, even when empty.
    ::setenv("TMPDIR", "", 1);
    EXPECT_TRUE(fs.temp_directory_path(ec).empty());

    for (int i = 0; i < 4; ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

// The service writes nothing anywhere: the update's apply step logs the links it makes.
TEST_F(FilesystemTest, SymlinkWritesNoDiagnostics) {
    std::error_code ec;
    testsupport::LogCapture log;
    testing::internal::CaptureStderr();
    // The link to create comes first and its target second, the reverse of the system call
    // symlink(2). The target is stored as given and need not exist.
    EXPECT_TRUE(fs.symlink(at("link"), path::fromUnixyPath("../some target"), ec));
    // Made while the capture is running, so that a failure is shown to be silent too. The existing
    // link is not replaced, as the last check of this test confirms.
    EXPECT_FALSE(fs.symlink(at("link"), path::fromUnixyPath("other"), ec));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ec, posixError(EEXIST));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(fs.read_symlink(at("link"), ec), path::fromUnixyPath("../some target"));
}

TEST_F(FilesystemTest, RenameMovesAndReplaces) {
    tmp.writeFile("a", "A");
    tmp.writeFile("b", "B");
    std::error_code ec = posixError(EIO);
    EXPECT_TRUE(fs.rename(at("a"), at("b"), ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(tmp.readFile("b"), "A");
    // The first rename took "a" away, so this one has no source.
    EXPECT_FALSE(fs.rename(at("a"), at("c"), ec));
    EXPECT_EQ(ec, posixError(ENOENT));
}

// A filesystem that implements nothing answers every slot with a failure and ENOTSUP.
TEST(BaseFilesystem, DefaultSlotsAreNotSupported) {
    base_filesystem bare;
    const path p = path::fromUnixyPath("/x");
    file_handle handle;
    std::string buffer;
    // Takes ec by reference, so it sees what the call among its arguments has just stored there.
    // Clearing it at the end keeps the ENOTSUP of one slot from passing for the answer of the
    // next.
    auto check = [](const char* name, bool failedAsExpected, std::error_code& ec) {
        EXPECT_TRUE(failedAsExpected) << name;
        EXPECT_EQ(ec, posixError(ENOTSUP)) << name;
        ec.clear();
    };
    std::error_code ec;
    check("exists", !bare.exists(p, ec), ec);
    file_status st = bare.status(p, ec);
    check("status", st.type == file_type::unknown && st.permissions == 0xFFFF, ec);
    st = bare.symlink_status(p, ec);
    check("symlink_status", st.type == file_type::unknown && st.permissions == 0xFFFF, ec);
    check("file_size", bare.file_size(p, ec) == allOnes, ec);
    check("read_symlink", bare.read_symlink(p, ec).empty(), ec);
    check("is_writable", !bare.is_writable(p, ec), ec);
    check("open_directory", bare.open_directory(p, ec) == nullptr, ec);
    space_info space = bare.space(p, ec);
    check("space", !space.valid && space.capacity == 0 && space.free == 0 && space.available == 0, ec);
    check("resize", !bare.resize(p, 1, ec), ec);
    check("temp_directory_path", bare.temp_directory_path(ec).empty(), ec);
    check("getcwd", bare.getcwd(ec).empty(), ec);
    check("chdir", !bare.chdir(p, ec), ec);
    check("absolute_path", bare.absolute_path(p, ec).empty(), ec);
    check("mkdir", !bare.mkdir(p, ec), ec);
    check("rmdir", !bare.rmdir(p, ec), ec);
    check("rename", !bare.rename(p, p, ec), ec);
    check("symlink", !bare.symlink(p, p, ec), ec);
    check("set_executable", !bare.set_executable(p, true, ec), ec);
    check("last_write_time", bare.last_write_time(p, ec) == std::chrono::system_clock::time_point{}, ec);
    check("open_file", bare.open_file(p, "rb", ec).empty(), ec);
    check("file_size(handle)", bare.file_size(handle, ec) == allOnes, ec);
    // Here even an empty handle fails to close, whereas posix_filesystem accepts it: success for a
    // handle that is already closed is the implementation's doing, not the base class's.
    check("close_file", !bare.close_file(handle, ec), ec);
    check("read_file", !bare.read_file(handle, buffer, 1, ec), ec);
    check("write_file", !bare.write_file(handle, "x", 1, ec), ec);
    check("set_file_pointer", !bare.set_file_pointer(handle, 0, ec), ec);
    check("remove_impl", !bare.remove_impl(p, ec), ec);
    // The higher operations are built on the slots and fail with them.
    check("copy_file", !bare.copy_file(p, p, false, ec), ec);
    check("recursive_mkdir", !bare.recursive_mkdir(p, ec), ec);
    check("canonical", bare.canonical(p, ec).empty(), ec);
}

} // namespace
