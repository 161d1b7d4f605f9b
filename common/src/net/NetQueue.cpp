#include "net/NetQueue.h"

#include "logging/Log.h"
#include "net/NetQueuePrivate.h"
#include "net/PlatformNetwork.h"
#include "net/QueueObserver.h"
#include "utils/StringUtils.h"
#include "utils/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarnex::net {

namespace {

constexpr const char* kDefaultUserAgent = "ZorvaneLauncher/1.0";
// 102400 bytes. The type is long because libcurl reads numeric options as long from a variable
// argument list.
constexpr long kReceiveBufferSize = 100 * 1024;

// The pointer must have been a NetRequestInternal* when it was turned into void*, as curl_init
// does with `self`; the cast back is not checked.
NetRequestInternal* entryOf(void* user) { return static_cast<NetRequestInternal*>(user); }

// Only over TLS is HTTP/2 offered (by ALPN); plain http:// stays HTTP/1.1.
bool mayMultiplex(const NetRequest& request) {
    return util::compareNoCase(std::string_view(request.url).substr(0, 8), "https://");
}

std::mutex observerMutex;
std::shared_ptr<QueueObserver> currentObserver;  // guarded by observerMutex

// One statement of a queue: a log line, a breadcrumb or an error report, or a report joined
// with its log line. The report goes to the observer when the statement ends; without one
// (or from a queue that does not report) only the log line is written.
class QueueStatement {
public:
    QueueStatement(const NetQueuePrivate* queue, QueueObserver::Kind kind, logging::Severity severity,
                   std::string_view file, std::uint32_t line, bool logged)
        : observer(queue && queue->reports() ? queueObserver() : nullptr), kind(kind), severity(severity),
          file(file), line(line), logged(logged) {
        if (logged)
            log = logging::log(severity, file, line);
    }
    ~QueueStatement() {
        if (!observer)
            return;  // the log statement writes its line by itself
        if (logged)
            observer->joined(kind, severity, file, line, std::move(log));
        else
            observer->unjoined(kind, severity, file, line, message.str());
    }
    QueueStatement(const QueueStatement&) = delete;
    QueueStatement& operator=(const QueueStatement&) = delete;

    template <typename T>
    QueueStatement& operator<<(const T& value) {
        if (logged)
            log << value;
        else
            message << value;
        return *this;
    }

private:
    std::shared_ptr<QueueObserver> observer;
    QueueObserver::Kind kind;
    logging::Severity severity;
    std::string_view file;
    std::uint32_t line;
    bool logged;
    logging::LogStream log;
    std::ostringstream message;
};

// A breadcrumb joined with its log line, an error report alone, an error report joined with
// its log line; `queue` is the queue that speaks.
#define QUEUE_BREADCRUMB_LOG(queue, severity)                                                              \
    QueueStatement((queue), QueueObserver::Kind::Breadcrumb, ::logging::Severity::severity, LOG_SOURCE_FILE, \
                   __LINE__, true)
#define QUEUE_EVENT(queue, severity)                                                                       \
    QueueStatement((queue), QueueObserver::Kind::ErrorReport, ::logging::Severity::severity, LOG_SOURCE_FILE, \
                   __LINE__, false)
#define QUEUE_EVENT_LOG(queue, severity)                                                                   \
    QueueStatement((queue), QueueObserver::Kind::ErrorReport, ::logging::Severity::severity, LOG_SOURCE_FILE, \
                   __LINE__, true)

// Releases the entry, then fulfils `done`: the caller may drop the request as soon as it
// is signalled, so nothing of the entry may be touched afterwards.
void finishEntry(NetRequestInternal* entry) {
    // Moving the reference out keeps the request alive past the delete, so `done` can still be
    // signalled.
    std::shared_ptr<NetRequest> request = std::move(entry->request);
    delete entry;
    request->done.set_value();
}

// The handler's answer is dropped here, so a 2 (retry) has no effect on a request that was
// refused, aborted or could not get a transfer.
void callFinish(NetRequest& request) {
    if (auto handler = request.getHandler())
        handler->finish(&request);
}

// Wipes what the last attempt left in the request. The abort flag is not touched, so an abort
// asked for earlier also stops the next attempt. The peer address and upload position are reset by
// handle_curl_msg.
void resetForRetry(NetRequest& request) {
    request.status = RequestStatus::Pending;
    request.responseCode = -100;
    request.errorText.clear();
    request.responseHeaders.clear();
}

} // namespace

