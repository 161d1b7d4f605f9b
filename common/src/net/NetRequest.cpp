#include "net/NetRequest.h"

#include <regex>

namespace tarnex::net {

namespace {

std::string extractHost(const std::string& url) {
    static const std::regex hostPattern("https?://([^/:]+@)?([^/:]+).*");
    std::smatch match;
    if (std::regex_match(url, match, hostPattern))
        return match[2].str();
    return {};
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
    output->append(data, size);
    return 0;
}

void SaveToString::reset() { output->clear(); }

} // namespace tarnex::net
