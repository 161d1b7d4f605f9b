/*
 * Checks the text that log statements write and the sealing of hidden messages. Most tests attach
 * a capture, run statements and compare the captured lines with expected headers, order and
 * counts; a statement emits when it is destroyed, so some tests close a scope before they look.
 * The session tests work without the log: a session seals with the public half of a fresh key
 * pair, and decrypt needs the secret half and the same context string. A session sets itself up on
 * first use, so a failing set-up and one reached by many threads at once are covered too.
 */
#include "logging/HiddenData.h"
#include "logging/Log.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using CapturedLog = testsupport::LogCapture;

// Stops just before the source name, so a test appends its own file and line part. The severity is
// fixed, so the pattern fits Info lines only, and the time must have six fractional digits.
const std::string headerPattern = R"(\[Info: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}: )";

TEST(LogStatement, HeaderCarriesSeverityUtcTimeFileAndLine)
{
    CapturedLog log;
    // The LOG statement must stay on the very next line, because its own line number is what the
    // header is expected to show.
    const auto line = __LINE__ + 1;
    LOG(Info) << "Installed " << 7 << " files\nsecond line";
    ASSERT_EQ(log.lines().size(), 1u);
    const std::regex expected(
        headerPattern + R"(LogTest\()" + std::to_string(line) + R"(\)\] Installed 7 files\nsecond line)");
    // regex_match has to cover the whole string, so extra text before the header or after the
    // message fails as well. The newline inside the message stays in one captured entry.
    EXPECT_TRUE(std::regex_match(log.lines()[0], expected)) << log.lines()[0];

    // The time is UTC: the header's date and hour are those of gmtime.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char hour[16];
    std::strftime(hour, sizeof hour, "%Y-%m-%d %H", &utc);
    // "[Info: " takes 7 characters and a date with its hour, such as "2024-05-06 07", takes 13,
    // which gives the substr range.
    EXPECT_EQ(log.lines()[0].substr(7, 13), hour);
}

