#include "utils/ThreadName.h"
#include "utils/ThreadPool.h"

#include <gtest/gtest.h>

#include <latch>
#include <pthread.h>
#include <set>
#include <stdexcept>

namespace {

TEST(ThreadPool, WorkersAreNamedAfterThePool) {
    std::set<std::string> names;
    std::set<std::string> kernelNames;
    std::mutex namesMutex;
    {
        threadpool::Executer pool("sha1_worker", 8);
        // Every worker must take one task: hold each until all eight have started.
        std::latch started(8);
        std::vector<std::future<void>> futures;
        for (int i = 0; i < 8; ++i) {
            futures.push_back(pool.addTask([&] {
                char kernel[16] = {};
                pthread_getname_np(pthread_self(), kernel, sizeof kernel);
                {
                    std::lock_guard lock(namesMutex);
                    names.insert(util::thread_name());
                    kernelNames.insert(kernel);
                }
                started.arrive_and_wait();
            }, 0));
        }
        for (auto& f : futures)
            f.get();
    }
    std::set<std::string> expected;
    for (int i = 0; i < 8; ++i)
        expected.insert("threadpool_sha1_worker_" + std::to_string(i));
    EXPECT_EQ(names, expected);
    // Linux keeps 15 bytes of a thread name.
    EXPECT_EQ(kernelNames, std::set<std::string>{"threadpool_sha1"});
}

TEST(ThreadPool, SmallestPriorityStartsFirst) {
    std::vector<int> order;
    std::mutex orderMutex;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        // With a single worker, tasks run one after another and the recorded order is the order in
        // which they started.
        threadpool::Executer pool("prio", 1);
        std::promise<void> busy;
        auto blocker = pool.addTask([&] { busy.set_value(); released.wait(); }, 0);
        busy.get_future().wait(); // the only worker is now occupied
        // All three are queued while the worker is held. Were it free, 5 could start before 1 and
        // 3 had been added.
        for (int priority : {5, 1, 3}) {
            pool.addTask([&, priority] {
                std::lock_guard lock(orderMutex);
                order.push_back(priority);
            }, priority);
        }
        release.set_value();
    } // the destructor runs everything still queued
    EXPECT_EQ(order, (std::vector<int>{1, 3, 5}));
}

TEST(ThreadPool, ExceptionsReachTheCollectorAndWorkersSurvive) {
    threadpool::Worker<int> worker("throwing", 1);
    worker.addWork([]() -> int { throw std::runtime_error("bad file"); }, 0);
    try {
        // The exception thrown on the worker's thread is raised here, in the thread that collects.
        worker.consumeResults();
        FAIL() << "expected the task's exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad file");
    }
    // The same single worker still runs tasks.
    worker.addWork([] { return 42; }, 0);
    // Only 42 comes back, so the failed task left nothing behind for the next collection.
    EXPECT_EQ(worker.consumeResults(), std::vector<int>{42});
}

TEST(ThreadPool, ResultsComeBackInSubmissionOrder) {
    threadpool::Worker<int> worker("order", 4);
    // Priorities run against the order of submission: the first task gets 100 and the last gets 1,
    // so sorting by start or finish would show up in the results.
    for (int i = 0; i < 100; ++i)
        worker.addWork([i] { return i * i; }, 100 - i);
    const std::vector<int> results = worker.consumeResults();
    ASSERT_EQ(results.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(results[i], i * i);
    // Collecting also empties the worker, so a second call finds nothing.
    EXPECT_TRUE(worker.consumeResults().empty());
}

TEST(ThreadPool, DestructorCompletesQueuedWorkIncludingTasksAddedByTasks) {
    std::atomic<int> done{0};
    {
        threadpool::Executer pool("drain", 2);
        // Each of the 50 tasks counts once and queues another that counts once, which makes 100.
        // The destructor may already be running by then, so the pool must accept tasks while it
        // drains.
        for (int i = 0; i < 50; ++i) {
            pool.addTask([&pool, &done] {
                // A task may queue follow-up work on its own pool.
                pool.addTask([&done] { ++done; }, 0);
                ++done;
            }, i);
        }
    }
    EXPECT_EQ(done.load(), 100);
}

TEST(ThreadPool, PoolWithoutThreadsBreaksItsPromises) {
    // Declared outside the scope so that it outlives the pool. No thread ever takes the task, and
    // destroying the pool drops it; get() then throws and does not wait for ever.
    std::future<int> future;
    {
        threadpool::Executer pool("empty", 0);
        future = pool.addTask([] { return 1; }, 0);
    }
    try {
        future.get();
        FAIL() << "expected broken_promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

} // namespace
