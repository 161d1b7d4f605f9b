#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/NetQueue.h"
#include "support/TempDir.h"

namespace testsupport {

// One request as the test server received it.
struct RecordedRequest {
    std::string method;
    std::string path;  // with the query
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // Value of the first header field of that name (case-insensitive); empty if none.
    std::string header(const std::string& name) const;
};

// How the server answers one path instead of serving the file (fields left alone keep the
// plain behaviour).
struct ScriptedAnswer {
    int status = 0;                              // 0: 200 (302 with redirect)
    std::map<std::string, std::string> headers;  // e.g. {"retry-after", "120"}
    std::optional<std::string> body;             // instead of the file's bytes
    bool corrupt = false;                        // first byte of the body flipped
    long dropAfter = -1;                         // announce the full length, send this many bytes, hang up
    int trickleBytesPerSecond = 0;               // send the body this slowly
    std::string redirect;                        // Location header
    double firstByteDelaySeconds = 0;            // wait before sending anything
    // Answer only once the server has received this many requests in all (this one
    // included); 503 instead when they have not come within holdLimitSeconds.
    int holdForRequests = 0;
    double holdLimitSeconds = 10;
    int times = 0;                               // only for the next n requests; 0: for all
    // Streamed answers: chunked, without a length, ended when the client hangs up.
    std::uint64_t zeros = 0;                     // a body of this many zero bytes instead
    long repeat = 0;                             // the body this many times over
    bool endless = false;                        // the body again and again without end (at the trickle rate when set)
    std::string contentEncoding;                 // "gzip" or "deflate": sent so encoded, with that Content-Encoding
};

// A throw-away CA and a server certificate it signed for 127.0.0.1 and localhost, made
// with the openssl tool; PEM files in `folder`. `pin` is the base64 SHA-256 digest of the
// server's public key, as a pinned key is written. False when the tool failed.
struct TestCertificates {
    std::string caPem;
    std::string certificatePem;
    std::string keyPem;
    std::string pin;
};
bool makeTestCertificates(const std::string& folder, TestCertificates& out);

// Waits for the child process `pid` to end, and kills it when it has not ended within
// `grace`, so that a server that does not stop cannot hold a test.
void reapChild(int pid, std::chrono::milliseconds grace);

// Connections the test server has seen (since the last clear).
struct ConnectionCounts {
    int accepted = 0;
    int peak = 0;  // the most open at once
};

// The HTTP(S) test server (tests/support/http_server.py) on 127.0.0.1 and a free port, run
// as a child process for the life of this object. It serves the files below `root` and
// records every request. The child ends with this object, and also when the test process
// dies (its input closes and it gets SIGKILL when the parent goes), so none is left behind.
// Failures to start are reported as gtest failures; port() is 0 then.
class TestServer {
public:
    enum class Scheme { Http, Https };
    // port 0 takes a free one; a fixed port serves a fixed address (the bootstrap's built-in
    // manifest URL) and fails when it is taken.
    explicit TestServer(std::string root = {}, Scheme scheme = Scheme::Http, int port = 0);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path (https for a TLS server).
    std::string url(const std::string& path = "/") const;

    void script(const std::string& path, const ScriptedAnswer& answer);
    void unscript(const std::string& path);
    std::vector<RecordedRequest> requests();
    // How many of the recorded requests asked for `path`.
    int requestsFor(const std::string& path);
    ConnectionCounts connections();
    // Forgets the scripts and the recorded requests.
    void clear();

    // TLS servers only: the throw-away CA (PEM file) that signed the server certificate
    // (for 127.0.0.1 and localhost), and the base64 SHA-256 digest of the server's public
    // key, as a pinned key is written.
    const std::string& caCertificate() const { return caPem_; }
    const std::string& publicKeyPin() const { return pin_; }

private:
    std::string command(const std::string& json);

    TempDir dir_;
    std::mutex mutex_;
    int pid_ = -1;
    int toServer_ = -1;
    void* fromServer_ = nullptr;  // FILE*
    int port_ = 0;
    bool tls_ = false;
    std::string caPem_;
    std::string pin_;
};

// The machine's files stay as they are; these change what this process (the calling thread
// and the threads it starts afterwards) sees, through a private mount namespace in which
// `target` is covered by a bind mount of a file holding `content`. They need root (or
// CAP_SYS_ADMIN); without it they return false with the reason, and a test should skip.
// A network queue for talking to the test server whatever interfaces the machine has: the
// platform's network check counts only non-loopback ones, so this queue's check always
// answers "connected".
class LoopbackQueue : public tarnex::net::NetQueue {
public:
    explicit LoopbackQueue(const std::string& userAgent = "ZorvaneLauncher/1.0");
};

bool replaceSystemFileForThisProcess(const std::string& target, const std::string& content, std::string& why);

// libcurl reads its compiled-in CA bundle (/etc/ssl/certs/ca-certificates.crt); this makes
// it trust the given CA besides the system's, for this process only.
bool trustCertificateForThisProcess(const std::string& caPemFile, std::string& why);

// Host name lookups in this process answer from /etc/hosts alone, so an unknown name fails
// at once without any query leaving the machine.
bool resolveFromHostsFileOnly(std::string& why);

} // namespace testsupport
