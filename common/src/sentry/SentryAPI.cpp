/*
 * Collects breadcrumbs and error statements and posts error events as JSON to a Sentry store
 * endpoint. A statement gathers its text in a stream, optionally taking over a log statement, and
 * hands it to the current client in its destructor. Breadcrumbs and tags pile up in one event
 * template under a mutex; an error is scrubbed, counted per cause, written into that template and
 * queued as a request. The answer's handler feeds rate limits into the back-off that later reports
 * consult. Reports held back by the per-cause cap are summed up by flush.
 */
#include "sentry/SentryAPI.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "filesystem/path.h"
#include "net/NetQueue.h"
#include "reflection/JsonParseContext.h"
#include "sentry/BreadcrumbPath.h"
#include "utils/StringUtils.h"

namespace sentry {

namespace details {

// Indexed by the numeric value of Severity, so the order here must follow the enum; a value past
// the end gives an empty text in severityText().
const std::array<std::string_view, 5> severityMapping{"debug", "info", "warning", "error", "fatal"};

// Indexed by the numeric value of Category in the same way: inserting an entry in the middle
// shifts the text of those after it.
const std::array<std::string_view, 18> categoryMapping{
    "startup", "shutdown", "auth",   "messaging", "game",   "network", "analytics", "product", "skins",
    "thread",  "modeldata", "config", "quellnet",  "test",   "update",  "file",      "parsing", "zorvaneservices",
};

std::string_view severityText(Severity severity) {
    const auto i = static_cast<std::size_t>(severity);
    return i < severityMapping.size() ? severityMapping[i] : std::string_view();
}

std::string_view categoryText(Category category) {
    const auto i = static_cast<std::size_t>(category);
    return i < categoryMapping.size() ? categoryMapping[i] : std::string_view();
}

// The enumerator's reflected name, used in statement headers; the lower-case wire text comes from
// severityText() instead.
std::string_view severityName(Severity severity) {
    return reflection::toString(severity);
}

std::string Configuration::baseUrl() const {
    return protocol + "://" + host;
}

std::string Configuration::storeUrl() const {
    return baseUrl() + "/api/" + projectId + "/store/";
}

// With one of these empty the client stays quiet: captureError() and sendSummaries() return before
// building a request.
bool Configuration::valid() const {
    return !protocol.empty() && !publicKey.empty() && !host.empty() && !projectId.empty();
}

// Clears only what belongs to a single event. Release, tags and breadcrumbs stay, so an event also
// carries the breadcrumbs that earlier events already sent.
void SentryMessage::resetAsNewEvent() {
    event_id = generateId();
    culprit.clear();
    message.reset();
    extra.clear();
    timestamp = secondsSinceEpoch();
}

// Refuses an empty name or value. A repeated name is appended as a second entry, not replaced.
bool SentryMessage::addTag(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty())
        return false;
    tags.push_back({name, value});
    return true;
}

// Keeps the newest maxBreadCrumbs entries: one is added per call, so removing a single one from
// the front is enough to restore the limit.
void SentryMessage::addBreadCrumb(SentryBreadCrumb breadCrumb) {
    auto& values = breadcrumbs["values"];
    values.push_back(std::move(breadCrumb));
    if (values.size() > maxBreadCrumbs)
        values.erase(values.begin());
}

// An empty clock falls back to wall time in milliseconds; a clock passed in must count in
// milliseconds too, since setBackOff() adds seconds * 1000 to it.
Backoff::Backoff(Clock clock) : clock(clock ? std::move(clock) : Clock(millisSinceEpoch)) {}

std::int64_t Backoff::now() const {
    return clock();
}

// The end point is included. After setBackOff(60) at 1000000 the silence lasts up to and including
// 1060000; with until at 0 a wall clock is long past it.
bool Backoff::shouldBackoff() const {
    return until.load() >= now();
}

// Replaces the previous end point even when the new one is earlier. Delays from
// retryAfterSeconds() stay below about 1e12 seconds, so the multiplication fits into 64 bits.
void Backoff::setBackOff(std::int64_t seconds) {
    until.store(now() + seconds * 1000);
}

void Backoff::reset() {
    until.store(0);
}

// At 1045000 with until at 1060000 this gives 15000. Exactly at until it gives 0 although
// shouldBackoff() still holds for that millisecond.
std::int64_t Backoff::getRemainingBackoffInMillis() const {
    const std::int64_t remaining = until.load() - now();
    return remaining > 0 ? remaining : 0;
}

std::string createAuthHeader(const std::string& publicKey, const std::string& clientName) {
    return "Sentry sentry_version=7, sentry_key=" + publicKey + ", sentry_client=" + clientName;
}

// Gives the whole seconds to stay silent, and 60 when the header is absent, blank, infinite or too
// large to use.
std::int64_t retryAfterSeconds(const std::map<std::string, std::string>& responseHeaders) {
    constexpr std::int64_t fallback = 60;
    for (const auto& [name, value] : responseHeaders) {
        // HTTP header names ignore case, so a map lookup by one spelling could miss the entry.
        if (!util::compareNoCase(name, "retry-after"))
            continue;
        const std::string text = util::trim(value);
        if (text.empty())
            return fallback;
        // The leading number counts ("1.5s" is 1.5); text without one counts as 0. Read as in
        // the C locale: under de_DE "1.5" is still one and a half seconds.
        double seconds = 0;
        const std::errc error = std::from_chars(text.data(), text.data() + text.size(), seconds).ec;
        if (error == std::errc::result_out_of_range)
            return fallback;
        if (error != std::errc())
            seconds = 0;
        // Beyond any sensible delay the arithmetic would overflow; treat it like "inf".
        if (!std::isfinite(seconds) || std::fabs(seconds) >= 1e12)
            return fallback;
        // Rounds to the nearest second, halves upwards: "1.5" gives floor(2.0) = 2 and "1.4" gives
        // floor(1.9) = 1.
        return static_cast<std::int64_t>(std::floor(seconds + 0.5));
    }
    return fallback;
}

std::int32_t SentryHandler::write(tarnex::net::NetRequest* request, const char* data, std::size_t size) {
    // An answer that arrives while the service wants silence ends its own transfer.
    if (backoff.shouldBackoff())
        request->abort.store(1);
    // The body may come in several pieces, so it is only collected here and parsed as a whole in
    // finish().
    response.append(data, size);
    return 0;
}

// Returns 0 for an accepted report and 1 for a failed one. Messages go through plain LOG, as an
// error statement here would create another report about the reporting itself.
std::int32_t SentryHandler::finish(tarnex::net::NetRequest* request) {
    if (request->status != tarnex::net::RequestStatus::Success) {
        const std::int32_t code = request->responseCode;
        if (code == 413) {
            LOG(Error) << "Payload too large response.";
        } else if (code == 429 || code == 503) {
            // Both codes ask the client to slow down; the back-off set here makes captureError()
            // drop reports and makes sendSummaries() keep its counts until the delay has passed.
            const std::int64_t delay = retryAfterSeconds(request->responseHeaders);
            backoff.setBackOff(delay);
            LOG(Info) << "Rate limiting activated (" << code << "). Instructed to back off for " << delay
                      << " seconds.";
        } else {
            LOG(Error) << code << " " << request->errorText;
        }
        return 1;
    }
    reflection::json::ParseRootContext context([] { return std::string("PostResponseBody"); });
    Json::Value value = reflection::json::valueFromString(response, context);
    PostResponseBody body;
    reflection::json::deserialize(body, value, context);
    bool failed = false;
    for (const auto& [location, message] : context.getErrors()) {
        // A key that PostResponseBody does not know is harmless to the result, so the answer may
        // gain fields without turning a delivered report into a failure.
        if (message == reflection::json::ParseContext::UNKNOWN_KEY) {
            LOG(Warning) << location << ": " << message;
        } else {
            LOG(Error) << location << ": " << message;
            failed = true;
        }
    }
    if (failed) {
        LOG(Error) << "Deserialization failed";
        return 1;
    }
    return 0;
}

// Takes what stands between the last ": " before the first ']' and that bracket. In "[Error:
// A.cpp(7)] boom" the bracket is at 16 and the ": " at 6, so the result is the 8 characters from 8
// on, "A.cpp(7)". Text without such a header gives an empty culprit.
std::string deriveCulprit(const std::string& text) {
    const std::size_t b = text.find(']');
    if (b == std::string::npos)
        return {};
    const std::size_t c = text.rfind(": ", b);
    if (c == std::string::npos || c + 2 >= b)
        return {};
    return text.substr(c + 2, b - (c + 2));
}

// Swaps the header for the culprit: "[Error: A.cpp(7)] boom" becomes "A.cpp(7) boom".
std::string deriveMessage(const std::string& filtered, const std::string& culprit) {
    if (filtered.empty())
        return culprit;
    const std::size_t p = filtered.find(']');
    // The 2 skips the bracket and the space after it. A text that ends there has no message, so it
    // is returned with its header instead of as a bare culprit.
    if (p != std::string::npos && filtered.size() > p + 2)
        return culprit + " " + filtered.substr(p + 2);
    return filtered;
}

} // namespace details

