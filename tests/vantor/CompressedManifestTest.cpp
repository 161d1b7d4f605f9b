// The nginx block of the maker's guide, run by a real nginx on loopback over a store the
// publisher made: manifests arrive gzip-compressed, and the updater's manifest handler reads
// them and checks the decoded bytes.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/NetRequest.h"
#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/SHA1.h"

namespace {

std::string readWhole(const std::string& file) { return testsupport::readWholeFile(file); }

// The ```nginx block of the maker's guide, with the site's own lines (address, certificate,
// root) made those of this test: everything else stands as a maker copies it.
std::string guideServerBlock(int port, const std::string& root) {
    const std::string guide = readWhole(std::string(ZORVANE_SOURCE_DIR) + "/docs/maker-guide.md");
    const std::size_t start = guide.find("```nginx\n");
    if (start == std::string::npos)
        return {};
    const std::size_t end = guide.find("\n```", start + 9);
    std::string block = guide.substr(start + 9, end - start - 9);
    block = std::regex_replace(block, std::regex(R"(listen 443 ssl;)"), "listen 127.0.0.1:" + std::to_string(port) + ";");
    block = std::regex_replace(block, std::regex(R"(\n *ssl_certificate[^\n]*)"), "");
    block = std::regex_replace(block, std::regex(R"(root /srv/zorvane;)"), "root " + root + ";");
    return block;
}

// A free port on loopback, as the system hands one out (never a fixed one).
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nginx in the foreground, one process, for the life of this object; it also ends when the
// test process dies.
class Nginx {
public:
    Nginx(const testsupport::TempDir& dir, const std::string& root) {
        for (const char* folder : {"nginx", "nginx/tmp"})
            dir.makeDir(folder);
        const std::string prefix = dir / "nginx";
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = freeLoopbackPort();
            std::ofstream(prefix + "/nginx.conf")
                << "daemon off;\nmaster_process off;\npid " << prefix << "/nginx.pid;\nerror_log " << prefix
                << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                << "    log_format wire '$uri $status $body_bytes_sent $sent_http_content_encoding';\n"
                << "    access_log " << prefix << "/access.log wire;\n"
                << "    client_body_temp_path " << prefix << "/tmp/body;\n    proxy_temp_path " << prefix
                << "/tmp/proxy;\n    fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n    uwsgi_temp_path " << prefix
                << "/tmp/uwsgi;\n    scgi_temp_path " << prefix << "/tmp/scgi;\n"
                << guideServerBlock(port_, root) << "\n}\n";
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execlp("nginx", "nginx", "-p", (prefix + "/").c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-e",
                         (prefix + "/error.log").c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // nginx writes its pid file once it holds its port: whatever answers before that
            // may be someone else who took the port meanwhile.
            for (int i = 0; i < 250 && child > 0; ++i) {
                if (readWhole(prefix + "/nginx.pid") == std::to_string(child) + "\n" && accepts(port_)) {
                    pid_ = child;
                    break;
                }
                int status = 0;
                if (::waitpid(child, &status, WNOHANG) == child)
                    break; // it ended: the port was taken meanwhile, or the configuration is wrong
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (pid_ < 0)
            error_ = readWhole(prefix + "/error.log");
        log_ = prefix + "/access.log";
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    std::string url(const std::string& relative) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + relative;
    }
    // What the access log says nginx sent for `uri` the last time: body bytes and
    // Content-Encoding ("-" for none). nginx logs a request just after its answer went out,
    // so the line may come a moment after the answer arrived.
    std::pair<long, std::string> sent(const std::string& uri) const {
        std::pair<long, std::string> last{-1, ""};
        for (int attempt = 0; attempt < 250 && last.first < 0; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::istringstream lines(readWhole(log_));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::string loggedUri, status, encoding;
                long bytes = -1;
                fields >> loggedUri >> status >> bytes >> encoding;
                if (loggedUri == uri)
                    last = {bytes, encoding};
            }
        }
        return last;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
    std::string error_;
};

} // namespace

TEST(CompressedManifests, TheGuidesNginxBlockSendsEveryManifestCompressed) {
    ASSERT_TRUE(tarnex::net::initialize());
    testsupport::TempDir dir;
    // A release of a few hundred files: its manifest is mostly digests and names.
    for (int i = 0; i < 300; ++i)
        dir.writeFile("release/data/file" + std::to_string(i) + ".txt", "content " + std::to_string(i) + "\n");
    const std::string store = dir / "store";
    // The address is known only once nginx runs; the publisher writes it into the manifests.
    dir.makeDir("store");
    Nginx nginx(dir, store);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    const auto release = testsupport::publishRelease(dir / "release", store, nginx.url(""));
    ASSERT_TRUE(release);
    testsupport::ProductOptions unsignedProduct;
    unsignedProduct.sign = false;
    const auto product =
        testsupport::publishProduct(store, nginx.url(""), "launcher-core-v2", "1", *release, unsignedProduct);
    ASSERT_TRUE(product);
    // A second manifest without its copy: nginx compresses it as it sends it.
    const std::string copyless = "manifests/copyless.json";
    ASSERT_EQ(::link((store + "/" + release->path).c_str(), (store + "/" + copyless).c_str()), 0);
    // A content is sent as it is: LZMA, or raw and fetched by range.
    std::string big;
    for (int i = 0; big.size() < 100000; ++i)
        big += "line " + std::to_string(i) + "\n";
    vantor::SHA1 sha1;
    sha1.update(big);
    const std::string bigSha1 = sha1.final();
    dir.writeFile("store/objects/" + bigSha1, big);

    struct Row {
        std::string relative;
        std::string sha1;
        std::uint64_t size;
        bool storedCopy;      // sent as the publisher's .gz, byte for byte
        std::string encoding; // as nginx logs it
    };
    const std::vector<Row> rows = {
        {release->path, release->sha1, release->size, true, "gzip"},
        {product->path, product->sha1, product->size, true, "gzip"},
        {copyless, release->sha1, release->size, false, "gzip"},
        {"objects/" + bigSha1, bigSha1, big.size(), false, "-"},
    };
    testsupport::LoopbackQueue queue;
    for (const Row& row : rows) {
        if (row.storedCopy) {
            ASSERT_FALSE(testsupport::readWholeFile(store + "/" + row.relative + ".gz").empty())
                << row.relative << ": the publisher wrote no gzip copy";
        }
        std::string text;
        auto request = vantor::make_manifest_request(nginx.url(row.relative), row.sha1, row.size, text, {});
        auto done = request->done.get_future();
        queue.queue_action(request);
        done.wait();
        EXPECT_EQ(request->status, tarnex::net::RequestStatus::Success) << row.relative << ": " << request->errorText;
        EXPECT_EQ(text, testsupport::readWholeFile(store + "/" + row.relative)) << row.relative;
        const auto [bytes, encoding] = nginx.sent("/" + row.relative);
        EXPECT_EQ(encoding, row.encoding) << row.relative;
        if (row.encoding == "-") {
            EXPECT_EQ(request->responseHeaders.count("Content-Encoding"), 0u) << row.relative;
            EXPECT_EQ(bytes, static_cast<long>(row.size)) << row.relative;
            continue;
        }
        EXPECT_EQ(request->responseHeaders["Content-Encoding"], "gzip") << row.relative;
        EXPECT_GT(bytes, 0) << row.relative;
        EXPECT_LT(bytes, static_cast<long>(row.size)) << row.relative;
        if (row.storedCopy) {
            EXPECT_EQ(bytes, static_cast<long>(testsupport::readWholeFile(store + "/" + row.relative + ".gz").size()))
                << row.relative;
        }
        std::cout << row.relative << ": " << row.size << " bytes, " << bytes << " on the wire\n";
    }
}