// Any return other than the byte count makes libcurl end the transfer with CURLE_WRITE_ERROR,
// which handle_curl_msg turns into Failed. So a handler stops a download by returning non-zero
// from write. Without a handler the body is discarded and the transfer goes on.
size_t NetQueuePrivate::data_in_callback(char* data, size_t size, size_t count, void* user) {
    NetRequestInternal* entry = entryOf(user);
    if (!entry)
        return 0;
    const size_t total = size * count;
    NetRequest& request = *entry->request;
    // The request owns its handler for the whole transfer; no copy of the pointer needed.
    if (NetHandler* handler = request.handler.get())
        return handler->write(&request, data, total) == 0 ? total : 0;
    return total;
}

// This is where an abort takes effect on a running transfer: returning 1 gives
// CURLE_ABORTED_BY_CALLBACK, which handle_curl_msg reports as Aborted. The handler sees both
// directions added up: 300 of 1000 bytes down and 50 of 50 up become 350 of 1050. libcurl passes 0
// for a total it does not know, so the first number can exceed the second.
int NetQueuePrivate::progress_callback(void* user, curl_off_t downloadTotal, curl_off_t downloadNow,
                                       curl_off_t uploadTotal, curl_off_t uploadNow) {
    NetRequestInternal* entry = entryOf(user);
    if (!entry)
        return 0;
    NetRequest& request = *entry->request;
    if (request.abort.load() == 1)
        return 1;
    if (NetHandler* handler = request.handler.get())
        handler->progress(&request, downloadNow + uploadNow, downloadTotal + uploadTotal);
    return 0;
}

// Called once per header line, including those of redirect responses. A line without ": ", such as
// a plain status line, is accepted but not stored.
size_t NetQueuePrivate::header_callback(char* line, size_t size, size_t count, void* user) {
    NetRequestInternal* entry = entryOf(user);
    if (!line || !entry)
        return 0;
    const size_t total = size * count;
    const std::string_view text(line, total);
    const size_t separator = text.find(": ");
    if (separator != std::string_view::npos) {
        // For "Content-Length: 42\r\n" the total is 20 and the separator is at 14, so the value
        // runs from 16 to 18 and is "42". The max keeps the length from wrapping below zero on a
        // very short line.
        const size_t valueStart = separator + 2;
        // The value ends before the line terminator.
        const size_t valueEnd = std::max(valueStart, total >= 2 ? total - 2 : 0);
        // Assignment replaces an earlier value under the same key, so the last one received stays.
        entry->request->responseHeaders[std::string(text.substr(0, separator))] =
            std::string(text.substr(valueStart, valueEnd - valueStart));
    }
    return total;
}

// Feeds the request body to libcurl piece by piece; uploadPosition remembers how far it got.
// Returning 0 tells libcurl that the body has ended.
size_t NetQueuePrivate::data_out_callback(char* buffer, size_t size, size_t count, void* user) {
    NetRequestInternal* entry = entryOf(user);
    if (!entry)
        return 0;
    const std::string& body = entry->request->body;
    const std::int64_t remaining = static_cast<std::int64_t>(body.size()) - entry->uploadPosition;
    if (remaining <= 0)
        return 0;
    // With a body of 10 bytes, position 8 and a 16384-byte buffer, 2 bytes are copied; the next
    // call finds nothing left.
    const size_t n = std::min(size * count, static_cast<size_t>(remaining));
    std::memcpy(buffer, body.data() + entry->uploadPosition, n);
    entry->uploadPosition += static_cast<std::int64_t>(n);
    return n;
}