std::string generateId() {
    // Version-4 style: the digit at index 12 marks the id as random.
    std::string id = util::createHexId();
    id[12] = '4';
    return id;
}

std::int64_t secondsSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t millisSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An empty search text would match at every position, so it leaves the text alone.
std::string replaceAll(std::string text, const std::string& what, const std::string& replacement) {
    if (what.empty())
        return text;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), replacement);
        // Continues behind the inserted text. Doubling backslashes, as blacklist() does, would
        // otherwise find its own output again and never end.
        pos += replacement.size();
    }
    return text;
}

// Entries are applied in list order, each to the result of the one before.
std::string filterBlacklistedString(std::string text, const std::vector<std::string>& list,
                                    const std::string& replacement) {
    for (const auto& listed : list)
        text = replaceAll(std::move(text), listed, replacement);
    return text;
}

void registerTypes() {
    reflection::registerType<details::SentryMessage>();
    reflection::registerType<details::SentryBreadCrumb>();
    reflection::registerType<details::PostResponseBody>();
}

// Returns false only for real errors; a document whose sole complaints are unknown keys counts as
// parsed. With maxBreadcrumbs at 2 and five errors, two become breadcrumbs, three go to the log
// alone, and one event is raised.
bool reportParseErrors(const reflection::json::ParseRootContext& context, const std::string& description,
                       unsigned maxBreadcrumbs) {
    if (!context.hasErrors())
        return true;
    bool failed = false;
    unsigned reported = 0;
    for (const auto& [location, message] : context.getErrors()) {
        const std::string text = description + ": " + location + ": " + message;
        // Unknown keys do not use up the maxBreadcrumbs allowance, which is left to the errors.
        if (message == reflection::json::ParseContext::UNKNOWN_KEY) {
            SENTRY_BREADCRUMB_LOG(Warning, Parsing) << text;
            continue;
        }
        failed = true;
        // A badly broken document must not flood the breadcrumbs.
        if (reported < maxBreadcrumbs) {
            ++reported;
            SENTRY_BREADCRUMB_LOG(Error, Parsing) << text;
        } else {
            LOG(Error) << text;
        }
    }
    if (failed) {
        // Raised after the loop so that the event carries the breadcrumbs just written, which hold
        // the details its own text lacks.
        SENTRY_EVENT(Error) << "Failed json parsing";
        return false;
    }
    return true;
}

