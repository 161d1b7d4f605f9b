/*
 * Checks path values from parsing to output: text in the unixy, windows or abstract form goes in,
 * and the tests compare the resulting root and components, or the text written back. Tables of
 * input and expected result carry much of the work, and each row puts its own input into the
 * failure message. Parsed paths feed the later tests, so a parsing fault can also show up in joins
 * or orderings. Where a test needs a root or component that no parser should decide, it builds the
 * path directly from its parts.
 */
#include "filesystem/path.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <set>
#include <sstream>

namespace {

using tarnex::filesystem::fast_path_compare;
using tarnex::filesystem::longest_path_first;
using tarnex::filesystem::path;
using tarnex::filesystem::shortest_path_first;
using Components = std::vector<std::string>;

// The components go in one by one without being split or filtered, so "." or a root such as "C"
// can be set up without relying on the parsers under test.
path make(std::string root, Components components) {
    return path(components.begin(), components.end(), std::move(root));
}

// Prints the raw fields instead of calling one of the writers, so a broken writer cannot hide the
// actual value in a failure message. The unixy path "/a" gives "root [/] components [a]".
std::string describe(const path& p) {
    std::string out = "root [" + p.root + "] components";
    for (const auto& c : p.components)
        out += " [" + c + "]";
    return out;
}

enum class Form { unixy, windows, abstract };

path parse(Form form, std::string_view text) {
    switch (form) {
    case Form::unixy: return path::fromUnixyPath(text);
    case Form::windows: return path::fromWindowsPath(text);
    case Form::abstract: return path::fromAbstractPath(text);
    }
    // Every enumerator returns above; this keeps control from running off the end of a function
    // that must return a value.
    return {};
}

const char* formName(Form form) {
    return form == Form::unixy ? "unixy" : form == Form::windows ? "windows" : "abstract";
}

struct ParseCase {
    Form form;
    const char* text;
    const char* root;
    Components components;
};

// Empty and "." components are dropped in parsing, while ".." is kept because only
// lexically_normal resolves it. A drive is stored as "C" without its colon, so "C:foo" and
// "C:\\foo" share one root and cannot be told apart later. In the abstract form one leading slash
// turns the first name into the root ("/usr/bin" has root "usr"), whereas two or more mean the
// root "/".
const ParseCase parseCases[] = {
    {Form::unixy, "", "", {}},
    {Form::unixy, "/", "/", {}},
    {Form::unixy, "//a///b/", "/", {"a", "b"}},
    {Form::unixy, "./a/.", "", {"a"}},
    {Form::unixy, "a\\b", "", {"a\\b"}},
    {Form::unixy, "a/../b", "", {"a", "..", "b"}},
    {Form::windows, "", "", {}},
    {Form::windows, "C:", "C", {}},
    {Form::windows, "C:\\", "C", {}},
    {Form::windows, "C:foo", "C", {"foo"}},
    {Form::windows, "C:\\Users\\x", "C", {"Users", "x"}},
    {Form::windows, "C:/Users/x", "C", {"Users", "x"}},
    {Form::windows, "\\\\srv\\share\\f", "\\\\", {"srv", "share", "f"}},
    {Form::windows, "\\foo", "", {"foo"}},
    {Form::windows, "//srv/share", "", {"srv", "share"}},
    {Form::windows, "C", "", {"C"}},
    {Form::windows, "1:x", "1", {"x"}},
    {Form::abstract, "", "", {}},
    {Form::abstract, "/", "/", {}},
    {Form::abstract, "//", "/", {}},
    {Form::abstract, "//usr/bin", "/", {"usr", "bin"}},
    {Form::abstract, "///usr/bin", "/", {"usr", "bin"}},
    {Form::abstract, "/C", "C", {}},
    {Form::abstract, "/C/Users", "C", {"Users"}},
    {Form::abstract, "/usr/bin", "usr", {"bin"}},
    {Form::abstract, "a/b", "", {"a", "b"}},
    {Form::abstract, "a/./b/", "", {"a", "b"}},
};

TEST(PathParse, Table) {
    for (const auto& c : parseCases) {
        path p = parse(c.form, c.text);
        EXPECT_EQ(p.root, c.root) << formName(c.form) << " [" << c.text << "]";
        EXPECT_EQ(p.components, c.components) << formName(c.form) << " [" << c.text << "]";
    }
}

// The abstract form has to carry both fields without loss. The root "/" is the delicate one: with
// usr and bin it is written "///usr/bin", which parses back to "/", while a single slash would
// make "usr" the root.
TEST(PathParse, AbstractFormRoundTripsEveryParsedPath) {
    for (const auto& c : parseCases) {
        path p = parse(c.form, c.text);
        EXPECT_EQ(path::fromAbstractPath(p.toAbstractPath()), p)
            << formName(c.form) << " [" << c.text << "] wrote [" << p.toAbstractPath() << "]";
    }
}

TEST(PathWrite, Table) {
    struct Case {
        const char* root;
        Components components;
        const char* unixy;
        // Null marks rows whose windows text is left open; the loop must test for it, since
        // comparing a std::string with a null pointer is undefined.
        const char* windows;  // null where nothing relies on the text
        const char* abstract;
    };
    // The unixy text loses the root's name: root "C" with no components is written "/", the same
    // as root "/". The abstract text puts a slash before the root and before each component that
    // follows, so "C" with Users and x becomes "/C/Users/x". An empty path is "." in the first two
    // forms but "" in the abstract one.
    const Case cases[] = {
        {"", {}, ".", ".", ""},
        {"", {"a", "b"}, "a/b", "a\\b", "a/b"},
        {"/", {}, "/", nullptr, "//"},
        {"/", {"usr", "bin"}, "/usr/bin", nullptr, "///usr/bin"},
        {"C", {}, "/", "C:", "/C"},
        {"C", {"Users", "x"}, "/Users/x", "C:\\Users\\x", "/C/Users/x"},
        {"\\\\", {"srv", "share"}, "/srv/share", "\\\\srv\\share", "/\\\\/srv/share"},
    };
    for (const auto& c : cases) {
        path p = make(c.root, c.components);
        EXPECT_EQ(p.toUnixyPath(), c.unixy) << describe(p);
        if (c.windows) {
            EXPECT_EQ(p.toWindowsPath(), c.windows) << describe(p);
        }
        EXPECT_EQ(p.toAbstractPath(), c.abstract) << describe(p);
    }
}

TEST(PathNormal, Table) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // A ".." cancels the name before it, stays when a relative path has no name left to cancel,
    // and vanishes directly under a root. In "a/../.." the first ".." removes a and the second
    // remains, giving ".."; "/a/../../b" loses both and gives "/b".
    const Case cases[] = {
        {"a/./b/../c", "a/c"}, {"a/b/../../c", "c"}, {"../a/..", ".."}, {"a/../..", ".."},
        {"a/..", "."},         {"/../a", "/a"},      {"/..", "/"},      {"../../a/b/../c", "../../a/c"},
        {"/a/../../b", "/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path::fromUnixyPath(c.input).lexically_normal().toUnixyPath(), c.expected) << "input: " << c.input;

    // "." is dropped even from a path built from a component range.
    EXPECT_EQ(make("", {"a", ".", ".", "b"}).lexically_normal(), make("", {"a", "b"}));
    // The text "." is also what an empty path writes, so the table cannot show that nothing
    // remains; this looks at the path itself.
    EXPECT_TRUE(path::fromUnixyPath("a/..").lexically_normal().empty());
}

TEST(PathStemExtension, Table) {
    struct Case {
        path p;
        const char* stem;
        const char* extension;
    };
    // The last dot splits the name and stays with the extension, so stem plus extension gives the
    // name back. A dot in first place does not split, which leaves ".profile" whole.
    const Case cases[] = {
        {path::fromUnixyPath("a/b.tar.gz"), "b.tar", ".gz"},
        {path::fromUnixyPath(".profile"), ".profile", ""},
        {path::fromUnixyPath("a."), "a", "."},
        {path::fromUnixyPath("/x/README"), "README", ""},
        {path::fromAbstractPath("/root.d"), "root", ".d"},  // no components: the root's text
        {path(), "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.p.stem(), c.stem) << describe(c.p);
        EXPECT_EQ(c.p.extension(), c.extension) << describe(c.p);
    }
}

TEST(PathJoin, RootedRightOperandReplacesAndEmptyTextChangesNothing) {
    const path base = path::fromUnixyPath("/usr/lib");
    EXPECT_EQ((base / path::fromUnixyPath("/etc")).toUnixyPath(), "/etc");
    EXPECT_EQ((base / path::fromWindowsPath("C:\\x")).root, "C");
    // Joining only appends; the ".." stays until lexically_normal is called.
    EXPECT_EQ((base / "x/../y").components, (Components{"usr", "lib", "x", "..", "y"}));
    EXPECT_EQ(base / "", base);
    EXPECT_EQ(path() / "a", path::fromUnixyPath("a"));

    // These steps build on one another: q keeps the result of each append until the rooted text
    // "/C/Users" replaces it entirely.
    path q = base;
    q /= "";
    EXPECT_EQ(q, base);
    // In place the text is abstract: a single leading slash names a root.
    q /= "a/b";
    EXPECT_EQ(q.toUnixyPath(), "/usr/lib/a/b");
    q /= "/C/Users";
    EXPECT_EQ(q, make("C", {"Users"}));
    // Unixy joining keeps a backslash inside the name.
    EXPECT_EQ((base / "a\\b").components.back(), "a\\b");
}

TEST(PathParts, ParentPathEraseFirstNAndReplaceFilename) {
    EXPECT_TRUE(path::fromUnixyPath("/").parent_path().empty());
    EXPECT_EQ(path::fromUnixyPath("/a").parent_path(), path::fromUnixyPath("/"));
    EXPECT_EQ(path::fromUnixyPath("a/b").parent_path(), path::fromUnixyPath("a"));
    EXPECT_TRUE(path::fromUnixyPath("a").parent_path().empty());

    struct Case {
        std::size_t n;
        path expected;
    };
    // The root goes along with the first component removed, so n = 1 turns "/a/b" into the
    // relative "b", while n = 0 keeps the root. A count beyond the number of components empties
    // the path.
    const Case cases[] = {
        {0, make("/", {"a", "b"})},
        {1, make("", {"b"})},
        {2, path()},
        {5, path()},
    };
    for (const auto& c : cases) {
        path p = make("/", {"a", "b"});
        p.erase_first_n(c.n);
        EXPECT_EQ(p, c.expected) << "n = " << c.n << ": " << describe(p);
        EXPECT_EQ(p.root, c.expected.root) << "n = " << c.n;
    }

    path entry = path::fromUnixyPath("/a/NULL");
    entry.replace_filename(path::fromAbstractPath("b c"));
    EXPECT_EQ(entry.toUnixyPath(), "/a/b c");
}

TEST(PathOrder, CompareIsByteOrderRootsFirst) {
    struct Case {
        path a;
        path b;
        int expected;
    };
    // Roots decide first, which puts the relative "z" before "/a". Components follow in turn, so
    // "a/c" comes after "a/b/z" despite being shorter; length matters only when one path is a
    // prefix of the other.
    const Case cases[] = {
        {path(), path::fromUnixyPath("/"), -1},
        {path::fromUnixyPath("/"), make("C", {}), -1},
        {path::fromUnixyPath("z"), path::fromUnixyPath("/a"), -1},
        {path::fromUnixyPath("a"), path::fromUnixyPath("a/b"), -1},
        {path::fromUnixyPath("a/b"), path::fromUnixyPath("a/b"), 0},
        {path::fromUnixyPath("ab"), path::fromUnixyPath("a"), 1},
        {path::fromUnixyPath("a/c"), path::fromUnixyPath("a/b/z"), 1},
        // Bytes compare unsigned: UTF-8 lead bytes order after ASCII.
        {path::fromUnixyPath("\xc3\xa9"), path::fromUnixyPath("z"), 1},
        {path::fromUnixyPath("Z"), path::fromUnixyPath("a"), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.compare(c.b), c.expected) << describe(c.a) << " vs " << describe(c.b);
        // Swapping the operands must flip the sign, and the operators below must agree with
        // compare, or sorted containers would misplace or lose paths.
        EXPECT_EQ(c.b.compare(c.a), -c.expected) << describe(c.b) << " vs " << describe(c.a);
        EXPECT_EQ(c.a < c.b, c.expected < 0) << describe(c.a);
        EXPECT_EQ(c.a == c.b, c.expected == 0) << describe(c.a);
    }
}

TEST(PathOrder, ThreeOrderingsIterateAsDocumented) {
    // "z" and "/z" differ only in their root. A comparator that ignored it would treat them as
    // equal, and the set would silently drop one, so each expected list also shows that all six
    // survive.
    const std::vector<path> paths = {
        path::fromUnixyPath("a/b"), path::fromUnixyPath("z"), path::fromUnixyPath("b/a"),
        path::fromUnixyPath("a"),   path::fromUnixyPath("c/a/x"), path::fromUnixyPath("/z"),
    };
    auto unixy = [](const auto& set) {
        std::vector<std::string> out;
        for (const auto& p : set)
            out.push_back(p.toUnixyPath());
        return out;
    };
    using Texts = std::vector<std::string>;

    std::set<path, fast_path_compare> fast(paths.begin(), paths.end());
    // By depth, then from the last component backwards, then the root.
    EXPECT_EQ(unixy(fast), (Texts{"a", "z", "/z", "b/a", "a/b", "c/a/x"}));

    std::set<path, longest_path_first> longest(paths.begin(), paths.end());
    // Depth decides first, and paths of equal depth fall back to the natural order: "a/b" before
    // "b/a" here, the reverse of the fast order.
    EXPECT_EQ(unixy(longest), (Texts{"c/a/x", "a/b", "b/a", "a", "z", "/z"}));

    std::set<path, shortest_path_first> shortest(paths.begin(), paths.end());
    EXPECT_EQ(unixy(shortest), (Texts{"a", "z", "/z", "a/b", "b/a", "c/a/x"}));

    std::set<path> natural(paths.begin(), paths.end());
    EXPECT_EQ(unixy(natural), (Texts{"a", "a/b", "b/a", "c/a/x", "z", "/z"}));
}

TEST(PathStream, QuotedOnlyWithASpace) {
    struct Case {
        path p;
        const char* expected;
    };
    // Only a space brings the quotes; a tab is written as it is, without them.
    const Case cases[] = {
        {path::fromUnixyPath("/home/x/My Games/a"), "'/home/x/My Games/a'"},
        {path::fromUnixyPath("/home/x/a"), "/home/x/a"},
        {path(), "."},
        {path::fromUnixyPath("tab\there"), "tab\there"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        out << c.p;
        EXPECT_EQ(out.str(), c.expected) << describe(c.p);
    }
}

TEST(PathWide, ConvertsUtf16AndRejectsUnpairedSurrogates) {
    EXPECT_EQ(path::fromWindowsPath(L"C:\\Users\\J\u00fcrgen"), make("C", {"Users", "J\xc3\xbcrgen"}));
    // A surrogate pair becomes one four-byte character.
    const wchar_t pair[] = {L'/', 0xD83D, 0xDE00, 0};
    // The units 0xD83D and 0xDE00 combine to U+1F600. They are spelled out separately because a
    // character literal would not be split into a pair where wchar_t has 32 bits.
    EXPECT_EQ(path::fromUnixyPath(pair), make("/", {"\xf0\x9f\x98\x80"}));
    // Only the low 16 bits of a wide character count.
    const wchar_t wide[] = {static_cast<wchar_t>(0x10061), L'/', L'b', 0};
    // 0x10061 cut to 16 bits is 0x61, the letter a.
    EXPECT_EQ(path::fromAbstractPath(wide), make("", {"a", "b"}));

    struct Case {
        std::vector<wchar_t> text;
        // The unit the exception reports. For a high surrogate followed by something else this is
        // the following unit, not the surrogate.
        std::uint16_t offending;
    };
    const Case cases[] = {
        {{L'a', 0xD83D}, 0xD83D},          // high surrogate at the end
        {{0xD83D, L'a', L'b'}, L'a'},      // high surrogate not followed by a low one
        {{L'a', L'/', 0xDE00}, 0xDE00},    // low surrogate on its own
    };
    for (const auto& c : cases) {
        // The length is given explicitly because the vectors hold no terminating null; a surrogate
        // in last place really is the end of the input.
        const std::wstring_view text(c.text.data(), c.text.size());
        try {
            path::fromUnixyPath(text);
            // Without this a call that throws nothing would pass unnoticed, as the check on the
            // reported unit sits in the handler.
            ADD_FAILURE() << "no exception for code unit " << std::hex << c.offending;
        } catch (const utf8::invalid_utf16& e) {
            EXPECT_EQ(e.utf16_word(), c.offending);
        }
        EXPECT_THROW(path::fromWindowsPath(text), utf8::invalid_utf16);
        EXPECT_THROW(path::fromAbstractPath(text), utf8::invalid_utf16);
    }
}

} // namespace
