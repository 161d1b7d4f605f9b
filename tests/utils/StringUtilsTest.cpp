#include "utils/StringUtils.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SplitQuotedStrings, Table) {
    struct Case {
        const char* input;
        std::vector<std::string> expected;
    };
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
    EXPECT_TRUE(less("ab", "ABC"));
    EXPECT_FALSE(less("ABC", "ab"));
    EXPECT_FALSE(less("Name", "nAME"));
    EXPECT_FALSE(less("nAME", "Name"));
    std::set<std::string, util::CaseInsensitiveLess> keys{"Sha1", "size"};
    EXPECT_EQ(keys.count("SHA1"), 1u);
    EXPECT_EQ(util::CaseInsensitiveHash{}("Sha1"), util::CaseInsensitiveHash{}("sHA1"));
}

TEST(RandomHex, ShapeAndVariety) {
    const std::string id = util::createHexId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(util::generateHex(0), "");
    EXPECT_NE(util::createHexId(), util::createHexId());
}

} // namespace
