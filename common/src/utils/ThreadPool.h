#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace threadpool {

// A fixed set of named worker threads running prioritised tasks; the task with the
// smallest priority value starts first (equal priorities: no promised order). Results and
// exceptions travel back through std::future. The destructor runs every queued task before
// it returns (given at least one thread), then joins the workers.
class Executer {
public:
    struct Task {
        struct IPromise {
            virtual ~IPromise() = default;
            virtual void complete() = 0;
        };

        std::unique_ptr<IPromise> promise;
        std::int64_t priority = 0;

        // std::priority_queue pops the greatest element; make that the smallest priority.
        bool operator<(const Task& other) const { return priority > other.priority; }
    };

    template <typename T>
    class Promise final : public Task::IPromise {
    public:
        explicit Promise(std::function<T()> fn) : function_(std::move(fn)) {}

        std::future<T> get_future() { return promise_.get_future(); }

        void complete() override {
            try {
                if constexpr (std::is_void_v<T>) {
                    function_();
                    promise_.set_value();
                } else {
                    promise_.set_value(function_());
                }
            } catch (...) {
                promise_.set_exception(std::current_exception());
            }
        }

    private:
        std::promise<T> promise_;
        std::function<T()> function_;
    };

    Executer(std::string name, int threadCount);
    ~Executer();
    Executer(const Executer&) = delete;
    Executer& operator=(const Executer&) = delete;

    // Starts `count` more workers named "threadpool_<name>_<i>", i counting from 0 within
    // this call. A thread that cannot be created throws std::system_error.
    void addThreads(int count);

    // May be called from any thread, a worker included.
    template <typename F>
    auto addTask(F&& callable, std::int64_t priority) {
        using R = std::invoke_result_t<std::decay_t<F>>;
        return _addTask<R>(std::function<R()>(std::forward<F>(callable)), priority);
    }

private:
    template <typename R>
    std::future<R> _addTask(std::function<R()> fn, std::int64_t priority) {
        auto promise = std::make_unique<Promise<R>>(std::move(fn));
        std::future<R> future = promise->get_future();
        std::lock_guard lock(mutex);
        tasks.push(Task{std::move(promise), priority});
        // Busy workers take the next task when they finish; only an idle one needs a wake-up
        // (each costs a system call and a context switch, which dominates when the tasks are
        // tiny, as hashing files the cache already knows is). Notified under the lock: the
        // task may run and its owner destroy this pool before a notify outside it returned.
        if (idleWorkers > 0)
            condition.notify_one();
        return future;
    }

    void workerLoop(std::string threadName);
    // Sets the stopping flag and joins every worker (each drains the queue first).
    void stopWorkers();

    std::string name;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable condition; // signals new tasks and shutdown
    std::atomic<bool> stopping{false};
    std::priority_queue<Task> tasks; // guarded by mutex
    int idleWorkers = 0;             // guarded by mutex: workers waiting for a task
};

// The futures of one batch, in submission order; meant for the one thread driving it.
template <typename T>
class FutureTracker {
public:
    void track(std::future<T> future) { futures.push_back(std::move(future)); }

    // Waits for every tracked result in submission order; a task's exception is rethrown
    // here. Leaves the tracker empty.
    std::vector<T> consumeResults() {
        std::vector<std::future<T>> pending;
        pending.swap(futures);
        std::vector<T> results;
        results.reserve(pending.size());
        for (auto& future : pending)
            results.push_back(future.get());
        return results;
    }

    std::size_t size() const { return futures.size(); }

private:
    std::vector<std::future<T>> futures;
};

// A pool plus the tracker of its batch: add work, then collect all results in order.
template <typename T>
class Worker {
public:
    Worker(std::string name, int threadCount) : executer(std::move(name), threadCount) {}

    void addWork(std::function<T()> work, std::int64_t priority) {
        tracker.track(executer.addTask(std::move(work), priority));
    }

    std::vector<T> consumeResults() { return tracker.consumeResults(); }

private:
    // Declared first so that it is destroyed last: the tracker's futures never outlive
    // the workers that fulfil them.
    Executer executer;
    FutureTracker<T> tracker;
};

} // namespace threadpool