int NetQueuePrivate::seek_callback(void* user, curl_off_t offset, int origin) {
    NetRequestInternal* entry = entryOf(user);
    if (!entry)
        return CURL_SEEKFUNC_FAIL;
    const auto size = static_cast<std::int64_t>(entry->request->body.size());
    std::int64_t position = 0;
    switch (origin) {
    case SEEK_SET: position = offset; break;
    case SEEK_CUR: position = entry->uploadPosition + offset; break;
    case SEEK_END: position = size + offset; break;
    default:
        QUEUE_BREADCRUMB_LOG(entry->owner, Error) << "NetQueue: CURL seek callback got invalid origin value: " << origin;
        QUEUE_EVENT(entry->owner, Error) << "NetQueue: CURL seek callback got invalid origin value.";
        return CURL_SEEKFUNC_FAIL;
    }
    if (position < 0 || position > size) {
        QUEUE_BREADCRUMB_LOG(entry->owner, Error) << "NetQueue: CURL seek callback out of bounds: " << position << " size: " << size;
        QUEUE_EVENT(entry->owner, Error) << "NetQueue: CURL seek callback out of bounds.";
        return CURL_SEEKFUNC_FAIL;
    }
    entry->uploadPosition = position;
    return CURL_SEEKFUNC_OK;
}

bool initialize() { return CurlWrap::initialize(); }

// ---- NetQueue ------------------------------------------------------------------------

NetQueue::NetQueue() : NetQueue(std::string(kDefaultUserAgent)) {}

// The other constructors end up in the one taking the private part, so the worker is started in a
// single place.
NetQueue::NetQueue(const std::string& userAgent) : NetQueue(std::make_unique<NetQueuePrivate>(userAgent)) {}

// The private part must not be null, as it is used at once. If the worker thread cannot be
// started, the queue still exists but refuses each request as aborted.
NetQueue::NetQueue(std::unique_ptr<NetQueuePrivate> p) : d(std::move(p)) { d->start(); }

// The worker is stopped here, while an override of checkNetwork is still alive.
NetQueue::~NetQueue() { d->shutdown(); }

void NetQueue::setReporting(bool on) { d->setReporting(on); }

// The entry belongs to the queue from here until finishEntry deletes it. The request must not be
// null, since both the refusing and the starting path dereference it.
void NetQueue::queue_action(std::shared_ptr<NetRequest> request) {
    auto* entry = new NetRequestInternal();
    entry->request = std::move(request);
    d->queue_add(entry);
}

void NetQueue::shutdown() { d->shutdown(); }

std::size_t NetQueue::transfersAtOnce(const NetRequest& request) const { return d->transfersAtOnce(request); }

// ---- NetQueuePrivate -----------------------------------------------------------------

NetQueuePrivate::NetQueuePrivate(std::string userAgent) : defaultUserAgent(std::move(userAgent)) {}

// Covers a private part destroyed without a prior shutdown; after NetQueue's destructor the state
// is normally Stopped and nothing happens.
NetQueuePrivate::~NetQueuePrivate() {
    bool running;
    {
        // The lock covers just the read of the state. shutdown takes the same non-recursive mutex,
        // so calling it inside this scope would deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        running = state == QueueState::Running || state == QueueState::Stopping;
    }
    if (running)
        shutdown();
}

// Returns once the worker has created its multi handle, so a queue in state Running already has a
// worker that can be woken.
void NetQueuePrivate::start() {
    std::unique_lock<std::mutex> lock(mutex);
    inProgress.reserve(5);
    LOG(Info) << "NetQueue: Setting up.";
    try {
        // The mutex is held while the thread is created. The worker blocks on its first lock until
        // the wait below lets go, so workerId is written before any handler can run and compare
        // it.
        worker = std::thread(&NetQueuePrivate::thread_fn, this);
    } catch (const std::system_error&) {
        LOG(Error) << "NetQueue: Failed to start worker thread.";
        // In this state queue_add finishes requests as aborted and shutdown returns without
        // joining.
        state = QueueState::Stopped;
        return;
    }
    workerId = worker.get_id();
    // The flag makes the wait immune to spurious wake-ups.
    wakeUp.wait(lock, [this] { return workerStarted; });
    state = QueueState::Running;
}

