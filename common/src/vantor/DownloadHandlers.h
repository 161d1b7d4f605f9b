#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "filesystem/filesystem.h"
#include "utils/ThreadPool.h"
#include "vantor/UpdateSolution.h"

namespace tarnex::net {
struct NetRequest;
} // namespace tarnex::net

namespace vantor {

// A download at least this long is worth resuming when an interrupted run left part of it;
// an LZMA one then stays a stream in staging (its decoder state cannot be resumed) and is
// decoded when it is installed. Shorter ones are decoded as they arrive; with a
// StagingWriter, they are kept in memory until they are whole and the writer stores them.
constexpr std::uint64_t kResumableDownloadSize = 1 << 20;

// Worker threads that decode, check and write the short downloads of an update, and decode
// the long LZMA streams to check them, so that the network thread only receives: with many
// small files, creating them and decoding them is most of the work. The destructor finishes
// every task handed to it.
class StagingWriter {
public:
    explicit StagingWriter(int threads);
    ~StagingWriter();
    StagingWriter(const StagingWriter&) = delete;
    StagingWriter& operator=(const StagingWriter&) = delete;

    threadpool::Executer pool;
};

// (download index, bytes so far, total bytes), called on the network queue's worker thread.
using VantorDownloadProgress = std::function<void(std::int32_t, std::int64_t, std::int64_t)>;

// The request that fetches one content to op.destination through `fs` (which must outlive
// the request), verified against its digest; a delivery longer than op.size fails that
// attempt. LZMA content is decoded as it arrives, held to op.file_size and checked against
// op.file_sha1; decode: the file holds the decoded bytes, else the stream as it came. With a
// writer, a short download is kept in memory until it is whole and verified, then stored by
// the writer, and a long LZMA stream is decoded to be checked by the writer once it is whole,
// off the network thread. `staged` (when given) gets whether the content reached staging.
// Empty for an encoding other than raw and lzma.
std::shared_ptr<tarnex::net::NetRequest> make_download_operation(tarnex::filesystem::base_filesystem& fs,
                                                                 const vantor::download_operation& op,
                                                                 std::int32_t index, VantorDownloadProgress progress,
                                                                 bool decode, StagingWriter* writer = nullptr,
                                                                 std::future<bool>* staged = nullptr);

// The request that collects a release manifest into `output`, verified against its SHA-1
// (and its SHA-256 when the product manifest's signature gave one);
// an attempt that delivers more than maximumSize bytes (when given) fails there. `output`
// is cleared before each retry, so the caller never sees a mixture of attempts. It must
// outlive the request.
std::shared_ptr<tarnex::net::NetRequest> make_manifest_request(const std::string& url, const std::string& expectedSha1,
                                                               std::optional<std::uint64_t> maximumSize,
                                                               std::string& output,
                                                               VantorDownloadProgress progress,
                                                               std::optional<std::string> expectedSha256 = {});

} // namespace vantor
