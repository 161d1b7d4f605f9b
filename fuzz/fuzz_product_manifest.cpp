// The product-manifest readers take text from the network. A manifest they accept must also
// select a release for every strategy, and what it holds must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "logging/Log.h"
#include "reflection/JsonParseContext.h"
#include "vantor/Manifests.h"
#include "vantor/Release.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

std::string write(const vantor::ProductManifest& manifest) {
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true; // bytes that are not UTF-8 stay as they are
    return Json::writeString(builder, reflection::json::serialize(manifest));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantor::init();
    // Every rejected input logs; keep nothing (the log would buffer forever).
    logging::setLogHandler([](std::string_view) {});
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<vantor::product> product = vantor::product::fromVantorManifestContents(text)) {
        const std::uint32_t seed = static_cast<std::uint32_t>(size * 2654435761u);
        for (const auto& [component, releases] : product->manifest) {
            for (const vantor::SelectionStrategy strategy :
                 {vantor::SelectionStrategy::StableVersions, vantor::SelectionStrategy::Snapshots,
                  vantor::SelectionStrategy::ControlledExperiment}) {
                const vantor::Release* chosen = vantor::selectSuitableRelease(releases, strategy, seed);
                if (releases.empty() != (chosen == nullptr))
                    fail("a release is chosen exactly when there is one");
                if (chosen && (chosen < releases.data() || chosen >= releases.data() + releases.size()))
                    fail("the chosen release is one of the list");
            }
        }
        // An empty map writes as null, which is no manifest; everything else round-trips.
        if (!product->manifest.empty()) {
            const std::string written = write(product->manifest);
            const std::optional<vantor::ProductManifest> again = vantor::readProductManifest(written);
            if (!again)
                fail("a manifest that was read is readable once written");
            if (write(*again) != written)
                fail("a manifest reads back as it was written");
        }
    }
    (void)vantor::product_all_platforms::fromVantorManifestContents(text);
    return 0;
}
