#include "vantor/update/PackDownload.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "sentry/SentryAPI.h"
#include "utils/StringUtils.h"
#include "net/NetQueue.h"
#include "vantor/LZMADecoder.h"
#include "vantor/SHA1.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::net::NetRequest;
using tarnex::net::RequestStatus;

namespace vantor {

namespace {

constexpr std::int32_t kMaxRetries = 3;

// Where the body of an answer starts in the pack: the first offset of its Content-Range, or
// 0 when there is none (the whole pack, from a server that ignores ranges).
std::optional<std::uint64_t> bodyStart(const NetRequest& request) {
    for (const auto& [name, value] : request.responseHeaders) {
        if (util::toLower(name) != "content-range")
            continue;
        // "bytes <first>-<last>/<size>"
        if (value.rfind("bytes ", 0) != 0)
            return std::nullopt;
        const char* digits = value.c_str() + 6;
        char* end = nullptr;
        errno = 0;
        const unsigned long long first = std::strtoull(digits, &end, 10);
        if (end == digits || *end != '-' || errno != 0)
            return std::nullopt;
        return first;
    }
    return 0;
}

} // namespace

PackSplitter::PackSplitter(base_filesystem& fs, PackFetch fetch, const std::vector<download_operation>& downloads,
                           StagingWriter& writer, std::function<void(std::size_t)> delivered)
    : fs_(fs), fetch_(std::move(fetch)), downloads_(downloads), writer_(writer), delivered_(std::move(delivered)) {}

PackSplitter::~PackSplitter() {
    // The writer may still use a handed piece's request until that piece is staged.
    for (Handed& handed : handed_)
        if (handed.staged.valid())
            handed.staged.wait();
}

void PackSplitter::openPiece(const PackPiece& piece) {
    const download_operation& op = downloads_[piece.download];
    // The handler says once how the piece ended: staged, or not (also when it is dropped).
    auto staged = std::make_shared<std::promise<bool>>();
    pieceStaged_ = staged->get_future();
    piece_ = make_download_operation(fs_, op, static_cast<std::int32_t>(piece.download), {},
                                     update::decodedOnArrival(op), &writer_,
                                     [staged](bool ok, const std::string&) { staged->set_value(ok); });
    inPiece_ = true;
}

void PackSplitter::closePiece() {
    if (piece_)
        whole_.push_back({fetch_.pieces[next_].download, std::move(piece_), std::move(pieceStaged_)});
    abandonPiece();
    ++next_;
}

void PackSplitter::handOver(bool answered) {
    for (Handed& piece : whole_) {
        if (!answered)
            continue;  // dropping its request reports it not staged
        // Its handler takes the piece as the end of a successful single download.
        piece.request->status = RequestStatus::Success;
        if (piece.request->getHandler()->finish(piece.request.get()) == 0) {
            if (delivered_)
                delivered_(piece.download);
            handed_.push_back(std::move(piece));
        }
    }
    whole_.clear();
}

void PackSplitter::abandonPiece() {
    // Dropping a piece's request drops its handler, which reports it not staged.
    piece_.reset();
    pieceStaged_ = {};
    inPiece_ = false;
}

void PackSplitter::askFromNextPiece(NetRequest& request) const {
    request.headers["Range"] =
        "bytes=" + std::to_string(fetch_.pieces[next_].offset) + "-" + std::to_string(fetch_.end - 1);
}

std::int32_t PackSplitter::write(NetRequest* request, const char* data, std::size_t size) {
    if (!started_) {
        const std::optional<std::uint64_t> start = bodyStart(*request);
        if (!start || *start > fetch_.pieces[next_].offset)
            return 1;
        started_ = true;
        position_ = *start;
    }
    while (size > 0) {
        // Everything needed has come; what follows (the rest of a whole pack) is not read.
        if (next_ == fetch_.pieces.size())
            return 1;
        const PackPiece& piece = fetch_.pieces[next_];
        if (position_ < piece.offset) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.offset - position_));
            data += skip;
            size -= skip;
            position_ += skip;
            continue;
        }
        if (!inPiece_)
            openPiece(piece);
        const std::uint64_t pieceEnd = piece.offset + piece.length;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, pieceEnd - position_));
        if (piece_ && piece_->getHandler()->write(piece_.get(), data, take) != 0) {
            // The rest of this piece is skipped; it is fetched singly.
            piece_.reset();
            pieceStaged_ = {};
        }
        data += take;
        size -= take;
        position_ += take;
        if (position_ == pieceEnd)
            closePiece();
    }
    return 0;
}

