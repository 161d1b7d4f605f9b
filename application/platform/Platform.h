#pragma once

#include "filesystem/path.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The only place where the bootstrap asks the operating system about itself. Everything
// above it is written once and branches on isWindows() / isOSX() / isLinux(). No operation
// reports an error: where the system cannot answer, the documented fallback is returned.
// All operations may be called from any thread; showMessageBox only from the main thread.
namespace tarnex::platform {

// Process set-up, first thing in main: the C library's allocator gives memory back to the
// system at fixed thresholds instead of ones that grow with the largest block freed so far.
void fixAllocatorThresholds();

// System identity.
bool isWindows();
bool isOSX();
bool isLinux();
// Whether the 64-bit Java runtime can run ("jre-x64" over "jre-x86").
bool is64Compatible();
// Whether the legacy Java launcher is used instead of the launcher-core library.
bool shouldUseJar();
// Whether the system is too old for the current embedded browser.
bool shouldUseOriginalCEF();
int getPID();
// "Linux " + PRETTY_NAME of /etc/os-release ("Linux" alone when that is unreadable).
std::string getOSFriendlyName();
// The kernel release as dotted numbers, e.g. "6.1.0"; "0.0.0" when unknown.
std::string getOSVersion();
// The machine name of uname, e.g. "x86_64".
std::string getOSArchitecture();

// Locations.
// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share with the home folder
// from $HOME or, without it, the password database; "." when there is no home.
filesystem::path getAppDataRootPath();
// getAppDataRootPath() / name; "." alone when there is no root.
filesystem::path getAppDataFolder(const std::string& name);
// $XDG_CACHE_HOME/name when that variable is an absolute path, else <home>/.cache/name with
// the home folder from $HOME or, without it, the password database; "." alone when there is
// no home. The bootstrap's temporary folder: unlike the shared /tmp, it is the user's alone.
filesystem::path getCacheFolder(const std::string& name);
// The value after "--nativeExecutable" when there is one, else the resolved
// /proc/self/exe; the empty path when neither is available.
filesystem::path getApplicationExecutableName(const std::vector<std::string>& arguments);
// The value after "--nativeStartupPath" when there is one, else the executable's folder.
filesystem::path getApplicationDir(const std::vector<std::string>& arguments);
// The Java executable relative to the runtime folder.
filesystem::path getJavaExecutablePath();

// The user's preferred languages, most preferred first, as "de-DE" style texts (a bare
// code stays "de"), from LANGUAGE (a colon list), then the first of LC_ALL, LC_MESSAGES,
// LANG that is set. When that one is "C" or "POSIX" the list is empty: English.
std::vector<std::string> getOSLanguages();

// Always writes the message to standard error; when a display is available and a dialog
// tool (zenity, kdialog, xmessage) is on PATH it also shows a dialog and returns when the
// user dismisses it. A run without a display never blocks.
void showMessageBox(const std::string& text, const std::string& title);

// Tests replace the message box through this seam; an empty function restores the system
// one. The previous presenter is returned.
using MessageBoxPresenter = std::function<void(const std::string& text, const std::string& title)>;
MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter presenter);

// A child process: argv[0] is the executable's unixy text, then `arguments`.
struct ChildProcess {
    filesystem::path executable;
    std::vector<std::string> arguments;
    // Current directory of the child; empty keeps the parent's.
    std::string directory;
    // Variables set (or replaced) in the child's environment on top of the parent's.
    std::vector<std::pair<std::string, std::string>> environment;
    // Wait for the child to end; otherwise it runs on as a process of its own.
    bool wait = true;
    // Open descriptors the child keeps (under the same numbers); all others are closed on exec.
    std::vector<int> inheritedDescriptors;
};

// Starts the child with posix_spawn. Waiting, the result is its exit status (128 + the
// signal number when a signal ended it); not waiting, 0 once it started. No value when it
// could not be started.
std::optional<int> spawnProcess(const ChildProcess& child);

// Tests replace process creation through this seam; an empty function restores posix_spawn.
// The previous spawner is returned.
using ProcessSpawner = std::function<std::optional<int>(const ChildProcess& child)>;
ProcessSpawner setProcessSpawner(ProcessSpawner spawner);

// UTF-16 code units (one per element, low 16 bits) to UTF-8 and back; surrogate pairs are
// combined and split. Malformed input is not detected.
std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);

} // namespace tarnex::platform