// Takes over the entry and either hands it to the worker or finishes it on the calling thread.
void NetQueuePrivate::queue_add(NetRequestInternal* entry) {
    {
        // Checking the state and adding the entry under one lock leaves no gap in which shutdown
        // could begin and the worker's final sweep miss the request.
        std::lock_guard<std::mutex> lock(mutex);
        if (state == QueueState::Running) {
            entry->owner = this;
            // With requests already waiting the worker is busy or will look again by itself;
            // otherwise it may be waiting on its transfers for up to a second.
            if (waiting.empty() && multi)
                CurlWrap::multi_wakeup(multi);
            // The wake-up may come before the push, because the worker reads the list under this
            // mutex and cannot look until it is released.
            waiting.push_front(entry);
            wakeUp.notify_all();
            return;
        }
    }
    // Refused once shutdown has begun: finished here, without the lock, so that a finish
    // that queues again is refused the same way.
    entry->request->status = RequestStatus::Aborted;
    // The handler runs before `done` is signalled, so a caller that wakes up sees the handler's
    // work completed.
    callFinish(*entry->request);
    finishEntry(entry);
}

// May be called repeatedly and from several threads. The first call moves the state to Stopping.
// If that call came from a handler it returns without joining, and a later call from another
// thread, such as the destructor's, finds Stopping and joins.
void NetQueuePrivate::shutdown() {
    std::unique_lock<std::mutex> lock(mutex);
    LOG(Info) << "NetQueue: Initiating shutdown.";
    if (state == QueueState::Running) {
        // From here queue_add refuses, so the worker's final sweep sees every request it
        // accepted.
        state = QueueState::Stopping;
        stopRequested = 1;
        wakeUp.notify_all();
        if (multi)
            CurlWrap::multi_wakeup(multi);
    } else if (state != QueueState::Stopping) {
        LOG(Info) << "NetQueue: No thread currently running";
        return;
    }
    // A handler cannot wait for its own thread; the worker stops once the handler returns.
    if (std::this_thread::get_id() == workerId)
        return;
    // A thread can be joined just once, so the first caller joins and others wait for the state it
    // sets afterwards.
    if (joining) {
        wakeUp.wait(lock, [this] { return state == QueueState::Stopped; });
        return;
    }
    joining = true;
    // The worker needs this mutex for its final sweep, and handlers it calls may take it through
    // queue_add. Joining with it held would deadlock.
    lock.unlock();
    LOG(Info) << "NetQueue: Waiting for worker thread to finish...";
    worker.join();
    LOG(Info) << "NetQueue: Done.";
    lock.lock();
    // Set after the join, so callers waiting above return when the worker is really gone.
    state = QueueState::Stopped;
    wakeUp.notify_all();
}

bool NetQueuePrivate::checkNetwork() {
    const auto available =
        networkAvailable.get_or_load_and_set([] { return std::optional<bool>(platform::hasNetworkAccess()); });
    // An empty answer counts as no network.
    return available && *available;
}

// The request's own agent wins over the queue's. The reference points into the request or this
// object, so it is good as long as both live.
const std::string& NetQueuePrivate::resolveUserAgent(const NetRequestInternal* entry) const {
    return entry->request->userAgent.empty() ? defaultUserAgent : entry->request->userAgent;
}

