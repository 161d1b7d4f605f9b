#include "update/ProductManifestFetch.h"

#include "config/BootstrapConfig.h"
#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "sentry/SentryAPI.h"
#include "tasks/UpdateTasks.h"
#include "utils/Settings.h"

#include <charconv>
#include <ctime>
#include <future>
#include <map>
#include <memory>

namespace fs = tarnex::filesystem;

namespace {

// Why the product manifest did not arrive, for the log and the error report.
std::string describeFailure(const tarnex::net::NetRequest& request, const tarnex::net::SaveToString& body,
                            std::uint64_t maximumSize, std::int64_t timeoutMs) {
    if (body.exceededMaxSize())
        return "the answer is larger than " + std::to_string(maximumSize) + " bytes";
    // The handler's verdict replaces the transfer's status; the library's text still tells.
    if (request.status == tarnex::net::RequestStatus::TimedOut ||
        request.errorText.find("timed out") != std::string::npos)
        return "no complete answer within " + std::to_string(timeoutMs / 1000) + " s";
    if (request.responseCode >= 400)
        return "HTTP status " + std::to_string(request.responseCode);
    return request.errorText.empty() ? "status " + std::to_string(static_cast<int>(request.status)) : request.errorText;
}

// Keeps the transfer's own verdict, which the handler's replaces in the request.
class ManifestCollector final : public tarnex::net::SaveToString {
public:
    using SaveToString::SaveToString;
    std::int32_t finish(tarnex::net::NetRequest* request) override {
        transferStatus = request->status;
        return SaveToString::finish(request);
    }
    tarnex::net::RequestStatus transferStatus = tarnex::net::RequestStatus::Pending;
};

// Whether a failed request never reached the service, and why; from the transfer's status
// and, where that is only "failed", the library's text.
ServiceUnreachable unreachableBecause(tarnex::net::RequestStatus transfer,
                                                      const tarnex::net::NetRequest& request) {
    using tarnex::net::RequestStatus;
    using Unreachable = ServiceUnreachable;
    const auto says = [&request](const char* text) { return request.errorText.find(text) != std::string::npos; };
    if (transfer == RequestStatus::NoNetwork || says("Network is unreachable") || says("No route to host"))
        return Unreachable::NoNetwork;
    if (transfer == RequestStatus::DnsFailure || says("Could not resolve"))
        return Unreachable::AddressNotFound;
    if (transfer == RequestStatus::TimedOut || says("timed out"))
        return Unreachable::NoAnswer;
    if (says("Failed to connect") || says("Couldn't connect") || says("Connection refused"))
        return Unreachable::ConnectionFailed;
    return Unreachable::None;
}

// The last signature sequence accepted per product-manifest URL, in the data folder: lines of
// "<sequence> <URL>". Kept per URL so that changing channel does not look like a rollback.
constexpr const char* sequenceFileName = "manifest.sequence";

std::map<std::string, std::uint64_t> readAcceptedSequences(const fs::path& file) {
    std::map<std::string, std::uint64_t> sequences;
    fs::posix_filesystem filesystem;
    std::error_code ec;
    fs::file_handle handle = filesystem.open_file(file, "rb", ec);
    if (ec)
        return sequences;
    std::string content;
    filesystem.read_file(handle, content, 1024 * 1024, ec);
    filesystem.close_file(handle, ec);
    for (std::size_t start = 0; start < content.size();) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        std::uint64_t sequence = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), sequence);
        if (error == std::errc() && rest < line.data() + line.size() && *rest == ' ')
            sequences[std::string(rest + 1, line.data() + line.size())] = sequence;
    }
    return sequences;
}

// One text asked of the service within the manifest limits; the request is queued at once.
struct TextRequest {
    TextRequest(tarnex::net::NetQueue& queue, const std::string& url, std::uint64_t maxBytes, std::int64_t timeoutMs)
        : request(std::make_shared<tarnex::net::NetRequest>(url)),
          collector(std::make_shared<ManifestCollector>(body, 0, maxBytes)), done(request->done.get_future()),
          maxBytes(maxBytes), timeoutMs(timeoutMs) {
        request->setHandler(collector);
        request->timeoutMs = timeoutMs;
        queue.queue_action(request);
    }
    TextRequest(const TextRequest&) = delete;
    TextRequest& operator=(const TextRequest&) = delete;
    // The handler writes into `body` until the request is done.
    ~TextRequest() { wait(); }

    void wait() {
        if (done.valid())
            done.wait();
    }
    // Empty when it arrived, else why not.
    std::string failure() {
        wait();
        if (request->status == tarnex::net::RequestStatus::Success)
            return {};
        return describeFailure(*request, *collector, maxBytes, timeoutMs);
    }

    std::string body;
    std::shared_ptr<tarnex::net::NetRequest> request;
    std::shared_ptr<ManifestCollector> collector;
    std::future<void> done;
    std::uint64_t maxBytes;
    std::int64_t timeoutMs;
};

