/*
 * Checks the string helpers: splitting, trimming, ASCII case handling and random hexadecimal ids.
 * Two of them are tested again under harder conditions: case folding under several C locales, and
 * id creation in a child process in which getrandom is blocked. Where a locale or the system call
 * filter is not available, the test is skipped and not failed.
 */
#include "utils/StringUtils.h"

#include <gtest/gtest.h>

#include <set>

#include "support/ScopedLocale.h"

namespace {

TEST(SplitQuotedStrings, Table) {
    struct Case {
        const char* input;
        std::vector<std::string> expected;
    };
    // Every single space separates, so two in a row give an empty piece between them and one at
    // the end gives an empty last piece. Quotes keep their spaces together and stay part of the
    // piece; an unclosed quote takes the rest of the input.
    const Case cases[] = {
        {"", {""}},
        {"a b", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {"a ", {"a", ""}},
        {"a \"b c\" d", {"a", "\"b c\"", "d"}},
        {"\"unterminated x", {"\"unterminated x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::splitQuotedStrings(c.input), c.expected) << "input: [" << c.input << "]";
}

TEST(StringHelpers, TrimStartsWithAndCase) {
    EXPECT_EQ(util::trim(" \t \n"), "");
    EXPECT_EQ(util::trim("  a b\t"), "a b");
    EXPECT_TRUE(util::startsWith("abc", ""));
    EXPECT_TRUE(util::startsWith("abc", "ab"));
    EXPECT_FALSE(util::startsWith("ab", "abc"));
    EXPECT_FALSE(util::startsWith("abc", "AB"));
    EXPECT_EQ(util::toLower("--WorkDir=/X"), "--workdir=/x");
    EXPECT_EQ(util::toUpper("abc1"), "ABC1");
    EXPECT_TRUE(util::compareNoCase("Release", "rELEASE"));
    EXPECT_FALSE(util::compareNoCase("Release", "Releases"));
}

TEST(StringHelpers, CaseInsensitiveLessOrdersPrefixFirst) {
    util::CaseInsensitiveLess less;
    // The common part is equal when case is ignored, so the shorter string comes first.
    EXPECT_TRUE(less("ab", "ABC"));
    EXPECT_FALSE(less("ABC", "ab"));
    // Neither spelling is less than the other, which is how a std::set recognises them as one key;
    // the lookup of "SHA1" below relies on it.
    EXPECT_FALSE(less("Name", "nAME"));
    EXPECT_FALSE(less("nAME", "Name"));
    std::set<std::string, util::CaseInsensitiveLess> keys{"Sha1", "size"};
    EXPECT_EQ(keys.count("SHA1"), 1u);
    // Keys that compare equal must also hash equally, or a hash container would miss them.
    EXPECT_EQ(util::CaseInsensitiveHash{}("Sha1"), util::CaseInsensitiveHash{}("sHA1"));
}

// The entry flow runs under the user's locale; protocol names must match under any of them.
// Under tr_TR the C library's toupper('i') is not 'I', and under any locale only ASCII folds.
TEST(StringHelpers, CaseFoldingIsAsciiUnderEveryLocale) {
    const std::string missing = testsupport::underEachLocale({"C", "tr_TR.UTF-8", "de_DE.UTF-8"}, [](const char* name) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(util::compareNoCase("FILE", "file"));
        EXPECT_TRUE(util::compareNoCase("Id", "iD"));
        EXPECT_EQ(util::toLower("LINK-ID"), "link-id");
        EXPECT_EQ(util::toUpper("link-id"), "LINK-ID");
        util::CaseInsensitiveLess less;
        EXPECT_FALSE(less("ID", "id"));
        EXPECT_FALSE(less("id", "ID"));
        EXPECT_TRUE(less("ia", "IB"));
        EXPECT_EQ(util::CaseInsensitiveHash{}("FILE"), util::CaseInsensitiveHash{}("file"));
        // Bytes outside ASCII stay as they are: "\xc3\xa9" is not folded to "\xc3\x89".
        EXPECT_EQ(util::toLower("\xc3\x89\xc4\xb0"), "\xc3\x89\xc4\xb0");
        EXPECT_FALSE(util::compareNoCase("\xc3\xa9", "\xc3\x89"));
        // This holds only when bytes compare as unsigned: 0xc3 is 195 and follows "Z", but as a
        // signed char it would be negative and come first.
        EXPECT_TRUE(less("Z", "\xc3\xa9")) << "non-ASCII bytes order after ASCII ones";
    });
    if (!missing.empty())
        GTEST_SKIP() << missing;
}

TEST(RandomHex, ShapeAndVariety) {
    const std::string id = util::createHexId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(util::generateHex(0), "");
    // An id has 32 hexadecimal digits, or 128 bits, so two equal ones in a row would point to a
    // broken source and not to chance.
    EXPECT_NE(util::createHexId(), util::createHexId());
}

} // namespace

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

// Where the kernel refuses getrandom (an old kernel, a sandbox), ids still come, well formed
// and all different: shown in a child in which getrandom fails with ENOSYS.
TEST(RandomHex, WithoutGetrandom) {
    // An installed filter cannot be taken off again, so it goes into a child and the other tests
    // keep getrandom. The child leaves through _exit on every path, which keeps it from running on
    // into the rest of the test program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the system call number and compares it with getrandom. On a match the next
        // instruction returns ENOSYS; otherwise one instruction is skipped and the call is
        // allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // The kernel accepts a filter from an unprivileged process only after no_new_privs is set,
        // so the order of the two calls matters. Exit code 77 becomes a skip in the parent.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(77);
        std::uint8_t probe = 0;
        // Proves that the filter works; otherwise the ids below could still come from getrandom
        // and the test would show nothing.
        if (getrandom(&probe, 1, 0) != -1 || errno != ENOSYS)
            _exit(2);
        std::set<std::string> ids;
        for (int i = 0; i < 1000; ++i) {
            const std::string id = util::createHexId();
            if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos)
                _exit(3);
            ids.insert(id);
        }
        // The set drops repeats, so 1000 entries after 1000 insertions mean that no id came twice.
        _exit(ids.size() == 1000 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: status " << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no seccomp filter could be installed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: getrandom still answered, 3: malformed id, 4: repeated id";
}

} // namespace