TEST(LogStatement, FileNameIsLastComponentOfSourcePath)
{
    CapturedLog log;
    struct Case {
        const char* source;
        const char* shown;
    };
    // The edge cases are a bare name, a lone slash, which is shown as it is, and an empty source,
    // which leaves just the line number. For "a/b/c" the captured line must end in ": c(7)] x".
    const Case cases[] = {
        {"a/b/c", "c(7)] "},
        {"application/main", "main(7)] "},
        {"c", "c(7)] "},
        {"/", "/(7)] "},
        {"", "(7)] "},
    };
    for (const auto& c : cases)
        logging::log(logging::Severity::Warning, c.source, 7) << "x";
    // The loop below indexes the lines by case number, so a missing or extra line has to stop the
    // test here.
    ASSERT_EQ(log.lines().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(log.lines()[i].ends_with(std::string(": ") + cases[i].shown + "x")) << cases[i].source << " gave " << log.lines()[i];
}

TEST(LogStatement, SourceFileMacroDropsExtensionOnly)
{
    // These run at compile time, so sourceName must stay usable in constant expressions. A dot in
    // a directory name (a.b/c) or at the start of the file name (.hidden) does not begin an
    // extension.
    static_assert(logging::details::sourceName("application/main.cpp") == "application/main");
    static_assert(logging::details::sourceName("common/src/net/NetQueue.h") == "common/src/net/NetQueue");
    static_assert(logging::details::sourceName("a.b/c") == "a.b/c");
    static_assert(logging::details::sourceName("a/.hidden") == "a/.hidden");
    EXPECT_EQ(LOG_SOURCE_FILE, "tests/logging/LogTest");
}

TEST(LogStatement, SeverityNamesAndInvalid)
{
    EXPECT_EQ(logging::severityName(logging::Severity::Debug), "Debug");
    EXPECT_EQ(logging::severityName(logging::Severity::Fatal), "Fatal");
    // Fatal is 4, so 5 is the first value past the end and -1 lies below the start; both must give
    // the fallback name.
    EXPECT_EQ(logging::severityName(static_cast<logging::Severity>(5)), "INVALID");
    EXPECT_EQ(logging::severityName(static_cast<logging::Severity>(-1)), "INVALID");
    // A reflected enumeration: names read back through the registry, in any letter case.
    static_assert(reflection::ReflectedEnum<logging::Severity>);
    // Starts at a value other than the expected one, so a parse that leaves its output untouched
    // is noticed.
    auto parsed = logging::Severity::Debug;
    EXPECT_TRUE(reflection::fromString("WARNING", parsed));
    EXPECT_EQ(parsed, logging::Severity::Warning);
    EXPECT_EQ(static_cast<int>(logging::Severity::Fatal), 4);

    CapturedLog log;
    // An unknown severity changes the name in the header but does not suppress the line.
    logging::log(static_cast<logging::Severity>(9), "f", 1) << "m";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[INVALID: ")) << log.lines()[0];
}

TEST(LogStatement, DebugAndFailedStreamsWriteNothing)
{
    CapturedLog log;
    int evaluated = 0;
    LOG(Debug) << "never " << ++evaluated << std::string(1000, 'x');
    LOG(Debug).hide() << "secret";
    {
        // The named statement lives until the end of this block. Its destructor then finds the
        // stream failed and drops the text already collected.
        auto statement = LOG(Error);
        statement << "broken";
        statement.setstate(std::ios::failbit);
    }
    // A default-constructed stream belongs to no log statement, so what is written to it goes
    // nowhere.
    logging::LogStream() << "disabled";
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogStatement, MovedStatementEmitsOnceFromItsNewOwner)
{
    CapturedLog log;
    {
        logging::LogStream holder; // as an error-report statement holds its log statement
        {
            auto statement = LOG(Warning).hide();
            statement << "";
            // From here on the holder owns the pending line. The end of the inner block destroys
            // the emptied statement, which must stay silent.
            holder = std::move(statement);
        }
        EXPECT_TRUE(log.lines().empty()) << "the moved-from statement emitted";
        EXPECT_TRUE(holder.hidden);
        holder << "tail";
    }
    ASSERT_EQ(log.lines().size(), 1u);
    const auto line = log.lines()[0];
    ASSERT_TRUE(line.starts_with("[Warning: ")) << line;
    // The hidden mark moved along, and the message written after the move is sealed too.
    const auto record = line.substr(line.find(")] ") + 3);
    // The marker "[DATA]" has 6 characters and the run's header 64. "tail" is 4 bytes, sealing
    // adds 36, and hex doubles the 40 to 80, so the record has 150 characters.
    EXPECT_EQ(record.size(), 6 + 64 + 2 * (4 + 36)) << record;
}

// A batch holds its thread's Info lines until it ends; a warning leaves at once, after them,
// and another thread's lines are not held.
TEST(LogBatch, HoldsInfoLinesUntilItEndsAndLetsWarningsThrough)
{
    CapturedLog log;
    {
        logging::BatchScope batch;
        LOG(Info) << "one";
        {
            logging::BatchScope inner; // holds nothing of its own
            LOG(Info) << "two";
        }
        // The join makes sure the other thread's line is out before the check. At that point "one"
        // and "two" are still held, which also shows that the end of the inner scope released
        // nothing.
        std::thread([] { LOG(Info) << "elsewhere"; }).join();
        EXPECT_EQ(log.messages(), std::vector<std::string>{"elsewhere"});
        // The warning first pushes out the held lines, so the order within this thread is kept.
        // The batch goes on afterwards and holds "four".
        LOG(Warning) << "three";
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"elsewhere", "one", "two", "three"}));
        LOG(Info) << "four";
        EXPECT_EQ(log.messages().size(), 4u);
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"elsewhere", "one", "two", "three", "four"}));
}

TEST(HiddenData, EmptyMessageRecordShape)
{
    CapturedLog log;
    LOG(Info).hide() << "";
    LOG(Info).hide() << "two";
    ASSERT_EQ(log.lines().size(), 2u);
    const std::regex shape(headerPattern + R"(LogTest\([0-9]+\)\] \[DATA\]([0-9a-f]{64})([0-9a-f]*))");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(log.lines()[0], first, shape)) << log.lines()[0];
    ASSERT_TRUE(std::regex_match(log.lines()[1], second, shape)) << log.lines()[1];
    // An empty message still yields a full record: 2 * (0 + 36) = 72 hex digits after the header.
    EXPECT_EQ(first[2].length(), 72);
    EXPECT_EQ(second[2].length(), 2 * (3 + 36));
    EXPECT_EQ(first[1], second[1]) << "every record of one run carries the same header";
}

