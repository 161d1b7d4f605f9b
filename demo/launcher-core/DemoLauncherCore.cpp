// A stand-in launcher core for the demo: it implements the bootstrap's entry points and
// prints what it receives, so a run of the demo shows the whole hand-over.
#include "logging/Log.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Filled by the setters below and printed by RunLauncher. Each assignment copies the text, so a
// caller's buffer need not outlive its call; the source pointer must not be null. A value that was
// never set prints as an empty field.
std::string version, commitHash, buildTime, manifestUrl, launcherType;
// Stays -1 unless a credits document parses and its "libraries" is an array, so the printout tells
// "no usable credits" (-1) from an empty list (0).
int creditedLibraries = -1;
bool gotLogHandle = false;

} // namespace

extern "C" {

__attribute__((visibility("default"))) int GetABIVersion() {
    return 1;
}

__attribute__((visibility("default"))) void SetBootstrapVersionInfo(const char* v, const char* commit, const char* built) {
    version = v;
    commitHash = commit;
    buildTime = built;
}

__attribute__((visibility("default"))) void SetBootstrapLicenseInfo(const char* credits) {
    Json::CharReaderBuilder builder;
    Json::Value document;
    std::string errors;
    std::istringstream in(credits);
    if (Json::parseFromStream(builder, in, &document, &errors) && document["libraries"].isArray())
        creditedLibraries = static_cast<int>(document["libraries"].size());
}

__attribute__((visibility("default"))) void SetLogger(logging::LogHandle* handle) {
    // A null handle leaves gotLogHandle false, so RunLauncher prints "not received" and writes no
    // log line.
    if (!handle)
        return;
    gotLogHandle = true;
    logging::open(*handle);
}

__attribute__((visibility("default"))) const char* SetLauncherType(const char* type) {
    launcherType = type;
    return nullptr;
}

__attribute__((visibility("default"))) void SetUpdateManifestURL(const char* url) {
    manifestUrl = url;
}

// Prints what the setters stored, so they have to run first. The unnamed second argument is
// accepted but not shown.
__attribute__((visibility("default"))) int RunLauncher(const char* gameDir, const char*, const char* lockDir, int argc, char** argv) {
    std::printf("\n=== demo launcher core ===\n");
    std::printf("bootstrap version : %s\n", version.c_str());
    std::printf("commit            : %s\n", commitHash.c_str());
    std::printf("build time        : %s\n", buildTime.c_str());
    std::printf("credited libraries: %d\n", creditedLibraries);
    std::printf("manifest URL      : %s\n", manifestUrl.c_str());
    std::printf("launcher type     : %s\n", launcherType.c_str());
    std::printf("log handle        : %s\n", gotLogHandle ? "received (writing into the bootstrap's log)" : "not received");
    std::printf("game directory    : %s\n", gameDir);
    std::printf("lock directory    : %s\n", lockDir[0] ? lockDir : "(none)");
    std::printf("arguments         : %d\n", argc);
    // A null argv skips the list even when argc is positive; the count above is still printed.
    for (int i = 0; i < argc && argv; ++i)
        std::printf("  [%d] %s\n", i, argv[i]);
    if (gotLogHandle)
        LOG(Info) << "Demo launcher core ran in the bootstrap's process.";
    std::printf("=== demo launcher core ends ===\n");
    // Pushes the buffered text out before control returns to the host process, whatever way that
    // process ends later.
    std::fflush(stdout);
    return 0;
}

} // extern "C"
