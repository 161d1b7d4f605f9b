/*
 * Runs the error report client against a local TLS server and checks what arrives there: headers,
 * JSON bodies, breadcrumbs, back-off, flushing and the cap on repeated causes. Most tests create
 * the shared client with a queue that counts as connected, write log or report statements, then
 * parse the requests the server recorded. Reports travel on another thread, so a test must either
 * poll with a time limit or flush before it looks at the results. The captured log serves as the
 * second witness, for texts that must stay local and for answers the client has handled.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/path.h"
#include "logging/Log.h"
#include "reflection/JsonParseContext.h"
#include "support/LogCapture.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "net/QueueObserver.h"
#include "support/TestServer.h"
#include "sentry/SentryAPI.h"
#include "vantor/Manifests.h"

namespace {

using testsupport::LogCapture;
using testsupport::ScriptedAnswer;
using testsupport::TestServer;

// The 42 is the project id that the tests pass to the client, so the two must change together.
const std::string storePath = "/api/42/store/";
const std::string publicKey = "0123456789abcdef0123456789abcdef";

// Waits (bounded) for something another thread brings about.
bool eventually(const std::function<bool()>& condition) {
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition runs at least once, on the calling thread, and may have side effects:
    // waitForRequests stores its latest snapshot in it.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A parse failure marks the test as failed but does not stop it; the caller goes on with whatever
// value was read.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors << "\n" << text;
    return value;
}

// The default body holds just the id key, which the client reads without a complaint; tests of odd
// answers pass their own body.
ScriptedAnswer answer(int status, std::map<std::string, std::string> headers = {},
                      std::string body = R"({"id":"8f2c"})") {
    ScriptedAnswer a;
    a.status = status;
    a.headers = std::move(headers);
    a.body = std::move(body);
    return a;
}

// The store endpoint is HTTPS: a TLS test server whose throw-away CA this process trusts.
class SentryReport : public ::testing::Test {
protected:
    // A machine where the certificate cannot be trusted skips the tests instead of failing them.
    // The plain 200 answer is the default that a test may replace with its own script.
    void SetUp() override {
        ASSERT_NE(server.port(), 0);
        std::string why;
        if (!testsupport::trustCertificateForThisProcess(server.caCertificate(), why))
            GTEST_SKIP() << why;
        server.script(storePath, answer(200));
    }
    // Runs after an early ASSERT too, so a shared client does not live on into the next test.
    void TearDown() override { sentry::SentryClient::destroyInstance(); }

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

    // The client's queue, saying "connected" whatever the machine's interfaces: the store
    // endpoint is on loopback, which the real network check leaves out.
    static std::unique_ptr<tarnex::net::NetQueue> onlineQueue() {
        // libcurl has to be initialised before a queue is built.
        tarnex::net::initialize();
        return std::make_unique<testsupport::LoopbackQueue>();
    }

    // Waits for at least this many requests. The list can be longer, or shorter after a timeout,
    // which is why callers check the exact size themselves. The lambda assigns each snapshot to
    // the local list, so the list returned is the one that met the condition.
    std::vector<testsupport::RecordedRequest> waitForRequests(std::size_t count) {
        std::vector<testsupport::RecordedRequest> requests;
        EXPECT_TRUE(eventually([&] { return (requests = server.requests()).size() >= count; }))
            << "only " << requests.size() << " of " << count << " reports arrived";
        return requests;
    }

    // Breadcrumbs made by this test (the queue's own breadcrumbs are mixed in).
    static std::vector<Json::Value> testBreadCrumbs(const Json::Value& event) {
        // The "parsing" category is kept as well because reportParseErrors files its breadcrumbs
        // there.
        std::vector<Json::Value> crumbs;
        for (const auto& crumb : event["breadcrumbs"]["values"])
            if (crumb["category"].asString() == "test" || crumb["category"].asString() == "parsing")
                crumbs.push_back(crumb);
        return crumbs;
    }

    // Declared before the server, so it is built first and destroyed last and also captures lines
    // logged while the server starts and stops.
    LogCapture log;
    TestServer server{{}, TestServer::Scheme::Https};
};

// Sends one event after three kinds of breadcrumb (joined to a log line, standing alone, joined to
// a hidden line) and compares the whole request with what was written.
TEST_F(SentryReport, EventBodyAndHeaders) {
    sentry::SentryClient::createInstance("launcher-bootstrap@7", host(), "42", publicKey, {}, onlineQueue());
    sentry::safeBlacklist("alice-home");
    sentry::safeAddTag("os", "Linux");
    // A tag with an empty name must be left out; the tag count of 1 below checks that.
    sentry::safeAddTag("", "ignored");

    SENTRY_BREADCRUMB_LOG(Info, Test) << "first";
    // The number is that of the next line, so the statement must stay directly below; the same
    // holds for the other __LINE__ + 1 constants here.
    const int secondLine = __LINE__ + 1;
    SENTRY_BREADCRUMB(Warning, Test) << "second in /home/alice-home/x";
    // Joins a hidden log statement: its text must not leave the process, though the breadcrumb
    // itself is still made.
    sentry::logBreadCrumb(sentry::details::Severity::Info, LOG_SOURCE_FILE, __LINE__, sentry::details::Category::Test)
        << LOG(Info).hide() << "token-123";
    const int eventLine = __LINE__ + 1;
    SENTRY_EVENT_LOG(Error) << "went wrong for /home/alice-home/file";

    const auto requests = waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, storePath);
    EXPECT_EQ(request.header("X-Sentry-Auth"),
              "Sentry sentry_version=7, sentry_key=" + publicKey + ", sentry_client=sentry-light-native/0.1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "sentry-light-native/0.1");
    // Searches the raw body, so a leak into any field would be found, not just one in the message.
    EXPECT_EQ(request.body.find("alice-home"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("token-123"), std::string::npos) << request.body;

    const Json::Value event = parse(request.body);
    // JsonCpp returns the names sorted, hence the alphabetical list. Being exact, it also shows
    // that an ordinary report has no "extra" member, which the cap test uses to tell summaries
    // apart.
    EXPECT_EQ(event.getMemberNames(), (std::vector<std::string>{"breadcrumbs", "culprit", "event_id", "message",
                                                                "platform", "release", "tags", "timestamp"}));
    EXPECT_EQ(event["release"].asString(), "launcher-bootstrap@7");
    EXPECT_EQ(event["platform"].asString(), "");
    const std::string id = event["event_id"].asString();
    EXPECT_EQ(id.size(), 32u);
    // A random UUID written without dashes has its version digit after the first 8 + 4 digits, at
    // index 12.
    EXPECT_EQ(id[12], '4');
    ASSERT_TRUE(event["timestamp"].isIntegral());
    EXPECT_NEAR(event["timestamp"].asInt64(), sentry::secondsSinceEpoch(), 60);
    // The culprit is the source file's name without its extension, followed by the line of the
    // statement in brackets.
    const std::string culprit = "SentryReportTest(" + std::to_string(eventLine) + ")";
    EXPECT_EQ(event["culprit"].asString(), culprit);
    // The registered text is replaced by "..." inside the message, while the path around it stays.
    EXPECT_EQ(event["message"].asString(), culprit + " went wrong for /home/.../file");
    EXPECT_EQ(event["tags"].size(), 1u);
    EXPECT_EQ(event["tags"][0][0].asString(), "os");
    EXPECT_EQ(event["tags"][0][1].asString(), "Linux");

    const auto crumbs = testBreadCrumbs(event);
    ASSERT_EQ(crumbs.size(), 3u) << event["breadcrumbs"].toStyledString();
    for (const auto& crumb : crumbs) {
        EXPECT_EQ(crumb.getMemberNames(),
                  (std::vector<std::string>{"category", "level", "message", "timestamp", "type"}));
        EXPECT_EQ(crumb["type"].asString(), "default");
        EXPECT_TRUE(crumb["timestamp"].isIntegral());
    }
    // Oldest first; a joined statement carries the whole log line, an unjoined one the
    // header without the time, a hidden one only its header.
    EXPECT_EQ(crumbs[0]["level"].asString(), "info");
    // "20" begins the year, so this header carries the time; the second breadcrumb below goes
    // straight from the level to the file name.
    EXPECT_TRUE(crumbs[0]["message"].asString().starts_with("[Info: 20")) << crumbs[0]["message"];
    EXPECT_TRUE(crumbs[0]["message"].asString().ends_with(")] first")) << crumbs[0]["message"];
    EXPECT_EQ(crumbs[1]["level"].asString(), "warning");
    EXPECT_EQ(crumbs[1]["message"].asString(),
              "[Warning: SentryReportTest(" + std::to_string(secondLine) + ")] second in /home/.../x");
    // Nothing may follow the header of the hidden statement.
    EXPECT_TRUE(crumbs[2]["message"].asString().ends_with(")] ")) << crumbs[2]["message"];

    // The log itself keeps the texts; only what leaves the process is scrubbed.
    EXPECT_TRUE(log.contains("went wrong for /home/alice-home/file"));
}

// Paths leave the machine shortened (or scrubbed); the log keeps them whole.
TEST_F(SentryReport, BreadcrumbsShortenPathsTheLogLineShowsThemWhole) {
    using tarnex::filesystem::path;
    sentry::SentryClient::createInstance("test@1", host(), "42", publicKey, {}, onlineQueue());
    sentry::safeBlacklist("/home/alice-home");
    // This path lies outside the registered folder, so its breadcrumb form is the shortened
    // "//.../java"; the next one lies inside and gets scrubbed instead.
    const path games = path::fromUnixyPath("/opt/zorvane games/runtime/java");
    const path home = path::fromUnixyPath("/home/alice-home/.local/share/zorvane");

    SENTRY_BREADCRUMB_LOG(Info, Test) << "Target path: " << games << " (" << 3 << ")";
    const int aloneLine = __LINE__ + 1;
    SENTRY_BREADCRUMB(Warning, Test) << "alone " << games;
    SENTRY_BREADCRUMB_LOG(Info, Test) << "home " << home << " and text " << home.toUnixyPath();
    // A log statement that already holds part of its message when it is joined.
    logging::LogStream early = LOG(Info);
    early << "early ";
    // Moves the stream in after it already holds "early "; that text and the path added afterwards
    // must both reach the breadcrumb and the log.
    sentry::logBreadCrumb(sentry::details::Severity::Info, LOG_SOURCE_FILE, __LINE__, sentry::details::Category::Test)
        << std::move(early) << games;
    SENTRY_EVENT_LOG(Error) << "report for " << games;

    const auto requests = waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value event = parse(requests[0].body);
    const auto crumbs = testBreadCrumbs(event);
    ASSERT_EQ(crumbs.size(), 4u) << event["breadcrumbs"].toStyledString();

    const auto logged = log.containing("Target path: ");
    ASSERT_EQ(logged.size(), 1u);
    // The log writes a path in single quotes, while the shortened form in the breadcrumb has none.
    EXPECT_TRUE(logged[0].ends_with(")] Target path: '/opt/zorvane games/runtime/java' (3)")) << logged[0];
    // The breadcrumb is that log line, header and all, with the path shortened.
    const std::string header = logged[0].substr(0, logged[0].find(")] ") + 3);
    // The header is cut from the logged line up to and including its first ")] ", so time and line
    // number are compared exactly without being known beforehand.
    EXPECT_EQ(crumbs[0]["message"].asString(), header + "Target path: //.../java (3)");

    EXPECT_EQ(crumbs[1]["message"].asString(),
              "[Warning: SentryReportTest(" + std::to_string(aloneLine) + ")] alone //.../java");
    // The scrub filter changed the path: its scrubbed text, not the shortened one. A path
    // written as plain text is only scrubbed.
    EXPECT_TRUE(crumbs[2]["message"].asString().ends_with(")] home .../.local/share/zorvane and text "
                                                          ".../.local/share/zorvane"))
        << crumbs[2]["message"];
    // Both spellings of the path, as a path object and as plain text, stay unscrubbed in the log.
    EXPECT_TRUE(log.contains("home /home/alice-home/.local/share/zorvane and text "
                             "/home/alice-home/.local/share/zorvane"))
        << log.text();
    EXPECT_TRUE(crumbs[3]["message"].asString().ends_with(")] early //.../java")) << crumbs[3]["message"];
    EXPECT_TRUE(log.contains("early '/opt/zorvane games/runtime/java'")) << log.text();

    // Error reports keep their paths whole (scrubbed only).
    EXPECT_TRUE(event["message"].asString().ends_with(" report for '/opt/zorvane games/runtime/java'"))
        << event["message"];
}

// The entry points connect the queues to the client: a queue's breadcrumbs reach it as if the
// queue had made them itself. The client's own queue carries reports without reporting.
TEST_F(SentryReport, QueuesReportToTheClientExceptItsOwnQueue) {
    sentry::SentryClient::createInstance("test@1", host(), "42", publicKey, {}, onlineQueue());
    sentry::connectQueueReports();
    struct Disconnect {
        // Also runs when an ASSERT leaves the test early, and before TearDown destroys the client,
        // so the observer does not outlast either.
        ~Disconnect() { tarnex::net::setQueueObserver(nullptr); }
    } disconnect;

    // The download and the reports use the same server, so the recorded requests are filtered by
    // path further down.
    server.script("/file", answer(200, {}, "content"));
    {
        testsupport::LoopbackQueue queue;
        auto request = std::make_shared<tarnex::net::NetRequest>("https://" + host() + "/file");
        request->setHandler(std::make_shared<tarnex::net::NetHandler>());
        // Taken before the request is queued, since the worker thread may finish it at any moment
        // afterwards.
        auto done = request->done.get_future();
        queue.queue_action(request);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(request->status, tarnex::net::RequestStatus::Success);
    }
    SENTRY_EVENT(Error) << "first";
    // The first report's transfer must be over before the second event is made; only then would
    // breadcrumbs from the client's own queue show up in that second event.
    ASSERT_TRUE(sentry::safeFlush(std::chrono::seconds(20)));
    SENTRY_EVENT(Error) << "second";
    ASSERT_TRUE(sentry::safeFlush(std::chrono::seconds(20)));

    std::vector<Json::Value> events;
    for (const auto& request : server.requests())
        if (request.path == storePath)
            events.push_back(parse(request.body));
    ASSERT_EQ(events.size(), 2u);
    std::vector<std::string> network;
    for (const auto& crumb : events[1]["breadcrumbs"]["values"])
        if (crumb["category"].asString() == "network")
            network.push_back(crumb["message"].asString());
    // Matches the timed header, the source name NetQueue and the end of the text, but leaves the
    // line number open so that edits to the queue's source do not break the test.
    const auto made = [&](const std::string& end) {
        return std::any_of(network.begin(), network.end(), [&](const std::string& m) {
            return m.starts_with("[Info: 20") && m.find(": NetQueue(") != std::string::npos && m.ends_with(end);
        });
    };
    EXPECT_TRUE(made(")] NetQueue: worker thread started."));
    EXPECT_TRUE(made(")] NetQueue: Action finalized: https://" + host() + "/file"));
    // Nothing of the first report's own transfer.
    for (const std::string& message : network)
        EXPECT_EQ(message.find(storePath), std::string::npos) << message;
    // The queue's log lines are written as before.
    EXPECT_TRUE(log.contains("NetQueue: Action finalized: https://" + host() + "/file")) << log.text();
    // Shows that the report's transfer did write log lines, so their absence from the breadcrumbs
    // above means something.
    EXPECT_TRUE(log.contains("NetQueue: Action finalized: https://" + host() + storePath)) << log.text();
}

// Each case makes the server refuse one report, then checks the length of the back-off, a report
// dropped inside it and one sent right after it.
TEST_F(SentryReport, RateLimitBacksOffForTheRequestedTime) {
    struct Case {
        int status;
        std::map<std::string, std::string> headers;
        std::int64_t seconds;
    };
    // Without a header the back-off is 60 seconds, and a fraction is rounded up: 1.5 becomes 2.
    // The header's name is tried in both spellings.
    const std::vector<Case> cases = {
        {429, {{"retry-after", "120"}}, 120},
        {429, {}, 60},
        {429, {{"Retry-After", "1.5"}}, 2},
        {503, {{"retry-after", "7"}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " retry-after " +
                     (c.headers.empty() ? "none" : c.headers.begin()->second));
        // The server is shared by the cases, so its recorded requests are emptied to make the
        // counts below start from zero.
        server.clear();
        server.script(storePath, answer(c.status, c.headers, ""));
        const std::int64_t start = 1'700'000'000'000;
        // Declared before the client, whose clock lambda refers to it and so must not outlive it.
        std::atomic<std::int64_t> now{start};
        sentry::SentryClient client("test@1", host(), "42", publicKey, [&] { return now.load(); }, onlineQueue());

        client.captureError("[Error: F(1)] first");
        ASSERT_EQ(waitForRequests(1).size(), 1u);
        // The log is not emptied between cases, so each case needs its own pair of status and
        // seconds; a repeated pair would match the older line at once.
        const std::string line = "Rate limiting activated (" + std::to_string(c.status) +
                                 "). Instructed to back off for " + std::to_string(c.seconds) + " seconds.";
        // The server records the request before the client has handled the answer. Without this
        // wait the back-off could be read before it is set.
        ASSERT_TRUE(eventually([&] { return log.contains(line); })) << line;
        // Can be exact because the test's clock stands still: 120 seconds give 120000
        // milliseconds.
        EXPECT_EQ(client.backoff().getRemainingBackoffInMillis(), c.seconds * 1000);

        server.script(storePath, answer(200));
        now = start + c.seconds * 1000;  // the last millisecond of the back-off
        client.captureError("[Error: F(2)] dropped");
        // For the 120 second case the clock was at start + 120000, still inside the back-off;
        // start + 120001 is the first moment outside it.
        now = start + c.seconds * 1000 + 1;
        client.captureError("[Error: F(3)] sent");
        const auto requests = waitForRequests(2);
        ASSERT_EQ(requests.size(), 2u);
        // Finding F(3) as the second request shows that F(2) was dropped, not held back and sent
        // later. The leading "[Error: " of the captured text is not part of the message.
        EXPECT_EQ(parse(requests[1].body)["message"].asString(), "F(3) sent");
    }
}

// Sends one report per odd answer through a single client and looks for the log line each answer
// must cause. The expected lines differ from case to case, because the captured log keeps growing.
TEST_F(SentryReport, FailedAndOddAnswersAreLogged) {
    struct Case {
        ScriptedAnswer answer;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {answer(200, {}, R"({"id":"a","other":1})"), "PostResponseBody.other: Unknown key"},
        {answer(413, {}, ""), "Payload too large response."},
        {answer(500, {}, ""), "500 "},
        {answer(200, {}, "not json"), "Deserialization failed"},
        {answer(200, {}, R"({"id":5})"), "PostResponseBody.id: Expected string value"},
    };
    std::atomic<std::int64_t> now{1'700'000'000'000};
    sentry::SentryClient client("test@1", host(), "42", publicKey, [&] { return now.load(); }, onlineQueue());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        server.clear();
        server.script(storePath, c.answer);
        client.captureError("[Error: F(1)] text");
        EXPECT_TRUE(eventually([&] { return log.contains(c.logLine); }));
        // One request per case: a failed report is not seen being sent a second time.
        EXPECT_EQ(server.requests().size(), 1u);
        // None of these answers may start a back-off, which would also swallow the reports of the
        // cases that follow.
        EXPECT_FALSE(client.backoff().shouldBackoff());
    }
    // One more answer: once it is handled, so is the one before (same worker thread).
    server.script(storePath, answer(413, {}, ""));
    client.captureError("[Error: F(1)] text");
    auto count = [&](const std::string& message) {
        const auto messages = log.messages();
        return std::count(messages.begin(), messages.end(), message);
    };
    // The first of the two lines comes from the 413 case in the loop, the second from the extra
    // report. The loop's last wait ends at the wrong-type line, so this one makes sure that the
    // rest of that answer's handling is in the log before failures are counted.
    ASSERT_TRUE(eventually([&] { return count("Payload too large response.") == 2; }));
    // Unknown keys alone are no failure: only "not json" and the wrong type failed.
    EXPECT_EQ(count("Deserialization failed"), 2) << log.text();
}

// Points two clients, one without a key and one without a project, at a server that would accept
// their reports, then sends one from a complete client. That report being the single one to arrive
// shows the others sent nothing.
TEST_F(SentryReport, IncompleteConfigurationNeverSends) {
    {
        sentry::SentryClient noKey("test@1", host(), "42", "");
        noKey.captureError("[Error: F(1)] never sent");
        sentry::SentryClient noProject("test@1", host(), "", publicKey);
        noProject.captureError("[Error: F(1)] never sent");
    }
    sentry::SentryClient client("test@1", host(), "42", publicKey, {}, onlineQueue());
    client.captureError("[Error: F(1)] sent");
    const auto requests = waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(parse(requests[0].body)["message"].asString(), "F(1) sent");
}

// A time limit of zero makes the flush a mere question: true when nothing is waiting, false while
// a report is still under way.
TEST_F(SentryReport, FlushWaitsForQueuedReports) {
    EXPECT_TRUE(sentry::safeFlush(std::chrono::milliseconds(0)));  // no client
    sentry::SentryClient::createInstance("test@1", host(), "42", publicKey, {}, onlineQueue());
    EXPECT_TRUE(sentry::safeFlush(std::chrono::milliseconds(0)));  // nothing queued
    ScriptedAnswer slow = answer(200);
    // Holds the answer back for a second, so the report is still unfinished when the zero-wait
    // flush asks.
    slow.firstByteDelaySeconds = 1;
    server.script(storePath, slow);
    SENTRY_EVENT(Error) << "last words";
    EXPECT_FALSE(sentry::safeFlush(std::chrono::milliseconds(0)));
    EXPECT_TRUE(sentry::safeFlush(std::chrono::seconds(20)));
    // Needs no polling, as the flush that returned true has already waited for the report.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Four documents go through the same reader: a clean one, one with an unknown key, one with a
// wrong type as well, and one reported with a limit of 0. Only the last two count as failures, so
// two events are expected.
TEST_F(SentryReport, ParseErrorsBecomeBreadCrumbsAndOneEvent) {
    sentry::SentryClient::createInstance("test@1", host(), "42", publicKey, {}, onlineQueue());
    // Returns the context, which holds the errors that were found; the body read along the way is
    // thrown away. "R" is the root name that begins error paths such as R.id.
    auto readErrors = [](const std::string& text) {
        auto context = std::make_unique<reflection::json::ParseRootContext>([] { return std::string("R"); });
        Json::Value value = reflection::json::valueFromString(text, *context);
        sentry::details::PostResponseBody body;
        reflection::json::deserialize(body, value, *context);
        return context;
    };

    EXPECT_TRUE(sentry::reportParseErrors(*readErrors(R"({"id":"a"})"), "Doc", 5));
    EXPECT_TRUE(sentry::reportParseErrors(*readErrors(R"({"id":"a","x":1})"), "Doc", 5));
    EXPECT_FALSE(sentry::reportParseErrors(*readErrors(R"({"id":1,"x":1})"), "Doc", 5));
    // With a limit of 0 the error still reaches the log and still causes an event, but adds no
    // breadcrumb.
    EXPECT_FALSE(sentry::reportParseErrors(*readErrors(R"({"id":2})"), "Past limit", 0));
    EXPECT_TRUE(log.contains("Past limit: R.id: Expected string value"));

    const auto requests = waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    const Json::Value first = parse(requests[0].body);
    EXPECT_TRUE(first["message"].asString().ends_with(" Failed json parsing")) << first["message"];
    const auto crumbs = testBreadCrumbs(first);
    // One breadcrumb comes from the second document and two from the third. An unknown key is a
    // warning and a wrong type an error.
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[0]["category"].asString(), "parsing");
    EXPECT_EQ(crumbs[0]["level"].asString(), "warning");
    EXPECT_TRUE(crumbs[0]["message"].asString().ends_with("] Doc: R.x: Unknown key")) << crumbs[0]["message"];
    EXPECT_EQ(crumbs[1]["level"].asString(), "error");
    EXPECT_TRUE(crumbs[1]["message"].asString().ends_with("] Doc: R.id: Expected string value"));
    EXPECT_TRUE(crumbs[2]["message"].asString().ends_with("] Doc: R.x: Unknown key"));
    // Beyond the limit an error is logged but not kept as a breadcrumb.
    EXPECT_EQ(testBreadCrumbs(parse(requests[1].body)).size(), 3u);
}

// Exit status of a child that must end within `limit`; -1 when it had to be killed.
int waitForChild(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polls without blocking, since waitpid itself has no time limit. The value returned is the
    // raw wait status, which the caller takes apart with WIFEXITED and WEXITSTATUS; -1 does not
    // pass as a normal exit there.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Collects the killed child so that it does not stay behind as a zombie.
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// With every file descriptor in use, error and breadcrumb statements still end quietly (the
// report that cannot go out is dropped), and once descriptors are free again reports flow.
TEST_F(SentryReport, NoFreeFileDescriptorDoesNotEndTheProcess) {
    // Forked while this process has no other thread, so the child may start its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // From here on the child leaves through _exit, so it does not run the parent's test
        // framework or the fixture's destructors a second time.
        sentry::SentryClient::createInstance("test@1", host(), "42", publicKey, {}, onlineQueue());
        // The queue is running before descriptors run out. Twice, because the sanitizers'
        // runtime probes memory through a pipe of its own the first time it checks a path.
        for (int i = 0; i < 2; ++i) {
            SENTRY_EVENT(Error) << "before";
            if (!sentry::safeFlush(std::chrono::seconds(20)))
                _exit(2);
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit saved = limit;
        // Lowers just the soft limit, which an ordinary process may raise again up to the hard
        // one. A small limit also keeps the loop below short.
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> taken;
        for (int fd; (fd = dup(0)) >= 0;)
            taken.push_back(fd);
        // Any other error would mean that the copies stopped for a different reason and the
        // descriptors are not used up.
        if (errno != EMFILE)
            _exit(3);
        for (int i = 0; i < 5; ++i) {
            SENTRY_BREADCRUMB_LOG(Info, Test) << "no descriptor left " << i;
            SENTRY_EVENT_LOG(Error) << "no descriptor left " << i;
        }
        // Descriptors and limit are both restored before the last report, which has to get
        // through.
        for (int fd : taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
        SENTRY_EVENT(Error) << "after";
        const bool flushed = sentry::safeFlush(std::chrono::seconds(20));
        sentry::SentryClient::destroyInstance();
        _exit(flushed ? 0 : 4);
    }
    const int status = waitForChild(child, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: status " << status << " (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: first flush, 3: descriptors not used up, 4: last flush";
    std::vector<std::string> messages;
    // The child's reports are read here, in the parent, through the server object that both got
    // from the fixture.
    for (const auto& request : server.requests())
        messages.push_back(parse(request.body)["message"].asString());
    // Reports in flight at once may arrive in any order.
    ASSERT_GE(messages.size(), 3u);
    // The first two places are certain because the child flushed after each "before". Later
    // reports have no fixed place, so "after" is counted instead.
    EXPECT_TRUE(messages[0].ends_with(" before")) << messages[0];
    EXPECT_TRUE(messages[1].ends_with(" before")) << messages[1];
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.ends_with(" after"); }),
              1);
}

// A manifest with thousands of bad entries: every error is logged, the first
// maxReportsPerCause go out as reports, and the flush at the end of the run sends one
// summary with the number that did not. Another cause keeps its own count.
TEST_F(SentryReport, RepeatedCauseIsCappedAndSummarized) {
    vantor::init();
    sentry::SentryClient::createInstance("test@1", host(), "42", publicKey, {}, onlineQueue());
    const unsigned cap = sentry::SentryClient::maxReportsPerCause;
    const unsigned badEntries = 2000;
    std::string manifest = R"({"files": {)";
    // Starting at 10000 gives all names five digits, so sorting them as text keeps their number
    // order and f11999 is last either way. "folder" is not a valid type, which makes each entry
    // one error.
    for (unsigned i = 0; i < badEntries; ++i)
        manifest += (i ? "," : "") + ("\"f" + std::to_string(10000 + i) + "\": {\"type\": \"folder\"}");
    manifest += "}}";
    EXPECT_FALSE(vantor::readReleaseManifest(manifest));
    for (int i = 0; i < 3; ++i)
        SENTRY_EVENT_LOG(Error) << "other cause " << i;

    // The cap applies to reports, not to the log, which has a line for each of the 2000 entries.
    EXPECT_EQ(log.containing("Error parsing manifest: ").size(), badEntries);
    ASSERT_TRUE(sentry::safeFlush(std::chrono::seconds(30)));
    auto requests = server.requests();
    // The capped manifest reports, the three of the other cause and one summary. The other cause
    // stays below the cap and so gets no summary.
    ASSERT_EQ(requests.size(), cap + 3 + 1);

    std::vector<Json::Value> manifestEvents, otherEvents, summaries;
    for (const auto& request : requests) {
        Json::Value event = parse(request.body);
        const std::string message = event["message"].asString();
        // Checked first because a summary quotes the last error and would otherwise be taken for a
        // manifest report.
        if (event.isMember("extra"))
            summaries.push_back(event);
        else if (message.find("Error parsing manifest: ") != std::string::npos)
            manifestEvents.push_back(event);
        else if (message.find(" other cause ") != std::string::npos)
            otherEvents.push_back(event);
    }
    ASSERT_EQ(manifestEvents.size(), cap);
    EXPECT_EQ(otherEvents.size(), 3u);
    ASSERT_EQ(summaries.size(), 1u);
    const Json::Value& summary = summaries[0];
    const std::string unsent = std::to_string(badEntries - cap);
    // The summary carries the culprit of the reports it stands for, yet has an event id of its
    // own.
    EXPECT_EQ(summary["culprit"].asString(), manifestEvents[0]["culprit"].asString());
    EXPECT_EQ(summary["extra"]["unsent_reports"].asString(), unsent);
    EXPECT_NE(summary["event_id"].asString(), manifestEvents.back()["event_id"].asString());
    // The text gives both counts and quotes the last error, the one for f11999, which was itself
    // not sent.
    EXPECT_EQ(summary["message"].asString(),
              summary["culprit"].asString() + " " + unsent + " more reports of this cause were not sent (" +
                  std::to_string(cap) + " were); the last: Error parsing manifest: ProductManifest.json.files[f" +
                  std::to_string(10000 + badEntries - 1) + "].type: Invalid enum value");

    // The cap holds for the whole run; a later flush reports only what came since.
    server.clear();
    server.script(storePath, answer(200));
    // Both entries are bad and the cause is already at its cap, so neither goes out alone. The
    // summary must say 2, not add the earlier unsent ones again.
    EXPECT_FALSE(vantor::readReleaseManifest(R"({"files": {"a": {"type": "folder"}, "b": {"type": "x"}}})"));
    ASSERT_TRUE(sentry::safeFlush(std::chrono::seconds(30)));
    requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(parse(requests[0].body)["extra"]["unsent_reports"].asString(), "2");
    // Nothing new has come since the last flush, so this one must not send another summary.
    ASSERT_TRUE(sentry::safeFlush(std::chrono::seconds(30)));
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
