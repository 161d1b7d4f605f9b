#pragma once

#include <cstdint>
#include <functional>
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

// A download at least this long is worth resuming when an interrupted run left part of it:
// an LZMA one is kept as the stream until it is whole (its decoder state cannot be resumed),
// then decoded once into its staging file. Shorter ones are decoded as they arrive; with a
// StagingWriter, they are kept in memory until they are whole and the writer stores them.
constexpr std::uint64_t kResumableDownloadSize = 1 << 20;

// Worker threads that decode, check and write the short downloads of an update, and decode
// the long LZMA streams into their staging files, so that the network thread only receives:
// with many small files, creating them and decoding them is most of the work. The destructor
// finishes every task handed to it.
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

// Called once per download when it is done with: whether the content reached staging and,
// when not, why its last attempt failed. Called on the network queue's worker thread or on a
// writer thread; after it the request's handler calls nothing any more.
using StagedCallback = std::function<void(bool staged, const std::string& why)>;

// Whether a download made with a StagingWriter is kept in memory until it is whole.
inline bool heldInMemory(std::uint64_t downloadSize) { return downloadSize < kResumableDownloadSize; }

// The request that fetches one content to op.destination through `fs` (which must outlive
// the request), verified against its digest; a delivery longer than op.size fails that
// attempt. LZMA content is decoded as it arrives, held to op.file_size and checked against
// op.file_sha1; decode: the file holds the decoded bytes, else the stream as it came. With a
// writer, a short download is kept in memory until it is whole and verified, then stored by
// the writer, and a long LZMA one with decode is kept as its stream beside the destination
// (op.destination + ".lzma", resumable) until it is whole, then decoded by the writer into
// the destination, off the network thread, and the stream removed. `onStaged` (when given)
// hears how the download ended. Empty for an encoding other than raw and lzma.
std::shared_ptr<tarnex::net::NetRequest> make_download_operation(tarnex::filesystem::base_filesystem& fs,
                                                                 const vantor::download_operation& op,
                                                                 std::int32_t index, VantorDownloadProgress progress,
                                                                 bool decode, StagingWriter* writer = nullptr,
                                                                 StagedCallback onStaged = {});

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
