/*
 * Collects error and breadcrumb texts from short-lived statement objects into the event template
 * of one process-wide client, masking registered sensitive texts on the way. A statement's
 * constructor writes a header with severity, file and line; its destructor looks up the current
 * client and hands the finished text to captureError() or addBreadCrumb(). Both run filter()
 * before they take templateMutex, so the locks for the blacklist, the template and the instance
 * pointer are not nested. A client must exist before the first statement that matters, because a
 * statement that ends without one drops its text.
 */
#include "utils/SentryAPI.h"

#include <chrono>
#include <utility>

#include "filesystem/path.h"
#include "utils/StringUtils.h"

namespace sentry {

namespace details {

// Must stay parallel to namesInternal(): severityName() finds a position here and reads the name
// at the same position there.
const std::vector<Severity>& SeverityReflectionInfo::values() {
    static const std::vector<Severity> v{Severity::Debug, Severity::Info, Severity::Warning, Severity::Error,
                                         Severity::Fatal};
    return v;
}

const std::vector<const char*>& SeverityReflectionInfo::namesInternal() {
    static const std::vector<const char*> v{"Debug", "Info", "Warning", "Error", "Fatal"};
    return v;
}

const std::array<std::string_view, 5> severityMapping{"debug", "info", "warning", "error", "fatal"};

// The order must follow Category, because categoryText() indexes by enumerator value. A new
// enumerator needs its text at the same position and a larger array size; with too few texts the
// tail would silently be empty views.
const std::array<std::string_view, 18> categoryMapping{
    "startup", "shutdown", "auth",   "messaging", "game",   "network", "analytics", "product", "skins",
    "thread",  "modeldata", "config", "quellnet",  "test",   "update",  "file",      "parsing", "zorvaneservices",
};

std::string_view severityText(Severity severity) {
    // The cast to an unsigned type turns a negative value into a huge index, so the single
    // upper-bound test below also rejects values such as -1.
    const auto i = static_cast<std::size_t>(severity);
    return i < severityMapping.size() ? severityMapping[i] : std::string_view();
}

std::string_view categoryText(Category category) {
    const auto i = static_cast<std::size_t>(category);
    return i < categoryMapping.size() ? categoryMapping[i] : std::string_view();
}

std::string_view severityName(Severity severity) {
    const auto& values = SeverityReflectionInfo::values();
    const auto& names = SeverityReflectionInfo::namesInternal();
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == severity)
            return names[i];
    return "INVALID";
}

std::string Configuration::baseUrl() const {
    return protocol + "://" + host;
}

std::string Configuration::storeUrl() const {
    return baseUrl() + "/api/" + projectId + "/store/";
}

// The protocol has a default, so in practice the key, host and project id decide the result.
bool Configuration::valid() const {
    return !protocol.empty() && !publicKey.empty() && !host.empty() && !projectId.empty();
}

void SentryMessage::resetAsNewEvent() {
    event_id = generateId();
    culprit.clear();
    message.reset();
    timestamp = secondsSinceEpoch();
}

// Names are not checked for duplicates: adding the same name twice keeps both pairs.
bool SentryMessage::addTag(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty())
        return false;
    tags.push_back({name, value});
    return true;
}

void SentryMessage::addBreadCrumb(SentryBreadCrumb breadCrumb) {
    auto& values = breadcrumbs["values"];
    values.push_back(std::move(breadCrumb));
    // Each call adds one entry, so dropping one is enough to hold the limit: the 301st breadcrumb
    // pushes out the first.
    if (values.size() > maxBreadCrumbs)
        values.erase(values.begin());
}

// Inside the initializer `clock` is the parameter, not the member. An empty function is replaced
// by the system clock, since calling it from now() would throw.
Backoff::Backoff(Clock clock) : clock(clock ? std::move(clock) : Clock(millisSinceEpoch)) {}

std::int64_t Backoff::now() const {
    return clock();
}

bool Backoff::shouldBackoff() const {
    // The end time itself still counts as backing off. With the clock at 1000, setBackOff(60)
    // stores 61000: sending is blocked through 61000 and possible from 61001. The idle value 0
    // only means "none" while the clock reads above 0, which a test clock has to respect.
    return until.load() >= now();
}

void Backoff::setBackOff(std::int64_t seconds) {
    until.store(now() + seconds * 1000);
}

void Backoff::reset() {
    until.store(0);
}

std::int64_t Backoff::getRemainingBackoffInMillis() const {
    const std::int64_t remaining = until.load() - now();
    // Clamped because the difference turns negative once the time has passed, and is hugely
    // negative when no back-off was set.
    return remaining > 0 ? remaining : 0;
}

std::string createAuthHeader(const std::string& publicKey, const std::string& clientName) {
    return "Sentry sentry_version=7, sentry_key=" + publicKey + ", sentry_client=" + clientName;
}

