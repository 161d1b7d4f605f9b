#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnex::net {

class NetHandler;

enum class Method : std::int32_t { Get = 0, Post = 1, Put = 2, Delete = 3 };

enum class RequestStatus : std::int32_t {
    Pending = 0,
    Success = 1,
    Failed = 2,
    TimedOut = 3,
    NoNetwork = 4,
    DnsFailure = 5,
    Aborted = 6,
};

// One HTTP request, shared between the caller and the network queue. The caller owns the
// fields until the request is queued and again once `done` is fulfilled; in between only
// the queue's worker thread touches them (except `abort`, which any thread may set).
struct NetRequest {
    explicit NetRequest(std::string url);
    NetRequest(const NetRequest&) = delete;
    NetRequest& operator=(const NetRequest&) = delete;

    std::string url;
    std::string host;       // from url at construction; empty without a recognisable host
    std::string primaryIp;  // address the last attempt connected to
    std::string userAgent;  // sent instead of the queue's user agent when not empty
    std::string body;       // sent by Post and Put
    std::map<std::string, std::string> headers;
    Method method = Method::Get;
    // 1 stops the running transfer at its next progress report.
    std::atomic<std::int32_t> abort{0};
    std::map<std::string, std::string> cookies;  // sent to host
    // Base64 SHA-256 digests of acceptable server public keys; empty: no pinning.
    std::vector<std::string> pinnedPublicKeys;
    std::shared_ptr<NetHandler> handler;
    std::int64_t timeoutMs = 0;   // whole transfer; 0: no limit
    std::int64_t resumeFrom = 0;  // byte offset to request from when positive
    bool describeByHost = false;

    RequestStatus status = RequestStatus::Pending;
    std::int32_t responseCode = -100;  // 0 when no response arrived
    std::string errorText;
    std::map<std::string, std::string> responseHeaders;
    std::promise<void> done;  // fulfilled exactly once, when the request is finished for good

    void setHandler(std::shared_ptr<NetHandler> h);
    std::shared_ptr<NetHandler> getHandler() const;
    void setContentType(const std::string& type);
    const std::string& getHost() const;
    // host when describeByHost is set, url otherwise; what log lines name the request by.
    const std::string& getDescription() const;
    // "Name:value\n" per non-empty header, a blank line, then the body.
    std::string debugGetRequestString() const;
};

// Receives a request's response on the queue's worker thread, never concurrently for one
// request: write and progress during the transfer, then finish (on the queuing thread
// instead when the queue refuses the request because it is shutting down or stopped).
class NetHandler {
public:
    virtual ~NetHandler();
    // 0: done and succeeded; 1: done and failed; 2: run the request again; anything else
    // keeps the status the transfer produced.
    virtual std::int32_t finish(NetRequest* request);
    // 0 continues the transfer; anything else stops it as a failed write.
    virtual std::int32_t write(NetRequest* request, const char* data, std::size_t size);
    // done: bytes received plus sent so far; total: expected download plus upload (0 while unknown).
    virtual void progress(NetRequest* request, long long done, long long total);
};

// Lets a request run at most maxRetries + 1 times; reset() discards what a failed attempt
// delivered before the next one.
class RetryHandler : public NetHandler {
public:
    explicit RetryHandler(std::int32_t maxRetries) : maxRetries(maxRetries) {}
    std::int32_t finish(NetRequest* request) override;
    virtual void reset() = 0;

    std::int32_t retries = 0;
    std::int32_t maxRetries;
};

// Collects the response body into the caller's string, which must outlive the request.
// A body longer than maxSize bytes (counted as delivered, after content decoding) fails
// the attempt as a failed write once byte maxSize + 1 arrives; the output then holds
// only what came before the piece that crossed the limit.
class SaveToString : public RetryHandler {
public:
    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

    SaveToString(std::string& output, std::int32_t maxRetries, std::size_t maxSize = kUnlimited)
        : RetryHandler(maxRetries), output(&output), maxSize(maxSize) {}
    std::int32_t write(NetRequest* request, const char* data, std::size_t size) override;
    void reset() override;
    // Whether the current attempt stopped at the size limit.
    bool exceededMaxSize() const { return exceeded; }

private:
    std::string* output;
    std::size_t maxSize;
    bool exceeded = false;
};

// Initialises the HTTP library for the process; must have returned true before the first
// NetQueue is built.
bool initialize();

} // namespace tarnex::net