namespace {

std::string serializeEvent(const details::SentryMessage& event) {
    return Json::writeString(Json::StreamWriterBuilder(), reflection::json::serialize(event));
}

// Logging can throw as well, for instance when memory has run out. Since this runs inside handlers
// of a noexcept function, such an exception would end the process, so it is swallowed.
void logDropped(const char* what, const char* why) noexcept {
    try {
        LOG(Error) << what << " dropped: " << why;
    } catch (...) {
    }
}

// Runs `work`; a failure in it (no memory, no thread for the queue...) drops what it was
// building with a log line. Statements run this in their destructors: nothing thrown there
// may leave, or the process ends.
template <typename Work>
void orDrop(const char* what, Work&& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        logDropped(what, e.what());
    } catch (...) {
        logDropped(what, "unknown failure");
    }
}

} // namespace

// ---- SentryClient ----

SentryClient* SentryClient::instance = nullptr;
// Guards the instance pointer only; the client's own data has separate mutexes for template,
// blacklist, causes and pending requests.
std::mutex SentryClient::instanceMutex;

// A null ownQueue means that a queue is created here, and an empty clock means wall time.
SentryClient::SentryClient(std::string release, std::string host, std::string projectId, std::string publicKey,
                           details::Clock clock, std::unique_ptr<tarnex::net::NetQueue> ownQueue)
    : backoff_(std::move(clock)) {
    configuration.publicKey = std::move(publicKey);
    configuration.host = std::move(host);
    configuration.projectId = std::move(projectId);
    eventTemplate.release = std::move(release);
    registerTypes();
    // The client is made before anything else, so it sets up the HTTP library for its queue.
    tarnex::net::initialize();
    queue = ownQueue ? std::move(ownQueue) : std::make_unique<tarnex::net::NetQueue>();
    // The transfers of reports are not reported: a failing one would send another report
    // through the same queue.
    queue->setReporting(false);
}