// Checks the product manifest against its signature ("<URL>.sig") and records its sequence;
// the signed statement when it is accepted, else nothing (the refusal is logged).
std::optional<vantor::SignedStatement> verifiedStatement(TextRequest& signatureRequest, const Settings& settings,
                                                         const std::string& manifestUrl, const std::string& channel,
                                                         const std::string& body) {
    auto refuse = [&](const std::string& why) -> std::optional<vantor::SignedStatement> {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The product manifest " << manifestUrl << " is refused: " << why << ".";
        SENTRY_EVENT_LOG(Error) << "Launcher manifest signature was not accepted while checking for updates.";
        return std::nullopt;
    };
    if (std::string failure = signatureRequest.failure(); !failure.empty())
        return refuse("its signature " + signatureRequest.request->url + " did not arrive: " + failure);
    const std::string& signature = signatureRequest.body;

    const fs::path sequenceFile = settings.workDir / fs::path::fromAbstractPath(sequenceFileName);
    std::map<std::string, std::uint64_t> accepted = readAcceptedSequences(sequenceFile);
    const auto last = accepted.find(manifestUrl);
    const vantor::SignatureVerdict verdict = vantor::verifyProductManifest(
        body, signature, BootstrapBuildConfig.manifestPublicKeys, channel,
        static_cast<std::uint64_t>(std::time(nullptr)),
        last == accepted.end() ? std::nullopt : std::optional<std::uint64_t>(last->second));
    if (!verdict.accepted)
        return refuse(verdict.refusal);
    SENTRY_BREADCRUMB_LOG(Info, Update) << "The product manifest is signed by trusted key " << verdict.keyIndex + 1
                                     << " (sequence " << verdict.statement.sequence << ").";
    if (last == accepted.end() || last->second != verdict.statement.sequence) {
        accepted[manifestUrl] = verdict.statement.sequence;
        std::string content;
        for (const auto& [url, sequence] : accepted)
            content += std::to_string(sequence) + " " + url + "\n";
        // Not fatal: the manifest is genuine, only the guard against a later rollback is weaker.
        if (!writeFileDurably(sequenceFile, content, "the accepted manifest sequence"))
            SENTRY_BREADCRUMB_LOG(Warning, Update) << "The accepted sequence could not be kept in " << sequenceFile << ".";
    }
    return verdict.statement;
}

} // namespace

std::string productManifestUrl(const std::string& buildUrl, const std::string& channel) {
    if (channel == vantor::kDefaultChannel)
        return buildUrl;
    return vantor::getManifestUrlForChannel("launcher", buildUrl, channel);
}

FetchedProductManifest fetchProductManifest(tarnex::net::NetQueue& queue, const Settings& settings,
                                            const std::string& manifestUrl, const std::string& channel,
                                            const std::function<void()>& whileWaiting) {
    FetchedProductManifest fetched;
    // With trusted keys built in, nothing is decided on a manifest they did not sign. The
    // signature is asked for together with the manifest: asking only once the manifest has
    // arrived would cost one more round trip on every start.
    const bool verifying = !BootstrapBuildConfig.manifestPublicKeys.empty();
    // Besides the rule against stalled transfers: a server that trickles without end must
    // not hold the start.
    TextRequest manifest(queue, manifestUrl, settings.productManifestMaxBytes, settings.manifestTimeoutMs);
    std::optional<TextRequest> signature;
    if (verifying)
        signature.emplace(queue, manifestUrl + ".sig", vantor::kSignatureMaxBytes, settings.manifestTimeoutMs);
    if (whileWaiting && manifest.done.wait_for(productManifestSlowDelay) != std::future_status::ready)
        whileWaiting();
    manifest.wait();
    const tarnex::net::NetRequest& request = *manifest.request;
    const std::string& body = manifest.body;
    if (request.status != tarnex::net::RequestStatus::Success) {
        // Not needed any more; stopped rather than waited for to its end.
        if (signature)
            signature->request->abort = 1;
        if (!manifest.collector->exceededMaxSize() && request.responseCode < 400)
            fetched.unreachable = unreachableBecause(manifest.collector->transferStatus, request);
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The product manifest " << manifestUrl << " did not arrive: "
                                             << manifest.failure() << ".";
        SENTRY_EVENT_LOG(Error) << "Could not get manifest from vantor backend.";
        return fetched;
    }
    if (verifying) {
        fetched.statement = verifiedStatement(*signature, settings, manifestUrl, channel, body);
        if (!fetched.statement)
            return fetched;
    }
    std::optional<vantor::product> product = vantor::product::fromVantorManifestContents(body);
    if (!product) {
        SENTRY_EVENT_LOG(Error) << "Launcher manifest was not valid while checking for updates.";
        return fetched;
    }
    // Every release manifest it names must be covered by the statement.
    if (fetched.statement) {
        if (const std::optional<std::string> unsignedUrl =
                vantor::firstUnsignedReleaseManifest(product->manifest, *fetched.statement)) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The product manifest " << manifestUrl << " is refused: its release manifest "
                                                 << *unsignedUrl << " has no signed SHA-256.";
            SENTRY_EVENT_LOG(Error) << "Launcher manifest signature was not accepted while checking for updates.";
            return fetched;
        }
    }
    fetched.product = std::move(product);
    return fetched;
}
