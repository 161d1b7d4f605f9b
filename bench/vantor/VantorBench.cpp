// The data comes from the environment (bench/vantor/run sets it up):
//   ZORVANE_BENCH_LZMA    an LZMA "alone" stream
//   ZORVANE_BENCH_TREE    a folder to inspect
//   ZORVANE_BENCH_CACHE   where the persistent SHA-1 cache may be kept
// A benchmark whose data is not given is skipped.

#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "vantor/LZMADecoder.h"
#include "vantor/InstalledRelease.h"
#include "vantor/Release.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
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

void inspect(benchmark::State& state, bool persistent) {
    const char* tree = setting("ZORVANE_BENCH_TREE");
    const char* cache = setting("ZORVANE_BENCH_CACHE");
    if (!tree || (persistent && !cache)) {
        state.SkipWithError("ZORVANE_BENCH_TREE or ZORVANE_BENCH_CACHE is not set");
        return;
    }
    // Inspection logs one line per file; the benchmark measures hashing, not a log buffer.
    logging::setLogHandler([](std::string_view) {});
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
    logging::setLogHandler([](std::string_view) {});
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

} // namespace

BENCHMARK_MAIN();
