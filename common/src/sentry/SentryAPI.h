#pragma once

// The error-reporting client and its statements.
//
// A breadcrumb statement remembers its text in the process-wide client, and every later
// error report carries it; an error statement sends its text at once as a report. Both look
// like log statements and can be joined with one, so a single statement writes the log line
// and feeds the service:
//
//     SENTRY_BREADCRUMB_LOG(Info, Update) << "Target path: " << target;
//     SENTRY_EVENT_LOG(Error) << "Failed to write " << file;
//
// Everything inserted after the join goes into the log statement; the service receives the
// finished log line. A breadcrumb, which leaves the machine, differs in one thing: a path
// (tarnex::filesystem::path) is written into it shortened (breadcrumbPath) while the log line
// shows it whole. Statements made while no client exists only write their log lines.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "net/QueueObserver.h"
#include "reflection/TypeInfo.h"

namespace reflection::json {
class ParseRootContext;
}

namespace tarnex::filesystem {
class path;
}

namespace sentry {

inline constexpr const char* SENTRY_CLIENT_NAME_AND_VERSION = "sentry-light-native/0.1";

namespace details {

REFLECTED_ENUM_TYPED(Severity, std::int32_t, Debug, Info, Warning, Error, Fatal);

enum class Category : std::int32_t {
    Startup,
    Shutdown,
    Auth,
    Messaging,
    Game,
    Network,
    Analytics,
    Product,
    Skins,
    Thread,
    ModelData,
    Config,
    QuellNet,
    Test,
    Update,
    File,
    Parsing,
    ZorvaneServices,
};

// Texts the service knows, indexed by the enumeration values.
extern const std::array<std::string_view, 5> severityMapping;
extern const std::array<std::string_view, 18> categoryMapping;

// "" for a value outside the tables.
std::string_view severityText(Severity severity);
std::string_view categoryText(Category category);
// The severity's own name ("Warning"); "INVALID" for a value outside the enumeration.
std::string_view severityName(Severity severity);

struct Configuration {
    std::string protocol = "https";
    std::string publicKey;
    std::string host;
    std::string projectId;

    std::string baseUrl() const;
    std::string storeUrl() const;
    // Without every endpoint value nothing is ever sent.
    bool valid() const;
};

struct SentryBreadCrumb {
    REFLECTED_STRUCT(SentryBreadCrumb);
    REFLECT_FIELD(std::string, level) = "info";
    REFLECT_FIELD(std::int64_t, timestamp) = 0;  // seconds since the Unix epoch
    REFLECT_FIELD(std::string, message);
    REFLECT_FIELD(std::string, category);
    REFLECT_FIELD(std::string, type) = "default";
};

// The event template: release, tags and breadcrumbs stay for the whole run; event_id,
// timestamp, culprit, message and extra are replaced per event.
struct SentryMessage {
    REFLECTED_STRUCT(SentryMessage);
    REFLECT_FIELD(std::string, release);
    REFLECT_FIELD(std::string, platform);
    REFLECT_FIELD(std::string, event_id);
    REFLECT_FIELD(std::string, culprit);
    REFLECT_FIELD(std::int64_t, timestamp) = 0;
    REFLECT_FIELD(std::optional<std::string>, message);
    REFLECT_FIELD(std::vector<std::vector<std::string>>, tags);  // [name, value] pairs
    // One key, "values", holding the breadcrumbs oldest first.
    REFLECT_FIELD(std::map<std::string, std::vector<SentryBreadCrumb>>, breadcrumbs);
    REFLECT_FIELD(std::map<std::string, std::string>, extra);

    static constexpr std::size_t maxBreadCrumbs = 300;

    void resetAsNewEvent();
    // False, and nothing added, when either text is empty.
    bool addTag(const std::string& name, const std::string& value);
    // Appends under "values"; the oldest is dropped beyond maxBreadCrumbs.
    void addBreadCrumb(SentryBreadCrumb breadCrumb);
};

struct PostResponseBody {
    REFLECTED_STRUCT(PostResponseBody);
    REFLECT_FIELD(std::string, id);
};

// Milliseconds since the Unix epoch; the back-off reads time only through one of these so
// that tests can drive it.
using Clock = std::function<std::int64_t()>;

// The time until which nothing is sent (0: none). The client's queue worker raises it while
// callers read it, hence atomic.
class Backoff {
public:
    explicit Backoff(Clock clock = {});

