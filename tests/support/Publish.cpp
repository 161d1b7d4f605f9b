/*
 * Runs command-line tools as child processes and turns the publisher's printed JSON into Published
 * values. The publish functions build an argument list from their option structs, hand it to
 * runProcess, and pass the captured result to parsePublished, which reports a gtest failure when
 * the exit code or the output is bad. The release step comes before the product step, which takes
 * the path of the manifest it wrote. describeFile computes such a record directly from a file.
 */
#include "support/Publish.h"

#include "vantor/SHA1.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The tests' CMake passes the tool's path; a build without it finds the tool at its usual place.
#ifndef ZORVANE_PUBLISHER
#define ZORVANE_PUBLISHER ZORVANE_BINARY_DIR "/tools/publisher/zorvane-publish"
#endif

namespace testsupport {

namespace {

// Needs exit code 0 and a JSON object on standard output; the object check comes first because
// looking up a name in another kind of value is an error in JsonCpp. An absent member reads as an
// empty string, or 0 for the size.
std::optional<Published> parsePublished(const ProcessResult& result, const std::string& what) {
    if (result.exitCode != 0) {
        ADD_FAILURE() << what << " failed (exit " << result.exitCode << "): " << result.err;
        return std::nullopt;
    }
    Json::Value value;
    std::istringstream in(result.out);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors) || !value.isObject()) {
        ADD_FAILURE() << what << " printed no result: " << result.out << errors;
        return std::nullopt;
    }
    return Published{value["path"].asString(), value["url"].asString(), value["sha1"].asString(),
                     value["size"].asUInt64()};
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input) {
    ProcessResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile, where a
    // leftover write end would hold back end of file. The dup2 actions below give the child copies
    // without that flag.
    if (::pipe2(inPipe, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent drops the child's ends at once: while it held a write end itself, the reads below
    // would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawnp returns the error number itself, so errno is not consulted.
        result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
        return result;
    }

    // A child that stops reading must not kill the test with SIGPIPE.
    struct sigaction ignore {}, previous {};
    // Set after the spawn because an ignored signal stays ignored across exec, and the child
    // should not inherit that. A write to a closed pipe now fails with EPIPE, which the loop below
    // handles.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::size_t written = 0;
    int inFd = inPipe[1];
    // With no input the child sees end of file at once. Otherwise the pipe is made non-blocking:
    // poll promises some room, not enough for the whole rest, and a blocking write could wait on a
    // child that is itself stuck writing output.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    char buffer[65536];
    // A descriptor of -1 marks a finished stream. Serving the three together keeps a child from
    // blocking on one full pipe while the parent waits on another; there is no time limit.
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0)
            fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0)
            fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0)
            fds[n++] = {inFd, POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            if (fd == inFd) {
                ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                // Closing the pipe tells the child that its input has ended. If the pipe takes
                // 65536 of 100000 bytes, the next round offers the other 34464. An error such as
                // EPIPE closes it early and drops the rest.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0) {
                ::close(fd);
                (fd == outFd ? outFd : errFd) = -1;
            } else {
                (fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
            }
        }
    }
    if (inFd >= 0)
        ::close(inFd);
    ::sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string publisherPath() { return ZORVANE_PUBLISHER; }

std::string devSigningKey() { return ZORVANE_SOURCE_DIR "/demo/dev-signing.key"; }

std::optional<Published> publishRelease(const std::string& sourceDir, const std::string& outDir,
                                        const std::string& baseUrl, const ReleaseOptions& options) {
    // The list goes to the tool without a shell, so spaces and quotes in paths need no escaping.
    std::vector<std::string> args = {publisherPath(), "release", "--source", sourceDir, "--out", outDir,
                                     "--base-url", baseUrl, "--formats", options.formats,
                                     "--level", std::to_string(options.level)};
    if (!options.manifestPath.empty())
        args.insert(args.end(), {"--manifest", options.manifestPath});
    if (options.bootstrap)
        args.push_back("--bootstrap");
    if (!options.packs.empty())
        args.insert(args.end(), {"--packs", options.packs});
    return parsePublished(runProcess(args), "zorvane-publish release " + sourceDir);
}

std::optional<Published> publishProduct(const std::string& outDir, const std::string& baseUrl,
                                        const std::string& component, const std::string& versionName,
                                        const Published& releaseManifest, const ProductOptions& options) {
    std::vector<std::string> args = {publisherPath(), "product", "--out", outDir, "--base-url", baseUrl,
                                     "--product", options.productPath, "--component", component,
                                     "--version", versionName, "--release-manifest", releaseManifest.path,
                                     "--released", options.released, "--group", std::to_string(options.group),
                                     "--progress", std::to_string(options.progress)};
    if (!options.channel.empty())
        args.insert(args.end(), {"--channel", options.channel});
    if (options.append)
        args.push_back("--append");
    if (options.replace)
        args.push_back("--replace");
    // With sign false no key is passed, even when signingKey is set.
    if (options.sign)
        args.insert(args.end(), {"--signing-key", options.signingKey.empty() ? devSigningKey() : options.signingKey});
    if (!options.expiresIn.empty())
        args.insert(args.end(), {"--expires-in", options.expiresIn});
    return parsePublished(runProcess(args), "zorvane-publish product " + component);
}

std::optional<Published> publishComponent(const std::string& sourceDir, const std::string& outDir,
                                          const std::string& baseUrl, const std::string& component,
                                          const std::string& versionName, const ProductOptions& options,
                                          const ReleaseOptions& release) {
    auto manifest = publishRelease(sourceDir, outDir, baseUrl, release);
    // parsePublished has already reported the failure, and the product step would have no manifest
    // to list.
    if (!manifest)
        return std::nullopt;
    return publishProduct(outDir, baseUrl, component, versionName, *manifest, options);
}

Published describeFile(const std::string& outDir, const std::string& path, const std::string& baseUrl) {
    std::ifstream in(outDir + "/" + path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    vantor::SHA1 sha;
    sha.update(content);
    // A base ending in /files and one ending in /files/ give the same URL; an empty base leaves
    // the bare path.
    std::string base = baseUrl.empty() || baseUrl.back() == '/' ? baseUrl : baseUrl + "/";
    return Published{path, base + path, sha.final(), content.size()};
}

} // namespace testsupport