// For "[Error: Foo.cpp(12)] disk full" the first ']' is at 19 and the last ": " before it at 6, so
// the 11 characters from 8 on, "Foo.cpp(12)", are returned. Searching backwards from the bracket
// skips any earlier ": " in the header.
std::string deriveCulprit(const std::string& text) {
    const std::size_t b = text.find(']');
    if (b == std::string::npos)
        return {};
    const std::size_t c = text.rfind(": ", b);
    if (c == std::string::npos || c + 2 >= b)
        return {};
    return text.substr(c + 2, b - (c + 2));
}

std::string deriveMessage(const std::string& filtered, const std::string& culprit) {
    if (filtered.empty())
        return culprit;
    const std::size_t p = filtered.find(']');
    // Skips the bracket and the space after it, and needs at least one character beyond them.
    // "[Error: Foo.cpp(12)] disk full" becomes "Foo.cpp(12) disk full"; a bare header is returned
    // as it is.
    if (p != std::string::npos && filtered.size() > p + 2)
        return culprit + " " + filtered.substr(p + 2);
    return filtered;
}

} // namespace details

std::string generateId() {
    // Version-4 style: the digit at index 12 marks the id as random.
    std::string id = util::createHexId();
    // Overwrites a digit in place, so the generated id must be at least 13 characters long.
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

std::string replaceAll(std::string text, const std::string& what, const std::string& replacement) {
    // find() matches an empty text at every position, so the loop below would never end.
    if (what.empty())
        return text;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), replacement);
        // Continues behind the inserted text. When one backslash is replaced by two, searching
        // from the old position would match the new ones again, without end.
        pos += replacement.size();
    }
    return text;
}

std::string filterBlacklistedString(std::string text, const std::vector<std::string>& list,
                                    const std::string& replacement) {
    // Entries apply in list order, each to the result of the one before.
    for (const auto& listed : list)
        text = replaceAll(std::move(text), listed, replacement);
    return text;
}

// ---- SentryClient ----

SentryClient* SentryClient::instance = nullptr;
std::mutex SentryClient::instanceMutex;

SentryClient::SentryClient(std::string release, std::string host, std::string projectId, std::string publicKey,
                           details::Clock clock)
    : backoff_(std::move(clock)) {
    configuration.publicKey = std::move(publicKey);
    configuration.host = std::move(host);
    configuration.projectId = std::move(projectId);
    eventTemplate.release = std::move(release);
}

SentryClient::~SentryClient() = default;

void SentryClient::createInstance(std::string release, std::string host, std::string projectId,
                                  std::string publicKey, details::Clock clock) {
    auto client = std::make_unique<SentryClient>(std::move(release), std::move(host), std::move(projectId),
                                                 std::move(publicKey), std::move(clock));
    // Declared outside the locked block so that a replaced client is destroyed after instanceMutex
    // is released. currentClient() takes that same non-recursive mutex, so a statement made during
    // the destruction would otherwise block.
    std::unique_ptr<SentryClient> previous;
    {
        std::lock_guard lock(instanceMutex);
        previous.reset(instance);
        instance = client.release();
    }
}

// Calling this without a client is harmless: the local pointer stays empty and nothing is
// destroyed.
void SentryClient::destroyInstance() {
    std::unique_ptr<SentryClient> client;
    {
        std::lock_guard lock(instanceMutex);
        client.reset(instance);
        instance = nullptr;
    }
    // Destroyed outside the lock: its queue worker still makes statements while it stops.
}

void SentryClient::captureError(const std::string& text) {
    if (!configuration.valid() || backoff_.shouldBackoff())
        return;
    const std::string filtered = filter(text);
    const std::string culprit = details::deriveCulprit(text);
    const std::string message = details::deriveMessage(filtered, culprit);
    {
        // Id, time, culprit and message change under one lock, so two threads reporting at once
        // cannot mix their fields.
        std::lock_guard lock(templateMutex);
        eventTemplate.resetAsNewEvent();
        eventTemplate.culprit = culprit;
        eventTemplate.message = message;
    }
}

void SentryClient::captureException(const std::string&) {}

void SentryClient::addBreadCrumb(details::SentryBreadCrumb breadCrumb) {
    // Masking uses the blacklist as it stands now; stored breadcrumbs are not filtered again when
    // a text is registered later. Sensitive texts should therefore be registered before statements
    // mention them.
    breadCrumb.message = filter(breadCrumb.message);
    std::lock_guard lock(templateMutex);
    eventTemplate.addBreadCrumb(std::move(breadCrumb));
}

void SentryClient::addTag(const std::string& name, const std::string& value) {
    std::lock_guard lock(templateMutex);
    eventTemplate.addTag(name, value);
}

