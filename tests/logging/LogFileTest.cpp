// The log file as a real process writes it: tests/logging/log_scenario, the library
// log_plugin that it loads, and the reader tool.

#include "filesystem/filesystem.h"
#include "logging/HiddenData.h"
#include "logging/Log.h"
#include "support/Publish.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Line feeds are removed, and one at the end adds no empty line: "a\nb\n" gives two lines, and an
// empty text gives none.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The message of a log line ("" when the line has no statement header).
std::string messageOf(const std::string& line)
{
    static const std::regex header(
        R"(\[(Info|Warning|Error|Fatal): [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}: [a-z_]+\([0-9]+\)\] )");
    std::smatch m;
    // The search may match anywhere, so the position check rejects a header in mid-line, as when
    // two lines run together after some other text. Such a line comes back as a marker quoting it,
    // which makes the caller's comparison fail with the line in view.
    if (!std::regex_search(line, m, header) || m.position(0) != 0)
        return "<no header: " + line + ">";
    return m.suffix();
}

TEST(LogFile, BufferedLinesFirstThenTruncateOrAppend)
{
    testsupport::TempDir dir;
    // The blank in the folder's name matters: the second buffered message is expected to show this
    // path in single quotes.
    const std::string folder = dir / "logs dir";
    const std::string file = folder + "/launcher_log.txt";
    const std::vector<std::string> oneRun = {
        "buffered 1", "buffered 2 in '" + folder + "'", "opened", "last"};

    // A first run creates the folder; the lines logged before the file opened come first.
    ASSERT_EQ(testsupport::runProcess({LOG_SCENARIO, file, "truncate"}).exitCode, 0);
    const std::string first = dir.readFile("logs dir/launcher_log.txt");
    // A statement made after the log shut down at exit is dropped.
    ASSERT_TRUE(first.ends_with("last\n")) << first;
    EXPECT_EQ(first.find("\n\n"), std::string::npos) << "one line feed per line";
    std::vector<std::string> messages;
    for (const auto& line : splitLines(first))
        messages.push_back(messageOf(line));
    EXPECT_EQ(messages, oneRun);

    struct Case {
        const char* mode;
        std::size_t expectedLines;
    };
    // The planted line is the only difference between the modes: append keeps it, giving 1 + 4
    // lines, and truncate leaves the 4 of the new run. Rewriting the file each time keeps one case
    // from affecting the next.
    for (const Case c : {Case{"append", 1 + oneRun.size()}, Case{"truncate", oneRun.size()}}) {
        dir.writeFile("logs dir/launcher_log.txt", "[Info: an earlier run\n");
        ASSERT_EQ(testsupport::runProcess({LOG_SCENARIO, file, c.mode}).exitCode, 0);
        const auto lines = splitLines(dir.readFile("logs dir/launcher_log.txt"));
        EXPECT_EQ(lines.size(), c.expectedLines) << c.mode;
        // Compares two truth values, so the old line has to be there when appending and gone when
        // truncating.
        EXPECT_EQ(!lines.empty() && lines[0] == "[Info: an earlier run", std::string(c.mode) == "append") << c.mode;
        EXPECT_EQ(messageOf(lines.back()), "last") << c.mode;
    }
}

TEST(LogFile, LoadedLibraryWritesThroughTheSharedHandle)
{
    testsupport::TempDir dir;
    const std::string file = dir / "launcher_log.txt";
    const auto result = testsupport::runProcess({LOG_SCENARIO, file, "truncate", "--plugin", LOG_PLUGIN});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    // Whole lines only, each source in its own order, the library's named by its own file.
    std::map<std::string, int> next;
    std::vector<std::string> order;
    for (const auto& line : splitLines(dir.readFile("launcher_log.txt"))) {
        const std::string message = messageOf(line);
        // "plugin a 17" splits into the source "plugin a" and the number 17. A message without a
        // blank, such as "opened", stays whole and lands in order.
        const auto blank = message.rfind(' ');
        const std::string source = message.substr(0, blank);
        if (source == "main" || source == "plugin a" || source == "plugin b") {
            // Each message must carry the next number of its source, so a lost, repeated or
            // swapped line shows up here, and the totals below catch missing ones at the end. How
            // the sources interleave is left open. A torn line without a header falls into order
            // and fails that comparison.
            EXPECT_EQ(message.substr(blank + 1), std::to_string(next[source]++)) << line;
            EXPECT_NE(line.find(source == "main" ? ": log_scenario(" : ": log_plugin("), std::string::npos) << line;
        } else {
            order.push_back(message);
        }
    }
    EXPECT_EQ(next["main"], 200);
    EXPECT_EQ(next["plugin a"], 200);
    EXPECT_EQ(next["plugin b"], 200);
    // What the library logged before it had the handle stays in its own buffer.
    EXPECT_EQ(order, (std::vector<std::string>{"buffered 1", "buffered 2 in " + dir.path(), "opened",
                         "plugin done", "last"}));
}

