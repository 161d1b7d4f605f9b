/*
 * Drives the Python test server as a child process and alters what the test process sees of the
 * machine. TestServer's constructor starts the child with pipes on its standard input and output
 * and reads the port from its first line; after that command() exchanges one line of JSON for one
 * line of reply, and the scripting and query methods are built on it. The destructor asks the
 * server to quit, then reaps it. The functions at the end cover system files with bind mounts in a
 * private mount namespace.
 */
#include "support/TestServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/NetQueuePrivate.h"
#include "utils/StringUtils.h"

namespace testsupport {

namespace {

// Empty indentation keeps the document on one line, which the line-based protocol of command()
// needs.
std::string toJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Bodies travel as hex because a JSON string cannot carry arbitrary bytes. The loop variable is
// unsigned so that a byte such as 0xe9 gives the indices 14 and 9, not a negative one.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Two digits make one byte, so "0aff" gives 0x0a and 0xff; a lone last digit is ignored.
std::string unhex(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Runs a shell command line built from fixed text and our own temporary paths.
bool run(const std::string& commandLine) {
    return std::system((commandLine + " 2>/dev/null").c_str()) == 0;
}

std::string pythonInterpreter() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The stream is closed on return, so the openssl tool or a mount that uses the file next finds the
// content written out.
void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (util::compareNoCase(key, name))
            return value;
    return {};
}

bool makeTestCertificates(const std::string& d, TestCertificates& out) {
    writeText(d + "/ca.cnf",
              "[req]\ndistinguished_name=dn\nx509_extensions=v3_ca\nprompt=no\n[dn]\nCN=Zorvane Test CA\n"
              "[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\n");
    writeText(d + "/server.ext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n");
    // Each certificate step uses files made before it, and && stops at the first failure, leaving
    // out untouched. The pin comes last and hashes the public key in DER form, not the
    // certificate, so it depends on the key alone.
    const bool made =
        run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ca.key") &&
        run("openssl req -x509 -new -config " + d + "/ca.cnf -key " + d + "/ca.key -days 2 -out " + d + "/ca.pem") &&
        run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/server.key") &&
        run("openssl req -new -key " + d + "/server.key -subj /CN=127.0.0.1 -out " + d + "/server.csr") &&
        run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -set_serial 1 -days 2 -extfile " + d + "/server.ext -out " + d + "/server.pem") &&
        run("openssl pkey -in " + d + "/server.key -pubout -outform der | openssl dgst -sha256 -binary | "
            "openssl base64 -A > " + d + "/pin.txt");
    if (!made)
        return false;
    out.caPem = d + "/ca.pem";
    out.certificatePem = d + "/server.pem";
    out.keyPem = d + "/server.key";
    std::ifstream pin(d + "/pin.txt");
    std::string text((std::istreambuf_iterator<char>(pin)), std::istreambuf_iterator<char>());
    out.pin = util::trim(text);
    return true;
}

TestServer::TestServer(std::string root, Scheme scheme, int port) : tls_(scheme == Scheme::Https) {
    std::vector<std::string> args = {pythonInterpreter(), std::string(ZORVANE_SOURCE_DIR) + "/tests/support/http_server.py",
                                     "--port", std::to_string(port)};
    if (!root.empty())
        args.insert(args.end(), {"--root", root});
    if (tls_) {
        TestCertificates made;
        if (!makeTestCertificates(dir_.path(), made)) {
            ADD_FAILURE() << "TestServer: could not make the test certificates with the openssl tool";
            return;
        }
        caPem_ = made.caPem;
        pin_ = made.pin;
        args.insert(args.end(), {"--cert", made.certificatePem, "--key", made.keyPem});
    }

    // Close-on-exec matters for later children of the test: one that inherited the write end of
    // the server's input would keep it open after this object closed it.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "TestServer: pipe: " << std::strerror(errno);
        return;
    }
    // Built before the fork because allocating in the child of a threaded process can deadlock.
    // The pointers lead into args, which must not change from here on.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come; a changed parent id
        // shows that case.
        if (getppid() != parent)
            _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's copies of the child's ends closed, reading the port ends when the child
    // dies early instead of waiting for ever.
    close(in[0]);
    close(out[1]);
    toServer_ = in[1];
    fromServer_ = fdopen(out[0], "r");
    if (pid_ < 0 || !fromServer_) {
        ADD_FAILURE() << "TestServer: could not start " << args[1];
        return;
    }
    // Blocks until the server prints its port or ends. A port_ of 0 marks the server as unusable:
    // command() then returns an empty reply and the destructor sends no quit.
    char line[64] = {};
    if (!std::fgets(line, sizeof line, static_cast<FILE*>(fromServer_)) || (port_ = std::atoi(line)) <= 0) {
        port_ = 0;
        ADD_FAILURE() << "TestServer: the server did not report its port";
    }
}

void reapChild(int pid, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs, so this asks again every 10 ms.
    // After the kill a blocking waitpid collects the child, so that no zombie stays.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The quit command needs both pipes open, so it goes first; closing the input then gives the
// server end of file. fromServer_ stays open until the child has been reaped, and dir_ with the
// certificates is removed after this body, as a member.
TestServer::~TestServer() {
    if (toServer_ >= 0) {
        if (port_ > 0)
            command(R"({"cmd":"quit"})");
        close(toServer_);
    }
    if (pid_ > 0)
        reapChild(pid_, std::chrono::seconds(3));
    if (fromServer_)
        std::fclose(static_cast<FILE*>(fromServer_));
}

std::string TestServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TestServer::command(const std::string& json) {
    // Held across the write and the read, so that threads sharing the server cannot take each
    // other's replies.
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_ <= 0)
        return {};
    const std::string line = json + "\n";
    if (::write(toServer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "TestServer: the server does not take commands";
        return {};
    }
    std::string reply;
    char buffer[65536];
    // fgets returns at most 65535 characters at a time, so a reply of 150000 is put together from
    // three pieces, and the newline marks its end. If the server goes away, what came so far is
    // returned.
    while (std::fgets(buffer, sizeof buffer, static_cast<FILE*>(fromServer_))) {
        reply += buffer;
        if (!reply.empty() && reply.back() == '\n')
            break;
    }
    return reply;
}

void TestServer::script(const std::string& path, const ScriptedAnswer& answer) {
    Json::Value message;
    message["cmd"] = "script";
    message["path"] = path;
    if (answer.status)
        message["status"] = answer.status;
    if (!answer.headers.empty()) {
        Json::Value headers(Json::objectValue);
        for (const auto& [name, value] : answer.headers)
            headers[name] = value;
        message["headers"] = headers;
    }
    if (answer.body)
        message["body_hex"] = hex(*answer.body);
    if (answer.corrupt)
        message["corrupt"] = true;
    // 0 is a meaningful value here, a hang-up before the first body byte, so a negative number
    // stands for unset.
    if (answer.dropAfter >= 0)
        message["drop_after"] = static_cast<Json::Int64>(answer.dropAfter);
    if (answer.trickleBytesPerSecond > 0)
        message["trickle_bps"] = answer.trickleBytesPerSecond;
    if (!answer.redirect.empty())
        message["redirect"] = answer.redirect;
    if (answer.firstByteDelaySeconds > 0)
        message["first_byte_delay"] = answer.firstByteDelaySeconds;
    if (answer.holdForRequests > 0) {
        message["hold_for_requests"] = answer.holdForRequests;
        message["hold_limit"] = answer.holdLimitSeconds;
    }
    if (answer.times > 0)
        message["times"] = answer.times;
    if (answer.zeros > 0)
        message["zeros"] = static_cast<Json::UInt64>(answer.zeros);
    if (answer.repeat > 0)
        message["repeat"] = static_cast<Json::Int64>(answer.repeat);
    if (answer.endless)
        message["endless"] = true;
    if (!answer.contentEncoding.empty())
        message["content_encoding"] = answer.contentEncoding;
    // The reply is not looked at, but waiting for it means the server has answered the command
    // before the test goes on.
    command(toJson(message));
}

void TestServer::unscript(const std::string& path) {
    Json::Value message;
    message["cmd"] = "unscript";
    message["path"] = path;
    command(toJson(message));
}

void TestServer::clear() { command(R"({"cmd":"clear"})"); }

int TestServer::requestsFor(const std::string& path) {
    int n = 0;
    // The whole path has to match, query included: a request for /a?x=1 does not count for /a.
    for (const RecordedRequest& request : requests())
        n += request.path == path;
    return n;
}

std::vector<RecordedRequest> TestServer::requests() {
    std::vector<RecordedRequest> result;
    const std::string reply = command(R"({"cmd":"requests"})");
    Json::Value root;
    std::istringstream in(reply);
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) {
        ADD_FAILURE() << "TestServer: unreadable request record: " << errors;
        return result;
    }
    for (const Json::Value& r : root["requests"]) {
        RecordedRequest request;
        request.method = r["method"].asString();
        request.path = r["path"].asString();
        for (const Json::Value& h : r["headers"])
            request.headers.emplace_back(h[0].asString(), h[1].asString());
        request.body = unhex(r["body_hex"].asString());
        result.push_back(std::move(request));
    }
    return result;
}

ConnectionCounts TestServer::connections() {
    ConnectionCounts counts;
    const std::string reply = command(R"({"cmd":"connections"})");
    Json::Value root;
    std::istringstream in(reply);
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) {
        ADD_FAILURE() << "TestServer: unreadable connection counts: " << errors;
        return counts;
    }
    counts.accepted = root["accepted"].asInt();
    counts.peak = root["peak"].asInt();
    return counts;
}

