/*
 * Helpers the end-to-end tests share: comparing, copying and restoring folder trees, finding
 * leftover temporaries, mounting a tmpfs, reading a published manifest, and main(). A comparison
 * lists both trees into maps keyed by relative path and matches them, collecting text with one
 * line per problem, so an empty text means equal. main() must settle the isolation flag before the
 * tests run, because the fixture's SetUp skips a test while it is false.
 */
#include "EndToEndFixture.h"

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace endtoend {

bool isolated = false;
std::string isolationProblem;

namespace {

// What a comparison sees of one tree entry. Folders are compared by kind alone; times, owners and
// the other mode bits play no part.
struct Entry {
    char kind = '?'; // 'f' file, 'd' folder, 'l' link, '?' anything else
    bool executable = false;
    std::string content; // file bytes or link target
};

// Names in `unread` (relative to the top) are listed without their content.
std::map<std::string, Entry> listTree(const std::string& top, std::string& problem,
                                      const std::set<std::string>& unread = {}) {
    std::map<std::string, Entry> entries;
    std::error_code ec;
    // The error_code forms turn a missing or unreadable folder into a line of `problem` instead of
    // an exception. Links to folders are not followed, so each is listed as one entry.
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
            // Only the owner's bit counts: 0755 and 0700 are the same here, 0644 differs.
            entry.executable = (st.st_mode & S_IXUSR) != 0;
            if (!unread.count(relative))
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

// treeDifferences, comparing the files named in `unread` by kind and executable bit only.
std::string differencesOfTrees(const std::string& installed, const std::string& source,
                               const std::set<std::string>& ignored, const std::set<std::string>& unread) {
    std::string differences;
    // Listing problems go into the same text as the differences, so a tree that could not be read
    // does not pass as equal.
    std::map<std::string, Entry> have = listTree(installed, differences, unread);
    const std::map<std::string, Entry> want = listTree(source, differences, unread);
    // Exact names only: ignoring a folder does not ignore what lies below it.
    for (const std::string& name : ignored)
        have.erase(name);
    for (const auto& [name, entry] : want) {
        const auto found = have.find(name);
        if (found == have.end()) {
            differences += "missing: " + name + "\n";
            continue;
        }
        const Entry& got = found->second;
        // At most one line per entry, the most basic difference first. Unread files have empty
        // content on both sides, so they go on to the executable bit.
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

} // namespace

std::string treeDifferences(const std::string& installed, const std::string& source,
                            const std::set<std::string>& ignored) {
    return differencesOfTrees(installed, source, ignored, {});
}

std::string leftoverTemporaries(const std::vector<std::string>& folders) {
    std::string found;
    for (const std::string& top : folders) {
        std::error_code ec;
        // rfind at position 0 can match only at the start: ".zorvane-tmp-4242-0" is found,
        // "x.zorvane-tmp-1" is not.
        for (auto it = stdfs::recursive_directory_iterator(top, ec); !ec && it != stdfs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().rfind(".zorvane-tmp-", 0) == 0)
                found += it->path().string() + "\n";
    }
    return found;
}

bool copyTree(const std::string& from, const std::string& to) {
    // When `to` is an existing folder, cp puts the copy inside it under the name of `from`;
    // restoreTree ends its source in "/." to avoid that.
    const testsupport::ProcessResult copied = testsupport::runProcess({"cp", "-a", from, to});
    EXPECT_EQ(copied.exitCode, 0) << "cp -a " << from << " " << to << ": " << copied.err;
    return copied.exitCode == 0;
}

const std::set<std::string> kBootstrapRecords = {"bootstrap.version", ".zorvane-bootstrap",
                                                 ".zorvane-bootstrap.release.json", ".zorvane-bootstrap.sha1cache"};

std::string bootstrapDifferences(const std::string& install, const std::string& release) {
    const std::set<std::string> executables = {"bin/zorvane-launcher", "bin/zorvane-updater"};
    std::string differences = differencesOfTrees(install, release, kBootstrapRecords, executables);
    for (const std::string& name : executables) {
        const std::string have = install + "/" + name, want = release + "/" + name;
        // A name that is missing on one side or differs in kind is already in `differences`, so
        // cmp runs only on two regular files.
        const bool files = stdfs::is_regular_file(stdfs::symlink_status(have)) &&
                           stdfs::is_regular_file(stdfs::symlink_status(want));
        // cmp exits with 1 for a difference and with more than 1 for trouble, so a comparison that
        // failed is reported too.
        if (files && testsupport::runProcess({"cmp", "-s", have, want}).exitCode != 0)
            differences += "content differs: " + name + "\n";
    }
    return differences;
}

// An earlier mount of this object goes first, so it holds at most one. The folder is remembered
// only after success, which leaves nothing to unmount after a failure.
bool TmpfsMount::mount(const std::string& folder, const std::string& options, std::string& why) {
    unmount();
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (::mount("zorvane-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why = "mount -t tmpfs -o " + options + " over " + folder + ": " + std::strerror(errno);
        return false;
    }
    folder_ = folder;
    return true;
}

void TmpfsMount::unmount() {
    // A detached unmount works even while a program still has files open there.
    if (!folder_.empty())
        ::umount2(folder_.c_str(), MNT_DETACH);
    folder_.clear();
}

std::uint64_t TmpfsMount::available() const {
    struct statvfs st {};
    if (folder_.empty() || ::statvfs(folder_.c_str(), &st) != 0)
        return 0;
    // Free blocks times the fragment size: 1024 blocks of 4096 bytes give 4194304. The cast makes
    // the product 64 bits wide.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool restoreTree(const std::string& snapshot, const std::string& folder) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    // Only the entries are removed, since a mount point itself could not be.
    for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
        stdfs::remove_all(it->path(), ec);
    EXPECT_FALSE(ec) << "cannot empty " << folder << ": " << ec.message();
    return !ec && copyTree(snapshot + "/.", folder);
}

// Reads the manifest from the served folder, not over HTTP, so the server records no request for
// it. Entries of a type other than "File" are left out; an unreadable manifest gives a test
// failure and an empty map.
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
    // Kept in a variable because the mounts must come down between the tests and the return.
    const int result = RUN_ALL_TESTS();
    // Each reporting test laid a trusted CA bundle over the system's, in this process's own
    // mount namespace; a file under a later one cannot be removed while it is mounted, so
    // take them all down before the support code cleans up its folder.
    if (endtoend::isolated)
        while (::umount2("/etc/ssl/certs/ca-certificates.crt", MNT_DETACH) == 0) {
        }
    return result;
}
