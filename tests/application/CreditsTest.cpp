/*
 * Checks how credits documents are merged, which entries count as duplicates, and what the
 * serialized result contains. Small JSON documents are built from name and version pairs, merged,
 * and the outcome is reduced to such pairs again or parsed back from its text. Two tests share the
 * process-wide credits: the last one adds a library that stays there, so the exact count in the
 * first holds only when it runs earlier in the same process.
 */
#include "credits/Credits.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <json/reader.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string errors;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the caller still gets the document as far as it
    // was filled.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, &errors)) << errors;
    return document;
}


// Keeps the list's order, so comparing the result also checks where a merge put each entry.
std::vector<std::pair<std::string, std::string>> pairs(const Credits& credits) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const LicenseInfo& library : credits.libraries)
        result.emplace_back(library.name, library.version);
    return result;
}

// Texts go in unescaped, so names and versions must hold no quotes or backslashes. The url and
// license are the same for every entry, which leaves name and version as the only differences.
std::string document(const std::vector<std::pair<std::string, std::string>>& libraries) {
    std::string text = R"({"libraries": [)";
    for (std::size_t i = 0; i < libraries.size(); ++i)
        text += (i ? "," : "") + std::string(R"({"name": ")") + libraries[i].first + R"(", "version": ")" +
                libraries[i].second + R"(", "url": "u", "license": "l"})";
    return text + "]}";
}

} // namespace

TEST(CreditsTest, BuiltInCreditsListTheBundledLibrariesWithTheirPublishedLicences) {
    registerLicenseTypes();
    std::string serialized = getSerializedCredits();
    EXPECT_NE(serialized.find("\n\t"), std::string::npos);  // the default writer indents with tabs
    Json::Value credits = parse(serialized);
    ASSERT_EQ(credits.getMemberNames(), std::vector<std::string>{"libraries"});
    const Json::Value& libraries = credits["libraries"];
    ASSERT_EQ(libraries.size(), 8u);  // the zlib and libcurl of the network library's document add nothing
    EXPECT_EQ(libraries[0]["name"].asString(), "libsodium");
    EXPECT_EQ(libraries[7]["name"].asString(), "LZMA SDK");
    for (const Json::Value& library : libraries) {
        for (const char* key : {"name", "version", "url", "license"})
            EXPECT_FALSE(library[key].asString().empty()) << library["name"].asString() << " " << key;
    }
    // The last test also relies on libcurl being at index 4.
    EXPECT_EQ(libraries[4]["name"].asString(), "libcurl");
    EXPECT_EQ(libraries[4]["license"].asString(), testsupport::readWholeFile("/usr/share/doc/libcurl4-openssl-dev/copyright"));
}

TEST(CreditsTest, MergingKeepsTheFirstOfEachNameAndVersion) {
    Credits credits;
    // Four entries go in and three stay: the second a/1 is dropped, while a/2 differs in version
    // and is kept.
    internalMergeCredits(credits, document({{"zlib", "1.2.13"}, {"a", "1"}, {"a", "1"}, {"a", "2"}}).c_str());
    EXPECT_EQ(pairs(credits), (std::vector<std::pair<std::string, std::string>>{
                                  {"zlib", "1.2.13"}, {"a", "1"}, {"a", "2"}}));
    // zlib 1.2.13 is already present from the first merge, so only 1.3 is appended: 3 + 1 = 4.
    internalMergeCredits(credits, document({{"zlib", "1.2.13"}, {"zlib", "1.3"}}).c_str());
    EXPECT_EQ(pairs(credits).back(), std::make_pair(std::string("zlib"), std::string("1.3")));
    EXPECT_EQ(credits.libraries.size(), 4u);

    // Text that is not a credits document adds nothing; a document with a stray member still
    // gives what could be read.
    for (const char* bad : {"not json", "", "[1, 2]", R"({"libraries": 5})"}) {
        internalMergeCredits(credits, bad);
        EXPECT_EQ(credits.libraries.size(), 4u) << bad;
    }
    // The entry has no url or license either, and is still added.
    internalMergeCredits(credits, R"({"extra": 1, "libraries": [{"name": "b", "version": "1"}]})");
    EXPECT_EQ(pairs(credits).back(), std::make_pair(std::string("b"), std::string("1")));
}

TEST(CreditsTest, MergeCreditsExtendsTheProcessWideCredits) {
    // Counted here instead of written as a number, so the checks hold whatever was merged earlier
    // in the process.
    std::size_t before = getCredits().libraries.size();
    // Takes the version from the credits themselves, so name and version both match an existing
    // entry and the count must not change.
    mergeCredits(document({{"libcurl", getCredits().libraries[4].version}}).c_str());
    EXPECT_EQ(getCredits().libraries.size(), before);
    mergeCredits(document({{"extra-lib", "0.1"}}).c_str());
    ASSERT_EQ(getCredits().libraries.size(), before + 1);
    Json::Value serialized = parse(getSerializedCredits());
    // New entries go to the end, so the old count is the index of the added one.
    EXPECT_EQ(serialized["libraries"][static_cast<Json::ArrayIndex>(before)]["name"].asString(), "extra-lib");
}
