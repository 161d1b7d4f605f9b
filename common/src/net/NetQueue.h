#pragma once

#include "net/NetRequest.h"

#include <memory>
#include <string>

namespace tarnex::net {

class NetQueuePrivate;

// Runs requests asynchronously on one worker thread (at most six transfers at a time).
// queue_action returns at once; the caller waits on the request's `done`. Destroying the
// queue aborts whatever is still running or waiting, and every `done` is fulfilled.
class NetQueue {
public:
    NetQueue();  // user agent "ZorvaneLauncher/1.0"
    explicit NetQueue(const std::string& userAgent);
    // Runs the given private part (tests pass one with another network check).
    explicit NetQueue(std::unique_ptr<NetQueuePrivate> d);
    ~NetQueue();
    NetQueue(const NetQueue&) = delete;
    NetQueue& operator=(const NetQueue&) = delete;

    void queue_action(std::shared_ptr<NetRequest> request);
    void shutdown();

private:
    std::unique_ptr<NetQueuePrivate> d;
};

} // namespace tarnex::net
