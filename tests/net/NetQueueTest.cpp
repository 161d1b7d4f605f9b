/*
 * Runs the network queue against a local test server and checks how each request ends. A test
 * builds requests, queues them and waits on their done futures; the queue's worker performs the
 * transfers and calls the handlers, whose finish answer decides between the final status and
 * another attempt. Besides the status, the tests compare the requests the server received and the
 * captured log lines, which show the order of the queue's steps. Other tests cover shutdown from
 * several threads, body limits, broken uploads and pinned keys. libcurl must be initialised before
 * the first queue is built, which the fixtures do once per suite.
 */
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetQueuePrivate.h"
#include "net/PlatformNetwork.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <functional>
#include <thread>

using namespace tarnex::net;
using testsupport::ScriptedAnswer;
using testsupport::TestServer;

namespace {

// Every log line of the test, in order.
class LogCapture {
public:
    // The handler captures this and is called on whichever thread logs, so it takes the lock, and
    // the object has to stay in place until the destructor replaces the handler.
    LogCapture() {
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() {
        // Installs a handler that discards its input, so that lines logged later no longer reach
        // the destroyed members.
        logging::setLogHandler([](std::string_view) {});
    }
    // Returns a copy made under the lock, so a test can walk through it while the worker goes on
    // logging.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The messages (text after the header) of the lines that contain `part`.
    std::vector<std::string> matching(const std::string& part) {
        // The text is searched for in the whole line, but the header is cut off the result:
        // "[Info: ...: NetQueue(12)] NetQueue: x" becomes "NetQueue: x". A line without ")] " is
        // returned whole.
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            if (line.find(part) == std::string::npos)
                continue;
            const size_t end = line.find(")] ");
            found.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A queue whose network check and low-speed limit the test chooses.
class TestQueuePrivate : public NetQueuePrivate {
public:
    explicit TestQueuePrivate(bool online = true, long lowSpeedSeconds = 60, std::int32_t concurrent = 6)
        : NetQueuePrivate("ZorvaneLauncher/1.0"), online(online) {
        // These members belong to the base class, so they are assigned here and not in the
        // initialiser list. They are set before a NetQueue takes the object over.
        lowSpeedTime = lowSpeedSeconds;
        maxConcurrent = concurrent;
    }
    bool checkNetwork() override {
        ++checks;
        return online;
    }
    // Fixed at construction, so the worker can read it without a lock.
    const bool online;
    // Atomic because the worker counts while the test thread reads.
    std::atomic<int> checks{0};
};

// Collects the body and counts the calls; `onFinish` may replace the default answer.
class RecordingHandler : public NetHandler {
public:
    std::int32_t write(NetRequest* request, const char* data, std::size_t size) override {
        // The data is stored before the hook decides, so the body also holds a chunk that the hook
        // then refuses by returning non-zero.
        body.append(data, size);
        return onWrite ? onWrite(request, size) : 0;
    }
    void progress(NetRequest* request, long long, long long) override {
        if (onProgress)
            onProgress(request);
    }
    std::int32_t finish(NetRequest* request) override {
        ++finishes;
        // Recorded before the hook or the default finish answers, so this is the outcome the queue
        // handed over. After a dropped connection and a good retry it holds Failed, Success.
        statusesSeen.push_back(request->status);
        return onFinish ? onFinish(request) : NetHandler::finish(request);
    }
    std::string body;
    std::atomic<int> finishes{0};
    // Has no lock of its own; the tests read it after the request's done future is ready.
    std::vector<RequestStatus> statusesSeen;
    // The hooks are plain members called on the queue's side, so set them before the request is
    // queued.
    std::function<std::int32_t(NetRequest*, std::size_t)> onWrite;
    std::function<void(NetRequest*)> onProgress;
    std::function<std::int32_t(NetRequest*)> onFinish;
};

class NetQueueTest : public ::testing::Test {
protected:
    // Runs once for the suite and before any test body, so libcurl is ready when the first queue
    // is built.
    static void SetUpTestSuite() { ASSERT_TRUE(initialize()); }

    void SetUp() override {
        root.writeFile("a.txt", "alpha\n");
        root.writeFile("b.txt", "bravo\n");
        root.writeFile("c.txt", "charlie\n");
        std::string big(200000, '\0');
        // i * 7 alone would repeat after 256 bytes. The i / 251 term shifts the pattern: byte 0 is
        // 0, but byte 256 is 1792 + 1, which is 1 as a byte, so a misplaced block shows up.
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 + i / 251);
        root.writeFile("big.bin", big);
        ASSERT_GT(server.port(), 0);
    }

    std::shared_ptr<NetRequest> request(const std::string& path, std::shared_ptr<NetHandler> handler = {}) {
        // Without a handler argument the request carries a null handler, which the queue accepts.
        auto r = std::make_shared<NetRequest>(server.url(path));
        r->setHandler(std::move(handler));
        return r;
    }

    // Queues and waits; false if the request did not finish in time.
    static bool run(NetQueue& queue, const std::shared_ptr<NetRequest>& r) {
        // A promise hands out its future only once, so a request can pass through run a single
        // time, and not after a test has taken the future itself.
        auto done = r->done.get_future();
        queue.queue_action(r);
        return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    // Members are destroyed in reverse order: the server stops before the directory it serves is
    // removed, and the log capture outlives both.
    LogCapture log;
    testsupport::TempDir root;
    TestServer server{root.path()};
};

TEST_F(NetQueueTest, FetchesAFileAndRecordsTheAnswer) {
    // The queue as the bootstrap builds it, with the platform's network check.
    if (!tarnex::platform::hasNetworkAccess())
        GTEST_SKIP() << "this machine has no network interface besides loopback";
    NetQueue queue;
    std::string out;
    // The second argument of SaveToString is the number of retries, so this request has a single
    // attempt.
    auto r = request("/a.txt", std::make_shared<SaveToString>(out, 0));
    ASSERT_TRUE(run(queue, r));
    EXPECT_EQ(r->status, RequestStatus::Success);
    EXPECT_EQ(r->responseCode, 200);
    EXPECT_EQ(out, "alpha\n");
    EXPECT_EQ(r->primaryIp, "127.0.0.1");
    EXPECT_EQ(r->errorText, "");
    EXPECT_EQ(r->responseHeaders["Content-Length"], "6");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "ZorvaneLauncher/1.0");
    EXPECT_EQ(log.matching("NetQueue: Action finalized: " + r->url).size(), 1u);
}

TEST_F(NetQueueTest, RequestsQueuedWhileIdleStartInQueueOrder) {
    testsupport::LoopbackQueue queue;
    auto a = request("/a.txt"), b = request("/b.txt"), c = request("/c.txt");
    auto fa = a->done.get_future(), fb = b->done.get_future(), fc = c->done.get_future();
    queue.queue_action(a);
    queue.queue_action(b);
    queue.queue_action(c);
    // Wait for all three before reading the log, since the start line of the last one may not have
    // been written earlier.
    for (auto* f : {&fa, &fb, &fc})
        ASSERT_EQ(f->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::vector<std::string> expected = {"NetQueue: Starting net action " + a->url,
                                               "NetQueue: Starting net action " + b->url,
                                               "NetQueue: Starting net action " + c->url};
    EXPECT_EQ(log.matching("NetQueue: Starting net action"), expected);
    // Without a handler the data is dropped and the transfer's outcome stays.
    EXPECT_EQ(a->status, RequestStatus::Success);
}

TEST_F(NetQueueTest, ARetryRunsAfterTheRequestsAlreadyWaiting) {
    // The first attempt of a loses its connection; its finish queues b and c (finish runs
    // without the queue's lock there) and asks for a retry, which must wait behind them.
    ScriptedAnswer dropped;
    dropped.dropAfter = 2;
    // The scripted answer applies once, so the second attempt gets the real file.
    dropped.times = 1;
    server.script("/a.txt", dropped);

    testsupport::LoopbackQueue queue;
    auto handler = std::make_shared<RecordingHandler>();
    auto a = request("/a.txt", handler), b = request("/b.txt"), c = request("/c.txt");
    auto fb = b->done.get_future(), fc = c->done.get_future();
    std::int32_t codeWhileWaiting = 0;
    std::string errorWhileWaiting = "unset";
    handler->onFinish = [&](NetRequest* r) {
        // finishes is raised before the hook is called, so 1 means the first attempt has just
        // ended.
        if (handler->finishes == 1) {
            // The handler appends, so without this the first attempt's partial data would stay in
            // front, for example "alalpha\n".
            handler->body.clear();
            queue.queue_action(b);
            queue.queue_action(c);
            // 2 asks the queue for another attempt; below, 0 reports success and 1 failure.
            return 2;
        }
        return r->status == RequestStatus::Success ? 0 : 1;
    };
    handler->onProgress = [&](NetRequest* r) {
        // Takes a snapshot at the first progress call after the failed attempt. The "unset" mark
        // keeps later calls from overwriting it.
        if (handler->finishes == 1 && errorWhileWaiting == "unset") {
            codeWhileWaiting = r->responseCode;
            errorWhileWaiting = r->errorText;
        }
    };
    ASSERT_TRUE(run(queue, a));
    ASSERT_EQ(fb.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(fc.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    EXPECT_EQ(a->status, RequestStatus::Success);
    EXPECT_EQ(handler->body, "alpha\n");
    EXPECT_EQ(handler->statusesSeen, (std::vector<RequestStatus>{RequestStatus::Failed, RequestStatus::Success}));
    // A retry starts from a clean record: the response code is back at -100 and the old error text
    // is gone.
    EXPECT_EQ(codeWhileWaiting, -100);
    EXPECT_EQ(errorWhileWaiting, "");
    EXPECT_EQ(log.matching("NetQueue: Action should retry: " + a->url).size(), 1u);
    // The second start of a comes last, behind b and c, which were queued during its finish.
    const std::vector<std::string> expected = {
        "NetQueue: Starting net action " + a->url, "NetQueue: Starting net action " + b->url,
        "NetQueue: Starting net action " + c->url, "NetQueue: Starting net action " + a->url};
    EXPECT_EQ(log.matching("NetQueue: Starting net action"), expected);
}

TEST_F(NetQueueTest, NotFoundWithTheDefaultFinishFails) {
    testsupport::LoopbackQueue queue;
    auto r = request("/missing.txt", std::make_shared<NetHandler>());
    ASSERT_TRUE(run(queue, r));
    EXPECT_EQ(r->status, RequestStatus::Failed);
    EXPECT_EQ(r->responseCode, 404);
    EXPECT_EQ(log.matching("NetQueue: Action failed in finalization: " + r->url),
              std::vector<std::string>{"NetQueue: Action failed in finalization: " + r->url});
}

TEST_F(NetQueueTest, ARetryHandlerRunsTheRequestMaxRetriesPlusOneTimes) {
    ScriptedAnswer failing;
    // Only the status and one header are scripted; the file's content is still sent as the body.
    failing.status = 503;
    failing.headers["retry-after"] = "120";
    server.script("/a.txt", failing);
    testsupport::LoopbackQueue queue;
    std::string out;
    auto handler = std::make_shared<SaveToString>(out, 2);
    auto r = request("/a.txt", handler);
    ASSERT_TRUE(run(queue, r));
    EXPECT_EQ(r->status, RequestStatus::Failed);
    EXPECT_EQ(r->responseCode, 503);
    EXPECT_EQ(r->responseHeaders["retry-after"], "120");
    EXPECT_EQ(out, "alpha\n");  // the last attempt's body stays
    // One first attempt plus two retries. The output must equal one body, so each attempt has to
    // discard what the one before it wrote.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(handler->retries, 2);
}

TEST_F(NetQueueTest, TransferFailuresEndWithTheirStatus) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::function<void(NetRequest&, RecordingHandler&)> prepare;
        RequestStatus status;
        // The classification line; the request's description follows it.
        std::function<std::string(const NetRequest&)> logged;
    };
    // Wraps a constant line as a logged function, for the cases whose text does not depend on the
    // request.
    const auto fixed = [](const char* text) { return [text](const NetRequest&) { return std::string(text); }; };
    ScriptedAnswer dropped, trickle, slowStart;
    dropped.dropAfter = 1000;
    // At 5 bytes a second the 4000 byte file would take 800 seconds, so the abort or the low-speed
    // limit ends the transfer long before the body does.
    trickle.trickleBytesPerSecond = 5;
    // The answer starts after 3 seconds, well past the 500 ms that the case allows the request.
    slowStart.firstByteDelaySeconds = 3;
    const Case cases[] = {
        {"dropped connection", dropped, {}, RequestStatus::Failed,
         [](const NetRequest& r) {
             // libcurl's wording is taken from the request itself, because it can differ between
             // releases; only the result code is fixed.
             return "NetQueue: Action failed with result \"" + r.errorText + "\" (" +
                    std::to_string(CURLE_PARTIAL_FILE) + ") : ";
         }},
        {"handler write refuses", {},
         [](NetRequest&, RecordingHandler& h) { h.onWrite = [](NetRequest*, size_t) { return 1; }; },
         RequestStatus::Failed, fixed("NetQueue: Action failed in handler write: ")},
        {"abort mid-download", trickle,
         [](NetRequest&, RecordingHandler& h) {
             h.onWrite = [](NetRequest* r, size_t) {
                 // The write itself reports success, so the abort flag alone has to end the
                 // transfer.
                 r->abort = 1;
                 return 0;
             };
         },
         RequestStatus::Aborted, fixed("NetQueue: Action aborted: ")},
        {"trickle below the low-speed limit", trickle, {}, RequestStatus::TimedOut, fixed("NetQueue: Action timed out: ")},
        {"time limit", slowStart, [](NetRequest& r, RecordingHandler&) { r.timeoutMs = 500; }, RequestStatus::TimedOut,
         fixed("NetQueue: Action timed out: ")},
    };
    // A low-speed window of 2 s instead of 60 s keeps the trickle short.
    NetQueue queue(std::make_unique<TestQueuePrivate>(true, 2));
    for (const Case& c : cases) {
        // The case's index in the array gives each case its own path, such as /case-0/big.bin, so
        // scripts and log lines do not mix. substr(1) drops the leading slash to make the file
        // name relative to the root.
        const std::string path = std::string("/case-") + std::to_string(&c - cases) + "/big.bin";
        root.writeFile(path.substr(1), std::string(4000, 'x'));
        server.script(path, c.answer);
        auto handler = std::make_shared<RecordingHandler>();
        handler->onFinish = [](NetRequest*) { return 3; };  // keep the transfer's outcome
        auto r = request(path, handler);
        if (c.prepare)
            c.prepare(*r, *handler);
        ASSERT_TRUE(run(queue, r)) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(handler->finishes, 1) << c.name;
        const std::string expected = c.logged(*r) + r->url;
        const auto lines = log.matching(r->url);
        // Exactly one classification line per request: a missing line and a duplicate both fail.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << c.name << ": " << expected;
        EXPECT_NE(r->errorText, "") << c.name;
    }
}

TEST_F(NetQueueTest, AnUnresolvableHostIsADnsFailure) {
    std::string why;
    // The lookup must not depend on the machine's DNS, so the test is skipped where resolving
    // cannot be limited to the hosts file.
    if (!testsupport::resolveFromHostsFileOnly(why))
        GTEST_SKIP() << why;
    testsupport::LoopbackQueue queue;
    auto r = std::make_shared<NetRequest>("http://no-such-host.invalid/file");
    r->setHandler(std::make_shared<NetHandler>());
    ASSERT_TRUE(run(queue, r));
    EXPECT_EQ(r->status, RequestStatus::Failed);  // the default finish turns it into a failure
    // No answer arrived, so there is no HTTP status; the attempt itself sets the code to 0.
    EXPECT_EQ(r->responseCode, 0);
    EXPECT_EQ(log.matching("NetQueue: Failed to contact DNS servers: " + r->url).size(), 1u);

    // Without a handler nothing rewrites the outcome, so the more exact DnsFailure status stays
    // visible.
    auto bare = std::make_shared<NetRequest>("http://no-such-host.invalid/file");
    ASSERT_TRUE(run(queue, bare));
    EXPECT_EQ(bare->status, RequestStatus::DnsFailure);
}

TEST_F(NetQueueTest, RequestSetUpReachesTheServer) {
    testsupport::LoopbackQueue queue("QueueAgent/2.0");
    std::string body;
    // The body runs through all 256 byte values and begins with a zero byte, so code that treated
    // it as a C string would send nothing.
    for (int i = 0; i < 300000; ++i)
        body += static_cast<char>(i % 256);

    // Post with a binary body, content type, extra headers, cookies and an own user agent.
    auto post = request("/upload", std::make_shared<NetHandler>());
    post->method = Method::Post;
    post->body = body;
    post->setContentType("application/octet-stream");
    post->headers["X-Custom"] = "one";
    post->headers["X-Skipped"] = "";
    post->cookies = {{"session", "s1"}, {"theme", "dark"}};
    post->userAgent = "OwnAgent/1";
    ASSERT_TRUE(run(queue, post));
    EXPECT_EQ(post->status, RequestStatus::Failed);  // 404, but the body arrived

    auto put = request("/put", std::make_shared<NetHandler>());
    put->method = Method::Put;
    put->body = "short body";
    ASSERT_TRUE(run(queue, put));
    auto del = request("/delete");
    del->method = Method::Delete;
    ASSERT_TRUE(run(queue, del));

    // A redirect is followed; a resumed request asks for the rest.
    ScriptedAnswer redirect;
    // libcurl follows the redirect within one transfer, so this single request appears at the
    // server twice, as /moved and as /b.txt.
    redirect.redirect = "/b.txt";
    server.script("/moved", redirect);
    std::string moved;
    auto follow = request("/moved", std::make_shared<SaveToString>(moved, 0));
    ASSERT_TRUE(run(queue, follow));
    EXPECT_EQ(follow->status, RequestStatus::Success);
    EXPECT_EQ(moved, "bravo\n");
    std::string rest;
    auto resumed = request("/c.txt", std::make_shared<SaveToString>(rest, 0));
    // Skips "cha" of "charlie\n", so the server answers 206 and the handler receives just
    // "rlie\n".
    resumed->resumeFrom = 3;
    ASSERT_TRUE(run(queue, resumed));
    EXPECT_EQ(resumed->responseCode, 206);
    EXPECT_EQ(rest, "rlie\n");

    const auto requests = server.requests();
    // Post, put, delete, the redirect with its target, and the resumed request make six. The
    // indexes below rely on that order, which holds because each run waits for its request to end.
    ASSERT_EQ(requests.size(), 6u);
    const auto& p = requests[0];
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 binary bytes.
    EXPECT_TRUE(p.body == body) << "the uploaded body differs";
    EXPECT_EQ(p.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(p.header("X-Custom"), "one");
    EXPECT_EQ(p.header("X-Skipped"), "");
    EXPECT_EQ(p.header("User-Agent"), "OwnAgent/1");
    EXPECT_EQ(p.header("Cookie"), "session=s1; theme=dark");
    // The exact list depends on how libcurl was built, so the test only asks that some encoding is
    // offered.
    EXPECT_NE(p.header("Accept-Encoding"), "");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, "short body");
    EXPECT_EQ(requests[1].header("User-Agent"), "QueueAgent/2.0");
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[3].path, "/moved");
    EXPECT_EQ(requests[4].path, "/b.txt");
    EXPECT_EQ(requests[5].header("Range"), "bytes=3-");
}

TEST_F(NetQueueTest, APostBodyIsSentAgainAfterARedirectThatKeepsTheMethod) {
    // A 307 makes libcurl rewind the upload through the seek callback.
    ScriptedAnswer redirect;
    redirect.status = 307;
    redirect.redirect = "/target";
    server.script("/first", redirect);
    testsupport::LoopbackQueue queue;
    auto post = request("/first");
    post->method = Method::Post;
    // The different ending makes a body that was cut short on the second send visible.
    post->body = std::string(5000, 'p') + "end";
    ASSERT_TRUE(run(queue, post));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/target");
    EXPECT_TRUE(requests[1].body == post->body);
}

TEST_F(NetQueueTest, WithoutNetworkRequestsEndAtOnceWithoutATransfer) {
    auto d = std::make_unique<TestQueuePrivate>(false);
    NetQueue queue(std::move(d));
    auto handler = std::make_shared<RecordingHandler>();
    auto r = request("/a.txt", handler);
    ASSERT_TRUE(run(queue, r));
    EXPECT_EQ(r->status, RequestStatus::NoNetwork);
    // Nothing was transferred, so this text comes from the queue and not from libcurl.
    EXPECT_EQ(r->errorText, "No network connection available");
    EXPECT_EQ(handler->finishes, 1);

    // A retrying handler is asked again on later passes, and the request still ends.
    std::string out;
    auto retrying = std::make_shared<SaveToString>(out, 2);
    auto again = request("/b.txt", retrying);
    ASSERT_TRUE(run(queue, again));
    EXPECT_EQ(again->status, RequestStatus::NoNetwork);
    EXPECT_EQ(retrying->retries, 2);
    // One line for the first pass and one for each of the two retries.
    EXPECT_EQ(log.matching("NetQueue: No connection available for " + again->url).size(), 3u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetQueueTest, WithoutNetworkARequestThatAlwaysRetriesDoesNotSpinTheWorker) {
    auto d = std::make_unique<TestQueuePrivate>(false);
    // Taken before the pointer moves into the queue. It is valid only while the queue lives, so it
    // is used inside the block below.
    TestQueuePrivate& queuePrivate = *d;
    auto handler = std::make_shared<RecordingHandler>();
    // Asks for another attempt without end; only the end of the queue can stop this request.
    handler->onFinish = [](NetRequest*) { return 2; };
    auto r = request("/a.txt", handler);
    auto done = r->done.get_future();
    {
        NetQueue queue(std::move(d));
        queue.queue_action(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // About one pass a second while it waits for the network, not one per microsecond.
        EXPECT_LE(queuePrivate.checks.load(), 10);
    }
    // The wait is zero because the queue's destructor has to end the request before it returns,
    // even though the handler asked for a retry.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(r->status, RequestStatus::Aborted);
}

TEST_F(NetQueueTest, AfterShutdownRequestsAreRefusedAsAborted) {
    testsupport::LoopbackQueue queue;
    queue.shutdown();
    auto handler = std::make_shared<RecordingHandler>();
    auto r = request("/a.txt", handler);
    auto done = r->done.get_future();
    queue.queue_action(r);
    // No worker is left to do it, so queue_action itself must have called finish and completed the
    // promise before returning.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(r->status, RequestStatus::Aborted);
    EXPECT_EQ(handler->statusesSeen, std::vector<RequestStatus>{RequestStatus::Aborted});
    // A second shutdown is allowed and only logs a line. The count of one below also shows that
    // the first shutdown found a running thread.
    queue.shutdown();
    EXPECT_EQ(log.matching("NetQueue: No thread currently running").size(), 1u);
}

TEST_F(NetQueueTest, DestroyingTheQueueAbortsRunningAndWaitingRequests) {
    ScriptedAnswer slow;
    // Long enough to keep the first transfer unfinished while the other two are queued and the
    // queue is destroyed.
    slow.firstByteDelaySeconds = 5;
    server.script("/a.txt", slow);
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
    std::vector<std::shared_ptr<NetRequest>> requests;
    std::vector<std::future<void>> done;
    for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) {
        handlers.push_back(std::make_shared<RecordingHandler>());
        requests.push_back(request(path, handlers.back()));
        done.push_back(requests.back()->done.get_future());
    }
    {
        // One transfer at a time: the next two stay queued behind the slow answer.
        NetQueue queue(std::make_unique<TestQueuePrivate>(true, 60, 1));
        queue.queue_action(requests[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits until the server has seen the first request. Otherwise it might still be waiting
        // when the queue is destroyed, and the counts of running and queued requests would differ.
        while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(server.requests().size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.queue_action(requests[1]);
        queue.queue_action(requests[2]);
    }
    for (size_t i = 0; i < 3; ++i) {
        // A zero wait: the destructor that has just run must have ended all three.
        ASSERT_EQ(done[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << i;
        EXPECT_EQ(requests[i]->status, RequestStatus::Aborted) << i;
        EXPECT_EQ(handlers[i]->finishes, 1) << i;
    }
    EXPECT_EQ(log.matching("NetQueue: Aborting ("),
              (std::vector<std::string>{"NetQueue: Aborting (1) in progress requests",
                                        "NetQueue: Aborting (2) queued requests"}));
    // The two waiting requests were aborted without being started.
    EXPECT_EQ(log.matching("NetQueue: Starting net action").size(), 1u);
}

// Counts finish calls; safe from any thread.
class CountingHandler : public NetHandler {
public:
    std::int32_t finish(NetRequest* request) override {
        // finish may run on the worker or on a producer thread whose request was refused, so this
        // handler keeps just an atomic count and no list of statuses.
        ++finishes;
        return onFinish ? onFinish(request) : NetHandler::finish(request);
    }
    std::atomic<int> finishes{0};
    std::function<std::int32_t(NetRequest*)> onFinish;
};

TEST_F(NetQueueTest, EveryRequestQueuedBeforeDuringOrAfterShutdownEndsExactlyOnce) {
    // Producers keep queueing while the main thread shuts the queue down, so requests land
    // before, while and after it stops; whenever one lands, it ends once: with its
    // transfer's outcome, or aborted.
    constexpr int kRounds = 4, kProducers = 4, kPerProducer = 1000;
    constexpr int kTotal = kProducers * kPerProducer;
    int aborted = 0, succeeded = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::shared_ptr<NetRequest>> requests;
        std::vector<std::shared_ptr<CountingHandler>> handlers;
        std::vector<std::future<void>> done;
        // Requests, handlers and futures are all created before the producers start, so the
        // threads only read these vectors and need no lock.
        for (int i = 0; i < kTotal; ++i) {
            handlers.push_back(std::make_shared<CountingHandler>());
            requests.push_back(request("/a.txt?" + std::to_string(i), handlers.back()));
            done.push_back(requests.back()->done.get_future());
        }
        std::atomic<int> ended{0};
        for (auto& handler : handlers)
            handler->onFinish = [&ended](NetRequest* r) {
                // Counts ends over all handlers of the round. The counter is declared before the
                // queue and so outlives it.
                ++ended;
                return r->status == RequestStatus::Success ? 0 : 1;
            };
        testsupport::LoopbackQueue queue;
        std::atomic<bool> stopping{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                // Each producer works through its own slice, for example indexes 1000 to 1999 for
                // p = 1, so no request is queued twice.
                for (int i = p * kPerProducer; i < (p + 1) * kPerProducer; ++i) {
                    queue.queue_action(requests[i]);
                    // Spread out until the shutdown begins, as fast as possible during it.
                    if (!stopping && i % 8 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Lets at least 12 requests end first, so that some succeed. With a pause at every eighth
        // of its 1000 requests a producer needs over 100 ms, so the shutdown normally falls in the
        // middle of the queueing.
        while (ended < 12 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopping = true;
        queue.shutdown();
        // The producers must be done before the checks, since they may still be queueing after
        // shutdown has returned.
        for (std::thread& t : producers)
            t.join();
        // Everything queued before shutdown returned has ended with it; everything after it
        // ended inside queue_action.
        for (int i = 0; i < kTotal; ++i) {
            ASSERT_EQ(done[i].wait_for(std::chrono::seconds(0)), std::future_status::ready)
                << "round " << round << ": request " << i << " was lost";
            ASSERT_EQ(handlers[i]->finishes, 1) << "round " << round << ": request " << i;
            const RequestStatus status = requests[i]->status;
            ASSERT_TRUE(status == RequestStatus::Success || status == RequestStatus::Aborted)
                << "round " << round << ": request " << i << " status " << static_cast<int>(status);
            (status == RequestStatus::Aborted ? aborted : succeeded) += 1;
        }
    }
    // Summed over the rounds, both outcomes must occur; otherwise the requests all fell on one
    // side of the shutdown.
    EXPECT_GT(aborted, 0);
    EXPECT_GT(succeeded, 0);
}

TEST_F(NetQueueTest, AFinishMayQueueAgainOrShutTheQueueDownOnTheWorker) {
    // One transfer at a time: b waits while a's finish shuts the queue down from the worker
    // and queues once more; b's finish (aborted) queues yet another. Nothing may deadlock,
    // and each ends once.
    auto queue = std::make_unique<NetQueue>(std::make_unique<TestQueuePrivate>(true, 60, 1));
    // The hooks set below reach the queue through the local pointer, so it has to stay set until
    // the four requests have ended.
    auto aHandler = std::make_shared<CountingHandler>(), bHandler = std::make_shared<CountingHandler>();
    auto lateHandler = std::make_shared<CountingHandler>(), followHandler = std::make_shared<CountingHandler>();
    auto a = request("/a.txt", aHandler), b = request("/b.txt", bHandler);
    auto late = request("/c.txt", lateHandler), follow = request("/c.txt", followHandler);
    std::vector<std::future<void>> done;
    for (auto* r : {&a, &b, &late, &follow})
        done.push_back((*r)->done.get_future());
    aHandler->onFinish = [&](NetRequest* r) {
        // Called on the worker's own thread, where waiting for the worker to finish would never
        // return.
        queue->shutdown();
        // The queue is already stopping, so late must end as aborted instead of waiting for a
        // transfer.
        queue->queue_action(late);
        return r->status == RequestStatus::Success ? 0 : 1;
    };
    bHandler->onFinish = [&](NetRequest*) {
        queue->queue_action(follow);
        return 2;  // a retry asked for while stopping is not run
    };
    queue->queue_action(a);
    queue->queue_action(b);
    // Confirms the four ends before reset, so a request that only the destructor would end fails
    // here.
    for (auto& f : done)
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    queue->queue_action(request("/a.txt"));  // refused, and ended at once
    queue.reset();
    // The shutdown happened inside a's own finish, after its transfer was complete, so its outcome
    // is kept.
    EXPECT_EQ(a->status, RequestStatus::Success);
    for (auto* r : {&b, &late, &follow})
        EXPECT_EQ((*r)->status, RequestStatus::Aborted) << (*r)->url;
    for (auto* h : {&aHandler, &bHandler, &lateHandler, &followHandler})
        EXPECT_EQ((*h)->finishes, 1);
    // Only a reached the server; the three others ended without a transfer.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(NetQueueTest, ASizeLimitedBodyFailsAtTheLimitCountedAfterDecoding) {
    // libcurl decodes a compressed body before the handler sees it, so the limit also holds
    // against an endless compressed stream that costs the wire almost nothing.
    const auto endless = [](const char* encoding) {
        ScriptedAnswer answer;
        // The body is made of 64 KiB of zeros and does not end, and zeros compress to almost
        // nothing.
        answer.zeros = 64 << 10;
        answer.endless = true;
        answer.contentEncoding = encoding;
        return answer;
    };
    server.script("/endless", endless(""));
    server.script("/gzip-bomb", endless("gzip"));
    server.script("/deflate-bomb", endless("deflate"));
    ScriptedAnswer compressed;
    compressed.body = "alpha\n";
    // 6 bytes repeated 100000 times are 600000 bytes once decoded, the exact limit used in the
    // table below.
    compressed.repeat = 100000;
    compressed.contentEncoding = "gzip";
    server.script("/compressed", compressed);

    const struct {
        // The limits sit on both sides of the edge: a body of exactly the limit fits, and one byte
        // less fails. A limit of 0 refuses any data and does not mean unlimited.
        const char* path;
        std::size_t limit;
        std::size_t fitting;  // size of the whole body when it fits; 0: it does not
    } cases[] = {
        {"/big.bin", 200000, 200000},
        {"/big.bin", 199999, 0},
        {"/a.txt", 0, 0},
        {"/compressed", 600000, 600000},
        {"/compressed", 599999, 0},
        {"/endless", 1 << 20, 0},
        {"/gzip-bomb", 1 << 20, 0},
        {"/deflate-bomb", 1 << 20, 0},
    };
    testsupport::LoopbackQueue queue;
    for (const auto& c : cases) {
        const std::string name = std::string(c.path) + " limit " + std::to_string(c.limit);
        std::string out;
        auto handler = std::make_shared<SaveToString>(out, 0, c.limit);
        auto r = request(c.path, handler);
        r->timeoutMs = 20000;  // a limit that does not hold fails instead of hanging
        ASSERT_TRUE(run(queue, r)) << name;
        // Tells a body stopped by the limit from one that failed for another reason, such as the
        // 20 second timeout.
        EXPECT_EQ(handler->exceededMaxSize(), c.fitting == 0) << name;
        if (c.fitting != 0) {
            EXPECT_EQ(r->status, RequestStatus::Success) << name;
            EXPECT_EQ(out.size(), c.fitting) << name;
        } else {
            EXPECT_EQ(r->status, RequestStatus::Failed) << name;
            // Data beyond the limit must not be stored, not even the part of a chunk that crosses
            // it.
            EXPECT_LE(out.size(), c.limit) << name;
            // Each path has at most one case that fails, so the count stays 1 although the log
            // covers the whole test.
            EXPECT_EQ(log.matching("NetQueue: Action failed in handler write: " + r->url).size(), 1u) << name;
        }
    }
}

// A loopback listener that takes one request head, invites the body, reads a little of
// it, and hangs up with the rest unread, so the sender's next writes fail.
class HangUpServer {
public:
    HangUpServer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port lets the system choose a free one, which getsockname then reads back. If
        // a call fails, port stays 0 and no thread is started, and the test checks for that.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~HangUpServer() {
        if (listener >= 0)
            ::shutdown(listener, SHUT_RDWR);  // ends a waiting accept
        // Join before closing: the thread still uses the descriptor, and a closed number could be
        // given to another socket meanwhile.
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            close(listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/upload"; }
    int port = 0;

private:
    void serve() {
        for (;;) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string head;
            char buffer[16384];
            // Reads up to the blank line that ends the request head. The last recv may already
            // have taken some of the body with it.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            // A client that announced a large body with Expect: 100-continue holds it back until
            // this interim answer arrives.
            const char* proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            // MSG_NOSIGNAL keeps this server's own send from raising the signal that the test
            // counts.
            send(connection, proceed, std::strlen(proceed), MSG_NOSIGNAL);
            // Takes about 64 KiB of a 16 MiB upload, so plenty is left unread when the connection
            // closes.
            for (size_t got = 0; got < 65536;) {
                const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            // A close with unread data resets the connection.
            ::shutdown(connection, SHUT_WR);
            close(connection);
        }
    }
    int listener = -1;
    std::thread thread;
};

// Global because a signal handler must be a plain function, so the lambda that counts cannot
// capture anything.
std::atomic<int> sigpipes{0};

TEST_F(NetQueueTest, AServerHangingUpMidUploadFailsTheRequestWithoutSigpipe) {
    // With signals left to the process, a send to a peer that hung up must not raise
    // SIGPIPE, whose default action would end the whole launcher.
    struct sigaction counting{}, previous{};
    counting.sa_handler = [](int) { ++sigpipes; };
    sigemptyset(&counting.sa_mask);
    // Replaces the handling for the whole process, so the old action is kept and put back at the
    // end.
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
    HangUpServer hangUp;
    ASSERT_GT(hangUp.port, 0);
    {
        testsupport::LoopbackQueue queue;
        for (Method method : {Method::Put, Method::Post, Method::Put}) {
            auto r = std::make_shared<NetRequest>(hangUp.url());
            r->method = method;
            // 16 MiB is far more than the server reads, so the client is still sending when the
            // peer is gone.
            r->body = std::string(16 << 20, 'u');
            ASSERT_TRUE(run(queue, r));
            EXPECT_EQ(r->status, RequestStatus::Failed) << r->errorText;
        }
    }
    // Restored only after the block above has destroyed the queue, so a late send cannot meet the
    // default action.
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(sigpipes.load(), 0);
}

// Trusts the server's throw-away CA in this process only (a private mount namespace).
class NetQueueTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(initialize()); }
    void SetUp() override {
        ASSERT_GT(server.port(), 0);
        root.writeFile("secret.txt", "over tls\n");
        std::string why;
        // Where the certificate cannot be made trusted, each handshake would fail and say nothing
        // about pins, so the tests are skipped.
        if (!testsupport::trustCertificateForThisProcess(server.caCertificate(), why))
            GTEST_SKIP() << why;
    }
    testsupport::TempDir root;
    TestServer server{root.path(), TestServer::Scheme::Https};
};

TEST_F(NetQueueTlsTest, APinnedKeyThatMatchesIsAcceptedAnyOtherFailsTheHandshake) {
    testsupport::LoopbackQueue queue;
    const struct {
        const char* name;
        // The pins are alternatives: one match in the list is enough, and an empty list switches
        // the check off.
        std::vector<std::string> pins;
        RequestStatus status;
    } cases[] = {
        {"no pin", {}, RequestStatus::Success},
        {"matching pin among others", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", server.publicKeyPin()}, RequestStatus::Success},
        {"other pin", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, RequestStatus::Failed},
    };
    for (const auto& c : cases) {
        std::string out;
        auto r = std::make_shared<NetRequest>(server.url("/secret.txt"));
        r->setHandler(std::make_shared<SaveToString>(out, 0));
        r->pinnedPublicKeys = c.pins;
        auto done = r->done.get_future();
        queue.queue_action(r);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->errorText;
        EXPECT_EQ(out, c.status == RequestStatus::Success ? "over tls\n" : "") << c.name;
        if (c.status != RequestStatus::Success) {
            // The handshake failed before any HTTP exchange, so there is no response status.
            EXPECT_EQ(r->responseCode, 0) << c.name;
        }
    }
    EXPECT_EQ(server.requests().size(), 2u);  // the mismatched pin never got to send its request
}

} // namespace
