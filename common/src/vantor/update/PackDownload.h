#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "net/NetRequest.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/Packs.h"
#include "vantor/UpdateEntry.h"
#include "vantor/UpdateSolution.h"

namespace tarnex::net {
class NetQueue;
} // namespace tarnex::net

namespace vantor {

// Receives one span of a pack and splits it as it arrives by the offsets of its pieces. Each
// needed piece goes, byte for byte, to the handler a single short download of that content
// has (make_download_operation with the writer), and at the end of an attempt that the server
// answered with success it is handed over as that download's end, so it is checked and staged
// exactly as that download would be: digest and size of the object, decoded LZMA checked against the file,
// stored by the writer under the same staging name. Bytes between the pieces are skipped. A
// server that ignores the range and sends the whole pack is read from offset 0. A transfer
// cut short is retried from the first piece not yet handed over; a piece that fails its
// check, and the pieces a failed transfer did not bring, are simply not staged.
class PackSplitter : public tarnex::net::NetHandler {
public:
    // `downloads` must outlive the splitter; `delivered` is called on the network thread
    // with the download of each piece handed over.
    PackSplitter(tarnex::filesystem::base_filesystem& fs, PackFetch fetch,
                 const std::vector<download_operation>& downloads, StagingWriter& writer,
                 std::function<void(std::size_t)> delivered);
    ~PackSplitter() override;

    std::int32_t finish(tarnex::net::NetRequest* request) override;
    std::int32_t write(tarnex::net::NetRequest* request, const char* data, std::size_t size) override;

    // Once the request is done: the downloads that reached staging, after the writer's work
    // on them. Called once.
    std::vector<std::size_t> stagedDownloads();
    const PackFetch& fetch() const { return fetch_; }
    std::int32_t attempts() const { return retries_ + 1; }

private:
    struct Handed {
        std::size_t download;
        std::shared_ptr<tarnex::net::NetRequest> request;  // the writer uses it until staged is ready
        std::future<bool> staged;
    };

    void openPiece(const PackPiece& piece);
    // The piece is whole; it waits in whole_ until the attempt's status is known.
    void closePiece();
    // At the end of an attempt: the whole pieces go to their handlers when the server
    // answered with success, else they are dropped.
    void handOver(bool answered);
    void abandonPiece();
    // The Range header asking for the span from the first piece not yet handed over.
    void askFromNextPiece(tarnex::net::NetRequest& request) const;

    tarnex::filesystem::base_filesystem& fs_;
    const PackFetch fetch_;
    const std::vector<download_operation>& downloads_;
    StagingWriter& writer_;
    std::function<void(std::size_t)> delivered_;

    // All touched by the network thread only, until the request is done.
    std::size_t next_ = 0;           // the first piece not yet handed over
    std::uint64_t position_ = 0;     // offset in the pack of the next byte to arrive
    bool started_ = false;           // the current attempt has delivered its first byte
    bool inPiece_ = false;           // position_ lies inside piece next_, whose first byte has come
    std::shared_ptr<tarnex::net::NetRequest> piece_;  // its single download's request; empty when it failed
    std::future<bool> pieceStaged_;
    std::vector<Handed> whole_;   // pieces of the current attempt, not yet handed over
    std::vector<Handed> handed_;
    std::int32_t retries_ = 0;
};

// Receives a solid pack whole (a stream cannot be decoded from the middle) and only holds its
// bytes on the network thread. A transfer cut short continues by range from the bytes already
// held (a server that ignores the range sends them again from the first). Once the answer
// ended with success, a writer thread checks the pack's SHA-1 and size, decodes it, splits the
// decoded bytes by the entries, and stages each needed content as a single raw download of the
// file would be: its SHA-1 and size checked, stored under the same staging name by the same
// handler. A broken stream stops the split there; what was not staged is left to single downloads.
class SolidPackReceiver : public tarnex::net::NetHandler {
public:
    // `downloads` must outlive the receiver; `delivered` is called on the network thread
    // with each needed download once the whole pack has arrived.
    SolidPackReceiver(tarnex::filesystem::base_filesystem& fs, PackFetch fetch,
                      const std::vector<download_operation>& downloads, StagingWriter& writer,
                      std::function<void(std::size_t)> delivered);
    ~SolidPackReceiver() override;

    std::int32_t finish(tarnex::net::NetRequest* request) override;
    std::int32_t write(tarnex::net::NetRequest* request, const char* data, std::size_t size) override;

    // Once the request is done: the downloads that reached staging, after the writer's work.
    // Called once.
    std::vector<std::size_t> stagedDownloads();
    const PackFetch& fetch() const { return fetch_; }

private:
    // On a writer thread: checks, decodes and stages the pack held in body_.
    std::vector<std::size_t> stage();

    tarnex::filesystem::base_filesystem& fs_;
    const PackFetch fetch_;
    const std::vector<download_operation>& downloads_;
    StagingWriter& writer_;
    std::function<void(std::size_t)> delivered_;

    std::string body_;             // the pack so far; the network thread's until the writer takes it
    bool started_ = false;         // the current attempt has delivered its first byte
    std::int32_t retries_ = 0;
    std::future<std::vector<std::size_t>> staged_;  // the writer's work, once the pack has arrived
};

// The request for one solid pack, whole; its handler is `receiver`.
std::shared_ptr<tarnex::net::NetRequest> make_solid_pack_request(std::shared_ptr<SolidPackReceiver> receiver);

// The request for one span of a pack; its handler is `splitter`.
std::shared_ptr<tarnex::net::NetRequest> make_pack_request(std::shared_ptr<PackSplitter> splitter);

namespace update {

// Stages through packs what they can give of the downloads not yet `staged`, before the
// single downloads, and marks each one staged; returns how many. The pack index of each
// entry's release manifest is fetched only when packIndexWorthFetching says so for the
// release's `releaseFiles`; a missing, unreadable or oversized index costs one log line, and
// whatever packs do not bring is left for the single downloads. `delivered` is called on the
// network thread with each download handed over from a pack.
std::size_t stageFromPacks(tarnex::net::NetQueue& queue, tarnex::filesystem::base_filesystem& fs,
                           const std::vector<UpdateEntry>& entries, std::size_t releaseFiles, std::int64_t timeoutMs,
                           const std::vector<download_operation>& downloads, std::vector<bool>& staged,
                           StagingWriter& writer, const std::function<void(std::size_t)>& delivered);

} // namespace update

} // namespace vantor
