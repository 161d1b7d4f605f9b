#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TestServer.h"

namespace testsupport {

// One line of the server's access log.
struct NginxAccess {
    long connection = 0;  // nginx's serial number of the connection that carried the request
    std::string protocol; // "HTTP/2.0", "HTTP/1.1"
    int status = 0;
    std::string uri;
    long bytes = 0;       // body bytes sent
    std::string encoding; // the answer's Content-Encoding, "-" for none
};

// A real nginx on 127.0.0.1 and a free port for the life of this object. By default it serves
// `root` over TLS (HTTP/2 offered by ALPN besides HTTP/1.1) with a throw-away CA
// (TestCertificates), `extra` added to its server block (for example "limit_rate 4k;"). When
// nginx is missing or does not start, port() is 0 and why() tells the reason, so a test can
// skip.
class NginxServer {
public:
    explicit NginxServer(const std::string& root, const std::string& extra = {});
    // The caller's own server block for the port chosen (the maker's guide's, say): `tls` says
    // how url() addresses it; the test CA is made either way.
    NginxServer(const std::function<std::string(int port)>& serverBlock, bool tls);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }
    const std::string& why() const { return why_; }
    // "https://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;
    const std::string& caCertificate() const { return certificates_.caPem; }
    // Every request logged so far, in order.
    std::vector<NginxAccess> accessLog() const;
    // The last line for `uri`, waiting a little for it: nginx logs a request just after its
    // answer went out, so the line may come a moment after the answer arrived.
    std::optional<NginxAccess> lastAccess(const std::string& uri) const;

private:
    void start(const std::function<std::string(int port)>& serverBlock);
    bool startOn(int port, const std::string& serverBlock);
    void stop();

    TempDir dir_;
    TestCertificates certificates_;
    bool tls_ = true;
    int pid_ = -1;
    int port_ = 0;
    std::string why_;
};

} // namespace testsupport
