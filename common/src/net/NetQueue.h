#pragma once

#include "net/NetRequest.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tarnex::net {

class NetQueuePrivate;

// Runs requests asynchronously on one worker thread (at most six transfers at a time over
// plain http://; over https:// more, as HTTP/2 streams on few connections where the service
// offers HTTP/2, and still at most six connections to a host).
// queue_action returns at once; the caller waits on the request's `done`. shutdown (also
// run by the destructor) aborts whatever is still running or waiting; a request queued
// while or after it runs is finished as aborted inside queue_action. Every request is
// finished exactly once. Handlers may queue requests and call shutdown; the queue must not
// be destroyed from a handler.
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
    // How many transfers like `request` (by its scheme and time limit) the queue runs at
    // once, so that a caller can keep that many queued and no more.
    std::size_t transfersAtOnce(const NetRequest& request) const;
    void shutdown();
    // Whether the queue's breadcrumbs and error reports go to the queue observer
    // (QueueObserver.h) besides its log lines; on from the start. The error-reporting client
    // turns it off for its own queue, which must not report into the client it carries.
    void setReporting(bool on);

private:
    std::unique_ptr<NetQueuePrivate> d;
};

} // namespace tarnex::net