void NetQueuePrivate::thread_fn() {
    util::set_thread_name("NetQueue::thread_fn");
    {
        std::lock_guard<std::mutex> lock(mutex);
        multi = CurlWrap::multi_init();
        // HTTP/2 streams share a connection; no host gets more than maxConcurrent
        // connections, so a service without HTTP/2 sees at most that many transfers at
        // once however many the queue hands over (libcurl holds back what exceeds it).
        CurlWrap::multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        CurlWrap::multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(std::max(maxConcurrent, 1)));
        CurlWrap::multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                               static_cast<long>(std::max(maxConcurrentMultiplexed, 1)));
        workerStarted = true;
        wakeUp.notify_all();
    }
    QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: worker thread started.";

    std::vector<NetRequestInternal*> starting;
    std::vector<NetRequestInternal*> deferred;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopRequested != 0)
                break;
            // Oldest first: entries leave the waiting list at its back.
            while (!waiting.empty() && hasRoomFor(*waiting.back(), inProgress.size() + starting.size())) {
                starting.push_back(waiting.back());
                waiting.pop_back();
            }
        }
        if (!starting.empty()) {
            const bool online = checkNetwork();
            for (NetRequestInternal* entry : starting) {
                if (online)
                    startEntry(entry);
                else
                    noNetworkEntry(entry, deferred);
            }
            starting.clear();
        }
        // A request the no-network step just put back must not be tried again at once, or
        // the worker spins until the network returns.
        const bool putBack = !deferred.empty();
        if (putBack) {
            std::lock_guard<std::mutex> lock(mutex);
            for (NetRequestInternal* entry : deferred)
                waiting.push_front(entry);
            deferred.clear();
        }

        int running = 0;
        while (CurlWrap::multi_perform(multi, &running) == CURLM_CALL_MULTI_PERFORM) {
        }
        // Finished transfers end (and free their slots) now, not after the next wait.
        int pending = 0;
        while (CURLMsg* message = CurlWrap::multi_info_read(multi, &pending))
            handle_curl_msg(multi, message);

        std::unique_lock<std::mutex> lock(mutex);
        if (stopRequested != 0)
            continue;
        if (inProgress.empty() && waiting.empty()) {
            wakeUp.wait(lock, [this] { return stopRequested != 0 || !waiting.empty(); });
            continue;
        }
        if (putBack && inProgress.empty()) {
            // Nothing runs, so the transfer library has nothing to wait on: pause here
            // before the network is asked about again.
            wakeUp.wait_for(lock, std::chrono::seconds(1), [this] { return stopRequested != 0; });
            continue;
        }
        if (!putBack && !waiting.empty() && hasRoomFor(*waiting.back(), inProgress.size()))
            continue;  // a slot is free: start the next request at once
        lock.unlock();
        // Until a transfer has something to do, its time-out, a new request or a stop
        // (queue_add and shutdown wake the poll), at most a second.
        CurlWrap::multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    // Nothing is queued from here on (queue_add refuses), so these are all that is left;
    // they are finished without the lock, as their handlers may queue again.
    std::vector<NetRequestInternal*> running;
    std::vector<NetRequestInternal*> queued;
    {
        std::lock_guard<std::mutex> lock(mutex);
        LOG(Info) << "NetQueue: Worker thread shutting down.";
        running.swap(inProgress);
        queued.assign(waiting.rbegin(), waiting.rend());  // oldest first
        waiting.clear();
    }
    if (!running.empty()) {
        LOG(Info) << "NetQueue: Aborting (" << running.size() << ") in progress requests";
        for (NetRequestInternal* entry : running)
            abortEntry(entry);
    }
    if (!queued.empty()) {
        LOG(Info) << "NetQueue: Aborting (" << queued.size() << ") queued requests";
        for (NetRequestInternal* entry : queued)
            abortEntry(entry);
    }
    CURLM* done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = multi;
        multi = nullptr;
    }
    CurlWrap::multi_cleanup(done);
}

std::size_t NetQueuePrivate::transfersAtOnce(const NetRequest& request) const {
    // A request with a total time limit starts only where it gets a connection at once: the
    // limit runs from the start, also while libcurl holds the transfer back.
    const bool many = mayMultiplex(request) && request.timeoutMs == 0;
    const std::int32_t limit = many ? std::max(maxConcurrent, maxConcurrentMultiplexed) : maxConcurrent;
    return static_cast<std::size_t>(std::max(limit, 1));
}

bool NetQueuePrivate::hasRoomFor(const NetRequestInternal& next, size_t running) const {
    return running < transfersAtOnce(*next.request);
}

