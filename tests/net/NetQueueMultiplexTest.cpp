#include "net/NetQueue.h"
#include "support/LogCapture.h"
#include "support/NginxServer.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tarnex::net;
using testsupport::ScriptedAnswer;
using testsupport::TestServer;

namespace {

// The most transfers the queue had running at once, read from its log.
int peakInFlight(const testsupport::LogCapture& log) {
    int running = 0, peak = 0;
    for (const std::string& message : log.messages()) {
        if (message.rfind("NetQueue: Starting net action ", 0) == 0)
            peak = std::max(peak, ++running);
        else if (message.rfind("NetQueue: Action finished: ", 0) == 0)
            --running;
    }
    return peak;
}

// Queues every URL at once and waits for all; the bodies in the order of the URLs, or
// an empty list when some request did not end in time.
std::vector<std::shared_ptr<NetRequest>> fetchAll(NetQueue& queue, const std::vector<std::string>& urls,
                                                  std::vector<std::string>& bodies, std::int64_t timeoutMs = 0) {
    bodies.assign(urls.size(), std::string());
    std::vector<std::shared_ptr<NetRequest>> requests;
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < urls.size(); ++i) {
        auto r = std::make_shared<NetRequest>(urls[i]);
        r->setHandler(std::make_shared<SaveToString>(bodies[i], 0));
        r->timeoutMs = timeoutMs;
        done.push_back(r->done.get_future());
        requests.push_back(r);
    }
    for (const auto& r : requests)
        queue.queue_action(r);
    for (auto& d : done)
        if (d.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {};
    return requests;
}

std::string fileContent(size_t i) {
    std::string content(6000 + i * 37, '\0');
    for (size_t k = 0; k < content.size(); ++k)
        content[k] = static_cast<char>(k * 31 + i * 7 + k / 253);
    return content;
}

class NetQueueMultiplexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(initialize()); }
    testsupport::LogCapture log;
    testsupport::TempDir root;
};

TEST_F(NetQueueMultiplexTest, ManyRequestsToAnHttp2ServiceShareOneConnectionAndArriveWhole) {
    constexpr size_t kFiles = 150;
    for (size_t i = 0; i < kFiles; ++i)
        root.writeFile("f" + std::to_string(i) + ".bin", fileContent(i));
    // Each answer takes about a second (the first 4 KiB go at once), so the transfers
    // overlap however fast the machine is.
    testsupport::NginxServer server(root.path(), "limit_rate 4k;");
    if (server.port() == 0)
        GTEST_SKIP() << server.why();
    std::string why;
    if (!testsupport::trustCertificateForThisProcess(server.caCertificate(), why))
        GTEST_SKIP() << why;

    std::vector<std::string> urls;
    for (size_t i = 0; i < kFiles; ++i)
        urls.push_back(server.url("/f" + std::to_string(i) + ".bin"));
    std::vector<std::string> bodies;
    testsupport::LoopbackQueue queue;
    const auto requests = fetchAll(queue, urls, bodies);
    ASSERT_EQ(requests.size(), kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        EXPECT_EQ(requests[i]->status, RequestStatus::Success) << urls[i] << ": " << requests[i]->errorText;
        EXPECT_TRUE(bodies[i] == fileContent(i)) << urls[i] << ": " << bodies[i].size() << " bytes";
    }

    // nginx logs a request once it has sent the answer, a moment after the client has it.
    std::vector<testsupport::NginxAccess> access;
    for (int i = 0; i < 250 && (access = server.accessLog()).size() < kFiles; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(access.size(), kFiles);
    std::set<long> connections;
    for (const auto& a : access) {
        connections.insert(a.connection);
        EXPECT_EQ(a.protocol, "HTTP/2.0") << a.uri;
        EXPECT_EQ(a.status, 200) << a.uri;
    }
    EXPECT_EQ(connections.size(), 1u);
    // Far more than six ran at once, as streams of that one connection.
    EXPECT_GT(peakInFlight(log), 6);
}

TEST_F(NetQueueMultiplexTest, AServiceWithoutHttp2GetsAtMostSixConnectionsAndEveryRequestCompletes) {
    root.writeFile("slow.bin", fileContent(3));
    constexpr int kRequests = 40;
    const struct {
        const char* name;
        TestServer::Scheme scheme;
        std::int64_t timeoutMs;
        bool queueHandsOverMore;  // whether more than six transfers are handed to libcurl at once
    } cases[] = {
        {"http", TestServer::Scheme::Http, 0, false},
        {"https (HTTP/1.1 only)", TestServer::Scheme::Https, 0, true},
        // A time limit must not run while libcurl holds a transfer back.
        {"https with a time limit", TestServer::Scheme::Https, 30000, false},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        TestServer server{root.path(), c.scheme};
        ASSERT_GT(server.port(), 0) << name;
        if (c.scheme == TestServer::Scheme::Https) {
            std::string why;
            if (!testsupport::trustCertificateForThisProcess(server.caCertificate(), why))
                GTEST_SKIP() << why;
        }
        // Slow answers, so that every connection the queue may open is open at once.
        ScriptedAnswer slow;
        slow.firstByteDelaySeconds = 0.3;
        server.script("/slow.bin", slow);
        std::vector<std::string> urls;
        for (int i = 0; i < kRequests; ++i)
            urls.push_back(server.url("/slow.bin?" + std::to_string(i)));

        testsupport::LogCapture queueLog;
        std::vector<std::string> bodies;
        testsupport::LoopbackQueue queue;
        const auto requests = fetchAll(queue, urls, bodies, c.timeoutMs);
        ASSERT_EQ(requests.size(), static_cast<size_t>(kRequests)) << name;
        for (int i = 0; i < kRequests; ++i) {
            EXPECT_EQ(requests[i]->status, RequestStatus::Success) << name << " " << urls[i] << ": "
                                                                   << requests[i]->errorText;
            EXPECT_TRUE(bodies[i] == fileContent(3)) << name << " " << urls[i];
        }
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(kRequests)) << name;
        const testsupport::ConnectionCounts counts = server.connections();
        EXPECT_LE(counts.peak, 6) << name;
        EXPECT_GE(counts.peak, 2) << name;
        EXPECT_LE(counts.accepted, 12) << name << ": connections are kept and reused";
        if (c.queueHandsOverMore)
            EXPECT_GT(peakInFlight(queueLog), 6) << name;
        else
            EXPECT_LE(peakInFlight(queueLog), 6) << name;
    }
}

} // namespace