std::int32_t PackSplitter::finish(NetRequest* request) {
    // A piece cut in the middle starts again from its first byte, if at all.
    if (inPiece_)
        abandonPiece();
    started_ = false;
    // The status is known only now: the pieces of an error page (which may be any bytes) are
    // never handed over, even though each would be checked.
    handOver(request->responseCode > 0 && request->responseCode < 400);
    if (next_ == fetch_.pieces.size())
        return 0;
    // Cut short, or an answer that ended early: the rest by range, unless the server refused.
    const bool refused = request->status == RequestStatus::Success || request->responseCode >= 400;
    if (refused || retries_ >= kMaxRetries) {
        if (request->errorText.empty())
            request->errorText = request->responseCode >= 400
                                     ? "HTTP status " + std::to_string(request->responseCode)
                                     : "the answer ended after " + std::to_string(next_) + " of " +
                                           std::to_string(fetch_.pieces.size()) + " pieces";
        return 1;
    }
    ++retries_;
    SENTRY_BREADCRUMB_LOG(Info, Update) << "The pack " << fetch_.url << " stopped after " << next_ << " of "
                                        << fetch_.pieces.size() << " pieces; asking for the rest.";
    askFromNextPiece(*request);
    return 2;
}

std::vector<std::size_t> PackSplitter::stagedDownloads() {
    std::vector<std::size_t> staged;
    for (Handed& handed : handed_) {
        if (handed.staged.valid() && handed.staged.get())
            staged.push_back(handed.download);
    }
    handed_.clear();
    return staged;
}

std::shared_ptr<NetRequest> make_pack_request(std::shared_ptr<PackSplitter> splitter) {
    auto request = std::make_shared<NetRequest>(splitter->fetch().url);
    // A span that is the whole pack is asked for as a range too: the answer says where it starts.
    request->headers["Range"] = "bytes=" + std::to_string(splitter->fetch().first) + "-" +
                                std::to_string(splitter->fetch().end - 1);
    request->setHandler(std::move(splitter));
    return request;
}

SolidPackReceiver::SolidPackReceiver(base_filesystem& fs, PackFetch fetch,
                                     const std::vector<download_operation>& downloads, StagingWriter& writer,
                                     std::function<void(std::size_t)> delivered)
    : fs_(fs), fetch_(std::move(fetch)), downloads_(downloads), writer_(writer), delivered_(std::move(delivered)) {}

SolidPackReceiver::~SolidPackReceiver() {
    // The writer's task uses this object until it is done.
    if (staged_.valid())
        staged_.wait();
}

std::int32_t SolidPackReceiver::write(NetRequest* request, const char* data, std::size_t size) {
    if (!started_) {
        const std::optional<std::uint64_t> start = bodyStart(*request);
        if (!start || *start > body_.size())
            return 1;
        // A server that ignores the range sends the pack again from its first byte.
        body_.resize(static_cast<std::size_t>(*start));
        started_ = true;
    }
    if (size > fetch_.packSize - body_.size())
        return 1;
    if (body_.capacity() < fetch_.packSize)
        body_.reserve(static_cast<std::size_t>(fetch_.packSize));
    body_.append(data, size);
    return 0;
}

std::int32_t SolidPackReceiver::finish(NetRequest* request) {
    started_ = false;
    const bool answered = request->responseCode > 0 && request->responseCode < 400;
    if (request->status == RequestStatus::Success && answered && body_.size() == fetch_.packSize) {
        if (delivered_)
            for (const PackPiece& piece : fetch_.pieces)
                delivered_(piece.download);
        staged_ = writer_.pool.addTask([this] { return stage(); }, 0);
        return 0;
    }
    // Cut short: the rest by range, unless the server refused or ended the answer itself.
    const bool refused = request->status == RequestStatus::Success || request->responseCode >= 400;
    if (refused || retries_ >= kMaxRetries) {
        if (request->errorText.empty() || request->status == RequestStatus::Success)
            request->errorText = request->responseCode >= 400
                                     ? "HTTP status " + std::to_string(request->responseCode)
                                     : "the answer ended after " + std::to_string(body_.size()) + " of " +
                                           std::to_string(fetch_.packSize) + " bytes";
        body_ = {};
        return 1;
    }
    ++retries_;
    SENTRY_BREADCRUMB_LOG(Info, Update) << "The pack " << fetch_.url << " stopped after " << body_.size() << " of "
                                        << fetch_.packSize << " bytes; asking for the rest.";
    request->headers["Range"] = "bytes=" + std::to_string(body_.size()) + "-" + std::to_string(fetch_.packSize - 1);
    return 2;
}