void NetQueuePrivate::startEntry(NetRequestInternal* entry) {
    NetRequest& request = *entry->request;
    LOG(Info) << "NetQueue: Starting net action " << request.getDescription();
    entry->uploadPosition = 0;
    releaseTransfer(entry);
    entry->easy = curl_init(entry);
    if (entry->easy) {
        curl_set_queue_entry(entry->easy, entry);
        if (CurlWrap::multi_add_handle(multi, entry->easy) == CURLM_OK) {
            std::lock_guard<std::mutex> lock(mutex);
            inProgress.push_back(entry);
            return;
        }
    }
    // Without a transfer the request can never complete; end it now instead of leaving
    // its caller waiting.
    QUEUE_BREADCRUMB_LOG(this, Error) << "NetQueue: Could not create a transfer for " << request.getDescription();
    releaseTransfer(entry);
    request.status = RequestStatus::Failed;
    request.errorText = "Could not create a transfer";
    callFinish(request);
    finishEntry(entry);
}

// Unlike after a transfer, answers other than 2 leave the status at NoNetwork.
void NetQueuePrivate::noNetworkEntry(NetRequestInternal* entry, std::vector<NetRequestInternal*>& deferred) {
    NetRequest& request = *entry->request;
    LOG(Info) << "NetQueue: No connection available for " << request.getDescription();
    request.status = RequestStatus::NoNetwork;
    request.errorText = "No network connection available";
    auto handler = request.getHandler();
    if (handler && handler->finish(&request) == 2) {
        resetForRetry(request);
        // Goes to a separate list rather than straight to `waiting`, so that thread_fn can tell it
        // was put back and pause before the next try.
        deferred.push_back(entry);
        return;
    }
    releaseTransfer(entry);
    finishEntry(entry);
}

// Serves both running and queued entries; a queued one has no handle, so the first step is
// skipped. The handle must leave the multi handle before it is freed.
void NetQueuePrivate::abortEntry(NetRequestInternal* entry) {
    if (entry->easy) {
        CurlWrap::multi_remove_handle(multi, entry->easy);
        CurlWrap::easy_cleanup(entry->easy);
        entry->easy = nullptr;
    }
    entry->request->status = RequestStatus::Aborted;
    callFinish(*entry->request);
    releaseTransfer(entry);
    finishEntry(entry);
}

// Frees the transfer of an entry that is not (or no longer) part of the multi handle.
void NetQueuePrivate::releaseTransfer(NetRequestInternal* entry) {
    if (entry->easy) {
        CurlWrap::easy_cleanup(entry->easy);
        entry->easy = nullptr;
    }
    // Freed after the handle, because libcurl does not copy the header list and may use it as long
    // as the handle exists.
    if (entry->headerList) {
        CurlWrap::slist_free_all(entry->headerList);
        entry->headerList = nullptr;
    }
}

