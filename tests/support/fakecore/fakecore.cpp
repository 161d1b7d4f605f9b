// A stand-in launcher core for tests: it exports the entry points of the hand-over and
// records every call it receives as one JSON line in the file named by FAKECORE_RECORD
// (standard output when that is not set). Built in three forms:
//   FAKECORE_ABI_VERSION      the interface version GetABIVersion reports (1 or 2)
//   FAKECORE_OPTIONAL_ENTRIES whether SetBootstrapLicenseInfo, SetLogger, SetLauncherType
//                             and SetUpdateManifestURL are exported at all
// RunLauncher returns 7.

#include "logging/Log.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#define FAKECORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void record(const char* call, Json::Value arguments) {
    Json::Value entry;
    entry["call"] = call;
    entry["args"] = std::move(arguments);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string line = Json::writeString(builder, entry);
    if (const char* file = std::getenv("FAKECORE_RECORD")) {
        std::ofstream out(file, std::ios::app);
        out << line << "\n";
    } else {
        std::cout << line << std::endl;
    }
}

Json::Value text(const char* value) { return value ? Json::Value(value) : Json::Value(Json::nullValue); }

} // namespace

FAKECORE_EXPORT int GetABIVersion() {
    record("GetABIVersion", Json::arrayValue);
    return FAKECORE_ABI_VERSION;
}

FAKECORE_EXPORT int RunLauncher(const char* gameDataDirectory, const char* reserved, const char* lockDirectory,
                                int argc, char** argv) {
    Json::Value arguments(Json::arrayValue);
    arguments.append(text(gameDataDirectory));
    arguments.append(text(reserved));
    arguments.append(text(lockDirectory));
    arguments.append(argc);
    Json::Value argvList(Json::arrayValue);
    for (int i = 0; argv && i < argc; ++i)
        argvList.append(text(argv[i]));
    arguments.append(argvList);
    record("RunLauncher", arguments);
    LOG(Info) << "Fake launcher core ran";
    return 7;
}

FAKECORE_EXPORT void SetBootstrapVersionInfo(const char* version, const char* commitHash, const char* buildTime) {
    Json::Value arguments(Json::arrayValue);
    arguments.append(text(version));
    arguments.append(text(commitHash));
    arguments.append(text(buildTime));
    record("SetBootstrapVersionInfo", arguments);
}

#if FAKECORE_OPTIONAL_ENTRIES

FAKECORE_EXPORT void SetBootstrapLicenseInfo(const char* credits) {
    // The document itself, and how many libraries it credits.
    Json::Value arguments(Json::arrayValue);
    arguments.append(text(credits));
    Json::Value document;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    std::string content = credits ? credits : "";
    if (reader->parse(content.data(), content.data() + content.size(), &document, &errors) &&
        document["libraries"].isArray())
        arguments.append(document["libraries"].size());
    else
        arguments.append(-1);
    record("SetBootstrapLicenseInfo", arguments);
}

FAKECORE_EXPORT void SetLogger(logging::LogHandle* log) {
    Json::Value arguments(Json::arrayValue);
    arguments.append(log != nullptr);
    record("SetLogger", arguments);
    // Share the bootstrap's log, as a real core does, and prove it with one line.
    if (log) {
        logging::open(*log);
        LOG(Info) << "Fake launcher core writes into the shared log";
    }
}

FAKECORE_EXPORT void SetLauncherType(const char* type) {
    Json::Value arguments(Json::arrayValue);
    arguments.append(text(type));
    record("SetLauncherType", arguments);
}

FAKECORE_EXPORT void SetUpdateManifestURL(const char* url) {
    Json::Value arguments(Json::arrayValue);
    arguments.append(text(url));
    record("SetUpdateManifestURL", arguments);
}

#endif
