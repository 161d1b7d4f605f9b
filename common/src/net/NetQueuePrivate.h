#pragma once

#include "net/NetRequest.h"
#include "net/curlwrap.h"
#include "utils/CachedVariable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnex::net {

class NetQueuePrivate;

// One queue entry; owned by the queue until its request is finished.
struct NetRequestInternal {
    std::shared_ptr<NetRequest> request;
    NetQueuePrivate* owner = nullptr;
    std::int64_t uploadPosition = 0;  // next byte of body to send
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* easy = nullptr;              // the running transfer
    curl_slist* headerList = nullptr;  // header lines handed to libcurl; freed with the transfer
};

// Requests are accepted only while Running; from Stopping on queue_add ends them itself.
enum class QueueState : std::int32_t { Starting = 0, Running = 1, Stopped = 2, Stopping = 3 };

// The worker side of NetQueue. Derive from it only to replace checkNetwork or the
// low-speed limits in tests.
class NetQueuePrivate {
public:
    explicit NetQueuePrivate(std::string userAgent);
    virtual ~NetQueuePrivate();
    NetQueuePrivate(const NetQueuePrivate&) = delete;
    NetQueuePrivate& operator=(const NetQueuePrivate&) = delete;

    // True when the machine has a network connection (the platform's answer, cached 30 s).
    virtual bool checkNetwork();

    // Starts the worker and waits until it runs. Called by NetQueue once the object is
    // complete, so the worker never sees a half-built (or half-destroyed) override.
    void start();
    // Takes the entry. Once shutdown has begun the request is finished as aborted at once,
    // on the calling thread.
    void queue_add(NetRequestInternal* entry);
    // Ends the worker after it has finished every request it holds as aborted; returns when
    // it has ended (on the worker itself, from a handler: at once, and the loop ends after
    // the handler). Safe to call from several threads and more than once.
    void shutdown();

    void thread_fn();
    CURL* curl_init(NetRequestInternal* entry);
    void curl_set_queue_entry(CURL* easy, NetRequestInternal* entry);
    void handle_curl_msg(CURLM* multi, CURLMsg* message);
    const std::string& resolveUserAgent(const NetRequestInternal* entry) const;
    // Transfers like `request` run at once (NetQueue::transfersAtOnce).
    std::size_t transfersAtOnce(const NetRequest& request) const;
    // Whether its statements report to the queue observer (NetQueue::setReporting).
    bool reports() const { return reporting.load(); }
    void setReporting(bool on) { reporting.store(on); }

    // libcurl callbacks; the user pointer is the entry. They run on the worker thread.
    static size_t data_in_callback(char* data, size_t size, size_t count, void* user);
    static int progress_callback(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                                 curl_off_t uploadNow);
    static size_t header_callback(char* line, size_t size, size_t count, void* user);
    static size_t data_out_callback(char* buffer, size_t size, size_t count, void* user);
    static int seek_callback(void* user, curl_off_t offset, int origin);

protected:
    // Transfers running at once; tests may lower it before the queue starts. It is also the
    // most connections libcurl opens to one host.
    std::int32_t maxConcurrent = 6;
    // Transfers running at once while the next one is for an https:// URL without a total
    // time limit: over TLS the service may speak HTTP/2, and then they share few connections
    // as streams. A service without it still gets maxConcurrent connections; libcurl holds
    // the rest back. Kept below the streams a server commonly allows on one connection (128
    // by nginx's default): at the limit, a stream the server still counts for a moment after
    // its answer has arrived gets the next one refused, which libcurl retries on a new
    // connection.
    std::int32_t maxConcurrentMultiplexed = 100;
    // A transfer slower than lowSpeedLimit bytes per second for lowSpeedTime seconds ends
    // as timed out.
    long lowSpeedTime = 60;
    long lowSpeedLimit = 30;

private:
    // Whether `next` may start beside `running` transfers; mutex held.
    bool hasRoomFor(const NetRequestInternal& next, size_t running) const;
    // Worker only, mutex not held (they call handlers, which may queue requests).
    void startEntry(NetRequestInternal* entry);
    void noNetworkEntry(NetRequestInternal* entry, std::vector<NetRequestInternal*>& deferred);
    void abortEntry(NetRequestInternal* entry);
    void releaseTransfer(NetRequestInternal* entry);

    std::mutex mutex;
    std::thread worker;                          // joined by the first shutdown off the worker
    std::thread::id workerId;                    // guarded by mutex
    // Created and destroyed by the worker, which uses it freely; others only wake it up,
    // under mutex (written under mutex).
    CURLM* multi = nullptr;
    QueueState state = QueueState::Starting;     // guarded by mutex
    std::int32_t stopRequested = 0;              // guarded by mutex
    bool joining = false;                        // guarded by mutex; a shutdown joins the worker
    std::deque<NetRequestInternal*> waiting;     // guarded by mutex; enter at the front, leave at the back
    std::vector<NetRequestInternal*> inProgress; // guarded by mutex
    std::condition_variable wakeUp;              // new requests, a stop, the worker's end
    std::string defaultUserAgent;
    util::CachedVariable<bool> networkAvailable{30};  // used by the worker only
    bool workerStarted = false;                  // guarded by mutex
    std::atomic<bool> reporting{true};           // read by every statement of the queue
};

} // namespace tarnex::net
