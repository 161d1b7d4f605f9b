/*
 * Builds and removes a test's scratch folder. The constructor lets mkdtemp pick a unique name, the
 * helpers work on paths below it, and the destructor deletes the tree.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zorvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    if (std::getenv("ZORVANE_KEEP_TEST_DIRS"))
        return;
    // Tests may leave read-only folders behind; make them removable first.
    std::error_code ec;
    // Permissions are widened before the iterator advances, because advancing is what opens the
    // folder just visited. Links are skipped since a permission change would follow them to a
    // target perhaps outside the tree. An error ends the walk, but removal is still tried.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void TempDir::writeFile(const std::string& relative, const std::string& content, bool executable) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing first flushes the buffer, so a failed last write also shows in the check below.
    out.close();
    ASSERT_TRUE(out) << "cannot write " << p;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
}

std::string readWholeFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TempDir::readFile(const std::string& relative) const {
    return readWholeFile(path_ + "/" + relative);
}

void TempDir::makeDir(const std::string& relative) const {
    fs::create_directories(fs::path(path_) / relative);
}

void TempDir::makeLink(const std::string& relative, const std::string& target) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    // The target is stored as given: a relative one resolves from the link's own folder, and it
    // need not exist.
    fs::create_symlink(target, p);
}

} // namespace testsupport