namespace {
class AlwaysConnected : public tarnex::net::NetQueuePrivate {
public:
    using NetQueuePrivate::NetQueuePrivate;
    bool checkNetwork() override { return true; }
};
} // namespace

LoopbackQueue::LoopbackQueue(const std::string& userAgent) : NetQueue(std::make_unique<AlwaysConnected>(userAgent)) {}

bool replaceSystemFileForThisProcess(const std::string& target, const std::string& content, std::string& why) {
    // One private namespace per process; mounts made in it never reach the machine's own
    // (propagation is switched to private before anything is mounted).
    static bool entered = false;
    static std::string enterError;
    static std::once_flag once;
    // The outcome is kept in entered and enterError, so after a failure later calls give the same
    // reason without trying again. unshare moves only the calling thread, so threads that must see
    // a replacement have to be started after this.
    std::call_once(once, [] {
        if (unshare(CLONE_NEWNS) != 0)
            enterError = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            enterError = std::string("making mounts private: ") + std::strerror(errno);
        else
            entered = true;
    });
    if (!entered) {
        why = enterError + " (needs root)";
        return false;
    }
    // Static because the mounted files must outlive the call. Each replacement gets a new name: a
    // bind mount exposes the file itself, so rewriting an earlier one would change what its target
    // shows.
    static TempDir files;
    static int counter = 0;
    const std::string source = files / ("replacement-" + std::to_string(++counter));
    writeText(source, content);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why = "bind mount over " + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool trustCertificateForThisProcess(const std::string& caPemFile, std::string& why) {
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    // The bundle is read through the mounts already made, so a second call keeps the CA added by
    // the first.
    std::ifstream systemBundle(bundle, std::ios::binary), ca(caPemFile, std::ios::binary);
    std::ostringstream content;
    content << systemBundle.rdbuf() << "\n" << ca.rdbuf();
    return replaceSystemFileForThisProcess(bundle, content.str(), why);
}

bool resolveFromHostsFileOnly(std::string& why) {
    // The first file limits glibc's host lookups to /etc/hosts. The second holds a resolver that
    // reads resolv.conf itself to one try of one second at the loopback address. If the second
    // mount fails, the first stays in place.
    return replaceSystemFileForThisProcess("/etc/nsswitch.conf", "hosts: files\n", why) &&
           replaceSystemFileForThisProcess("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", why);
}

} // namespace testsupport
