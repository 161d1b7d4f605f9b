// The release-manifest reader and the release built from it take text from the network.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "logging/Log.h"
#include "reflection/JsonParseContext.h"
#include "vantor/ManifestScanner.h"
#include "vantor/Manifests.h"
#include "vantor/Release.h"
#include "vantor/UpdateSolution.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantor::init();
    // Every rejected input logs and prints; keep neither (the log would buffer forever).
    logging::setLogHandler([](std::string_view) {});
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // What the quick reader takes, the general one must read the same way.
    if (const auto plain = vantor::scanPlainReleaseManifest(text)) {
        const auto general = vantor::readManifest<vantor::ReleaseManifest>(text);
        if (!general || reflection::json::serialize(*plain) != reflection::json::serialize(*general))
            __builtin_trap();
    }
    const vantor::release target = vantor::release::fromVantorManifestContents(text);
    if (target.valid) {
        vantor::release installed;
        installed.valid = true;
        installed.directories.insert(tarnex::filesystem::path());
        vantor::computeUpdateSolution(tarnex::filesystem::path::fromUnixyPath("/staging"), installed, target);
    }
    return 0;
}
