// A process that lives one logging story, for the log file tests:
//   log_scenario <log file> <append|truncate> [--plugin <library>] [--hidden <message>]
// Lines before the file opens, the file, a shared library writing through the shared handle
// from several threads, a hidden statement, and a statement after the log shut down.

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "logging/Log.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
// Built before the log module's state and so destroyed after it: its statement comes after
// the log has shut down and must be dropped.
struct LogsAtExit {
    ~LogsAtExit() { LOG(Error) << "after shutdown"; }
} logsAtExit;
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const auto file = tarnex::filesystem::path::fromUnixyPath(argv[1]);
    const bool append = std::strcmp(argv[2], "append") == 0;

    LOG(Info) << "buffered 1";
    LOG(Debug) << "debug before open";
    LOG(Warning) << "buffered 2 in " << file.parent_path();
    tarnex::filesystem::posix_filesystem fs;
    logging::open(fs, file, append);
    LOG(Info) << "opened";
    LOG(Debug) << "debug after open";

    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--plugin") {
            void* library = dlopen(argv[i + 1], RTLD_NOW | RTLD_LOCAL);
            if (!library) {
                std::fprintf(stderr, "%s\n", dlerror());
                return 3;
            }
            using SetLogger = void (*)(logging::LogHandle*);
            using LogLines = void (*)(const char*, int);
            auto setLogger = reinterpret_cast<SetLogger>(dlsym(library, "SetLogger"));
            auto logLines = reinterpret_cast<LogLines>(dlsym(library, "LogLines"));
            if (!setLogger || !logLines)
                return 4;
            if (logging::isOpen())
                setLogger(logging::share());
            // The library and this program write at the same time, through one lock.
            std::vector<std::thread> threads;
            threads.emplace_back([&] { logLines("plugin a", 200); });
            threads.emplace_back([&] { logLines("plugin b", 200); });
            for (int n = 0; n < 200; ++n)
                LOG(Info) << "main " << n;
            for (auto& t : threads)
                t.join();
            LOG(Info) << "plugin done";
        } else if (option == "--hidden") {
            LOG(Error).hide() << argv[i + 1];
        }
    }
    LOG(Info) << "last";
    return 0;
}
