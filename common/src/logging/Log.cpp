#include "logging/Log.h"

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "logging/HiddenData.h"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <limits>
#include <utility>
#include <vector>

namespace logging {

namespace {

// Cleared when a handle of this module goes away (at exit, the module's own), so statements
// made by later static destructors are dropped instead of touching a destroyed log. An
// atomic with a trivial destructor stays readable to the very end.
constinit std::atomic<bool> isAlive{true};

struct ModuleState {
    // The severity names are a table built on first use; building it first makes it outlive
    // this state, so statements of later static destructors still find it.
    ModuleState() { severityName(Severity::Info); }

    std::vector<std::string> logBuffer; // guarded by the buffering LogSystem's mutex
    LogHandler defaultLogHandler;
    bool isDefault = true;
    // Last, so that it goes first at exit.
    LogHandle logSystem;
};

// Built on first use, so that statements made by other static initialisers find it.
ModuleState& state()
{
    static ModuleState s;
    return s;
}

} // namespace

std::string_view severityName(Severity severity)
{
    return reflection::toString(severity);
}

void LogSystem::output(std::string_view text)
{
    if (!isAlive.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(mutex_);
    if (handler_)
        handler_(text);
}

void LogSystem::outputAll(const std::vector<std::string>& lines)
{
    if (lines.empty() || !isAlive.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(mutex_);
    if (handler_) {
        for (const std::string& line : lines)
            handler_(line);
    }
}

void LogSystem::setHandler(LogHandler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    auto& buffer = state().logBuffer;
    if (handler_) {
        for (const auto& line : buffer)
            handler_(line);
    }
    buffer.clear();
}

LogHandle::LogHandle()
    : system_(std::make_shared<LogSystem>([](std::string_view line) { state().logBuffer.emplace_back(line); }))
{
}

LogHandle::~LogHandle()
{
    isAlive.store(false, std::memory_order_release);
}

std::string details::fileNameOf(std::string_view sourceFile)
{
    // Every statement asks: the usual name is cut out without parsing the whole path.
    const auto slash = sourceFile.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? sourceFile : sourceFile.substr(slash + 1);
    if (!name.empty() && name != "." && name != "..")
        return std::string(name);
    auto parsed = tarnex::filesystem::path::fromUnixyPath(sourceFile);
    return parsed.components.empty() ? std::move(parsed.root) : std::move(parsed.components.back());
}

namespace {

// The lines a BatchScope of this thread holds; null when none lives.
thread_local std::vector<std::string>* heldLines = nullptr;

void outputHeld()
{
    if (!heldLines || heldLines->empty())
        return;
    if (auto& target = state().logSystem)
        target->outputAll(*heldLines);
    heldLines->clear();
}

// "YYYY-MM-DD HH:MM:SS.uuuuuu" (UTC), what date::format("%F %T") writes for microseconds,
// without the stream and locale it sets up for every call. Statements of one thread mostly
// share their second, so that part is kept.
void writeTimestamp(std::ostream& out, std::chrono::sys_time<std::chrono::microseconds> now)
{
    thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
    thread_local char cachedText[32] = {};
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (second.time_since_epoch().count() != cachedSecond) {
        const auto day = std::chrono::floor<date::days>(second);
        const date::year_month_day ymd(day);
        const date::hh_mm_ss<std::chrono::seconds> time(second - day);
        std::snprintf(cachedText, sizeof cachedText, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
        cachedSecond = second.time_since_epoch().count();
    }
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>((now - second).count()));
    out << cachedText << fraction;
}

} // namespace

LogStream::LogStream()
{
    setstate(std::ios::badbit);
}

LogStream::LogStream(Severity severity, std::string_view sourceFile, std::uint32_t line)
{
    // After the log shut down at exit nothing is written; the header is not even built.
    if (!isAlive.load(std::memory_order_acquire)) {
        setstate(std::ios::badbit);
        return;
    }
    const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    *this << '[' << severityName(severity) << ": ";
    writeTimestamp(*this, now);
    *this << ": "
          << details::fileNameOf(sourceFile) << '(' << line << ")] ";
    prefix = str();
    urgent = severity >= Severity::Warning;
}

LogStream::LogStream(LogStream&& other) noexcept
    : std::ostringstream(std::move(other)), prefix(std::move(other.prefix)), hidden(other.hidden), urgent(other.urgent)
{
    other.setstate(std::ios::badbit);
}

LogStream& LogStream::operator=(LogStream&& other) noexcept
{
    std::ostringstream::operator=(std::move(other));
    prefix = std::move(other.prefix);
    hidden = other.hidden;
    urgent = other.urgent;
    other.setstate(std::ios::badbit);
    return *this;
}

LogStream::~LogStream()
{
    try {
        if (fail() || !isAlive.load(std::memory_order_acquire))
            return;
        auto& target = state().logSystem;
        if (!target)
            return;
        std::string text = std::move(*this).str();
        if (hidden) {
            const std::string_view message = std::string_view(text).substr(std::min(prefix.size(), text.size()));
            text = prefix + hidden::encrypt(message);
        }
        if (heldLines && !urgent) {
            heldLines->push_back(std::move(text));
            return;
        }
        outputHeld();
        target->output(text);
    } catch (...) {
        // A statement must never end the program; a line that cannot be built is lost.
    }
}

BatchScope::BatchScope()
{
    if (heldLines)
        return;
    heldLines = new std::vector<std::string>();
    owner_ = true;
}

BatchScope::~BatchScope()
{
    if (!owner_)
        return;
    try {
        outputHeld();
    } catch (...) {
        // As for a single statement: lines that cannot be written are lost.
    }
    delete heldLines;
    heldLines = nullptr;
}

LogStream& LogStream::hide() &
{
    hidden = true;
    return *this;
}

LogStream&& LogStream::hide() &&
{
    hidden = true;
    return std::move(*this);
}

LogStream log(Severity severity, std::string_view sourceFile, std::uint32_t line)
{
    if (severity == Severity::Debug)
        return LogStream();
    return LogStream(severity, sourceFile, line);
}

namespace {

// The log file as an appending descriptor: each line leaves in one write, so it is in the
// file (whatever happens to the process next) as soon as its statement ends, without a
// stream buffer to flush. Closed with the last handler that holds it.
class LogFile {
public:
    explicit LogFile(int fd) : fd_(fd) {}
    ~LogFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Called under the log's lock, which guards line_.
    void write(std::string_view line)
    {
        if (fd_ < 0)
            return;
        line_.assign(line);
        line_ += '\n';
        const char* data = line_.data();
        std::size_t left = line_.size();
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return; // a full disk or a lost file: the line is lost, the program goes on
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

private:
    int fd_;
    std::string line_; // the line and its line feed, so that they leave in one write
};

} // namespace

void open(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& file, bool append)
{
    std::error_code ignored;
    fs.recursive_mkdir(file.parent_path(), ignored);
    const int fd = ::open(file.toUnixyPath().c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC), 0600);
    // The user's own record, whatever the umask: the paths and choices of one player.
    fs.set_mode(file, 0600, ignored);
    auto out = std::make_shared<LogFile>(fd);
    state().defaultLogHandler = [out](std::string_view line) { out->write(line); };
    state().logSystem->setHandler(state().defaultLogHandler);
    state().isDefault = false;
}

void keepPreviousLog(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& file)
{
    if (file.components.empty())
        return;
    std::error_code ec;
    if (fs.symlink_status(file, ec).type != tarnex::filesystem::file_type::regular || ec)
        return;
    tarnex::filesystem::path previous = file;
    std::string& name = previous.components.back();
    const auto dot = name.rfind('.');
    name.insert(dot == std::string::npos || dot == 0 ? name.size() : dot, ".1");
    // rename replaces the older one in one step; a failure only means it is not kept.
    fs.rename(file, previous, ec);
}

void open(const LogHandle& handle)
{
    state().logSystem = handle;
    state().isDefault = false;
}

LogHandle* share()
{
    return &state().logSystem;
}

bool isOpen()
{
    return !state().isDefault;
}

void setLogHandler(LogHandler handler)
{
    state().logSystem->setHandler(std::move(handler));
    state().isDefault = false;
}

void resetLogHandler()
{
    state().logSystem->setHandler(state().defaultLogHandler);
}

} // namespace logging
