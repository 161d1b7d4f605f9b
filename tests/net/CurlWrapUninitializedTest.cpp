/*
 * Checks how the curl wrapper behaves in a process that leaves libcurl uninitialised. The first
 * test calls the wrapper directly with null handles and compares the results and output arguments;
 * the second sends a request through a queue and expects it to end as failed. Both depend on
 * nothing in this binary setting libcurl up.
 */
#include "net/NetQueue.h"
#include "net/curlwrap.h"

#include <gtest/gtest.h>

#include "support/TestServer.h"

#include <chrono>

using namespace tarnex::net;

// Nothing in this binary initialises libcurl.

TEST(CurlWrapUninitialized, EveryForwarderReturnsItsFailureValue) {
    // Fatal on purpose: with libcurl set up, the null handles below would no longer be testing the
    // failure values.
    ASSERT_FALSE(CurlWrap::isInitialized());
    EXPECT_EQ(CurlWrap::multi_init(), nullptr);
    EXPECT_EQ(CurlWrap::easy_init(), nullptr);
    EXPECT_EQ(CurlWrap::slist_append(nullptr, "A:b"), nullptr);

    // None of the expected outputs is 7, so a matching check shows that the call wrote its output.
    int running = 7, fds = 7, messages = 7, maxFd = 7;
    long timeout = 7;
    EXPECT_EQ(CurlWrap::multi_perform(nullptr, &running), 1);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(CurlWrap::multi_wait(nullptr, nullptr, 0, 1000, &fds), 1);
    EXPECT_EQ(fds, -1);
    // multi_wait has just left -1 here; without the reset multi_poll could pass without writing
    // anything.
    fds = 7;
    EXPECT_EQ(CurlWrap::multi_poll(nullptr, nullptr, 0, 1000, &fds), 1);
    EXPECT_EQ(fds, -1);
    EXPECT_EQ(CurlWrap::multi_wakeup(nullptr), 1);
    EXPECT_EQ(CurlWrap::multi_info_read(nullptr, &messages), nullptr);
    EXPECT_EQ(messages, 0);
    fd_set r, w, e;
    EXPECT_EQ(CurlWrap::multi_fdset(nullptr, &r, &w, &e, &maxFd), 1);
    EXPECT_EQ(maxFd, -1);
    EXPECT_EQ(CurlWrap::multi_timeout(nullptr, &timeout), 1);
    EXPECT_EQ(CurlWrap::multi_setopt(nullptr, CURLMOPT_MAX_HOST_CONNECTIONS, 6L), 1);
    EXPECT_EQ(CurlWrap::multi_add_handle(nullptr, nullptr), 1);
    EXPECT_EQ(CurlWrap::multi_remove_handle(nullptr, nullptr), 1);
    EXPECT_EQ(CurlWrap::multi_cleanup(nullptr), 1);

    EXPECT_EQ(CurlWrap::easy_perform(nullptr), CURLE_FAILED_INIT);
    // The three easy_setopt calls pass a string, a long and a 64-bit value, the argument kinds
    // that libcurl options take.
    EXPECT_EQ(CurlWrap::easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/"), CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_setopt(nullptr, CURLOPT_TIMEOUT_MS, 5L), CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_setopt(nullptr, CURLOPT_RESUME_FROM_LARGE, 5LL), CURLE_FAILED_INIT);
    long code = 0;
    EXPECT_EQ(CurlWrap::easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &code), CURLE_FAILED_INIT);
    CurlWrap::easy_cleanup(nullptr);  // does nothing
    CurlWrap::easy_reset(nullptr);
    CurlWrap::slist_free_all(nullptr);
}

TEST(CurlWrapUninitialized, ARequestThatGetsNoTransferEndsAsFailed) {
    // Building a queue before initialising breaks its contract; the request must still end.
    auto handler = std::make_shared<NetHandler>();
    auto r = std::make_shared<NetRequest>("http://127.0.0.1:9/never");
    r->setHandler(handler);
    auto done = r->done.get_future();
    {
        testsupport::LoopbackQueue queue; // "connected" even on a machine with loopback only
        queue.queue_action(r);
        // Fatal, so the status is read only after the request has ended.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_EQ(r->status, RequestStatus::Failed);
}
