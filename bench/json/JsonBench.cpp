// Reading a release manifest of 20,000 file entries into vantor::ReleaseManifest through the
// JSON binding, beside plain parsing of the same text by the JSON library.

#include "reflection/JsonParseContext.h"
#include "vantor/Manifests.h"
#include "vantor/Release.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

// Counts the files alone. The generated document has 20,300 entries, with 200 folders and 100
// links added, and BM_Deserialize checks for that sum.
constexpr int fileCount = 20000;

// Gives 40 hex digits, the length of a SHA-1, that depend on the seed alone, so each run measures
// the same text. Nothing is hashed.
std::string hexDigest(std::uint64_t seed) {
    static const char digits[] = "0123456789abcdef";
    std::string out(40, '0');
    for (char& c : out) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The step above wraps modulo 2^64. The digit comes from the top four bits because the low
        // bits of such a sequence repeat after short periods.
        c = digits[(seed >> 60) & 15];
    }
    return out;
}

// 20,000 files in 200 folders, each with a raw download and most with an LZMA one, plus the
// folders themselves and a few links.
const std::string& manifestText() {
    // Built on the first call and kept for the whole process. The benchmarks ask for it ahead of
    // their timing loops, so generating it is not measured.
    static const std::string text = [] {
        // A published manifest instead, when one is named (bench/json/run MANIFEST).
        if (const char* file = std::getenv("BENCH_MANIFEST")) {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string s = "{\n  \"files\": {\n";
        bool first = true;
        // Puts the comma before every entry but the first, since JSON allows none after the last.
        auto add = [&](const std::string& entry) {
            if (!first)
                s += ",\n";
            first = false;
            s += entry;
        };
        for (int d = 0; d < 200; ++d)
            add("    \"assets/pack" + std::to_string(d) + "\": {\"type\": \"directory\"}");
        for (int i = 0; i < fileCount; ++i) {
            // Files are dealt out to the folders in turn: file 205 becomes
            // "assets/pack5/file205.dat".
            const std::string path = "assets/pack" + std::to_string(i % 200) + "/file" + std::to_string(i) + ".dat";
            // Raw downloads take odd seeds and LZMA ones even seeds, so no two downloads share a
            // seed: file 1 uses 3 and 4.
            const std::string raw = hexDigest(i * 2 + 1);
            std::string entry = "    \"" + path + "\": {\"downloads\": {";
            // Every fourth file has only the raw download, which leaves 15,000 files with both.
            if (i % 4 != 0) {
                const std::string lzma = hexDigest(i * 2 + 2);
                entry += "\"lzma\": {\"sha1\": \"" + lzma + "\", \"size\": " + std::to_string(1000 + i) +
                         ", \"url\": \"https://content.example.invalid/objects/" + lzma + "\"}, ";
            }
            entry += "\"raw\": {\"sha1\": \"" + raw + "\", \"size\": " + std::to_string(4000 + 7 * i) +
                     ", \"url\": \"https://content.example.invalid/objects/" + raw + "\"}}, \"executable\": " +
                     (i % 50 == 0 ? "true" : "false") + ", \"type\": \"file\"}";
            add(entry);
        }
        // Each target exists: link 5 points to "../assets/pack5/file5.dat", and file 5 lies in
        // folder 5 because 5 % 200 is 5. This holds as long as there are no more links than
        // folders.
        for (int l = 0; l < 100; ++l)
            add("    \"bin/link" + std::to_string(l) + "\": {\"target\": \"../assets/pack" + std::to_string(l) +
                "/file" + std::to_string(l) + ".dat\", \"type\": \"link\"}");
        s += "\n  }\n}\n";
        return s;
    }();
    return text;
}

// Duplicate keys are rejected, so the plain parse pays for that check as well. The other settings
// stay at JsonCpp's defaults.
std::unique_ptr<Json::CharReader> makeReader() {
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// The baseline for the binding runs. A new reader is made inside the loop, so its construction is
// part of the measured time.
void BM_JsoncppParse(benchmark::State& state) {
    const std::string& text = manifestText();
    for (auto _ : state) {
        const auto reader = makeReader();
        Json::Value value;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(value);
        state.PauseTiming(); // leave freeing the document out, as the binding's runs do
        value = Json::Value();
        state.ResumeTiming();
    }
    // Iterations times text length lets the library print a throughput, which stays comparable
    // when another manifest is named.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The document is parsed once before the loop, so the time is that of binding alone.
void BM_Deserialize(benchmark::State& state) {
    vantor::init();
    const std::string& text = manifestText();
    reflection::json::ParseRootContext parseContext([] { return std::string("ProductManifest.json"); });
    Json::Value document = reflection::json::valueFromString(text, parseContext);
    for (auto _ : state) {
        // A new manifest and context for each round keep entries and errors of the previous one
        // from showing up in the check.
        auto manifest = std::make_unique<vantor::ReleaseManifest>();
        reflection::json::ParseRootContext context([] { return std::string("ProductManifest.json"); });
        reflection::json::deserialize(reflection::getTypeInfo<vantor::ReleaseManifest>(), manifest.get(), document,
                                      context);
        // The generated document's entries: the files, their 200 folders and 100 links.
        if (context.hasErrors() || (!std::getenv("BENCH_MANIFEST") && manifest->files.size() != fileCount + 300u)) {
            state.SkipWithError("binding failed");
            // Google Benchmark does not leave the loop by itself after SkipWithError.
            break;
        }
        benchmark::DoNotOptimize(manifest);
        state.PauseTiming();
        manifest.reset();
        state.ResumeTiming();
    }
}

// Goes from text to manifest in one call. Set beside BM_JsoncppParse, it shows what binding adds
// to a plain parse.
void BM_ParseAndBind(benchmark::State& state) {
    vantor::init();
    const std::string& text = manifestText();
    for (auto _ : state) {
        auto manifest = std::make_unique<vantor::ReleaseManifest>();
        reflection::json::ParseRootContext context([] { return std::string("ProductManifest.json"); });
        reflection::json::fromString(*manifest, reflection::getTypeInfo<vantor::ReleaseManifest>(), text, context);
        if (context.hasErrors()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(manifest);
        state.PauseTiming();
        // Freed while the clock is stopped, as in the other reading runs, so that the times can be
        // compared.
        manifest.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What an update does with a fetched release manifest: parse, bind, build the release (with
// its containment check) and free the intermediate documents.
void BM_ReadRelease(benchmark::State& state) {
    vantor::init();
    const std::string& text = manifestText();
    {
        // The heap the built release holds: what an update keeps of each manifest it reads.
        const std::size_t before = ::mallinfo2().uordblks;
        const vantor::release r = vantor::release::fromVantorManifestContents(text);
        // uordblks is the number of bytes malloc has handed out. It must be read while r is alive,
        // and whatever the call has freed by then is not counted.
        const double bytes = static_cast<double>(::mallinfo2().uordblks - before);
        state.counters["model_bytes_per_file"] = bytes / static_cast<double>(r.files.size());
        state.counters["model_MiB"] = bytes / (1 << 20);
        state.counters["files"] = static_cast<double>(r.files.size());
    }
    {
        // The same for the manifest read from the text, before the release is built from it.
        const std::size_t before = ::mallinfo2().uordblks;
        const std::optional<vantor::ReleaseManifest> manifest = vantor::readReleaseManifest(text);
        // Read inside the block for the same reason: the manifest is freed at the closing brace,
        // before the timed loop starts.
        state.counters["manifest_MiB"] = static_cast<double>(::mallinfo2().uordblks - before) / (1 << 20);
    }
    for (auto _ : state) {
        vantor::release r = vantor::release::fromVantorManifestContents(text);
        if (!r.valid) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        // Assigning an empty release drops the old contents while the clock is stopped; otherwise
        // the end of the loop body would free them on the clock.
        r = vantor::release();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The manifest is bound once before the loop. Unlike the reading runs, this one does not pause the
// clock, so freeing each written document is part of its time.
void BM_Serialize(benchmark::State& state) {
    vantor::init();
    vantor::ReleaseManifest manifest;
    reflection::json::ParseRootContext context([] { return std::string("ProductManifest.json"); });
    reflection::json::fromString(manifest, reflection::getTypeInfo<vantor::ReleaseManifest>(), manifestText(), context);
    for (auto _ : state) {
        Json::Value written = reflection::json::serialize(manifest);
        benchmark::DoNotOptimize(written);
    }
}

// Registration happens through static objects, so it works inside the unnamed namespace.
BENCHMARK(BM_JsoncppParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deserialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndBind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRelease)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

} // namespace

// Expands to main, which has to stand outside the unnamed namespace to be the program's entry
// point.
BENCHMARK_MAIN();
