#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace publisher {

// Every file the publisher writes goes through this class, so nothing lands outside the
// output folder: names are checked before use, folders are entered one at a time without
// following symbolic links, and each file is written to a temporary and renamed into place.
class OutputFolder {
public:
    explicit OutputFolder(const std::string& root);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Creates the output folder if it is missing and opens it; every other call needs it.
    bool open();
    const std::string& root() const { return root_; }
    const std::string& error() const { return error_; }

    // A relative name made of non-empty components of the characters A-Z a-z 0-9 . _ - ~,
    // none of them "." or ".."; such a name is also usable unchanged in a URL.
    static bool isSafeName(std::string_view relative);

    // Writes the file `relative` below the root; `produce` is called with a sink that appends
    // bytes and returns false on a write error. False (and error()) on any failure; a failed
    // write leaves the previous file in place.
    using Sink = std::function<bool(const void*, std::size_t)>;
    bool writeFile(const std::string& relative, const std::function<bool(const Sink&)>& produce);
    bool writeFile(const std::string& relative, const std::string& content);

    // Reads a file below the root; false if it is missing or unreadable.
    bool readFile(const std::string& relative, std::string& content);
    bool exists(const std::string& relative);

private:
    // Opens the folder that holds `relative`, creating missing folders; -1 on failure.
    int openParent(const std::string& relative, bool create, std::string& leaf);
    bool fail(const std::string& message);

    std::string root_;
    int rootFd_ = -1;
    std::string error_;
};

} // namespace publisher
