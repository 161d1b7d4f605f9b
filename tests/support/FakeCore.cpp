/*
 * Builds the path of a form's folder under the build tree's fakecore directory, and turns a record
 * file, one JSON object per line, back into calls in file order.
 */
#include "support/fakecore/FakeCore.h"

#include <json/reader.h>

#include <fstream>
#include <memory>

namespace testsupport::fakecore {

std::string libraryFolder(const std::string& form) { return std::string(ZORVANE_BINARY_DIR) + "/fakecore/" + form; }

std::vector<Call> readCalls(const std::string& recordFile) {
    std::vector<Call> calls;
    std::ifstream in(recordFile);
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A file that cannot be opened yields no calls.
    while (std::getline(in, line)) {
        Json::Value entry;
        std::string errors;
        if (reader->parse(line.data(), line.data() + line.size(), &entry, &errors))
            calls.push_back({entry["call"].asString(), entry["args"]});
    }
    return calls;
}

} // namespace testsupport::fakecore
