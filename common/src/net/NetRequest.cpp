#include "net/NetRequest.h"

#include <algorithm>
#include <string_view>

namespace tarnex::net {

namespace {

// The host of an "http://" or "https://" URL (scheme in lower case): after an optional
// user part, which ends at the last '@' before the first '/' or ':', up to that '/' or ':'.
// No host when it is empty or a line break follows it. One pass without recursion, so a
// URL of any length is safe.
std::string extractHost(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return {};
    const size_t runEnd = std::min(rest.find_first_of("/:"), rest.size());
    if (runEnd == 0 || rest.find_first_of("\r\n", runEnd) != std::string_view::npos)
        return {};
    std::string_view run = rest.substr(0, runEnd);
    // The user part needs a character before its '@', the host one after it.
    if (run.size() >= 3) {
        const size_t at = run.substr(1, run.size() - 2).rfind('@');
        if (at != std::string_view::npos)
            run.remove_prefix(at + 2);
    }
    return std::string(run);
}

} // namespace

NetRequest::NetRequest(std::string u) : url(std::move(u)), host(extractHost(url)) {}

void NetRequest::setHandler(std::shared_ptr<NetHandler> h) { handler = std::move(h); }

std::shared_ptr<NetHandler> NetRequest::getHandler() const { return handler; }

void NetRequest::setContentType(const std::string& type) { headers["Content-Type"] = type; }

const std::string& NetRequest::getHost() const { return host; }

const std::string& NetRequest::getDescription() const { return describeByHost ? host : url; }

std::string NetRequest::debugGetRequestString() const {
    std::string out;
    for (const auto& [name, value] : headers) {
        if (name.empty() || value.empty())
            continue;
        out += name;
        out += ':';
        out += value;
        out += '\n';
    }
    out += '\n';
    out += body;
    return out;
}

NetHandler::~NetHandler() = default;

std::int32_t NetHandler::finish(NetRequest* request) { return request->status == RequestStatus::Success ? 0 : 1; }

std::int32_t NetHandler::write(NetRequest*, const char*, std::size_t) { return 0; }

void NetHandler::progress(NetRequest*, long long, long long) {}

std::int32_t RetryHandler::finish(NetRequest* request) {
    if (request->status != RequestStatus::Success && retries < maxRetries) {
        ++retries;
        reset();
        return 2;
    }
    return NetHandler::finish(request);
}

std::int32_t SaveToString::write(NetRequest*, const char* data, std::size_t size) {
    if (exceeded || output->size() > maxSize || size > maxSize - output->size()) {
        exceeded = true;
        return 1;
    }
    output->append(data, size);
    return 0;
}

void SaveToString::reset() {
    output->clear();
    exceeded = false;
}

} // namespace tarnex::net
