// The data comes from the environment (bench/vantor/run sets it up):
//   ZORVANE_BENCH_LZMA    an LZMA "alone" stream
//   ZORVANE_BENCH_TREE    a folder to inspect
//   ZORVANE_BENCH_CACHE   where the persistent SHA-1 cache may be kept
// A benchmark whose data is not given is skipped.

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "vantor/LZMADecoder.h"
#include "vantor/Inspection.h"
#include "vantor/InstalledRelease.h"
#include "vantor/Release.h"
#include "vantor/Sha1Cacher.h"
#include "vantor/UpdateSolution.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using tarnex::filesystem::path;
using tarnex::filesystem::posix_filesystem;

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void BM_LzmaDecode(benchmark::State& state) {
    const char* file = setting("ZORVANE_BENCH_LZMA");
    if (!file) {
        state.SkipWithError("ZORVANE_BENCH_LZMA is not set");
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string stream = content.str();
    // Pieces the size of libcurl's write callbacks, as a download delivers them.
    const std::size_t piece = 16 * 1024;
    std::uint64_t produced = 0;
    for (auto _ : state) {
        produced = 0;
        vantor::LZMADecoder decoder([&](std::string_view chunk) {
            produced += chunk.size();
            return true;
        });
        bool ok = true;
        for (std::size_t i = 0; i < stream.size() && ok; i += piece)
            ok = decoder.write(stream.data() + i, std::min(piece, stream.size() - i));
        if (!ok || !decoder.finish()) {
            state.SkipWithError("the stream does not decode");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(produced * state.iterations()));
}
BENCHMARK(BM_LzmaDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Inspection logs a line per file, as in the updater: into a file (ZORVANE_BENCH_LOG).
void logAsShipped() {
    static const bool opened = [] {
        const char* log = setting("ZORVANE_BENCH_LOG");
        if (!log) {
            logging::setLogHandler([](std::string_view) {});
            return false;
        }
        posix_filesystem fs;
        logging::open(fs, path::fromUnixyPath(log), false);
        return true;
    }();
    (void)opened;
}

void inspect(benchmark::State& state, bool persistent) {
    const char* tree = setting("ZORVANE_BENCH_TREE");
    const char* cache = setting("ZORVANE_BENCH_CACHE");
    if (!tree || (persistent && !cache)) {
        state.SkipWithError("ZORVANE_BENCH_TREE or ZORVANE_BENCH_CACHE is not set");
        return;
    }
    logAsShipped();
    posix_filesystem fs;
    path root = path::fromUnixyPath(tree);
    path cacheFile = persistent ? path::fromUnixyPath(cache) : path();
    std::error_code ec;
    if (persistent) {
        fs.remove(cacheFile, ec);
        vantor::release::fromInspectedFolderWithPersistentCache(fs, root, cacheFile, ec); // fills the cache
    }
    std::size_t files = 0;
    for (auto _ : state) {
        vantor::release r = persistent ? vantor::release::fromInspectedFolderWithPersistentCache(fs, root, cacheFile, ec)
                                       : vantor::release::fromInspectedFolder(fs, root, ec);
        if (!r.valid) {
            state.SkipWithError("the inspection failed");
            return;
        }
        files = r.files.size();
    }
    state.counters["files"] = static_cast<double>(files);
}

void BM_InspectCold(benchmark::State& state) { inspect(state, false); }
void BM_InspectPersistentCache(benchmark::State& state) { inspect(state, true); }
// The check a start makes of the installed launcher core: every entry of its recorded
// release against the folder, through the SHA-1 cache the update left.
void BM_InstalledCheck(benchmark::State& state) {
    const char* tree = setting("ZORVANE_BENCH_TREE");
    const char* cache = setting("ZORVANE_BENCH_CACHE");
    if (!tree || !cache) {
        state.SkipWithError("ZORVANE_BENCH_TREE or ZORVANE_BENCH_CACHE is not set");
        return;
    }
    logAsShipped();
    posix_filesystem fs;
    const path root = path::fromUnixyPath(tree);
    std::error_code ec;
    const vantor::release installed = vantor::release::fromInspectedFolder(fs, root, ec);
    const vantor::InstalledRecord record{path::fromUnixyPath(std::string(cache) + ".release.json"),
                                         path::fromUnixyPath(std::string(cache) + ".installed")};
    fs.remove(record.hashes, ec);
    if (!installed.valid || !vantor::writeInstalledRecord(fs, record, root, "{}", installed, ec)) {
        state.SkipWithError("the record could not be made");
        return;
    }
    std::size_t damaged = 0;
    for (auto _ : state)
        damaged = vantor::findDamage(fs, record, root, installed).size();
    if (damaged != 0)
        state.SkipWithError("the folder changed under the benchmark");
    state.counters["files"] = static_cast<double>(installed.files.size());
}

BENCHMARK(BM_InspectCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InstalledCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InspectPersistentCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Drops the folder's files from the page cache, and only them (the machine is shared).
// They are clean once written, so the kernel lets them go.
bool evictFromPageCache(const char* tree) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const int advised = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        if (advised != 0)
            return false;
    }
    return !ec;
}

// The order in which the hashing threads take files, on the folder of many small files
// and a few large ones: range 0 smallest first, 1 largest first; range 1: 0 with the files
// in the page cache, 1 with them read from the disk. Each round starts with an empty SHA-1
// cache. bench/vantor/run interleaves the rounds of both orders and takes medians.
void BM_InspectOrder(benchmark::State& state) {
    const char* tree = setting("ZORVANE_BENCH_TREE");
    if (!tree) {
        state.SkipWithError("ZORVANE_BENCH_TREE is not set");
        return;
    }
    logAsShipped();
    posix_filesystem fs;
    const path root = path::fromUnixyPath(tree);
    vantor::inspection_options options;
    options.order = state.range(0) == 0 ? vantor::hashing_order::smallest_first : vantor::hashing_order::largest_first;
    const bool evicted = state.range(1) == 1;
    std::size_t files = 0;
    for (auto _ : state) {
        if (evicted) {
            state.PauseTiming();
            const bool done = evictFromPageCache(tree);
            state.ResumeTiming();
            if (!done) {
                state.SkipWithError("the folder could not be dropped from the page cache");
                return;
            }
        }
        std::error_code ec;
        vantor::Sha1Cacher cacher(fs);
        const vantor::release r = vantor::inspectFolder(fs, root, cacher, ec, options);
        if (!r.valid) {
            state.SkipWithError("the inspection failed");
            return;
        }
        files = r.files.size();
    }
    state.counters["files"] = static_cast<double>(files);
}
// One round per repetition, so that interleaving alternates the orders round by round.
BENCHMARK(BM_InspectOrder)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Synthetic releases of 100,000 files in 500 folders of two levels, each file with a raw
// and an LZMA source, and a few links. `generation` changes the content of every hundredth
// file, as a 1 % update does.
vantor::release syntheticRelease(int generation) {
    vantor::release r;
    r.valid = true;
    r.directories.insert(path());
    auto digest = [](std::uint64_t n) {
        // splitmix64 twice: digests spread like real ones, so no ordering is accidentally kind.
        auto mix = [](std::uint64_t z) {
            z += 0x9e3779b97f4a7c15ull;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            return z ^ (z >> 31);
        };
        char text[48];
        std::snprintf(text, sizeof text, "%016llx%016llx%08llx", static_cast<unsigned long long>(mix(n)),
                      static_cast<unsigned long long>(mix(n + 1000003)),
                      static_cast<unsigned long long>(mix(n + 2000003) & 0xffffffffull));
        return std::string(text, 40);
    };
    for (int i = 0; i < 100000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "lib%02d/pkg%03d/file%06d.bin", i / 5000, i / 200, i);
        const path p = path::fromUnixyPath(name);
        r.directories.insert(p.parent_path().parent_path());
        r.directories.insert(p.parent_path());
        const bool changed = generation > 0 && i % 100 == 0;
        const std::string sha1 = digest(static_cast<std::uint64_t>(i) * 2 + (changed ? 1 : 0));
        const std::uint64_t size = 1000 + static_cast<std::uint64_t>(i % 7919);
        r.files[p] = vantor::file_entry{sha1, i % 10 == 0 ? vantor::permissions::executable
                                                           : vantor::permissions::not_executable, size};
        auto& sources = r.sources[sha1];
        sources.insert(vantor::source_entry{2, vantor::CompressionType::Raw, sha1, "https://cdn/" + sha1, size});
        sources.insert(vantor::source_entry{2, vantor::CompressionType::Lzma, digest(i + 5000000),
                                            "https://cdn/" + sha1 + ".lzma", size / 3});
    }
    for (int i = 0; i < 100; ++i) {
        char name[64], target[64];
        std::snprintf(name, sizeof name, "lib%02d/link%03d", i % 20, i);
        std::snprintf(target, sizeof target, "pkg%03d/file%06d.bin", (i % 20) * 25, (i % 20) * 5000);
        r.symlinks[path::fromUnixyPath(name)] = path::fromUnixyPath(target);
    }
    return r;
}

// The solution of an update of 100,000 files: range 0 a fresh install, 1 an update of 1 % of
// the files, 2 nothing to do. `spending`: as the update makes it, taking the chosen sources
// out of the target; each round then gets a copy of the target, made and freed outside the
// timing.
void solutionBenchmark(benchmark::State& state, bool spending) {
    static const vantor::release installed = syntheticRelease(0);
    static const vantor::release updated = syntheticRelease(1);
    vantor::release empty;
    empty.valid = true;
    empty.directories.insert(path());
    const vantor::release& current = state.range(0) == 0 ? empty : installed;
    const vantor::release& target = state.range(0) == 2 ? installed : updated;
    const path staging = path::fromUnixyPath("/var/tmp/zorvane/staging");
    std::size_t operations = 0;
    for (auto _ : state) {
        vantor::release spent;
        if (spending) {
            state.PauseTiming();
            spent = target;
            state.ResumeTiming();
        }
        vantor::update_solution solution = spending
                                               ? vantor::computeUpdateSolutionSpendingRelease(staging, current, spent)
                                               : vantor::computeUpdateSolution(staging, current, target);
        operations = solution.operations.size();
        benchmark::DoNotOptimize(solution);
        if (spending) {
            state.PauseTiming();
            spent = vantor::release();
            // Freeing the copy leaves many small free chunks that the allocator merges at its
            // next large request: that is this round's work, not the next solution's.
            malloc_trim(0);
            state.ResumeTiming();
        }
    }
    state.counters["files"] = static_cast<double>(target.files.size());
    state.counters["operations"] = static_cast<double>(operations);
}
void BM_UpdateSolution(benchmark::State& state) { solutionBenchmark(state, false); }
void BM_UpdateSolutionSpendingRelease(benchmark::State& state) { solutionBenchmark(state, true); }
BENCHMARK(BM_UpdateSolution)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UpdateSolutionSpendingRelease)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
