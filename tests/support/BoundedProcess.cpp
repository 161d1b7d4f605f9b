/*
 * Runs a program, collects its output and error text, and kills it together with its process group
 * when the time limit passes. It is started with posix_spawnp or, when an address space limit is
 * set, by fork and exec; either way it reads from /dev/null and leads a group of its own. The
 * caller's thread then polls both pipes until they are closed or time is up, collects the child
 * and fills in the result.
 */
#include "support/BoundedProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// argv[0] as posix_spawnp would find it: a name without '/' is looked up on PATH.
std::string executableOnPath(const std::string& name) {
    // A name with a slash is a path already and is not looked up.
    if (name.find('/') != std::string::npos)
        return name;
    const char* variable = std::getenv("PATH");
    std::string list = variable ? variable : "/usr/bin:/bin";
    // The <= lets an empty last entry count: "/bin:" yields "/bin" and then, with start equal to
    // the size, the current directory.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string candidate = (end > start ? list.substr(start, end - start) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    // Nothing was found, so the exec in the child fails and the child ends with 127.
    return name;
}

// posix_spawn cannot set resource limits: with limits the child is forked and sets them
// itself before it executes the program. Returns 0 or an errno value.
int spawnLimited(pid_t& pid, const std::string& executable, char* const* args, int out, int err,
                 const ProcessLimits& limits) {
    // Soft and hard limit are equal, so an unprivileged program cannot raise its limit again.
    const rlimit addressSpace = {static_cast<rlim_t>(limits.addressSpaceBytes),
                                 static_cast<rlim_t>(limits.addressSpaceBytes)};
    pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setpgid(0, 0);
        // This descriptor closes itself at exec, while the copies made by dup2 do not inherit that
        // flag and stay open as 0, 1 and 2.
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::setrlimit(RLIMIT_AS, &addressSpace) != 0)
            ::_exit(127);
        ::execve(executable.c_str(), args, environ);
        ::_exit(127);
    }
    // Also here, so that the group exists before this process may signal it.
    ::setpgid(pid, pid);
    return 0;
}

} // namespace

// argv must have at least one element. Reading goes on until both pipes are closed, so a
// grandchild that still holds one keeps the call waiting, at most until the limit.
BoundedResult runProcessWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               const ProcessLimits& limits) {
    BoundedResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec, so that a program started from another thread meanwhile does not keep
    // this one's pipes open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child; the kill of -pid below relies on it.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the start of the program.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // executableOnPath is evaluated before the fork, since it allocates memory and the child may
    // not.
    const int spawned = limits.addressSpaceBytes
                            ? spawnLimited(pid, executableOnPath(argv[0]), args.data(), outPipe[1], errPipe[1], limits)
                            : ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    // The parent's write ends are closed right after this: while one stayed open, the reads below
    // would never reach the end of the data.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[65536];
    // Both pipes are served in turn; reading one to its end first could leave the child stuck on
    // the other once that is full.
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd polled[2];
        int n = 0;
        // Maps a polled entry back to its pipe: once the output pipe is closed, polled[0] is the
        // error pipe and which[0] is 1.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polled[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        }
        // An interrupted poll goes round again with the remaining time worked out anew.
        const int ready = ::poll(polled, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int k = 0; ready > 0 && k < n; ++k) {
            // A hang-up sets revents as well, and the read then returns 0, which closes that pipe.
            if (!polled[k].revents)
                continue;
            const int i = which[k];
            const ssize_t r = ::read(fds[i], buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(r));
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that exits with 3 gives exitCode 3 and signal 0; one killed at the limit gives -1
    // and the number of SIGKILL.
    result.exitCode = !result.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

} // namespace testsupport
