#include "utils/ThreadPool.h"

#include "utils/ThreadName.h"

namespace threadpool {

Executer::Executer(std::string name_, int threadCount) : name(std::move(name_)) {
    try {
        addThreads(threadCount);
    } catch (...) {
        // The destructor does not run for a constructor that throws: stop the workers that
        // did start, or their joinable threads would end the process.
        stopWorkers();
        throw;
    }
}

Executer::~Executer() {
    stopWorkers();
    // Without workers nothing ran; the promises break, so waiters see broken_promise.
    while (!tasks.empty())
        tasks.pop();
}

void Executer::stopWorkers() {
    {
        // Taking the lock orders the flag against a worker that is about to wait.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    condition.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void Executer::addThreads(int count) {
    for (int i = 0; i < count; ++i)
        threads.emplace_back(&Executer::workerLoop, this, "threadpool_" + name + "_" + std::to_string(i));
}

void Executer::workerLoop(std::string threadName) {
    util::set_thread_name(threadName);
    for (;;) {
        std::unique_ptr<Task::IPromise> promise;
        {
            std::unique_lock lock(mutex);
            while (tasks.empty() && !stopping) {
                ++idleWorkers;
                condition.wait(lock);
                --idleWorkers;
            }
            if (tasks.empty())
                return; // stopping, and nothing left to run
            // priority_queue::top is const; the promise is moved out before pop.
            promise = std::move(const_cast<Task&>(tasks.top()).promise);
            tasks.pop();
        }
        promise->complete();
    }
}

} // namespace threadpool