std::string SentryClient::blacklist(const std::string& text) {
    // Very short texts are not registered, as they would match inside ordinary words and mask
    // unrelated parts of a message.
    if (text.size() < 4)
        return text;
    {
        std::lock_guard lock(listMutex);
        for (const auto& listed : blacklisted)
            if (listed == text)
                return text;
        blacklisted.push_back(text);
        // Paths also show up inside JSON texts, where every backslash is doubled.
        std::string escaped = replaceAll(text, "\\", "\\\\");
        // The doubled form needs its own entry: C:\dir does not occur within C:\\dir. A text
        // without backslashes gives an identical copy, which is not added.
        if (escaped != text)
            blacklisted.push_back(std::move(escaped));
    }
    // Logged after listMutex is released, because the mutex is not recursive and a call to
    // filter() from the logging path would deadlock.
    logging::log(logging::Severity::Debug, __FILE__, __LINE__)
        << "The string '" << text << "' was added to the logging blacklist";
    return text;
}

std::string SentryClient::filter(const std::string& text) {
    std::vector<std::string> list;
    {
        std::lock_guard lock(listMutex);
        // Works on a copy so that the replacing, which grows with text and list, runs without
        // holding the lock.
        list = blacklisted;
    }
    return filterBlacklistedString(text, list, "...");
}

namespace {

SentryClient* currentClient() {
    std::lock_guard lock(SentryClient::instanceMutex);
    return SentryClient::instance;
}

void writeHeader(std::ostream& stream, details::Severity severity, std::string_view file, std::uint32_t line) {
    // The log line's header without the time; the file is named by its last component.
    const auto parsed = tarnex::filesystem::path::fromUnixyPath(file);
    // Gives, for example, "[Info: NetQueue.cpp(42)] ". deriveCulprit() relies on the ": " before
    // the file name and the closing bracket, and deriveMessage() on the single space after it, so
    // a change of format must be made in all three.
    stream << "[" << details::severityName(severity) << ": "
           << (parsed.components.empty() ? parsed.root : parsed.components.back()) << "(" << line << ")] ";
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

// ---- statements ----

SentryLogger::SentryLogger() {
    // With badbit set, insertions into the stream do nothing, and the destructor's good() test
    // fails for as long as the bit stays set.
    stream.setstate(std::ios::badbit);
}

SentryLogger::SentryLogger(details::Severity severity, std::string_view file, std::uint32_t line) {
    writeHeader(stream, severity, file, line);
}

SentryLogger& SentryLogger::operator<<(logging::LogStream&& joined) {
    log = std::move(joined);
    attached = true;
    // Discards the header written by the constructor; the log line brings its own, and the text
    // would otherwise carry two.
    stream.str({});
    stream.clear();
    return *this;
}

SentryLogger::~SentryLogger() {
    SentryClient* client = currentClient();
    if (!client)
        return;
    // The log line is read only now, when all insertions are done, and before the member `log` is
    // itself destroyed.
    if (attached)
        stream << joinedText(log);
    if (stream.good()) {
        const std::string text = stream.str();
        if (!text.empty())
            client->captureError(text);
    }
}

SentryBreadCrumb::SentryBreadCrumb() {
    stream.setstate(std::ios::badbit);
}

SentryBreadCrumb::SentryBreadCrumb(details::Severity severity, std::string_view file, std::uint32_t line,
                                   details::Category category, std::string_view type) {
    writeHeader(stream, severity, file, line);
    // The record takes the service's lowercase text ("warning"), while the header above uses the
    // enumerator's name ("Warning").
    record.level = std::string(details::severityText(severity));
    record.category = std::string(details::categoryText(category));
    record.type = std::string(type);
    // Taken when the statement begins, so slow insertions do not shift the breadcrumb's time.
    record.timestamp = secondsSinceEpoch();
}

SentryBreadCrumb& SentryBreadCrumb::operator<<(logging::LogStream&& joined) {
    log = std::move(joined);
    attached = true;
    stream.str({});
    stream.clear();
    return *this;
}

SentryBreadCrumb::~SentryBreadCrumb() {
    SentryClient* client = currentClient();
    if (!client)
        return;
    if (attached)
        stream << joinedText(log);
    if (stream.good()) {
        std::string text = stream.str();
        if (!text.empty()) {
            record.message = std::move(text);
            client->addBreadCrumb(std::move(record));
        }
    }
}

SentryBreadCrumb logBreadCrumb(details::Severity severity, std::string_view file, std::uint32_t line,
                               details::Category category, std::string_view type) {
    if (severity == details::Severity::Debug)
        return SentryBreadCrumb();
    // Both returns build the object directly in the caller's place. A named local would need a
    // copy or move, which the class does not allow, and every extra object would run the recording
    // destructor.
    return SentryBreadCrumb(severity, file, line, category, type);
}

SentryLogger logMessage(details::Severity severity, std::string_view file, std::uint32_t line) {
    if (severity == details::Severity::Debug)
        return SentryLogger();
    return SentryLogger(severity, file, line);
}

} // namespace sentry