std::vector<std::size_t> SolidPackReceiver::stage() {
    const std::string body = std::move(body_);
    body_ = {};
    std::vector<std::size_t> staged;
    SHA1 sha;
    sha.update(body);
    if (const std::string actual = sha.final(); actual != fetch_.packSha1) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The pack " << fetch_.url << " has SHA-1 " << actual
                                             << " where its index has " << fetch_.packSha1 << ".";
        return staged;
    }
    // The decoder allocates the dictionary the stream declares (bytes 1 to 4 of its header):
    // a pack may not make it larger than the decoded bound.
    constexpr std::size_t kHeaderSize = 13;
    std::uint64_t dictionary = 0;
    for (std::size_t i = 4; i >= 1 && body.size() >= kHeaderSize; --i)
        dictionary = (dictionary << 8) | static_cast<unsigned char>(body[i]);
    if (body.size() < kHeaderSize || dictionary > kSolidPackMaxDecodedSize) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The pack " << fetch_.url << " has no LZMA header or a dictionary"
                                             << " larger than " << kSolidPackMaxDecodedSize << " bytes.";
        return staged;
    }

    // Each needed content is handed, byte for byte, to the handler of a single raw download
    // of the file, which checks it and stores it under the file's staging name.
    std::size_t next = 0;
    std::uint64_t position = 0;
    std::shared_ptr<NetRequest> piece;
    // Without a writer the handler stores the piece within its finish, on this thread.
    bool pieceStaged = false;
    auto closePiece = [&] {
        piece->status = RequestStatus::Success;
        const bool checked = piece->getHandler()->finish(piece.get()) == 0;
        // Dropping the request drops its handler, which reports an unchecked piece not staged.
        piece.reset();
        if (checked && pieceStaged)
            staged.push_back(fetch_.pieces[next].download);
        pieceStaged = false;
        ++next;
    };
    LZMADecoder decoder([&](std::string_view decoded) {
        if (decoded.size() > fetch_.decodedSize - position)
            return false;
        while (!decoded.empty() && next < fetch_.pieces.size()) {
            const PackPiece& wanted = fetch_.pieces[next];
            if (position < wanted.offset) {
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(decoded.size(), wanted.offset - position));
                decoded.remove_prefix(skip);
                position += skip;
                continue;
            }
            if (!piece) {
                download_operation file = downloads_[wanted.download];
                file.compression = CompressionType::Raw;
                file.sha1 = file.file_sha1;
                file.size = file.file_size;
                piece = make_download_operation(fs_, file, static_cast<std::int32_t>(wanted.download), {}, false,
                                                nullptr, [&pieceStaged](bool ok, const std::string&) { pieceStaged = ok; });
            }
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(decoded.size(), wanted.offset + wanted.length - position));
            if (piece->getHandler()->write(piece.get(), decoded.data(), take) != 0)
                return false;
            decoded.remove_prefix(take);
            position += take;
            if (position == wanted.offset + wanted.length)
                closePiece();
        }
        position += decoded.size();
        return true;
    });
    const bool whole = decoder.write(body.data(), body.size()) && decoder.finish() && position == fetch_.decodedSize;
    // A piece the stream broke off in is not staged; its handler reports so while pieceStaged lives.
    piece.reset();
    if (!whole)
        SENTRY_BREADCRUMB_LOG(Error, Update) << "The pack " << fetch_.url << " is not a complete LZMA stream of "
                                             << fetch_.decodedSize << " bytes.";
    return staged;
}

std::vector<std::size_t> SolidPackReceiver::stagedDownloads() {
    if (!staged_.valid())
        return {};
    return staged_.get();
}

std::shared_ptr<NetRequest> make_solid_pack_request(std::shared_ptr<SolidPackReceiver> receiver) {
    auto request = std::make_shared<NetRequest>(receiver->fetch().url);
    request->setHandler(std::move(receiver));
    return request;
}