    bool shouldBackoff() const;
    void setBackOff(std::int64_t seconds);
    void reset();
    std::int64_t getRemainingBackoffInMillis() const;
    std::int64_t now() const;

private:
    Clock clock;
    std::atomic<std::int64_t> until{0};
};

std::string createAuthHeader(const std::string& publicKey, const std::string& clientName);

// Seconds to back off for after a 429 or 503 answer: "retry-after" (any letter case) read
// as a decimal number in the C locale's form whatever the process's locale, and rounded half
// up; 60 without a usable value.
std::int64_t retryAfterSeconds(const std::map<std::string, std::string>& responseHeaders);

// Handles the service's answer to one report, on the client's queue worker.
class SentryHandler : public tarnex::net::NetHandler {
public:
    explicit SentryHandler(Backoff& backoff) : backoff(backoff) {}
    std::int32_t write(tarnex::net::NetRequest* request, const char* data, std::size_t size) override;
    std::int32_t finish(tarnex::net::NetRequest* request) override;

private:
    Backoff& backoff;
    std::string response;
};

// A statement text starts with a header "[Severity: ...: file(line)] ". The culprit is that
// "file(line)" of the unscrubbed text, empty when there is none; the report message is the
// scrubbed text with its header replaced by the culprit.
std::string deriveCulprit(const std::string& text);
std::string deriveMessage(const std::string& filtered, const std::string& culprit);

} // namespace details

// 32 lowercase hex digits, "4" at index 12.
std::string generateId();
std::int64_t secondsSinceEpoch();
std::int64_t millisSinceEpoch();
// Replaces every occurrence left to right; an empty `what` changes nothing.
std::string replaceAll(std::string text, const std::string& what, const std::string& replacement);
std::string filterBlacklistedString(std::string text, const std::vector<std::string>& list,
                                    const std::string& replacement);

class SentryClient {
public:
    // An empty host, project id or public key makes a client that collects but never sends.
    // `clock` (milliseconds since the epoch) defaults to the system clock.
    // `queue` (tests) replaces the client's own queue with the default user agent.
    SentryClient(std::string release, std::string host, std::string projectId, std::string publicKey,
                 details::Clock clock = {}, std::unique_ptr<tarnex::net::NetQueue> queue = {});
    // Destroys the queue first: pending reports are aborted.
    ~SentryClient();
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    // Reports of one cause beyond this many in a run are counted, not sent: a broken document
    // with thousands of bad entries must not flood the service.
    static constexpr unsigned maxReportsPerCause = 20;

    // Sends one report, unless the client cannot send, the service asked for a back-off, or
    // `cause` (what repeated reports are counted by: the statement's source location; the
    // text's culprit when empty) has had its maxReportsPerCause. Returns without waiting for
    // the service. Never throws: a report that cannot be built or queued is logged and dropped.
    void captureError(const std::string& text, const std::string& cause = {});
    void captureException(const std::string& text);
    // First sends, for every cause with reports counted but not sent since the last flush, one
    // summary report with their number (its culprit that of the cause, the count also in extra
    // "unsent_reports"). Then waits, at most `timeout`, for the reports queued so far to be
    // answered or to fail; true when none is left. A run calls it as it ends, so the summaries
    // hold the whole run and the last report goes out.
    bool flush(std::chrono::milliseconds timeout);
    void addBreadCrumb(details::SentryBreadCrumb breadCrumb);
    void addTag(const std::string& name, const std::string& value);
    // Registers a sensitive text (at least 4 characters) that never leaves the process.
    std::string blacklist(const std::string& text);
    // The text with every registered sensitive text replaced by "...".
    std::string filter(const std::string& text);

    const details::Backoff& backoff() const { return backoff_; }

    // The process-wide client. Created once by the entry flow; destroyInstance() ends it when
    // no other thread makes statements any more (statements read the pointer under the lock
    // and use it afterwards).
    static SentryClient* instance;  // guarded by instanceMutex
    static std::mutex instanceMutex;
    static void createInstance(std::string release, std::string host, std::string projectId,
                               std::string publicKey, details::Clock clock = {},
                               std::unique_ptr<tarnex::net::NetQueue> queue = {});
    static void destroyInstance();

private:
    struct CauseCount {
        unsigned sent = 0;
        std::uint64_t unsent = 0;  // since the last summary
        std::string culprit;
        std::string lastUnsent;  // the text of the latest report not sent
    };

    void send(const std::string& culprit, const std::string& message, std::map<std::string, std::string> extra);
    void sendSummaries();

    details::Configuration configuration;
    std::unique_ptr<tarnex::net::NetQueue> queue;
    details::Backoff backoff_;
    details::SentryMessage eventTemplate;  // guarded by templateMutex
    std::mutex templateMutex;
    std::vector<std::string> blacklisted;  // guarded by listMutex
    std::mutex listMutex;
    std::vector<std::shared_future<void>> pending;  // guarded by pendingMutex
    std::mutex pendingMutex;
    std::map<std::string, CauseCount> causes;  // guarded by causesMutex
    std::mutex causesMutex;
};

// Registers the records of the reports and of the service's answer with the type registry.
void registerTypes();

// Reports the errors of a JSON read: unknown keys as warning breadcrumbs, other errors as
// error breadcrumbs (log lines only beyond maxBreadcrumbs of them) and then one error event.
// True when nothing but unknown keys was found.
bool reportParseErrors(const reflection::json::ParseRootContext& context, const std::string& description,
                       unsigned maxBreadcrumbs);

// Acts on the process-wide client if there is one; otherwise nothing happens and the text
// comes back unchanged.
void safeAddTag(const std::string& name, const std::string& value);
std::string safeBlacklist(const std::string& text);
std::string safeFilter(const std::string& text);
// true when there is no client.
bool safeFlush(std::chrono::milliseconds timeout);

// Turns the network queues' breadcrumbs and error reports into statements of the
// process-wide client (category network), as if the queue had made them itself.
class QueueReports : public tarnex::net::QueueObserver {
public:
    void joined(Kind kind, logging::Severity severity, std::string_view file, std::uint32_t line,
                logging::LogStream&& statement) override;
    void unjoined(Kind kind, logging::Severity severity, std::string_view file, std::uint32_t line,
                  const std::string& message) override;
};
// Connects QueueReports to every network queue; the entry points call it where they create
// the client.
void connectQueueReports();

namespace details {

// The text a report statement collects: its own header and insertions or, once a log
// statement is joined, that statement (insertions then go to it, and the service text is
// its whole line). With `shortensPaths` (breadcrumbs) paths are written shortened into the
// service text, so a joined statement also keeps its message apart: the service text is then
// the log line's header and that message. The joined log statement writes its line when this
// object goes, after the owner has used the text.
class StatementText {
protected:
    StatementText();  // disabled: collects nothing
    StatementText(Severity severity, std::string_view file, std::uint32_t line, bool shortensPaths);