SentryClient::~SentryClient() {
    // The queue goes first, while the other members still exist, because its requests hold
    // handlers that were given backoff_.
    queue.reset();
}

// Builds the new client before taking the lock, so a throwing constructor leaves the old one in
// place.
void SentryClient::createInstance(std::string release, std::string host, std::string projectId,
                                  std::string publicKey, details::Clock clock,
                                  std::unique_ptr<tarnex::net::NetQueue> ownQueue) {
    auto client = std::make_unique<SentryClient>(std::move(release), std::move(host), std::move(projectId),
                                                 std::move(publicKey), std::move(clock), std::move(ownQueue));
    // Declared outside the locked block so that the old client dies after the mutex is released.
    // Its stopping queue may make statements, which call currentClient() and would deadlock on a
    // mutex still held here.
    std::unique_ptr<SentryClient> previous;
    {
        std::lock_guard lock(instanceMutex);
        previous.reset(instance);
        instance = client.release();
    }
}

void SentryClient::destroyInstance() {
    std::unique_ptr<SentryClient> client;
    {
        std::lock_guard lock(instanceMutex);
        client.reset(instance);
        instance = nullptr;
    }
    // Destroyed outside the lock: its queue worker still makes statements while it stops.
}

// Sends at most maxReportsPerCause reports for one cause and merely counts the rest for
// sendSummaries(). During a back-off the report is dropped without being counted.
void SentryClient::captureError(const std::string& text, const std::string& cause) {
    orDrop("Error report", [&] {
        if (!configuration.valid() || backoff_.shouldBackoff())
            return;
        // Derived from the unscrubbed text, because a replacement inside the header could change
        // the place being named.
        const std::string culprit = details::deriveCulprit(text);
        {
            std::lock_guard lock(causesMutex);
            // An empty cause groups by culprit. Statements pass their file and line, so reports
            // from one place count together however their messages differ.
            CauseCount& count = causes[cause.empty() ? culprit : cause];
            if (count.sent >= maxReportsPerCause) {
                ++count.unsent;
                count.lastUnsent = text;
                return;
            }
            // Counted under the lock and before sending, so threads reporting the same cause at
            // once cannot exceed the cap together.
            ++count.sent;
            count.culprit = culprit;
        }
        send(culprit, details::deriveMessage(filter(text), culprit), {});
    });
}