namespace update {

namespace {

// The pack index of one release manifest, or nothing (with why not).
std::optional<PackIndex> fetchPackIndex(tarnex::net::NetQueue& queue, const std::string& url, std::uint64_t maxBytes,
                                        std::int64_t timeoutMs, std::string& why) {
    std::string text;
    auto handler = std::make_shared<tarnex::net::SaveToString>(text, 0, static_cast<std::size_t>(maxBytes));
    auto request = std::make_shared<NetRequest>(url);
    request->timeoutMs = timeoutMs;
    request->setHandler(handler);
    runAndWait(queue, request);
    if (request->status != RequestStatus::Success) {
        why = handler->exceededMaxSize() ? "it has more than " + std::to_string(maxBytes) + " bytes"
                                         : failureOf(*request);
        return std::nullopt;
    }
    return readPackIndex(text, why);
}

} // namespace

std::size_t stageFromPacks(tarnex::net::NetQueue& queue, base_filesystem& fs, const std::vector<UpdateEntry>& entries,
                           std::size_t releaseFiles, std::int64_t timeoutMs,
                           const std::vector<download_operation>& downloads, std::vector<bool>& staged,
                           StagingWriter& writer, const std::function<void(std::size_t)>& delivered) {
    std::size_t small = 0;
    for (std::size_t i = 0; i < downloads.size(); ++i)
        if (!staged[i] && downloads[i].size < kPackedContentMaxSize)
            ++small;
    if (!packIndexWorthFetching(small, releaseFiles))
        return 0;

    std::vector<PackIndex> indexes;
    for (const UpdateEntry& entry : entries) {
        const std::string url = packIndexUrl(entry.manifestUrl);
        if (url.empty())
            continue;
        std::string why;
        if (std::optional<PackIndex> index = fetchPackIndex(queue, url, packIndexMaxBytes(releaseFiles), timeoutMs, why))
            indexes.push_back(std::move(*index));
        else
            SENTRY_BREADCRUMB_LOG(Info, Update) << "No packs from " << url << " (" << why
                                                << "); its contents are fetched one by one.";
    }
    std::vector<const PackIndex*> readable;
    for (const PackIndex& index : indexes)
        readable.push_back(&index);
    std::vector<PackFetch> fetches = planPackFetches(readable, downloads, staged);
    // The plan is all that is needed of the indexes.
    readable.clear();
    indexes.clear();
    indexes.shrink_to_fit();
    if (fetches.empty())
        return 0;

    // A few packs at a time, bounded by what they hold in memory: a span its pieces until its
    // answer has ended, a solid pack its compressed bytes and then, while it is decoded, a
    // dictionary as large as its stream. A few MiB in flight is far more than any link's
    // round trip needs; the first pack waited for is always asked for.
    constexpr std::size_t kPacksAhead = 8;
    constexpr std::uint64_t kBytesAhead = 24 * 1024 * 1024;
    std::vector<std::uint64_t> held(fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i)
        held[i] = fetches[i].solid ? fetches[i].packSize + fetches[i].decodedSize : fetches[i].end - fetches[i].first;
    std::uint64_t ahead = 0;
    struct Running {
        std::shared_ptr<PackSplitter> splitter;
        std::shared_ptr<SolidPackReceiver> solid;
        std::shared_ptr<NetRequest> request;
        std::future<void> done;
    };
    std::vector<Running> running(fetches.size());
    std::size_t pieces = 0;
    std::size_t stagedFromPacks = 0;
    std::size_t queued = 0;
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        for (; queued < fetches.size() && queued < i + kPacksAhead && (queued == i || ahead + held[queued] <= kBytesAhead);
             ++queued) {
            ahead += held[queued];
            pieces += fetches[queued].pieces.size();
            Running& r = running[queued];
            if (fetches[queued].solid) {
                r.solid = std::make_shared<SolidPackReceiver>(fs, std::move(fetches[queued]), downloads, writer, delivered);
                r.request = make_solid_pack_request(r.solid);
            } else {
                r.splitter = std::make_shared<PackSplitter>(fs, std::move(fetches[queued]), downloads, writer, delivered);
                r.request = make_pack_request(r.splitter);
            }
            r.done = r.request->done.get_future();
            queue.queue_action(r.request);
        }
        Running& r = running[i];
        r.done.wait();
        const std::vector<std::size_t> got = r.solid ? r.solid->stagedDownloads() : r.splitter->stagedDownloads();
        const std::size_t planned = (r.solid ? r.solid->fetch() : r.splitter->fetch()).pieces.size();
        for (const std::size_t download : got)
            staged[download] = true;
        stagedFromPacks += got.size();
        if (r.request->status != RequestStatus::Success || got.size() < planned)
            SENTRY_BREADCRUMB_LOG(Info, Update)
                << "The pack " << r.request->url << " gave " << got.size() << " of " << planned << " contents"
                << (r.request->status != RequestStatus::Success ? " (" + failureOf(*r.request) + ")" : std::string())
                << "; the rest are fetched one by one.";
        r = {};
        ahead -= held[i];
    }
    SENTRY_BREADCRUMB_LOG(Info, Update) << stagedFromPacks << " of " << pieces << " contents planned from "
                                        << fetches.size() << " pack requests were staged from packs.";
    return stagedFromPacks;
}

} // namespace update

} // namespace vantor
