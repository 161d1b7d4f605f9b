#pragma once

#include <json/value.h>

#include <string>
#include <vector>

// The fake launcher cores built for the tests (tests/support/fakecore/fakecore.cpp), each a
// liblauncher.so in a folder of its own, and the calls they recorded.
namespace testsupport::fakecore {

// Folder holding liblauncher.so of one form: "v1" (interface 1, every entry point), "v2"
// (interface 2), "minimal" (interface 1, only the required entry points).
std::string libraryFolder(const std::string& form);

struct Call {
    std::string name;
    Json::Value args;
};

// The calls recorded in the file, in order (FAKECORE_RECORD names it for the core).
std::vector<Call> readCalls(const std::string& recordFile);

} // namespace testsupport::fakecore