TEST(HiddenData, RoundTripAndTampering)
{
    const auto pair = logging::hidden::newKeyPairHex();
    ASSERT_TRUE(pair);
    const auto key = logging::hidden::secretKeyFromHex(pair->first);
    ASSERT_TRUE(key);
    EXPECT_EQ(logging::hidden::publicKeyHexOf(*key), pair->second);

    // The callback supplies the public key as hex when the session needs it; the second argument
    // is the context that decrypt must repeat.
    logging::hidden::Session session([&] { return pair->second; }, "testctx1");
    for (const std::string& message : {std::string(), std::string("token=abc"), std::string(5000, '\n')}) {
        const auto record = session.encrypt(message);
        // For "token=abc", 9 bytes, this is 6 + 64 + 2 * 45 = 160 characters.
        ASSERT_EQ(record.size(), 6 + 64 + 2 * (message.size() + 36));
        EXPECT_EQ(logging::hidden::decrypt(record, *key, "testctx1"), message);
        EXPECT_FALSE(logging::hidden::decrypt(record, *key, "otherctx"));
        std::string altered = record;
        // Swaps the last digit for a different valid hex digit, so the record still parses as hex
        // and must be refused for its content.
        altered.back() = altered.back() == '0' ? '1' : '0';
        EXPECT_FALSE(logging::hidden::decrypt(altered, *key, "testctx1"));
        // Two hex digits are one byte, so the shortened record keeps an even number of digits.
        EXPECT_FALSE(logging::hidden::decrypt(record.substr(0, record.size() - 2), *key, "testctx1"));
    }
    const auto otherKey = logging::hidden::secretKeyFromHex(logging::hidden::newKeyPairHex()->first);
    EXPECT_FALSE(logging::hidden::decrypt(session.encrypt("x"), *otherKey, "testctx1"));
}

TEST(HiddenData, FailedSetUpIsRetriedByTheNextRecord)
{
    const auto pair = logging::hidden::newKeyPairHex();
    const auto key = logging::hidden::secretKeyFromHex(pair->first);
    int attempts = 0;
    // The first set-up sees a key that is not hex, the second a low-order point that the key
    // exchange refuses; the third succeeds.
    logging::hidden::Session session(
        [&]() -> std::string {
            ++attempts;
            if (attempts == 1)
                return "not a key";
            if (attempts == 2)
                return std::string(64, '0');
            return pair->second;
        },
        "testctx1");
    // A failed set-up costs only the record at hand: encrypt returns this fixed text, and the
    // message itself does not appear in it.
    EXPECT_EQ(session.encrypt("a"), "[DATA SAVE FAILED]");
    EXPECT_EQ(session.encrypt("b"), "[DATA SAVE FAILED]");
    const auto record = session.encrypt("c");
    EXPECT_EQ(logging::hidden::decrypt(record, *key, "testctx1"), "c");
    session.encrypt("d");
    EXPECT_EQ(attempts, 3) << "the key exchange runs once after it succeeded";
}

TEST(HiddenData, ConcurrentFirstUseSetsUpOneSession)
{
    const auto pair = logging::hidden::newKeyPairHex();
    const auto key = logging::hidden::secretKeyFromHex(pair->first);
    std::atomic<int> attempts = 0;
    logging::hidden::Session session(
        [&] {
            ++attempts;
            // Holds the first set-up open while the other threads arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return pair->second;
        },
        "testctx1");
    constexpr int threadCount = 8;
    std::vector<std::string> records(threadCount);
    // Releases the eight threads together, so that they reach the unset session at nearly the same
    // moment.
    std::latch start(threadCount);
    {
        // The jthreads join when this block ends, so the records are complete before they are
        // read. Each thread writes its own preallocated slot and needs no lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < threadCount; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                records[i] = session.encrypt("thread " + std::to_string(i));
            });
    }
    EXPECT_EQ(attempts, 1);
    for (int i = 0; i < threadCount; ++i) {
        // 70 characters are the 6 of the marker plus the 64 of the header; the part behind them
        // differs with each message.
        EXPECT_EQ(records[i].substr(0, 70), records[0].substr(0, 70)) << "one header for the whole run";
        EXPECT_EQ(logging::hidden::decrypt(records[i], *key, "testctx1"), "thread " + std::to_string(i));
    }
}

TEST(HiddenData, ConcurrentHiddenStatementsThroughTheLog)
{
    CapturedLog log;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([i] {
                for (int n = 0; n < 25; ++n)
                    LOG(Info).hide() << "t" << i << "n" << n;
            });
    }
    // 4 threads with 25 statements each give 100 lines.
    ASSERT_EQ(log.lines().size(), 100u);
    const auto header = log.lines()[0].substr(log.lines()[0].find("[DATA]"), 70);
    for (const auto& line : log.lines())
        EXPECT_NE(line.find(header), std::string::npos) << line;
}

} // namespace
