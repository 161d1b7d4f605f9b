#include "platform/Platform.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <malloc.h>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utf8/unchecked.h>

extern char** environ;

namespace tarnex::platform {

using filesystem::path;

void fixAllocatorThresholds() {
    // glibc raises its mapping threshold to the largest mapped block freed so far (up to
    // 32 MiB) and its trim threshold to twice that. Reading a large release frees such blocks
    // as its vectors and texts grow; from then on each thread's heap keeps up to 64 MiB it no
    // longer uses (megabytes on every download and apply thread). Set explicitly, at glibc's
    // own starting values, the thresholds stay where they are.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

bool isWindows() { return false; }
bool isOSX() { return false; }
bool isLinux() { return true; }

bool is64Compatible() {
    // A 32-bit build on a 64-bit kernel can still start the 64-bit runtime.
    if (sizeof(void*) == 8)
        return true;
    std::string machine = getOSArchitecture();
    return machine == "x86_64" || machine == "aarch64";
}
bool shouldUseJar() { return false; }
bool shouldUseOriginalCEF() { return false; }

int getPID() { return static_cast<int>(::getpid()); }

std::string getOSFriendlyName() {
    std::ifstream release("/etc/os-release");
    std::string line;
    while (std::getline(release, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string value = line.substr(std::strlen("PRETTY_NAME="));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return "Linux " + value;
    }
    return "Linux";
}

std::string getOSVersion() {
    struct utsname names {};
    if (::uname(&names) != 0)
        return "0.0.0";
    // "6.1.0-18-amd64" -> "6.1.0": the leading run of digits and dots.
    std::string release = names.release;
    std::size_t end = 0;
    while (end < release.size() && (std::isdigit(static_cast<unsigned char>(release[end])) || release[end] == '.'))
        ++end;
    std::string version = release.substr(0, end);
    while (!version.empty() && version.back() == '.')
        version.pop_back();
    return version.empty() ? "0.0.0" : version;
}

std::string getOSArchitecture() {
    struct utsname names {};
    if (::uname(&names) != 0)
        return "unknown";
    return names.machine;
}

namespace {

// $HOME, else the password database's entry for the user; empty when neither knows one.
std::string homeFolder() {
    if (const char* variable = std::getenv("HOME"); variable && *variable)
        return variable;
    if (const struct passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && *entry->pw_dir)
        return entry->pw_dir;
    return {};
}

// An XDG base-directory variable counts only when it holds an absolute path.
const char* absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value == '/' ? value : nullptr;
}

} // namespace

path getAppDataRootPath() {
    if (const char* dataHome = absoluteVariable("XDG_DATA_HOME"))
        return path::fromUnixyPath(dataHome);
    const std::string home = homeFolder();
    if (!home.empty())
        return path::fromUnixyPath(home) / ".local/share";
    return path::fromUnixyPath(".");
}

path getAppDataFolder(const std::string& name) {
    // Without a root the data folder is "." alone (the empty path, written ".").
    path root = getAppDataRootPath();
    return root.empty() ? root : root / name;
}

path getCacheFolder(const std::string& name) {
    if (const char* cacheHome = absoluteVariable("XDG_CACHE_HOME"))
        return path::fromUnixyPath(cacheHome) / name;
    const std::string home = homeFolder();
    if (home.empty())
        return path::fromUnixyPath(".");
    return path::fromUnixyPath(home) / ".cache" / name;
}

namespace {

// The element after the first one equal to `option`, if any.
const std::string* valueAfter(const std::vector<std::string>& arguments, std::string_view option) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option)
            return &arguments[i + 1];
    return nullptr;
}

} // namespace

path getApplicationExecutableName(const std::vector<std::string>& arguments) {
    if (const std::string* value = valueAfter(arguments, "--nativeExecutable"))
        return path::fromUnixyPath(*value);
    char resolved[PATH_MAX];
    if (!::realpath("/proc/self/exe", resolved))
        return path();
    return path::fromUnixyPath(resolved);
}

path getApplicationDir(const std::vector<std::string>& arguments) {
    if (const std::string* value = valueAfter(arguments, "--nativeStartupPath"))
        return path::fromUnixyPath(*value);
    return getApplicationExecutableName(arguments).parent_path();
}

path getJavaExecutablePath() { return path::fromAbstractPath("bin/java"); }

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" (with any encoding) -> nothing.
std::string languageFromLocaleName(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return {};
    std::string language(name);
    for (char& c : language)
        if (c == '_')
            c = '-';
    return language;
}

} // namespace

