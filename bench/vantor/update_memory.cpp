// One update of a component folder from a release manifest, run alone so that its peak
// memory can be read: bench/vantor/update-memory serves a release of many small files and
// runs this once.
//
//   update_memory MANIFEST_URL SHA1 SIZE TARGET STAGING LOG
//
// Prints the update's result, the number of seconds it took and the process's peak resident
// set size (kB) as "ok <0|1> seconds <s> peak_rss_kb <n>".

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "vantor/InstalledRelease.h"
#include "vantor/Manifests.h"
#include "vantor/VantorUpdate.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s MANIFEST_URL SHA1 SIZE TARGET STAGING LOG\n", argv[0]);
        return 2;
    }
    // As the bootstrap does: the log goes to its file (until then it is kept in memory).
    tarnex::filesystem::posix_filesystem filesystem;
    logging::open(filesystem, tarnex::filesystem::path::fromUnixyPath(argv[6]), false);
    vantor::init();
    if (!tarnex::net::initialize()) {
        std::fprintf(stderr, "the HTTP library could not be set up\n");
        return 1;
    }
    vantor::UpdateEntry entry;
    entry.targetVersion = "bench";
    entry.manifestUrl = argv[1];
    entry.manifestSha1 = argv[2];
    entry.manifestSize = std::strtoull(argv[3], nullptr, 10);

    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    {
        tarnex::net::NetQueue queue;
        // The installed release is kept beside the folder, as the bootstrap keeps it.
        vantor::UpdateOptions options;
        options.record = vantor::recordBeside(tarnex::filesystem::path::fromUnixyPath(argv[4]));
        ok = vantor::vantorUpdate(filesystem, queue, {entry}, tarnex::filesystem::path::fromUnixyPath(argv[4]),
                          tarnex::filesystem::path::fromUnixyPath(argv[5]), {}, {}, options)
                 .ok();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("ok %d seconds %.3f peak_rss_kb %ld\n", ok ? 1 : 0, seconds, usage.ru_maxrss);
    return ok ? 0 : 1;
}