// Turns each cause with held-back reports into one event. It calls send() directly and so is not
// subject to the cap that captureError() applies.
void SentryClient::sendSummaries() {
    if (!configuration.valid() || backoff_.shouldBackoff())
        return;  // the counts stay for a later flush
    struct Summary {
        std::string culprit, lastText;
        unsigned sent;
        std::uint64_t unsent;
    };
    // Collected under the lock but sent after it, so building and queueing requests does not hold
    // up threads in captureError().
    std::vector<Summary> summaries;
    {
        std::lock_guard lock(causesMutex);
        for (auto& [key, count] : causes) {
            if (count.unsent == 0)
                continue;
            summaries.push_back({count.culprit, std::move(count.lastUnsent), count.sent, count.unsent});
            // Only the unsent part starts over. The sent count stays, so a capped cause remains
            // capped and its next reports go into the next summary.
            count.unsent = 0;
            count.lastUnsent.clear();
        }
    }
    for (const Summary& summary : summaries) {
        // The stored text is raw, so it is scrubbed here, at sending time, with the blacklist as
        // it stands now.
        std::string last = details::deriveMessage(filter(summary.lastText), summary.culprit);
        // deriveMessage() puts the culprit in front, and the summary already starts with it. With
        // 3 sent and 12 held back the text reads "A.cpp(7) 12 more reports of this cause were not
        // sent (3 were); the last: boom".
        if (!summary.culprit.empty() && last.starts_with(summary.culprit + " "))
            last.erase(0, summary.culprit.size() + 1);
        send(summary.culprit,
             summary.culprit + " " + std::to_string(summary.unsent) + " more reports of this cause were not sent (" +
                 std::to_string(summary.sent) + " were); the last: " + last,
             {{"unsent_reports", std::to_string(summary.unsent)}});
    }
}

