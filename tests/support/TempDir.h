#pragma once

#include <string>

namespace testsupport {

// The whole content of a file (empty when it cannot be read).
std::string readWholeFile(const std::string& file);

// A fresh directory below the system temporary folder, removed with everything in it when
// the object goes away, unless ZORVANE_KEEP_TEST_DIRS is set (to look at what a failing
// test left behind).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Small conveniences for building fixtures; each creates missing parent folders.
    void writeFile(const std::string& relative, const std::string& content, bool executable = false) const;
    std::string readFile(const std::string& relative) const;
    void makeDir(const std::string& relative) const;
    void makeLink(const std::string& relative, const std::string& target) const;

private:
    std::string path_;
};

} // namespace testsupport