std::vector<std::string> getOSLanguages() {
    // The locale that messages follow is the first of these that is set; as gettext does,
    // "C" or "POSIX" there means untranslated (English) text, whatever LANGUAGE says.
    std::string messagesLocale;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(variable); value && *value) {
            messagesLocale = value;
            break;
        }
    }
    if (!messagesLocale.empty() && languageFromLocaleName(messagesLocale).empty())
        return {};

    std::vector<std::string> names;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest = list;
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            names.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (!messagesLocale.empty())
        names.push_back(messagesLocale);

    std::vector<std::string> languages;
    for (const std::string& name : names) {
        std::string language = languageFromLocaleName(name);
        if (language.empty())
            continue;
        bool known = false;
        for (const std::string& seen : languages)
            known = known || seen == language;
        if (!known)
            languages.push_back(std::move(language));
    }
    return languages;
}

namespace {

std::mutex seamMutex;
MessageBoxPresenter messageBoxPresenter;  // guarded by seamMutex; empty: the system dialog
ProcessSpawner processSpawner;            // guarded by seamMutex; empty: posix_spawn

// An executable file of that name in a folder of PATH.
std::optional<std::string> findOnPath(std::string_view name) {
    const char* pathVariable = std::getenv("PATH");
    if (!pathVariable)
        return std::nullopt;
    std::string_view rest = pathVariable;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        if (!folder.empty()) {
            std::string candidate = folder + "/" + std::string(name);
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(colon + 1);
    }
}

bool hasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

void showSystemDialog(const std::string& text, const std::string& title) {
    if (!hasDisplay())
        return;
    // The texts go to the tool as separate arguments, never through a shell.
    struct Tool {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Tool tools[] = {
        {"zenity", {"--warning", "--no-markup", "--title=" + title, "--text=" + text}},
        {"kdialog", {"--title", title, "--sorry", text}},
        {"xmessage", {"-center", "-buttons", "OK", "-title", title, text}},
    };
    for (const Tool& tool : tools) {
        std::optional<std::string> executable = findOnPath(tool.name);
        if (!executable)
            continue;
        ChildProcess child;
        child.executable = path::fromUnixyPath(*executable);
        child.arguments = tool.arguments;
        if (spawnProcess(child))
            return;
    }
}

std::optional<int> posixSpawn(const ChildProcess& child) {
    std::string executable = child.executable.toUnixyPath();
    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(executable);
    argumentTexts.insert(argumentTexts.end(), child.arguments.begin(), child.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentTexts)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The parent's environment with the child's variables set on top.
    std::vector<std::string> environmentTexts;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view variable = *entry;
        bool replaced = false;
        for (const auto& [name, value] : child.environment)
            replaced = replaced || (variable.size() > name.size() && variable.substr(0, name.size()) == name &&
                                    variable[name.size()] == '=');
        if (!replaced)
            environmentTexts.emplace_back(variable);
    }
    for (const auto& [name, value] : child.environment)
        environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : environmentTexts)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!child.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, child.directory.c_str());
    // dup2 onto itself clears close-on-exec in the child only.
    for (int fd : child.inheritedDescriptors)
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return std::nullopt;
    if (!child.wait)
        return 0;

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return std::nullopt;
}

} // namespace

void showMessageBox(const std::string& text, const std::string& title) {
    std::cerr << title << ": " << text << std::endl;
    MessageBoxPresenter presenter;
    {
        std::lock_guard<std::mutex> lock(seamMutex);
        presenter = messageBoxPresenter;
    }
    if (presenter)
        presenter(text, title);
    else
        showSystemDialog(text, title);
}

MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter presenter) {
    std::lock_guard<std::mutex> lock(seamMutex);
    std::swap(presenter, messageBoxPresenter);
    return presenter;
}

std::optional<int> spawnProcess(const ChildProcess& child) {
    ProcessSpawner spawner;
    {
        std::lock_guard<std::mutex> lock(seamMutex);
        spawner = processSpawner;
    }
    return spawner ? spawner(child) : posixSpawn(child);
}

ProcessSpawner setProcessSpawner(ProcessSpawner spawner) {
    std::lock_guard<std::mutex> lock(seamMutex);
    std::swap(spawner, processSpawner);
    return spawner;
}

std::string narrow(std::wstring_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t unit = static_cast<std::uint32_t>(text[i]) & 0xFFFF;
        std::uint32_t codePoint = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            std::uint32_t next = static_cast<std::uint32_t>(text[i + 1]) & 0xFFFF;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                codePoint = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        utf8::unchecked::append(codePoint, std::back_inserter(result));
    }
    return result;
}

std::wstring widen(std::string_view text) {
    std::wstring result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        std::uint32_t codePoint = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        ++i;
        // Continuation bytes are taken as they come; a sequence cut short ends where the text does.
        for (std::size_t k = 1; k < length && i < text.size(); ++k, ++i)
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (codePoint > 0xFFFF) {
            codePoint -= 0x10000;
            result.push_back(static_cast<wchar_t>(0xD800 + (codePoint >> 10)));
            result.push_back(static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            result.push_back(static_cast<wchar_t>(codePoint));
        }
    }
    return result;
}

} // namespace tarnex::platform
