#pragma once

// The process-wide log. A statement is a temporary LogStream that collects one line and
// hands it to the shared LogSystem when the full expression ends:
//
//     LOG(Info) << "Installed version " << version << " in " << dir;
//     LOG(Warning).hide() << token;   // written as an encrypted record
//
// Until the entry flow opens the log file, lines are kept in memory and written to the file
// first. A loaded library that shares the log (through share() and open(LogHandle)) writes
// into the same file under the same lock.

#include "reflection/TypeInfo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnex::filesystem {
class path;
class base_filesystem;
} // namespace tarnex::filesystem

namespace logging {

// Debug statements are never written.
REFLECTED_ENUM(Severity, Debug, Info, Warning, Error, Fatal);

// The entry name of a severity; "INVALID" for a value outside the enumeration.
std::string_view severityName(Severity severity);

// Receives each finished line, without line terminator.
using LogHandler = std::function<void(std::string_view)>;

class LogSystem {
public:
    explicit LogSystem(LogHandler handler) : handler_(std::move(handler)) {}

    // Passes the text to the handler under the lock; dropped once the log is shut down.
    void output(std::string_view text);
    // The same for several lines in their order, under one taking of the lock.
    void outputAll(const std::vector<std::string>& lines);
    // Replaces the handler, then replays the lines buffered so far into the new one.
    void setHandler(LogHandler handler);

private:
    std::mutex mutex_;
    LogHandler handler_; // guarded by mutex_
};

// Shared ownership of one LogSystem; copies share it.
class LogHandle {
public:
    // A new LogSystem that buffers every line until a real handler is set.
    LogHandle();
    LogHandle(const LogHandle&) = default;
    LogHandle& operator=(const LogHandle&) = default;
    // Shuts this module's log down: later statements are dropped.
    ~LogHandle();

    LogSystem* operator->() const { return system_.get(); }
    explicit operator bool() const { return system_ != nullptr; }

private:
    std::shared_ptr<LogSystem> system_;
};

// One log statement. The line is emitted by the destructor unless the stream failed.
// Movable, so that an error-report statement can take a log statement in; the moved-from
// stream is disabled and emits nothing.
class LogStream : public std::ostringstream {
public:
    // Disabled: everything written is discarded and nothing is emitted.
    LogStream();
    LogStream(Severity severity, std::string_view sourceFile, std::uint32_t line);
    LogStream(LogStream&& other) noexcept;
    // Takes over the other statement; this stream's own unfinished line is discarded.
    LogStream& operator=(LogStream&& other) noexcept;
    ~LogStream() override;

    // Marks the statement's message as hidden data: it is written encrypted.
    LogStream& hide() &;
    LogStream&& hide() &&;

    std::string prefix; // the line header, "[Info: <time>: main(42)] "
    bool hidden = false;
    bool urgent = false; // Warning or above: never held back by a BatchScope
};

// While one lives, the Info lines of the statements its thread makes are held and handed to
// the log together when it ends, under one taking of the lock, instead of one by one: for a
// loop of short steps that logs a line per step on many threads at once. A line of Warning
// or above leaves at once, after the lines held before it. Scopes on one thread do not nest:
// an inner one holds nothing of its own.
class BatchScope {
public:
    BatchScope();
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

private:
    bool owner_ = false;
};

// The statement as callers write it; Debug gives a disabled stream.
LogStream log(Severity severity, std::string_view sourceFile, std::uint32_t line);

// Opens (creating its folder) or, with append false, truncates the log file and makes it
// the handler; lines buffered so far are written first. Failures are not reported.
void open(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& file, bool append);
// Keeps the log file of an earlier run once: renamed to the name with ".1" before its
// extension ("launcher_log.txt" -> "launcher_log.1.txt"), replacing an older one there.
// Called before open() starts the file afresh; nothing happens when there is no file.
void keepPreviousLog(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& file);
// Makes this module write into the LogSystem of the given handle (a library receiving the
// bootstrap's share()).
void open(const LogHandle& handle);
// The handle this module writes to, to pass to a library that should share the log.
LogHandle* share();
// True once a log file, a shared handle or a custom handler was set.
bool isOpen();
void setLogHandler(LogHandler handler);
// Puts the file handler made by open() back (an empty one, dropping lines, before that).
void resetLogHandler();

namespace details {
// The file name a statement header shows: the last component of the source path, or its
// root when it has none ("application/main" -> "main").
std::string fileNameOf(std::string_view sourceFile);

// "application/main.cpp" -> "application/main": the source file as statements name it.
consteval std::string_view sourceName(std::string_view file)
{
    const auto slash = file.rfind('/');
    const auto dot = file.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1))
        file = file.substr(0, dot);
    return file;
}
} // namespace details

} // namespace logging

// The calling source file, project-relative and without extension ("application/main").
#define LOG_SOURCE_FILE (::logging::details::sourceName(__FILE__))

// LOG(Info) << ...; the severity is one of Debug, Info, Warning, Error, Fatal.
#define LOG(severity) ::logging::log(::logging::Severity::severity, LOG_SOURCE_FILE, __LINE__)
// The same with a severity value computed at run time.
#define LOG_AT(severityValue) ::logging::log((severityValue), LOG_SOURCE_FILE, __LINE__)
