#include "vantor/SHA1.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantor::SHA1;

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
        for (std::size_t i = 0; i < c.input.size(); i += 4093)
            pieces.update(c.input.data() + i, std::min<std::size_t>(4093, c.input.size() - i));
        pieces.update(nullptr, 17);
        pieces.update(c.input.data(), 0);
        EXPECT_EQ(pieces.final(), c.digest);
    }
}

TEST(SHA1, FinalStartsAFreshDigest) {
    SHA1 sha;
    sha.update(std::string("abc"));
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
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
    EXPECT_EQ(SHA1::from_file(dir / "missing"), kEmptyDigest);
}

} // namespace