CURL* NetQueuePrivate::curl_init(NetRequestInternal* entry) {
    CURL* easy = CurlWrap::easy_init();
    if (!easy)
        return easy;
    NetRequest& request = *entry->request;
    void* self = entry;
    entry->errorBuffer[0] = '\0';

    if (mayMultiplex(request)) {
        // HTTP/2 when the service offers it, else HTTP/1.1. A transfer to a host that is
        // still connecting waits to learn whether it can share that connection instead of
        // opening one of its own.
        CurlWrap::easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        CurlWrap::easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    } else {
        CurlWrap::easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    // Signals stay the process's own: no SIGALRM for name look-ups (the resolver is
    // threaded) and no SIGPIPE disposition switched behind the other threads' backs. Sends
    // to a peer that hung up cannot raise SIGPIPE anyway: libcurl sends with MSG_NOSIGNAL,
    // over TLS too (its OpenSSL connection writes through libcurl's own socket calls).
    CurlWrap::easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    CurlWrap::easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<void*>(entry->errorBuffer));
    CurlWrap::easy_setopt(easy, CURLOPT_USERAGENT, resolveUserAgent(entry));
    CurlWrap::easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
    CurlWrap::easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit);
    CurlWrap::easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    CurlWrap::easy_setopt(easy, CURLOPT_WRITEFUNCTION, &data_in_callback);
    CurlWrap::easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &progress_callback);
    CurlWrap::easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    CurlWrap::easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_callback);
    CurlWrap::easy_setopt(easy, CURLOPT_HEADERDATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_URL, request.url);
    // The bit-mask options are deprecated in favour of their text forms, but they say the
    // same: plain HTTP and HTTPS only, also across redirects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    CurlWrap::easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    CurlWrap::easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
    CurlWrap::easy_setopt(easy, CURLOPT_WRITEDATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_XFERINFODATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_PRIVATE, self);
    CurlWrap::easy_setopt(easy, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
    CurlWrap::easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    CurlWrap::easy_setopt(easy, CURLOPT_COOKIEFILE, "");

    if (!request.pinnedPublicKeys.empty()) {
        std::string pins;
        for (const std::string& key : request.pinnedPublicKeys) {
            if (!pins.empty())
                pins += ';';
            pins += "sha256//" + key;
        }
        if (CurlWrap::easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pins) != CURLE_OK)
            QUEUE_EVENT_LOG(this, Error) << "NetQueue: failed to pin certificates... we are slightly less safe.";
    }
    // libcurl reads one cookie line per call (it stops at the first line feed), so each
    // cookie gets its own call.
    for (const auto& [name, value] : request.cookies) {
        const std::string line = request.host + "\tTRUE\t/\tFALSE\t0\t" + name + "\t" + value;
        CurlWrap::easy_setopt(easy, CURLOPT_COOKIELIST, line);
    }
    if (request.timeoutMs != 0)
        CurlWrap::easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));

    for (const auto& [name, value] : request.headers) {
        if (name.empty() || value.empty())
            continue;
        const std::string line = name + ":" + value;
        if (curl_slist* grown = CurlWrap::slist_append(entry->headerList, line.c_str()))
            entry->headerList = grown;
    }
    CurlWrap::easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<void*>(entry->headerList));
    if (request.resumeFrom > 0)
        CurlWrap::easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<long long>(request.resumeFrom));

    switch (request.method) {
    case Method::Post:
    case Method::Put:
        CurlWrap::easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        CurlWrap::easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method == Method::Post ? "POST" : "PUT");
        CurlWrap::easy_setopt(easy, CURLOPT_SEEKDATA, self);
        CurlWrap::easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_callback);
        break;
    case Method::Delete:
        CurlWrap::easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case Method::Get:
        break;
    }
    CurlWrap::easy_setopt(easy, CURLOPT_READDATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_READFUNCTION, &data_out_callback);
    CurlWrap::easy_setopt(easy, CURLOPT_INFILESIZE, static_cast<long>(request.body.size()));

    curl_tlssessioninfo* tls = nullptr;
    if (CurlWrap::easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_SCHANNEL)
        CurlWrap::easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    // libcurl's default 16 KiB receive buffer costs a system call per 16 KiB; large files
    // arrive about a quarter faster with a 100 KiB one (the size the curl tool uses).
    CurlWrap::easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    return easy;
}

void NetQueuePrivate::curl_set_queue_entry(CURL* easy, NetRequestInternal* entry) {
    void* self = entry;
    CurlWrap::easy_setopt(easy, CURLOPT_WRITEDATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_XFERINFODATA, self);
    CurlWrap::easy_setopt(easy, CURLOPT_PRIVATE, self);
    entry->easy = easy;
}