TEST(LogFile, HiddenRecordRoundTripsThroughTheReader)
{
    std::ifstream keyFile(LOG_DATA_SECRET_KEY_FILE);
    std::string keyText((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    const auto key = logging::hidden::secretKeyFromHex(keyText);
    ASSERT_TRUE(key) << LOG_DATA_SECRET_KEY_FILE;
    // The scenario hides records with the key built into the program, so the fixture's secret key
    // can open them only if it belongs to that public key.
    if (logging::hidden::publicKeyHexOf(*key) != logging::hidden::buildPublicKeyHex())
        GTEST_SKIP() << "this build's log-data key is not the development key of the fixture";

    for (const std::string message : {"client token 0f3a", ""}) {
        // Each message gets a fresh folder because the reader refuses to create a key file that
        // already exists, and other.key is made anew in each round.
        testsupport::TempDir dir;
        const std::string file = dir / "launcher_log.txt";
        ASSERT_EQ(testsupport::runProcess({LOG_SCENARIO, file, "truncate", "--hidden", message}).exitCode, 0);
        const std::string log = dir.readFile("launcher_log.txt");
        const auto lines = splitLines(log);
        // The four usual messages plus the hidden record, which stands just before "last" at index
        // 3.
        ASSERT_EQ(lines.size(), 5u) << log;
        const std::regex hidden(R"((\[Error: [^\]]*\] )\[DATA\]([0-9a-f]+))");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[3], m, hidden)) << lines[3];
        // Every message byte adds two hex digits to a fixed 136: the 17 characters of the first
        // message give 170, and the empty one gives 136.
        EXPECT_EQ(m[2].length(), 64 + 2 * (message.size() + 36)) << lines[3];
        // An empty text is found in any string, so this check would fail for the empty message.
        if (!message.empty()) {
            EXPECT_EQ(log.find(message), std::string::npos) << "the message is in the clear";
        }

        const auto read = testsupport::runProcess({LOGREADER, "--key-file", LOG_DATA_SECRET_KEY_FILE, file});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        auto expected = lines;
        // The reader keeps the visible header and puts the message in place of the tag and its
        // digits; the other lines must pass through unchanged.
        expected[3] = m[1].str() + message;
        EXPECT_EQ(splitLines(read.out), expected);

        // With another reader's key the record stays as it is and the reader says so.
        const auto pair = testsupport::runProcess({LOGREADER, "--new-key-pair", dir / "other.key"});
        ASSERT_EQ(pair.exitCode, 0) << pair.err;
        EXPECT_EQ(pair.out.size(), 65u) << pair.out;
        const auto wrong = testsupport::runProcess({LOGREADER, "--key-file", dir / "other.key", file});
        EXPECT_EQ(wrong.exitCode, 1);
        EXPECT_EQ(splitLines(wrong.out), lines);
        EXPECT_NE(wrong.err.find("line 4"), std::string::npos) << wrong.err;
    }
}

TEST(LogReader, HelpAndRefusals)
{
    testsupport::TempDir dir;
    const auto help = testsupport::runProcess({LOGREADER, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--key-file SECRET_KEY_FILE"), std::string::npos) << help.out;

    dir.writeFile("bad.key", "not hex\n");
    dir.writeFile("existing.key", "keep\n");
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // None of these calls names a log file, yet the error concerns the key or the option, so those
    // are checked first.
    const Case cases[] = {
        {{LOGREADER}, "--key-file is required"},
        {{LOGREADER, "--key-file", dir / "missing.key"}, "cannot read the key file"},
        {{LOGREADER, "--key-file", dir / "bad.key"}, "does not hold 64 hex digits"},
        {{LOGREADER, "--key-file", LOG_DATA_SECRET_KEY_FILE, "--context", "short"}, "exactly 8 characters"},
        {{LOGREADER, "--new-key-pair", dir / "existing.key"}, "cannot create"},
    };
    for (const auto& c : cases) {
        const auto result = testsupport::runProcess(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.args.back();
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.args.back() << ": " << result.err;
    }
    // The refusal must also leave the existing key file untouched, since overwriting it would
    // destroy a secret key.
    EXPECT_EQ(dir.readFile("existing.key"), "keep\n");
}

} // namespace

// What a start does to the log of the run before it: the story of an update must survive the
// relaunch, whose log starts afresh, so the previous file is kept once as "….1.txt".
TEST(LogFile, ThePreviousRunsLogIsKeptOnce)
{
    struct Case {
        const char* name;
        const char* kept; // the name it is kept as; nullptr when nothing may be kept
        bool link;        // the log's name is a link, which is left alone
    };
    const Case cases[] = {
        {"launcher_log.txt", "launcher_log.1.txt", false},
        {"updater_log.txt", "updater_log.1.txt", false},
        {"log", "log.1", false},
        {".log", ".log.1", false},
        {"launcher_log.txt", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link ? " (a link)" : ""));
        testsupport::TempDir dir;
        if (c.link) {
            dir.writeFile("elsewhere", "not a log");
            dir.makeLink(c.name, dir / "elsewhere");
        } else {
            dir.writeFile(c.name, "the last run");
            if (c.kept)
                dir.writeFile(c.kept, "the run before it");
        }
        tarnex::filesystem::posix_filesystem fs;
        logging::keepPreviousLog(fs, tarnex::filesystem::path::fromUnixyPath(dir / c.name));
        if (c.kept) {
            EXPECT_EQ(dir.readFile(c.kept), "the last run");
            EXPECT_FALSE(std::filesystem::exists(dir / c.name));
        } else {
            EXPECT_TRUE(std::filesystem::is_symlink(dir / c.name));
            EXPECT_EQ(dir.readFile("elsewhere"), "not a log");
        }
    }
    // Nothing there: nothing happens, and nothing is created.
    testsupport::TempDir empty;
    tarnex::filesystem::posix_filesystem fs;
    logging::keepPreviousLog(fs, tarnex::filesystem::path::fromUnixyPath(empty / "launcher_log.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}
