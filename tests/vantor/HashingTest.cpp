/*
 * Checks SHA-1 digests and the cache of file digests built on them. The digest tests compare known
 * vectors fed whole and in pieces. The cache tests share a temporary folder and a filesystem that
 * can be told to fail: they write a file, pin its last write time, ask for a digest, then change
 * the content or the time to see whether the cached digest or a fresh one comes back. Tests that
 * look at a saved cache file let the cacher go out of scope first, because its destructor does the
 * saving.
 */
#include "vantor/SHA1.h"
#include "vantor/Sha1Cacher.h"

#include "logging/Log.h"
#include "support/FaultyFilesystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using vantor::SHA1;

// Digest of zero bytes.
const char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

TEST(SHA1, KnownVectorsInOneGoAndInPieces) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", kEmptyDigest},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 60));
        SHA1 whole;
        whole.update(c.input);
        EXPECT_EQ(whole.final(), c.digest);

        SHA1 pieces;
        // SHA-1 works on 64-byte blocks and 4093 leaves a remainder of 61, so the cuts fall at
        // shifting places inside the blocks. The million bytes make 244 full pieces and one of
        // 1308. The empty input skips the loop altogether.
        for (std::size_t i = 0; i < c.input.size(); i += 4093)
            pieces.update(c.input.data() + i, std::min<std::size_t>(4093, c.input.size() - i));
        // A null pointer must be ignored even with a length of 17, and so must a valid pointer
        // with length 0. Either one changing the state would spoil the digest below.
        pieces.update(nullptr, 17);
        pieces.update(c.input.data(), 0);
        EXPECT_EQ(pieces.final(), c.digest);
    }
}

TEST(SHA1, FinalStartsAFreshDigest) {
    SHA1 sha;
    sha.update(std::string("abc"));
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Nothing was fed since the last final(), so the empty digest shows that final() itself resets
    // the state.
    EXPECT_EQ(sha.final(), kEmptyDigest);
    sha.update(std::string("abc"));
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1, FromFileHashesTheWholeFileAndAMissingOneAsEmpty) {
    testsupport::TempDir dir;
    std::string big;
    for (int i = 0; i < 300000; ++i)
        big += static_cast<char>(i * 7 + (i >> 8));
    dir.writeFile("big.bin", big);
    dir.writeFile("empty", "");
    SHA1 expected;
    expected.update(big);
    EXPECT_EQ(SHA1::from_file(dir / "big.bin"), expected.final());
    EXPECT_EQ(SHA1::from_file(dir / "empty"), kEmptyDigest);
    // A missing file and an empty one give the same digest, so a caller cannot tell them apart by
    // it.
    EXPECT_EQ(SHA1::from_file(dir / "missing"), kEmptyDigest);
}

using tarnex::filesystem::path;
using testsupport::FaultyFilesystem;
using vantor::Sha1Cacher;

std::string sha1Of(const std::string& data) {
    SHA1 sha;
    sha.update(data);
    return sha.final();
}

