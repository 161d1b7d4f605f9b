#include "EndToEndFixture.h"

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

namespace endtoend {

bool isolated = false;
std::string isolationProblem;

namespace {

struct Entry {
    char kind = '?'; // 'f' file, 'd' folder, 'l' link, '?' anything else
    bool executable = false;
    std::string content; // file bytes or link target
};

std::map<std::string, Entry> listTree(const std::string& top, std::string& problem) {
    std::map<std::string, Entry> entries;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(top, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(top).generic_string();
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) {
            problem += "cannot examine " + it->path().string() + "\n";
            continue;
        }
        Entry entry;
        if (S_ISREG(st.st_mode)) {
            entry.kind = 'f';
            entry.executable = (st.st_mode & S_IXUSR) != 0;
            entry.content = testsupport::readWholeFile(it->path().string());
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = 'l';
            entry.content = stdfs::read_symlink(it->path(), ec).string();
        }
        entries.emplace(relative, std::move(entry));
    }
    if (ec)
        problem += "cannot walk " + top + ": " + ec.message() + "\n";
    return entries;
}

} // namespace

std::string treeDifferences(const std::string& installed, const std::string& source,
                            const std::set<std::string>& ignored) {
    std::string differences;
    std::map<std::string, Entry> have = listTree(installed, differences);
    const std::map<std::string, Entry> want = listTree(source, differences);
    for (const std::string& name : ignored)
        have.erase(name);
    for (const auto& [name, entry] : want) {
        const auto found = have.find(name);
        if (found == have.end()) {
            differences += "missing: " + name + "\n";
            continue;
        }
        const Entry& got = found->second;
        if (got.kind != entry.kind)
            differences += std::string("kind differs: ") + name + " is '" + got.kind + "', not '" + entry.kind + "'\n";
        else if (got.content != entry.content)
            differences += "content differs: " + name + " (" + std::to_string(got.content.size()) + " bytes, not " +
                           std::to_string(entry.content.size()) + ")\n";
        else if (got.executable != entry.executable)
            differences += "executable bit differs: " + name + "\n";
    }
    for (const auto& [name, entry] : have)
        if (!want.count(name))
            differences += "not in the release: " + name + "\n";
    return differences;
}

std::map<std::string, std::string> EndToEnd::releaseFileDigests(const std::string& manifestPath) const {
    std::map<std::string, std::string> digests;
    std::ifstream in(www + "/" + manifestPath);
    Json::Value document;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &document, nullptr)) {
        ADD_FAILURE() << "cannot read the release manifest " << manifestPath;
        return digests;
    }
    const Json::Value& files = document["files"];
    for (const std::string& name : files.getMemberNames())
        if (files[name]["type"].asString() == "File")
            digests[name] = files[name]["downloads"]["raw"]["sha1"].asString();
    return digests;
}

} // namespace endtoend

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no isolation; running them does.
    if (!::testing::GTEST_FLAG(list_tests))
        endtoend::isolated = endtoend::enterPrivateNetwork(endtoend::isolationProblem);
    const int result = RUN_ALL_TESTS();
    // Each reporting test laid a trusted CA bundle over the system's, in this process's own
    // mount namespace; a file under a later one cannot be removed while it is mounted, so
    // take them all down before the support code cleans up its folder.
    if (endtoend::isolated)
        while (::umount2("/etc/ssl/certs/ca-certificates.crt", MNT_DETACH) == 0) {
        }
    return result;
}