void NetQueuePrivate::handle_curl_msg(CURLM* multiHandle, CURLMsg* message) {
    if (message->msg != CURLMSG_DONE) {
        QUEUE_BREADCRUMB_LOG(this, Error) << "NetQueue: Unrecognized CURL message: " << message->msg;
        QUEUE_EVENT(this, Error) << "Unrecognized CURL message";
        return;
    }
    if (!message->easy_handle) {
        QUEUE_BREADCRUMB_LOG(this, Error) << "NetQueue: CURL message handler called with no handle: " << message->msg;
        QUEUE_EVENT(this, Error) << "CURL message handler called with no handle";
        return;
    }
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    void* user = nullptr;
    CurlWrap::easy_getinfo(easy, CURLINFO_PRIVATE, &user);
    NetRequestInternal* entry = entryOf(user);
    std::shared_ptr<NetRequest> request = entry->request;
    std::shared_ptr<NetHandler> handler = request->getHandler();
    const std::string& description = request->getDescription();  // `request` keeps it alive

    char* ip = nullptr;
    if (CurlWrap::easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
        LOG(Info) << "NetQueue: Primary ip: " << ip << ", Host: " << request->host;
        request->primaryIp = ip;
    } else {
        QUEUE_BREADCRUMB_LOG(this, Error) << "NetQueue: No ip address available. Error code " << static_cast<int>(result)
                       << ", Host: " << request->host;
    }

    long responseCode = 0;
    CurlWrap::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);

    const std::string errorText = result == CURLE_OK ? std::string() : std::string(entry->errorBuffer);
    const auto contains = [&errorText](const char* what) { return errorText.find(what) != std::string::npos; };
    RequestStatus outcome;
    if (result == CURLE_OK) {
        outcome = responseCode >= 400 ? RequestStatus::Failed : RequestStatus::Success;
    } else if (result == CURLE_COULDNT_RESOLVE_HOST) {
        QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Failed to contact DNS servers: " << description;
        outcome = RequestStatus::DnsFailure;
    } else if ((result == CURLE_COULDNT_CONNECT && contains("Connection timed out")) ||
               result == CURLE_OPERATION_TIMEDOUT) {
        QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Action timed out: " << description;
        outcome = RequestStatus::TimedOut;
    } else if (contains("Could not contact DNS servers")) {
        QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Failed to contact DNS servers: " << description;
        outcome = RequestStatus::DnsFailure;
    } else if (result == CURLE_WRITE_ERROR) {
        QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Action failed in handler write: " << description;
        outcome = RequestStatus::Failed;
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
        QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Action aborted: " << description;
        outcome = RequestStatus::Aborted;
    } else {
        QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Action failed with result \"" << errorText << "\" (" << static_cast<int>(result)
                      << ") : " << description;
        outcome = RequestStatus::Failed;
    }

    request->responseCode = static_cast<std::int32_t>(responseCode);
    request->status = outcome;
    request->errorText = errorText;
    LOG(Info) << "NetQueue: Action finished: " << description;

    {
        std::lock_guard<std::mutex> lock(mutex);
        inProgress.erase(std::remove(inProgress.begin(), inProgress.end(), entry), inProgress.end());
    }

    if (handler) {
        switch (handler->finish(request.get())) {
        case 0:
            QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Action finalized: " << description;
            request->status = RequestStatus::Success;
            break;
        case 1:
            QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Action failed in finalization: " << description;
            request->status = RequestStatus::Failed;
            break;
        case 2: {
            std::lock_guard<std::mutex> lock(mutex);
            QUEUE_BREADCRUMB_LOG(this, Info) << "NetQueue: Action should retry: " << description;
            resetForRetry(*request);
            request->primaryIp.clear();
            entry->uploadPosition = 0;
            CurlWrap::multi_remove_handle(multiHandle, easy);
            releaseTransfer(entry);
            waiting.push_front(entry);
            return;
        }
        default:
            break;
        }
    }

    CurlWrap::multi_remove_handle(multiHandle, easy);
    releaseTransfer(entry);
    finishEntry(entry);
}

void setQueueObserver(std::shared_ptr<QueueObserver> newObserver) {
    std::shared_ptr<QueueObserver> previous;
    std::lock_guard<std::mutex> lock(observerMutex);
    previous = std::exchange(currentObserver, std::move(newObserver));
}

std::shared_ptr<QueueObserver> queueObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    return currentObserver;
}

} // namespace tarnex::net
