// netqueue_fetch <url-list> [<url-list>...]
// Fetches every URL of each list (one per line) through one NetQueue, all queued at once,
// and prints per list: "<list> <seconds> <bytes> <failures>", then "peak_rss_kib <n>".
// The bodies are streamed past a handler that only counts them, as curl -o /dev/null does.

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace tarnex::net;

namespace {

// Counts the bytes, and signals once when the last request has finished, so that the
// waiting main thread is woken once instead of once per file.
class CountingHandler : public NetHandler {
public:
    explicit CountingHandler(std::size_t expected) : remaining(expected) {}
    std::int32_t write(NetRequest*, const char*, std::size_t size) override {
        bytes += static_cast<long long>(size);
        return 0;
    }
    std::int32_t finish(NetRequest* request) override {
        if (--remaining == 0)
            allDone.set_value();
        return NetHandler::finish(request);
    }

    std::atomic<long long> bytes{0};
    std::atomic<std::size_t> remaining;
    std::promise<void> allDone;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: netqueue_fetch <url-list>...\n";
        return 2;
    }
    // The queue logs as it does in the updater: into a file, a line per request step.
    if (const char* log = std::getenv("ZORVANE_BENCH_LOG")) {
        tarnex::filesystem::posix_filesystem fs;
        logging::open(fs, tarnex::filesystem::path::fromUnixyPath(log), false);
    } else {
        logging::setLogHandler([](std::string_view) {});
    }
    if (!initialize()) {
        std::cerr << "libcurl could not be initialised\n";
        return 1;
    }
    NetQueue queue;
    for (int i = 1; i < argc; ++i) {
        std::ifstream list(argv[i]);
        std::vector<std::string> urls;
        for (std::string line; std::getline(list, line);)
            if (!line.empty())
                urls.push_back(line);

        auto handler = std::make_shared<CountingHandler>(urls.size());
        auto allDone = handler->allDone.get_future();
        std::vector<std::shared_ptr<NetRequest>> requests;
        std::vector<std::future<void>> done;
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& url : urls) {
            auto r = std::make_shared<NetRequest>(url);
            r->setHandler(handler);
            done.push_back(r->done.get_future());
            requests.push_back(r);
            queue.queue_action(r);
        }
        if (!urls.empty())
            allDone.wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int failures = 0;
        for (auto& f : done)
            f.wait();
        for (const auto& r : requests)
            failures += r->status == RequestStatus::Success ? 0 : 1;
        std::printf("%s %.3f %lld %d\n", argv[i], seconds, handler->bytes.load(), failures);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
    return 0;
}
