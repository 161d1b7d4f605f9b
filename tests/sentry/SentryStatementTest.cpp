/*
 * Tests the pieces of the Sentry code that need no server: statements and their texts, scrubbing,
 * breadcrumb and tag limits, Retry-After values, back-off timing, ids and the store URL. Clients
 * made here get an empty host, project id and key, so they have no valid configuration to send
 * with. There is no fixture: a test that creates the shared instance destroys it itself, and two
 * tests begin by asserting that none exists. Time comes from atomics the tests advance by hand, so
 * the back-off tests do not wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "support/LogCapture.h"
#include "support/ScopedLocale.h"
#include "sentry/SentryAPI.h"

namespace {

using sentry::details::Category;
using sentry::details::Severity;

using testsupport::LogCapture;

// Without a client the joined statements still reach the log, while the Debug one yields no line.
// The __LINE__ - 6 in the checks counts back to the Warning statement, so no line may be added or
// removed between the two.
TEST(SentryStatement, JoinedStatementWithoutClientStillLogs) {
    LogCapture capture;
    ASSERT_EQ(sentry::SentryClient::instance, nullptr);
    SENTRY_BREADCRUMB_LOG(Warning, Update) << "crumb " << 1;
    SENTRY_EVENT_LOG(Error) << "event " << 2;
    SENTRY_EVENT_LOG(Debug) << "never";
    const auto lines = capture.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[Warning: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("SentryStatementTest(" + std::to_string(__LINE__ - 6) + ")] crumb 1"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] event 2")) << lines[1];
}

// deriveCulprit reads the raw text and deriveMessage the scrubbed one, so each case lists both
// inputs.
TEST(SentryStatement, CulpritAndMessageFromStatementText) {
    struct Case {
        std::string text, filtered, culprit, message;
    };
    // The culprit is what the header holds after the level and, if present, the time; the message
    // puts it in place of the whole header. Text without a header passes unchanged with an empty
    // culprit. A header with nothing behind it is kept whole, so "[Error: F(1)] " stays as it is,
    // and an empty scrubbed text leaves just the culprit.
    const std::vector<Case> cases = {
        // A joined statement's text is the log line itself.
        {"[Error: 2026-01-02 03:04:05.000006: F(12)] M", "[Error: 2026-01-02 03:04:05.000006: F(12)] M", "F(12)",
         "F(12) M"},
        // An unjoined one has the short header.
        {"[Error: main.cpp(7)] went wrong", "[Error: main.cpp(7)] went wrong", "main.cpp(7)", "main.cpp(7) went wrong"},
        {"no header at all", "no header at all", "", "no header at all"},
        {"[Error: F(1)]", "[Error: F(1)]", "F(1)", "[Error: F(1)]"},
        {"[Error: F(1)] ", "[Error: F(1)] ", "F(1)", "[Error: F(1)] "},
        {"[Error: ] x", "[Error: ] x", "", " x"},
        {"[Error: F(1)] /home/...", "", "F(1)", "F(1)"},
        // The culprit comes from the unscrubbed text.
        {"[Error: /home/alice(3)] text", "[Error: /home/...(3)] text", "/home/alice(3)", "/home/alice(3) text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string culprit = sentry::details::deriveCulprit(c.text);
        EXPECT_EQ(culprit, c.culprit);
        EXPECT_EQ(sentry::details::deriveMessage(c.filtered, culprit), c.message);
    }
}

TEST(SentryClient, BlacklistAndFilter) {
    sentry::SentryClient client("test@1", "", "", "");
    // blacklist hands its argument back even when it does not register it, so a call can wrap a
    // value where it is used.
    EXPECT_EQ(client.blacklist("abc"), "abc");  // too short to register
    EXPECT_EQ(client.filter("abc abc"), "abc abc");
    // Registering a word twice must not change the result: each occurrence still becomes a single
    // "...".
    client.blacklist("alice");
    client.blacklist("alice");
    client.blacklist("C:\\Users\\bob");
    EXPECT_EQ(client.filter("/home/alice/x alice"), "/home/.../x ...");
    EXPECT_EQ(client.filter("C:\\Users\\bob\\a"), "...\\a");
    // The escaped form, as a path appears inside a JSON text.
    EXPECT_EQ(client.filter("{\"p\":\"C:\\\\Users\\\\bob\\\\a\"}"), "{\"p\":\"...\\\\a\"}");
}

// The safe helpers follow the shared instance: without one they return the text unchanged and
// ignore tags.
TEST(SentryClient, SafeHelpersWithoutInstance) {
    ASSERT_EQ(sentry::SentryClient::instance, nullptr);
    EXPECT_EQ(sentry::safeBlacklist("secret-name"), "secret-name");
    EXPECT_EQ(sentry::safeFilter("secret-name"), "secret-name");
    sentry::safeAddTag("a", "b");

    sentry::SentryClient::createInstance("test@1", "", "", "");
    EXPECT_EQ(sentry::safeBlacklist("secret-name"), "secret-name");
    EXPECT_EQ(sentry::safeFilter("my secret-name"), "my ...");
    sentry::SentryClient::destroyInstance();
    // The list of words belongs to the instance, so it is gone once the instance is destroyed.
    EXPECT_EQ(sentry::safeFilter("my secret-name"), "my secret-name");
}

TEST(SentryMessage, KeepsTheLatestBreadCrumbsAndValidTags) {
    sentry::details::SentryMessage event;
    // One more than the 300 places: crumb 1 is pushed out, leaving 2 to 301 with the oldest in
    // front.
    for (int i = 1; i <= 301; ++i) {
        sentry::details::SentryBreadCrumb crumb;
        crumb.message = std::to_string(i);
        event.addBreadCrumb(std::move(crumb));
    }
    const auto& values = event.breadcrumbs.at("values");
    ASSERT_EQ(values.size(), 300u);
    EXPECT_EQ(values.front().message, "2");
    EXPECT_EQ(values.back().message, "301");

    // An empty name or an empty value is refused, and neither leaves a pair behind. Repeating a
    // name adds a second pair instead of replacing the first, hence two tags at the end.
    EXPECT_FALSE(event.addTag("", "v"));
    EXPECT_FALSE(event.addTag("n", ""));
    EXPECT_TRUE(event.addTag("n", "v"));
    EXPECT_TRUE(event.addTag("n", "w"));  // the earlier pair stays
    EXPECT_EQ(event.tags.size(), 2u);
}

// Shared by two tests, because the same table must hold under whatever locale the process has set.
void expectRetryAfterTable() {
    // Fractions are rounded to the nearest second with halves going up: 0.5 gives 1, 1.5 gives 2,
    // 2.49 gives 2. A leading number is enough, so "30s" counts as 30. Text without a number gives
    // 0, whereas a missing or empty header, nan and values far out of range fall back to 60.
    const std::vector<std::pair<std::map<std::string, std::string>, std::int64_t>> cases = {
        {{{"retry-after", "120"}}, 120},
        {{}, 60},
        {{{"Content-Type", "text/plain"}}, 60},
        {{{"Retry-After", "1.5"}}, 2},
        {{{"RETRY-AFTER", "2.49"}}, 2},
        {{{"retry-after", "0.5"}}, 1},
        {{{"retry-after", "30s"}}, 30},
        {{{"retry-after", ""}}, 60},
        {{{"retry-after", "soon"}}, 0},
        {{{"retry-after", "nan"}}, 60},
        {{{"retry-after", "1e300"}}, 60},
        {{{"retry-after", "1e400"}}, 60},
        {{{"retry-after", " 3 "}}, 3},
        {{{"retry-after", "1,5"}}, 1},  // a comma is never a decimal point here
    };
    for (const auto& [headers, seconds] : cases) {
        SCOPED_TRACE(headers.empty() ? "none" : headers.begin()->first + ": " + headers.begin()->second);
        EXPECT_EQ(sentry::details::retryAfterSeconds(headers), seconds);
    }
}

TEST(SentryHelpers, RetryAfterSeconds) {
    expectRetryAfterTable();
}

// The entry flow takes the user's locale for its messages; the service's numbers stay C.
TEST(SentryHelpers, RetryAfterSecondsUnderAGermanLocale) {
    testsupport::ScopedLocale german("de_DE.UTF-8");
    if (!german.available())
        GTEST_SKIP() << german.why();
    // Proves that the locale is really in force; otherwise the table would pass without testing
    // anything. A parser that followed the locale would stop at the point in "1.5" and give 1, and
    // would read "1,5" as one and a half and give 2.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    expectRetryAfterTable();
}

// Both writes return 0, so the return value does not tell them apart; the request's abort flag
// does.
TEST(SentryHandler, AnswerDuringBackoffAbortsItsTransfer) {
    std::atomic<std::int64_t> now{1'000'000};
    sentry::details::Backoff backoff([&] { return now.load(); });
    sentry::details::SentryHandler handler(backoff);
    tarnex::net::NetRequest request("https://127.0.0.1/api/1/store/");
    EXPECT_EQ(handler.write(&request, "{", 1), 0);
    EXPECT_EQ(request.abort.load(), 0);
    // The handler was built before this call yet reacts to it, so it must share this Backoff and
    // not hold a copy. The clock stands still, which keeps the back-off active for the next write.
    backoff.setBackOff(1);
    EXPECT_EQ(handler.write(&request, "}", 1), 0);
    EXPECT_EQ(request.abort.load(), 1);
}

// Replaced text is not searched again: "aaaa" becomes "aa" and not "a", and turning "." into ".."
// comes to an end. An empty search text leaves the input alone.
TEST(SentryHelpers, ReplaceAll) {
    EXPECT_EQ(sentry::replaceAll("aaaa", "aa", "a"), "aa");
    EXPECT_EQ(sentry::replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(sentry::replaceAll("a.b.c", ".", ".."), "a..b..c");
}

TEST(SentryHelpers, EventIdFormat) {
    for (int i = 0; i < 50; ++i) {
        const std::string id = sentry::generateId();
        // Fatal, because the next check reads the character at index 12.
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id[12], '4');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(sentry::generateId(), sentry::generateId());
}

TEST(SentryHelpers, AuthHeaderAndStoreUrl) {
    EXPECT_EQ(sentry::details::createAuthHeader("0123abcd", sentry::SENTRY_CLIENT_NAME_AND_VERSION),
              "Sentry sentry_version=7, sentry_key=0123abcd, sentry_client=sentry-light-native/0.1");
    sentry::details::Configuration config;
    config.host = "errors.example.test";
    config.projectId = "42";
    // Host and project id alone are not enough; the configuration becomes valid with the public
    // key.
    EXPECT_FALSE(config.valid());
    config.publicKey = "k";
    EXPECT_TRUE(config.valid());
    EXPECT_EQ(config.storeUrl(), "https://errors.example.test/api/42/store/");
}

TEST(SentryBackoff, FollowsTheClock) {
    std::atomic<std::int64_t> now{1'000'000};
    sentry::details::Backoff backoff([&] { return now.load(); });
    EXPECT_FALSE(backoff.shouldBackoff());
    // Two seconds from 1,000,000 end at 1,002,000. That instant still counts as backing off, and
    // 1,002,001 is the first one that does not.
    backoff.setBackOff(2);
    EXPECT_TRUE(backoff.shouldBackoff());
    EXPECT_EQ(backoff.getRemainingBackoffInMillis(), 2000);
    now += 2000;
    EXPECT_TRUE(backoff.shouldBackoff());  // not earlier than now: still backing off
    now += 1;
    EXPECT_FALSE(backoff.shouldBackoff());
    // The remainder stops at 0 and does not turn negative once the end has passed.
    EXPECT_EQ(backoff.getRemainingBackoffInMillis(), 0);
    backoff.setBackOff(5);
    // Lifts the back-off at once, without any movement of the clock.
    backoff.reset();
    EXPECT_FALSE(backoff.shouldBackoff());
}

// Four threads register words, log and add tags on the same instance at the same time; 4 times 200
// statements must leave 800 intact lines.
TEST(SentryStatement, ConcurrentStatementsAndScrubbing) {
    LogCapture capture;
    sentry::SentryClient::createInstance("test@1", "", "", "");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // With fewer than 1000 steps the ranges cannot overlap: thread 3 uses 3000 to
                // 3199, so each call brings a new word.
                sentry::safeBlacklist("user-" + std::to_string(t * 1000 + i));
                SENTRY_BREADCRUMB_LOG(Info, Thread) << "thread " << t << " step " << i;
                sentry::safeAddTag("t" + std::to_string(t), "v");
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Only after the joins, since the threads use the shared instance until they end.
    sentry::SentryClient::destroyInstance();
    const auto lines = capture.snapshot();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("] thread ") != l.npos; }),
              800);
}

} // namespace
