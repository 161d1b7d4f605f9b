#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vantor/UpdateSolution.h"

namespace tarnex::net {
struct NetRequest;
} // namespace tarnex::net

// (download index, bytes so far, total bytes), called on the network queue's worker thread.
using VantorDownloadProgress = std::function<void(std::int32_t, std::int64_t, std::int64_t)>;

// The request that fetches one content to op.destination, verified against its digest; a
// delivery longer than op.size fails that attempt. LZMA content is decoded as it arrives,
// held to op.file_size and checked against op.file_sha1; decode: the file holds the decoded
// bytes, else the stream as it came. Empty for an encoding other than raw and lzma.
std::shared_ptr<tarnex::net::NetRequest> make_download_operation(const vantor::download_operation& op,
                                                                 std::int32_t index,
                                                                 VantorDownloadProgress progress, bool decode);

// The request that collects a release manifest into `output`, verified against its SHA-1;
// an attempt that delivers more than maximumSize bytes (when given) fails there. `output`
// is cleared before each retry, so the caller never sees a mixture of attempts. It must
// outlive the request.
std::shared_ptr<tarnex::net::NetRequest> make_manifest_request(const std::string& url, const std::string& expectedSha1,
                                                               std::optional<std::uint64_t> maximumSize,
                                                               std::string& output,
                                                               VantorDownloadProgress progress);