// Last write time in microseconds, the unit of the cache. lstat takes the time of a link itself,
// matching setMtime, which does not follow links either.
std::int64_t mtimeMicros(const std::string& file) {
    struct stat st;
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    // Nanoseconds are cut, not rounded: 1700000000 s and 1999 ns give 1700000000000001.
    return std::int64_t{st.st_mtim.tv_sec} * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// Sets both the access and the write time. A failed ASSERT ends only this helper; the calling test
// runs on.
void setMtime(const std::string& file, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Collects the log lines written while it lives.
class CapturedLog {
public:
    // The handler keeps a pointer to this object, so it must be replaced before the members go.
    CapturedLog() {
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Leaves a handler that drops lines; the one that was set before the capture is not put back.
    ~CapturedLog() { logging::setLogHandler([](std::string_view) {}); }
    // Finds the text anywhere within a single line, so callers need not know the line header.
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class Sha1CacherTest : public ::testing::Test {
protected:
    path at(const std::string& relative) { return path::fromUnixyPath(dir / relative); }

    testsupport::TempDir dir;
    // The cachers work on this very object, so faults set or cleared after a cacher is built still
    // take effect, and calls() counts what it did.
    FaultyFilesystem fs;
};

TEST_F(Sha1CacherTest, HashesAgainOnlyWhenTheLastWriteTimeChanges) {
    dir.writeFile("root/bin/tool", "version 1");
    setMtime(dir / "root/bin/tool", 1700000000);
    Sha1Cacher cacher(fs);
    // The key names the cache entry and is what the cache file stores; the other argument is where
    // the content is read.
    path key = path::fromAbstractPath("bin/tool");
    EXPECT_EQ(cacher.getHash(at("root/bin/tool"), key), sha1Of("version 1"));

    // Same time, new content: the cached digest stands, so the file was not read again.
    dir.writeFile("root/bin/tool", "version 2");
    // Writing moved the time forward. Without putting it back the next call would hash again.
    setMtime(dir / "root/bin/tool", 1700000000);
    EXPECT_EQ(cacher.getHash(at("root/bin/tool"), key), sha1Of("version 1"));

    setMtime(dir / "root/bin/tool", 1700000001);
    EXPECT_EQ(cacher.getHash(at("root/bin/tool"), key), sha1Of("version 2"));

    // putHash records a known digest under the current time.
    cacher.putHash(at("root/bin/tool"), key, std::string(40, 'a'));
    // Forty times the letter a is not the digest of the content, so it can only come from the
    // cache.
    EXPECT_EQ(cacher.getHash(at("root/bin/tool"), key), std::string(40, 'a'));
}

TEST_F(Sha1CacherTest, GivenLastWriteIsTheCacheKeyAndTheFileIsNotLookedUp) {
    dir.writeFile("root/f", "one");
    setMtime(dir / "root/f", 1700000000);
    const path key = path::fromAbstractPath("f");
    // Read straight from the system, which the fault injected below does not reach.
    const std::int64_t written = mtimeMicros(dir / "root/f");
    // Asking the filesystem for the time would fail: the given one is used instead.
    fs.inject({FaultyFilesystem::Op::last_write_time, EIO});
    Sha1Cacher cacher(fs);
    EXPECT_EQ(cacher.getHash(at("root/f"), key, written), sha1Of("one"));
    dir.writeFile("root/f", "two");
    EXPECT_EQ(cacher.getHash(at("root/f"), key, written), sha1Of("one"));
    // One microsecond more is already another time, so the file is read again.
    EXPECT_EQ(cacher.getHash(at("root/f"), key, written + 1), sha1Of("two"));
    // Both forms key the cache by the same time.
    fs.clearFaults();
    setMtime(dir / "root/f", 1700000005);
    EXPECT_EQ(cacher.getHash(at("root/f"), key, mtimeMicros(dir / "root/f")), sha1Of("two"));
    dir.writeFile("root/f", "three");
    setMtime(dir / "root/f", 1700000005);
    // The cacher's own lookup must give the same microseconds as mtimeMicros. Otherwise this call
    // would miss and return the digest of "three".
    EXPECT_EQ(cacher.getHash(at("root/f"), key), sha1Of("two"));
}

TEST_F(Sha1CacherTest, UnreadableTimeGivesAnEmptyDigest) {
    CapturedLog log;
    Sha1Cacher cacher(fs);
    EXPECT_EQ(cacher.getHash(at("missing"), path::fromAbstractPath("missing")), "");
    EXPECT_TRUE(log.contains("Error while caching hash for "));
    // Category and value of the error code; 2 is ENOENT.
    EXPECT_TRUE(log.contains(", error: generic:2"));
}

TEST_F(Sha1CacherTest, SavedCacheLoadsBack) {
    dir.writeFile("root/bin/tool", "tool");
    dir.writeFile("root/my file.txt", "text");
    setMtime(dir / "root/bin/tool", 1700000000);
    path cacheFile = at("cache.txt");
    {
        Sha1Cacher cacher(fs, cacheFile);
        cacher.getHash(at("root/bin/tool"), path::fromAbstractPath("bin/tool"));
        cacher.getHash(at("root/my file.txt"), path::fromAbstractPath("my file.txt"));
    } // saved here
    std::string text = dir.readFile("cache.txt");
    // A line holds the key, the separator, the digest and the time in microseconds: 1700000000 s
    // becomes 1700000000000000. The separator, unlike a plain space, leaves room for keys such as
    // "my file.txt".
    EXPECT_NE(text.find("bin/tool /#// " + sha1Of("tool") + " 1700000000000000\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(dir / "cache.txt_tmp"));

    // The file ends in a line feed and still loads: a changed content under an unchanged
    // time gives the cached digest.
    dir.writeFile("root/bin/tool", "changed");
    setMtime(dir / "root/bin/tool", 1700000000);
    // Capturing starts before the cacher is built, so that no message of the load is missed.
    CapturedLog log;
    Sha1Cacher loaded(fs, cacheFile);
    EXPECT_EQ(loaded.getHash(at("root/bin/tool"), path::fromAbstractPath("bin/tool")), sha1Of("tool"));
    EXPECT_FALSE(log.contains("Failed to read sha1 line"));
}

TEST_F(Sha1CacherTest, CacheFileLinesAreReadStrictly) {
    dir.writeFile("root/bin/tool", "real content");
    dir.writeFile("root/a b/c d", "other content");
    // The lines carry the real time of the file, so an entry that loads is also a hit.
    std::string time = std::to_string(mtimeMicros(dir / "root/bin/tool"));
    std::string otherTime = std::to_string(mtimeMicros(dir / "root/a b/c d"));
    std::string cached(40, 'c');
    std::string line = "bin/tool /#// " + cached + " " + time;
    std::string spaced = "a b/c d /#// " + std::string(40, 'd') + " " + otherTime;
    struct Case {
        const char* name;
        std::string text;
        // Whether the cached digest is used. One bad line voids the whole file: in the "no
        // separator" case the good line before it is lost too.
        bool loads;
    } cases[] = {
        {"one line", line + "\n", true},
        {"no final line feed", line, true},
        {"keys with spaces", spaced + "\n" + line + "\n", true},
        {"later line wins", "bin/tool /#// " + std::string(40, 'e') + " " + time + "\n" + line + "\n", true},
        {"trailing space", line + " \n", false},
        {"empty line in the middle", line + "\n\n" + spaced + "\n", false},
        {"empty line first", "\n" + line + "\n", false},
        {"no separator", line + "\nbin/other " + cached + " " + time + "\n", false},
        {"time not a number", "bin/tool /#// " + cached + " soon\n", false},
        {"no digest", "bin/tool /#//  \n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew each round, since the previous cacher can save over it when it is
        // destroyed.
        dir.writeFile("cache.txt", c.text);
        CapturedLog log;
        Sha1Cacher cacher(fs, at("cache.txt"));
        EXPECT_EQ(cacher.getHash(at("root/bin/tool"), path::fromAbstractPath("bin/tool")),
                  c.loads ? cached : sha1Of("real content"));
        EXPECT_EQ(log.contains("Failed to read sha1 line"), !c.loads);
        if (!c.loads) {
            EXPECT_TRUE(log.contains("Error reading cached SHA-1: "));
        }
        // Only the case with spaces in its keys starts this way; it checks its first line as well.
        if (c.text.rfind("a b", 0) == 0) {
            EXPECT_EQ(cacher.getHash(at("root/a b/c d"), path::fromAbstractPath("a b/c d")), std::string(40, 'd'));
        }
    }
}

TEST_F(Sha1CacherTest, MissingOrUnusableCacheFileStartsEmpty) {
    dir.writeFile("root/f", "f");
    dir.makeDir("folder");
    for (const char* cache : {"missing.txt", "folder"}) {
        SCOPED_TRACE(cache);
        CapturedLog log;
        Sha1Cacher cacher(fs, at(cache));
        EXPECT_EQ(cacher.getHash(at("root/f"), path::fromAbstractPath("f")), sha1Of("f"));
        EXPECT_FALSE(log.contains("Failed to read sha1 line"));
    }
    // The file exists now because the cacher of the first round saved its one entry on leaving the
    // loop body.
    EXPECT_EQ(dir.readFile("missing.txt"), "f /#// " + sha1Of("f") + " " + std::to_string(mtimeMicros(dir / "root/f")) + "\n");
}

TEST_F(Sha1CacherTest, SavingWritesThroughATemporaryAndAFailureKeepsTheOldFile) {
    dir.writeFile("root/f", "f");
    {
        // A cacher without entries still writes its file, with nothing in it.
        Sha1Cacher empty(fs, at("empty.txt"));
    }
    EXPECT_EQ(dir.readFile("empty.txt"), "");

    dir.writeFile("cache.txt", "old /#// " + std::string(40, '0') + " 1\n");
    // The rename is the last step of a save, so failing it leaves the new content in the temporary
    // and the old file in place.
    fs.inject({FaultyFilesystem::Op::rename, EXDEV});
    {
        Sha1Cacher cacher(fs, at("cache.txt"));
        cacher.getHash(at("root/f"), path::fromAbstractPath("f"));
    }
    EXPECT_EQ(dir.readFile("cache.txt"), "old /#// " + std::string(40, '0') + " 1\n");
    // Proves that a save was tried; an unchanged file alone could also mean that none took place.
    EXPECT_GE(fs.calls(FaultyFilesystem::Op::rename), 1);
}

TEST_F(Sha1CacherTest, InMemoryFormNeverTouchesTheDisk) {
    dir.writeFile("root/f", "f");
    {
        Sha1Cacher cacher(fs);
        cacher.getHash(at("root/f"), path::fromAbstractPath("f"));
        cacher.saveNow();
    }
    // Counted after the scope ends, so both saveNow() and the destructor are covered.
    EXPECT_EQ(fs.calls(FaultyFilesystem::Op::open_file), 0);
    EXPECT_EQ(fs.calls(FaultyFilesystem::Op::rename), 0);
}

TEST_F(Sha1CacherTest, ManyThreadsShareOneCache) {
    const int files = 200;
    for (int i = 0; i < files; ++i)
        dir.writeFile("root/" + std::to_string(i), "content " + std::to_string(i % 10));
    Sha1Cacher cacher(fs, at("cache.txt"));
    std::vector<std::thread> threads;
    // One slot for each thread, read only after the joins, so the counts need no lock.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                // Even threads step by 1 and odd ones by 2: thread 0 visits all 200 files, thread
                // 1 the 100 odd ones. The threads therefore meet on the same files, and the second
                // round asks for digests already cached.
                for (int i = t; i < files; i += (t % 2) + 1) {
                    std::string name = std::to_string(i);
                    if (cacher.getHash(at("root/" + name), path::fromAbstractPath(name)) !=
                        sha1Of("content " + std::to_string(i % 10)))
                        ++wrong[t];
                    // Saves while other threads look up and add entries. Odd threads visit odd
                    // numbers only and never get here.
                    if (i % 50 == 0)
                        cacher.saveNow();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
