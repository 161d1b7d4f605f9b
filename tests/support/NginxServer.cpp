/*
 * Runs a private nginx as a child process and reads back what it logged. The constructors build a
 * server block and pass it to a common start routine, which makes the certificates and then tries
 * up to five ports, each with a fresh configuration file and a fresh child. A try counts only when
 * that very child has written its pid file and its port accepts connections; port_ is set then and
 * not before. Configuration, pid file and logs all lie in dir_, where the log readers look later.
 */
#include "support/NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string nginxBinary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

// A port that was free a moment ago; nginx may still lose it to another process, so the
// caller tries again with a new one.
int freePort() {
    // Binding to port 0 lets the kernel pick an unused port, and getsockname tells which. The
    // socket is closed before returning so that nginx can bind the port itself; 0 means failure.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

} // namespace

NginxServer::NginxServer(const std::string& root, const std::string& extra) {
    // certificates_ is still empty here. The lambda reads it through `this` only when start calls
    // it, after the certificates are made.
    start([this, root, extra](int port) {
        return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
               "    ssl_certificate " + certificates_.certificatePem + ";\n" +
               "    ssl_certificate_key " + certificates_.keyPem + ";\n" +
               "    root " + root + ";\n    " + extra + "\n  }\n";
    });
}

NginxServer::NginxServer(const std::function<std::string(int port)>& serverBlock, bool tls) : tls_(tls) {
    start(serverBlock);
}

void NginxServer::start(const std::function<std::string(int port)>& serverBlock) {
    if (nginxBinary().empty()) {
        why_ = "nginx is not installed (scripts/install-deps installs nginx-light)";
        return;
    }
    if (!makeTestCertificates(dir_.path(), certificates_)) {
        why_ = "could not make the test certificates with the openssl tool";
        return;
    }
    // A failed freePort uses up an attempt too, and serverBlock is never asked for port 0. stop()
    // ends a child that ran but did not become ready in time.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const int port = freePort();
        if (!startOn(port, port > 0 ? serverBlock(port) : std::string()))
            stop();
    }
    // A fork error already in why_ is kept in preference to the log text.
    if (port_ == 0 && why_.empty())
        why_ = "nginx did not start: " + readWholeFile(dir_ / "error.log");
}

NginxServer::~NginxServer() { stop(); }

bool NginxServer::startOn(int port, const std::string& serverBlock) {
    if (port <= 0)
        return false;
    const std::string d = dir_.path();
    chmod(d.c_str(), 0755);
    // With no daemon and no master process, the forked child itself is the server, so the pid file
    // must hold pid_. The six fields of the counted format must keep the order in which accessLog
    // extracts them.
    std::ofstream(d + "/nginx.conf", std::ios::trunc)
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  log_format counted '$connection $server_protocol $status $request_uri $body_bytes_sent "
           "$sent_http_content_encoding';\n"
        << "  access_log " << d << "/access.log counted;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  default_type application/octet-stream;\n  keepalive_requests 100000;\n"
        << serverBlock << "}\n";
    // These strings are built before the fork: another thread may hold the allocator's lock at
    // that moment, so the child should not allocate.
    const std::string binary = nginxBinary();
    const std::string conf = d + "/nginx.conf";
    const std::string errors = d + "/error.log";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would come; the changed parent
        // pid reveals that.
        if (getppid() != parent)
            _exit(127);
        execl(binary.c_str(), binary.c_str(), "-p", d.c_str(), "-c", conf.c_str(), "-e", errors.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) {
        why_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its pid may be reused; -1 keeps stop() from
            // signalling a stranger.
            pid_ = -1;  // it ended (the port was taken, or the configuration refused)
            return false;
        }
        // nginx writes its pid file once it holds its port: whatever answers before that may
        // be another process that took the port meanwhile.
        if (readWholeFile(d + "/nginx.pid") == std::to_string(pid_) + "\n" && accepts(port)) {
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void NginxServer::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    reapChild(pid_, std::chrono::seconds(3));
    pid_ = -1;
}

std::string NginxServer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<NginxAccess> NginxServer::accessLog() const {
    std::vector<NginxAccess> lines;
    std::ifstream in(dir_ / "access.log");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        NginxAccess access;
        // A line with fewer than six fields, such as "7 HTTP/2.0 200 /a", fails the extraction and
        // is skipped.
        if (fields >> access.connection >> access.protocol >> access.status >> access.uri >> access.bytes >>
            access.encoding)
            lines.push_back(access);
    }
    return lines;
}

std::optional<NginxAccess> NginxServer::lastAccess(const std::string& uri) const {
    // 250 looks with 249 pauses of 20 ms wait about five seconds at most. The search runs from the
    // end, so the newest matching line wins; uri must equal the logged request URI, query string
    // included.
    for (int attempt = 0; attempt < 250; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<NginxAccess> lines = accessLog();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->uri == uri)
                return *line;
        }
    }
    return std::nullopt;
}

} // namespace testsupport