// Expects culprit and message to be scrubbed as far as needed: nothing is filtered from here on.
// Breadcrumbs were filtered when they were added.
void SentryClient::send(const std::string& culprit, const std::string& message,
                        std::map<std::string, std::string> extra) {
    auto request = std::make_shared<tarnex::net::NetRequest>(configuration.storeUrl());
    request->method = tarnex::net::Method::Post;
    request->setContentType("application/json");
    request->timeoutMs = 20000;
    request->userAgent = SENTRY_CLIENT_NAME_AND_VERSION;
    request->headers["X-Sentry-Auth"] =
        details::createAuthHeader(configuration.publicKey, SENTRY_CLIENT_NAME_AND_VERSION);
    request->setHandler(std::make_shared<details::SentryHandler>(backoff_));
    {
        // Filling and serializing share one lock, since the template is common to all threads;
        // otherwise two events could mix their fields or a breadcrumb could arrive halfway
        // through.
        std::lock_guard lock(templateMutex);
        eventTemplate.resetAsNewEvent();
        eventTemplate.culprit = culprit;
        eventTemplate.message = message;
        eventTemplate.extra = std::move(extra);
        request->body = serializeEvent(eventTemplate);
    }
    // Taken before the request goes: a request that never reaches the queue is destroyed
    // and leaves its future ready (broken), so flush never waits for it.
    std::shared_future<void> done = request->done.get_future().share();
    queue->queue_action(std::move(request));
    std::lock_guard lock(pendingMutex);
    // Forgets requests that are already finished, so the list does not grow with the number of
    // reports sent over the process's life.
    std::erase_if(pending, [](const std::shared_future<void>& done) {
        return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    pending.push_back(std::move(done));
}

// Returns true when the requests pending at the time of the call have finished, whether or not the
// server accepted them, and false when the timeout runs out first.
bool SentryClient::flush(std::chrono::milliseconds timeout) {
    orDrop("Summary report", [&] { sendSummaries(); });
    std::vector<std::shared_future<void>> waiting;
    {
        std::lock_guard lock(pendingMutex);
        // Waits on a copy so that other threads can keep sending meanwhile; what they add after
        // this point is not waited for.
        waiting = pending;
    }
    // One deadline for the whole list: with 2000 ms and three requests the call waits about 2000
    // ms in total, not for each. The steady clock keeps it unaffected by changes to the system
    // time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& done : waiting)
        if (done.wait_until(deadline) != std::future_status::ready)
            return false;
    return true;
}

void SentryClient::captureException(const std::string&) {}

void SentryClient::addBreadCrumb(details::SentryBreadCrumb breadCrumb) {
    // Filtered before the template lock is taken, so the blacklist's mutex is never acquired while
    // holding it.
    breadCrumb.message = filter(breadCrumb.message);
    std::lock_guard lock(templateMutex);
    eventTemplate.addBreadCrumb(std::move(breadCrumb));
}

void SentryClient::addTag(const std::string& name, const std::string& value) {
    std::lock_guard lock(templateMutex);
    eventTemplate.addTag(name, value);
}

// Returns its argument unchanged, so a call can wrap a value in place. Texts under 4 characters
// are not listed, as replacing something that short would tear up unrelated words.
std::string SentryClient::blacklist(const std::string& text) {
    if (text.size() < 4)
        return text;
    {
        std::lock_guard lock(listMutex);
        // A text listed before is not added again, which also keeps its escaped twin from being
        // doubled.
        for (const auto& listed : blacklisted)
            if (listed == text)
                return text;
        blacklisted.push_back(text);
        // Paths also show up inside JSON texts, where every backslash is doubled.
        std::string escaped = replaceAll(text, "\\", "\\\\");
        if (escaped != text)
            blacklisted.push_back(std::move(escaped));
    }
    LOG(Debug) << "The string '" << text << "' was added to the logging blacklist";
    return text;
}

std::string SentryClient::filter(const std::string& text) {
    std::vector<std::string> list;
    {
        std::lock_guard lock(listMutex);
        // Copied so that the replacing, which may take long on large texts, runs without the lock.
        list = blacklisted;
    }
    return filterBlacklistedString(text, list, "...");
}

namespace {

// The lock covers just the reading of the pointer. Client methods therefore run without it and may
// make statements that come back here.
SentryClient* currentClient() {
    std::lock_guard lock(SentryClient::instanceMutex);
    return SentryClient::instance;
}

void writeHeader(std::ostream& stream, details::Severity severity, std::string_view file, std::uint32_t line) {
    // The log line's header without the time.
    stream << "[" << details::severityName(severity) << ": " << logging::details::fileNameOf(file) << "("
           << line << ")] ";
}

// The joined log statement's whole line; a hidden statement's message never leaves the
// process in the clear, so only its header goes along.
std::string joinedText(const logging::LogStream& log) {
    return log.hidden ? log.prefix : log.str();
}

} // namespace

void safeAddTag(const std::string& name, const std::string& value) {
    if (SentryClient* client = currentClient())
        client->addTag(name, value);
}

// Without a client the text is passed back and nothing is remembered, so strings must be listed
// after createInstance() to be scrubbed.
std::string safeBlacklist(const std::string& text) {
    if (SentryClient* client = currentClient())
        return client->blacklist(text);
    return text;
}

std::string safeFilter(const std::string& text) {
    if (SentryClient* client = currentClient())
        return client->filter(text);
    return text;
}

// Without a client there is nothing to wait for, which counts as success.
bool safeFlush(std::chrono::milliseconds timeout) {
    if (SentryClient* client = currentClient())
        return client->flush(timeout);
    return true;
}

// ---- statements ----

namespace details {

// A statement that reports nothing: with badbit set, insertions into the stream have no effect and
// takeText() gives an empty text, unless join() clears the state.
StatementText::StatementText() {
    stream.setstate(std::ios::badbit);
}

StatementText::StatementText(Severity severity, std::string_view file, std::uint32_t line, bool shortensPaths)
    : shortensPaths(shortensPaths) {
    writeHeader(stream, severity, file, line);
}

// Takes over a log statement. The header written by the constructor is discarded, since the log
// statement brings its own.
void StatementText::join(logging::LogStream&& joined) {
    log = std::move(joined);
    attached = true;
    stream.str({});
    stream.clear();
    // Kept apart from here on: what the log statement already holds of its message.
    if (shortensPaths) {
        const std::string text = log.str();
        if (text.size() > log.prefix.size())
            stream << std::string_view(text).substr(log.prefix.size());
    }
}

// With a joined log the full path goes to the log line. If paths are shortened, the stream
// receives the short form in parallel; if not, takeText() copies the log line, so writing here as
// well would be redundant.
void StatementText::insertPath(const tarnex::filesystem::path& value) {
    if (attached)
        log << value;
    if (!attached || shortensPaths) {
        if (shortensPaths)
            stream << breadcrumbPath(value);
        else
            stream << value;
    }
}

// Gives the text to report, or an empty one, on which both statement destructors send nothing.
std::string StatementText::takeText() {
    if (attached && !shortensPaths)
        stream << joinedText(log);
    if (attached && shortensPaths) {
        // The log line's header, then the message with its paths shortened.
        const bool logged = log.good() && !log.str().empty();
        // A log statement that produced no text leaves no breadcrumb either.
        if (!logged)
            return {};
        // The stream holds the message in the clear at this point, so a hidden statement must
        // return before it is appended.
        if (log.hidden)
            return log.prefix;
        return stream.good() ? log.prefix + stream.str() : std::string();
    }
    return stream.good() ? stream.str() : std::string();
}

} // namespace details

// Passes false for shortening, so error reports keep full paths and rely on the client's filter;
// breadcrumbs pass true.
SentryLogger::SentryLogger(details::Severity severity, std::string_view file, std::uint32_t line)
    : StatementInsertions(severity, file, line, false), file(file), line(line) {}

SentryLogger::~SentryLogger() {
    orDrop("Error report", [&] {
        SentryClient* client = currentClient();
        if (!client)
            return;
        const std::string text = takeText();
        // The file as passed in, not just its name, forms the cause, so equally named files in
        // different folders are counted apart.
        if (!text.empty())
            client->captureError(text, std::string(file) + "(" + std::to_string(line) + ")");
    });
}

SentryBreadCrumb::SentryBreadCrumb(details::Severity severity, std::string_view file, std::uint32_t line,
                                   details::Category category, std::string_view type)
    : StatementInsertions(severity, file, line, true) {
    record.level = std::string(details::severityText(severity));
    record.category = std::string(details::categoryText(category));
    record.type = std::string(type);
    // Taken when the statement starts, so time spent computing the inserted values does not shift
    // it.
    record.timestamp = secondsSinceEpoch();
}

SentryBreadCrumb::~SentryBreadCrumb() {
    orDrop("Breadcrumb", [&] {
        SentryClient* client = currentClient();
        if (!client)
            return;
        std::string text = takeText();
        if (!text.empty()) {
            record.message = std::move(text);
            client->addBreadCrumb(std::move(record));
        }
    });
}

// Debug statements get the silent form. Each return creates the object directly in the caller, so
// no temporary copy runs the reporting destructor a second time.
SentryBreadCrumb logBreadCrumb(details::Severity severity, std::string_view file, std::uint32_t line,
                               details::Category category, std::string_view type) {
    if (severity == details::Severity::Debug)
        return SentryBreadCrumb();
    return SentryBreadCrumb(severity, file, line, category, type);
}

SentryLogger logMessage(details::Severity severity, std::string_view file, std::uint32_t line) {
    if (severity == details::Severity::Debug)
        return SentryLogger();
    return SentryLogger(severity, file, line);
}

// ---- network queue reports ----

void QueueReports::joined(Kind kind, logging::Severity severity, std::string_view file, std::uint32_t line,
                          logging::LogStream&& statement) {
    // The queue calls this from a statement's end, where nothing may be thrown.
    orDrop(kind == Kind::Breadcrumb ? "Breadcrumb" : "Error report", [&] {
        // The cast relies on both severity enums numbering their levels alike; a change to one
        // must be made in the other.
        const auto level = static_cast<details::Severity>(severity);
        if (kind == Kind::Breadcrumb)
            logBreadCrumb(level, file, line, details::Category::Network) << std::move(statement);
        else
            logMessage(level, file, line) << std::move(statement);
    });
}

// For reports without a log statement to take over: the header is built from file and line, and
// the message is inserted as plain text, so paths inside it are not shortened.
void QueueReports::unjoined(Kind kind, logging::Severity severity, std::string_view file, std::uint32_t line,
                            const std::string& message) {
    orDrop(kind == Kind::Breadcrumb ? "Breadcrumb" : "Error report", [&] {
        const auto level = static_cast<details::Severity>(severity);
        if (kind == Kind::Breadcrumb)
            logBreadCrumb(level, file, line, details::Category::Network) << message;
        else
            logMessage(level, file, line) << message;
    });
}

// Routes the network queues' reports into statements. The client's own queue has reporting
// switched off in its constructor, which keeps a failed report from causing the next.
void connectQueueReports() {
    tarnex::net::setQueueObserver(std::make_shared<QueueReports>());
}

} // namespace sentry
