#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/Publish.h"
#include "support/ScopedEnvironment.h"

namespace testsupport {

// Puts the process under a named locale for one scope (setlocale(LC_ALL, name), as the entry
// flow's setlocale(LC_ALL, "") does under a user's settings) and the previous one back
// afterwards. A locale the system lacks, say "tr_TR.UTF-8", is made once with localedef
// (sources from the `locales` package) into the build tree and found there through LOCPATH,
// so the machine's own locales are never touched. When it cannot be had, available() is false
// and why() says why: skip the test with it.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name) {
        if (const char* current = std::setlocale(LC_ALL, nullptr))
            previous_ = current;
        if (std::setlocale(LC_ALL, name.c_str())) {
            available_ = true;
            return;
        }
        const std::string folder = std::string(ZORVANE_BINARY_DIR) + "/test-locales";
        if (!generate(name, folder))
            return;
        ScopedEnvironment environment({{"LOCPATH", folder.c_str()}});
        available_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
        if (!available_)
            why_ = "the locale " + name + " made in " + folder + " does not load";
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    bool available() const { return available_; }
    const std::string& why() const { return why_; }

private:
    // Writes <folder>/<name> unless it is there; concurrent test processes each build in a
    // folder of their own and the first rename wins.
    bool generate(const std::string& name, const std::string& folder) {
        const std::string made = folder + "/" + name;
        std::error_code ec;
        if (std::filesystem::is_directory(made, ec))
            return true;
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) {
            why_ = "the locale " + name + " is not installed (and names no character set to make it with)";
            return false;
        }
        const std::string scratch = folder + "/.making-" + std::to_string(::getpid());
        std::filesystem::create_directories(scratch, ec);
        // Warnings (about the sources, not the result) make localedef exit with 1.
        const ProcessResult result = runProcess(
            {"localedef", "-c", "-i", name.substr(0, dot), "-f", name.substr(dot + 1), scratch + "/" + name});
        if (std::filesystem::is_directory(scratch + "/" + name, ec))
            std::rename((scratch + "/" + name).c_str(), made.c_str());
        std::filesystem::remove_all(scratch, ec);
        if (std::filesystem::is_directory(made, ec))
            return true;
        why_ = "the locale " + name + " is not installed and localedef could not make it (exit " +
               std::to_string(result.exitCode) + "): " + result.err;
        return false;
    }

    std::string previous_ = "C";
    bool available_ = false;
    std::string why_;
};

// Runs body(name) under each of the locales in turn. Returns why those that could not be had
// were left out (empty when none was): a test skips with it after the others ran.
template <class Body>
std::string underEachLocale(std::initializer_list<const char*> names, Body&& body) {
    std::string missing;
    for (const char* name : names) {
        ScopedLocale locale(name);
        if (locale.available())
            body(name);
        else
            missing += (missing.empty() ? "" : "; ") + locale.why();
    }
    return missing;
}

} // namespace testsupport