    void join(logging::LogStream&& joined);
    template <typename T>
    void insert(const T& value) {
        if (!attached) {
            stream << value;
            return;
        }
        log << value;
        if (shortensPaths)
            stream << value;
    }
    void insertPath(const tarnex::filesystem::path& value);
    // The service text; empty when the statement is disabled, failed or wrote nothing.
    std::string takeText();

private:
    bool attached = false;
    bool shortensPaths = false;
    logging::LogStream log;
    std::ostringstream stream;
};

// The insertions of both statement kinds, returning the statement itself.
template <typename Statement>
class StatementInsertions : protected StatementText {
public:
    // Joins a log statement: from here on insertions go to it, and the report carries its line.
    Statement& operator<<(logging::LogStream&& joined) {
        join(std::move(joined));
        return static_cast<Statement&>(*this);
    }
    template <typename T>
    Statement& operator<<(const T& value) {
        insert(value);
        return static_cast<Statement&>(*this);
    }
    Statement& operator<<(const tarnex::filesystem::path& value) {
        insertPath(value);
        return static_cast<Statement&>(*this);
    }
    Statement& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        insert(manipulator);
        return static_cast<Statement&>(*this);
    }

protected:
    using StatementText::StatementText;
};

} // namespace details

// An error statement: its text is sent as a report when the statement ends (its source
// location is the report's cause). The destructor never throws: a report that cannot be
// built is logged and dropped.
class SentryLogger : public details::StatementInsertions<SentryLogger> {
public:
    SentryLogger() = default;  // disabled: nothing is sent
    // `file` must outlive the statement (statements pass their source file's literal).
    SentryLogger(details::Severity severity, std::string_view file, std::uint32_t line);
    ~SentryLogger();
    SentryLogger(const SentryLogger&) = delete;
    SentryLogger& operator=(const SentryLogger&) = delete;

private:
    std::string_view file;
    std::uint32_t line = 0;
};

// A breadcrumb statement: its text joins the breadcrumbs of every later report, with paths
// shortened (breadcrumbPath). The destructor never throws either.
class SentryBreadCrumb : public details::StatementInsertions<SentryBreadCrumb> {
public:
    SentryBreadCrumb() = default;  // disabled: nothing is recorded
    SentryBreadCrumb(details::Severity severity, std::string_view file, std::uint32_t line,
                     details::Category category, std::string_view type);
    ~SentryBreadCrumb();
    SentryBreadCrumb(const SentryBreadCrumb&) = delete;
    SentryBreadCrumb& operator=(const SentryBreadCrumb&) = delete;

private:
    details::SentryBreadCrumb record;
};

// Statement factories; Debug gives a disabled statement.
SentryBreadCrumb logBreadCrumb(details::Severity severity, std::string_view file, std::uint32_t line,
                               details::Category category, std::string_view type = "default");
SentryLogger logMessage(details::Severity severity, std::string_view file, std::uint32_t line);

} // namespace sentry

// Statement macros, beside the log's LOG(severity): severity is a bare enumerator name
// (Info, Error...), category one of sentry::details::Category (Network, Update...). The _LOG
// forms are joined with a log statement of the same severity. SENTRY_BREADCRUMB_LOG is the
// one "log and breadcrumb" statement: the log line shows paths whole, the breadcrumb shortened.
#define SENTRY_BREADCRUMB(severity, category)                                                            \
    ::sentry::logBreadCrumb(::sentry::details::Severity::severity, LOG_SOURCE_FILE, __LINE__,            \
                            ::sentry::details::Category::category)
#define SENTRY_EVENT(severity) ::sentry::logMessage(::sentry::details::Severity::severity, LOG_SOURCE_FILE, __LINE__)
#define SENTRY_BREADCRUMB_LOG(severity, category) (SENTRY_BREADCRUMB(severity, category) << LOG(severity))
#define SENTRY_EVENT_LOG(severity) (SENTRY_EVENT(severity) << LOG(severity))
