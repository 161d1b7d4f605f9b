#include "vantor/DownloadHandlers.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "filesystem/filesystem.h"
#include "net/NetRequest.h"
#include "sentry/SentryAPI.h"
#include "vantor/LZMADecoder.h"
#include "vantor/ManifestSignature.h"
#include "vantor/SHA1.h"
#include "vantor/Staging.h"

using tarnex::filesystem::file_handle;
using tarnex::filesystem::path;
using tarnex::filesystem::base_filesystem;
using tarnex::net::NetHandler;
using tarnex::net::NetRequest;
using tarnex::net::RequestStatus;
using vantor::CompressionType;
using vantor::download_operation;

namespace vantor {

namespace {

constexpr std::int32_t kMaxRetries = 3;

// Digest of the bytes of one download attempt, compared with the one the manifest states.
class CheckSHA1 {
public:
    explicit CheckSHA1(std::string expected) : expected_(std::move(expected)) {}
    virtual ~CheckSHA1() = default;

    void update(const char* data, std::size_t length) { sha1_.update(data, length); }
    // Finalises the running digest (which starts afresh) and compares; `actual` receives it.
    bool finish(std::string& actual) {
        actual = sha1_.final();
        return actual == expected_;
    }
    void restart() { sha1_.final(); }
    const std::string& expected() const { return expected_; }

private:
    std::string expected_;
    vantor::SHA1 sha1_;
};

// Writes one download beside its destination; only a verified download gets the
// destination's name, so a file of that name in staging is a complete, checked content
// (one an interrupted update left there is not fetched again).
class SaveToFile {
public:
    SaveToFile(base_filesystem& fs, path destination)
        : destination_(std::move(destination)), partial_(vantor::partialStagingFile(destination_)), fs_(fs) {}
    // Every way through a download closes its file. The queue may release the request after
    // the update has returned, so a closed one touches the filesystem no more.
    ~SaveToFile() {
        if (!handle_.empty())
            close();
    }

    bool openIfNotOpen() {
        if (!handle_.empty())
            return true;
        std::error_code ec;
        // Every attempt starts from a new, empty file of our own.
        handle_ = vantor::createStagingFile(fs_, partial_, ec);
        if (ec || handle_.empty()) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "Failed to open file " << partial_;
            return false;
        }
        return true;
    }

    // What an interrupted attempt left of this download: its size when it is a regular file.
    std::optional<std::uint64_t> partialSize() {
        std::error_code ec;
        const tarnex::filesystem::file_status status = fs_.symlink_status(partial_, ec);
        if (ec || status.type != tarnex::filesystem::file_type::regular)
            return std::nullopt;
        return status.size;
    }

    // Reads what is there of the download, in pieces.
    bool readPartial(const std::function<bool(const char*, std::size_t)>& piece) {
        std::error_code ec;
        file_handle existing = vantor::openStagingFile(fs_, partial_, ec);
        if (ec)
            return false;
        std::string buffer;
        bool ok = true;
        while (ok && fs_.read_file(existing, buffer, 1 << 20, ec) && !buffer.empty())
            ok = piece(buffer.data(), buffer.size());
        std::error_code closeEc;
        fs_.close_file(existing, closeEc);
        return ok && !ec;
    }

    // Reads what is there of the download, then keeps it open for appending.
    bool continuePartial(const std::function<bool(const char*, std::size_t)>& piece) {
        if (!readPartial(piece))
            return false;
        std::error_code ec;
        handle_ = fs_.open_private_file(partial_, "ab", ec);
        return !ec && !handle_.empty();
    }

    // Closes the download's file; opening it there creates the (empty) file of an empty body.
    bool finishWriting() {
        if (openIfNotOpen() && close())
            return true;
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Failed to complete file " << destination_ << ".";
        return false;
    }

    // Gives the verified, closed download its destination's name.
    bool publish() {
        std::error_code ec;
        if (fs_.rename(partial_, destination_, ec))
            return true;
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Failed to complete file " << destination_ << ": " << ec.message();
        return false;
    }

    bool complete() { return finishWriting() && publish(); }

    // Removes what was written of the download (it has served its purpose).
    void discard() {
        std::error_code ec;
        fs_.remove(partial_, ec);
    }

    bool write(const char* data, std::size_t length) {
        std::error_code ec;
        if (!openIfNotOpen() || !fs_.write_file(handle_, data, length, ec) || ec) {
            close();
            return false;
        }
        return true;
    }

    bool close() {
        std::error_code ec;
        return fs_.close_file(handle_, ec) && !ec;
    }

private:
    path destination_;
    path partial_;
    file_handle handle_;
    base_filesystem& fs_;
};

class VantorDownloadHandler : public NetHandler, public std::enable_shared_from_this<VantorDownloadHandler> {
public:
    // What becomes of an LZMA download's stream: decoded into the file, or kept as it is and
    // decoded only to be checked, so that content which would decode to something else is
    // refused before an update changes anything.
    enum class Handling { Raw, Decode, Verify };

    VantorDownloadHandler(base_filesystem& fs, const download_operation& op, const std::string& expectedSha1,
                          std::int32_t index, VantorDownloadProgress progress, Handling handling,
                          StagingWriter* writer, StagedCallback onStaged)
        : check_(expectedSha1), file_(fs, op.destination), fileCheck_(op.file_sha1), url_(op.url), index_(index),
          progress_(std::move(progress)), handling_(handling), maximumSize_(op.size), fileSize_(op.file_size),
          writer_(writer), buffered_(writer && heldInMemory(op.size)),
          checkedLater_(writer && !buffered_ && handling == Handling::Decode), onStaged_(std::move(onStaged)) {
        if (checkedLater_)
            stream_.emplace(fs, op.destination.parent_path() /
                                    path::fromUnixyPath(op.destination.components.back() + ".lzma"));
    }

    ~VantorDownloadHandler() override {
        // Given up, or never run (a queue shutting down): not staged.
        setStaged(false, failure_.empty() ? "the transfer was abandoned" : failure_);
    }

    int finish(NetRequest* request) override {
        if (request->status == RequestStatus::Success) {
            const bool arrived = verifiedDownload();
            if (arrived && (buffered_ || checkedLater_)) {
                // The rest (decoding, checking, writing) is done on a writer thread; this
                // object lives on there, and the network thread is done with it.
                writer_->pool.addTask(
                    [self = shared_from_this()] {
                        if (self->buffered_)
                            self->stageBody();
                        else
                            self->checkStream();
                    },
                    0);
                return 0;
            }
            if (arrived && verifiedContent()) {
                if (file_.complete()) {
                    setStaged(true, {});
                    return 0;
                }
                failure_ = "it could not be stored";
            }
        } else if (failure_.empty()) {
            failure_ = request->responseCode >= 400 ? "HTTP status " + std::to_string(request->responseCode)
                       : !request->errorText.empty()
                           ? request->errorText
                           : "status " + std::to_string(static_cast<int>(request->status));
        }
        // The next attempt starts from a fresh digest, decoder and (truncated) file, and from
        // the first byte: a server that cannot send a range fails a resumed attempt.
        startOver();
        request->resumeFrom = 0;
        if (retries_ >= kMaxRetries) {
            // For the line that gives up on the download: why the last attempt failed.
            request->errorText = failure_;
            setStaged(false, failure_);
            return 1;
        }
        ++retries_;
        failure_.clear();
        return 2;
    }

    int write(NetRequest*, const char* data, std::size_t length) override { return absorb(data, length, true) ? 0 : 1; }

    void progress(NetRequest*, long long now, long long total) override {
        if (progress_)
            progress_(index_, now + static_cast<long long>(resumedFrom_),
                      total > 0 ? total + static_cast<long long>(resumedFrom_) : 0);
    }

    // Continues from what an interrupted run left of a large download (its bytes are checked
    // as if they had just arrived), asking the server for the rest only.
    void resumeFromPartial(NetRequest& request) {
        // A file decoded as it arrived holds no stream to continue; a long LZMA download
        // keeps its stream apart until it is whole.
        SaveToFile* const received = checkedLater_ ? &*stream_ : &file_;
        if ((handling_ == Handling::Decode && !checkedLater_) || buffered_)
            return;
        const std::optional<std::uint64_t> size = received->partialSize();
        if (!size || *size < kResumableDownloadSize || *size >= maximumSize_)
            return;
        if (!received->continuePartial([this](const char* data, std::size_t length) { return absorb(data, length, false); })) {
            startOver();
            return;
        }
        resumedFrom_ = *size;
        request.resumeFrom = static_cast<std::int64_t>(*size);
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Resuming the download of " << url_ << " after " << *size << " bytes.";
    }

private:
    // Takes the next bytes of the stream: counted, hashed, decoded to be checked, and stored
    // unless they are already in the file.
    bool absorb(const char* data, std::size_t length, bool store) {
        // More bytes than the manifest states is a broken delivery; stop it before it
        // fills the disk.
        received_ += length;
        if (received_ > maximumSize_) {
            failure_ = "more than " + std::to_string(maximumSize_) + " bytes where the release has " +
                       std::to_string(maximumSize_);
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The download of " << url_ << " has " << failure_ << ".";
            file_.close();
            if (stream_)
                stream_->close();
            return false;
        }
        check_.update(data, length);
        if (buffered_) {
            if (body_.empty())
                body_.reserve(maximumSize_);
            body_.append(data, length);
            return true;
        }
        return take(data, length, store);
    }

    // Stores and decodes the next bytes of the stream (on the network thread, or all at once
    // on a writer thread).
    bool take(const char* data, std::size_t length, bool store) {
        // A long stream is decoded on a writer thread, once it is whole.
        if (checkedLater_)
            return !store || stream_->write(data, length);
        if (store && handling_ != Handling::Decode && !file_.write(data, length))
            return false;
        return handling_ == Handling::Raw || decode(data, length);
    }

    bool decode(const char* data, std::size_t length) {
        if (!decoder_)
            decoder_ = std::make_unique<vantor::LZMADecoder>(
                [this](std::string_view decoded) { return writeDecoded(decoded); });
        return decoder_->write(data, length);
    }

    // On a writer thread: a long stream, kept in staging as it came, is decoded from its
    // file into the content's staging file, which gets its name once it is checked; the
    // stream is not needed after that. Decoding it as it arrived would hold up every other
    // transfer on the network thread, and would leave nothing to resume.
    void checkStream() {
        const bool ok = stream_->finishWriting() &&
                        stream_->readPartial([this](const char* data, std::size_t length) { return decode(data, length); }) &&
                        verifiedContent() && file_.complete();
        if (ok)
            stream_->discard();
        endStaging(ok, "it is not a valid LZMA stream or could not be read back");
    }

    // On a writer thread: the verified download becomes its staging file.
    void stageBody() {
        const std::string body = std::move(body_);
        const bool ok = take(body.data(), body.size(), true) && verifiedContent() && file_.complete();
        endStaging(ok, "it could not be stored");
    }

    // The end of a writer thread's work on a download; `why` is what failed when no check said.
    void endStaging(bool ok, const char* why) {
        // Its dictionary can be as large as the content, and a handler lives on until the
        // update has waited for it, which can be many downloads later.
        decoder_.reset();
        if (ok) {
            setStaged(true, {});
            return;
        }
        file_.close();
        // The request itself may still be with the network thread: only the callback hears.
        setStaged(false, failure_.empty() ? why : failure_);
    }

    void setStaged(bool staged, const std::string& why) {
        if (stagedSet_)
            return;
        stagedSet_ = true;
        if (onStaged_)
            onStaged_(staged, why);
    }

    void startOver() {
        body_.clear();
        check_.restart();
        fileCheck_.restart();
        if (decoder_)
            decoder_->reset();
        file_.close();
        if (stream_)
            stream_->close();
        received_ = 0;
        decoded_ = 0;
        resumedFrom_ = 0;
    }

    // Decoded content may be far larger than what was downloaded (a small stream can
    // describe gigabytes): it is held to the file's size as it arrives.
    bool writeDecoded(std::string_view decoded) {
        decoded_ += decoded.size();
        if (decoded_ > fileSize_) {
            failure_ = "it decodes to more than " + std::to_string(fileSize_) + " bytes where the release has " +
                       std::to_string(fileSize_);
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The content of " << url_ << " decodes to more than " << fileSize_
                                << " bytes where the release has " << fileSize_ << ".";
            return false;
        }
        fileCheck_.update(decoded.data(), decoded.size());
        return handling_ != Handling::Decode || file_.write(decoded.data(), decoded.size());
    }

    // Whether the bytes that arrived are the ones the release names.
    bool verifiedDownload() {
        std::string actual;
        if (!check_.finish(actual)) {
            failure_ = "SHA-1 " + actual + " where the release has " + check_.expected();
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The download of " << url_ << " has SHA-1 " << actual << " where the release has "
                                << check_.expected() << ".";
            return false;
        }
        return true;
    }

    // Whether an LZMA download decoded to the file the release names.
    bool verifiedContent() {
        if (handling_ == Handling::Raw)
            return true;
        std::string actual;
        if (!decoder_ || !decoder_->finish()) {
            failure_ = "not a complete LZMA stream";
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The content of " << url_ << " is not a complete LZMA stream.";
            return false;
        }
        const bool sameContent = fileCheck_.finish(actual);
        if (decoded_ != fileSize_ || !sameContent) {
            failure_ = "it decodes to " + std::to_string(decoded_) + " bytes with SHA-1 " + actual +
                       " where the release has " + std::to_string(fileSize_) + " bytes with SHA-1 " +
                       fileCheck_.expected();
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The content of " << url_ << " decodes to " << decoded_ << " bytes with SHA-1 "
                                << actual << " where the release has " << fileSize_ << " bytes with SHA-1 "
                                << fileCheck_.expected() << ".";
            return false;
        }
        return true;
    }

    CheckSHA1 check_;
    SaveToFile file_;
    std::optional<SaveToFile> stream_;  // a long LZMA download's stream, until it is whole
    CheckSHA1 fileCheck_;
    std::unique_ptr<vantor::LZMADecoder> decoder_;  // made by the first write of a decoded download
    std::string url_;
    std::int32_t index_;
    VantorDownloadProgress progress_;
    std::int32_t retries_ = 0;
    Handling handling_;
    std::uint64_t maximumSize_;
    std::uint64_t fileSize_;
    std::uint64_t received_ = 0;
    std::uint64_t decoded_ = 0;
    std::uint64_t resumedFrom_ = 0;  // bytes an interrupted run had fetched
    std::string failure_;            // why the current attempt failed, once it has
    StagingWriter* writer_;          // the threads that store or check a download off the network thread
    bool buffered_;                  // kept in memory until it is whole, then stored by the writer
    bool checkedLater_;              // a long stream, decoded into the file by the writer once whole
    std::string body_;               // the download so far, when kept in memory
    StagedCallback onStaged_;
    bool stagedSet_ = false;
};

// Collects a release manifest in memory and verifies it.
class CheckedManifestHandler : public NetHandler {
    // The largest stated size made room for before the bytes arrive.
    static constexpr std::uint64_t kReservedManifestSize = std::uint64_t{1} << 30;

public:
    CheckedManifestHandler(const std::string& url, const std::string& expectedSha1,
                           std::optional<std::uint64_t> maximumSize, std::string& output,
                           VantorDownloadProgress progress, std::optional<std::string> expectedSha256)
        : check_(expectedSha1), url_(url), maximumSize_(maximumSize), output_(output), progress_(std::move(progress)),
          expectedSha256_(std::move(expectedSha256)) {}

    ~CheckedManifestHandler() override = default;

    int finish(NetRequest* request) override {
        if (request->status == RequestStatus::Success) {
            std::string actual;
            const std::string actualSha256 = sha256_.final();
            if (!check_.finish(actual))
                SENTRY_BREADCRUMB_LOG(Error, Update) << "The release manifest " << url_ << " has SHA-1 " << actual
                                    << " where the product manifest has " << check_.expected() << ".";
            else if (expectedSha256_ && actualSha256 != *expectedSha256_)
                SENTRY_BREADCRUMB_LOG(Error, Update) << "The release manifest " << url_ << " has SHA-256 " << actualSha256
                                    << " where the product manifest's signature has " << *expectedSha256_ << ".";
            else
                return NetHandler::finish(request);
        } else {
            check_.restart();
            sha256_.final();
        }
        // The caller never sees a mixture of attempts.
        output_.clear();
        output_.shrink_to_fit();
        if (retries_ >= kMaxRetries)
            return 1;
        ++retries_;
        return 2;
    }

    int write(NetRequest*, const char* data, std::size_t length) override {
        // What arrives here is already decoded (gzip, say), so this also bounds a small
        // compressed answer that inflates without end.
        if (maximumSize_ && output_.size() + length > *maximumSize_) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "The release manifest " << url_ << " has more than " << *maximumSize_
                                << " bytes where the product manifest has " << *maximumSize_ << ".";
            return 1;
        }
        check_.update(data, length);
        if (expectedSha256_)
            sha256_.update(data, length);
        // Room for the size the product manifest states, at once: grown by doubling, a large
        // text would need its old and new buffer side by side, one and a half times its size.
        if (output_.empty() && maximumSize_ && *maximumSize_ <= kReservedManifestSize)
            output_.reserve(static_cast<std::size_t>(*maximumSize_));
        output_.append(data, length);
        return 0;
    }

    void progress(NetRequest*, long long now, long long total) override {
        if (progress_)
            progress_(0, now, total);
    }

private:
    CheckSHA1 check_;
    std::string url_;
    std::optional<std::uint64_t> maximumSize_;
    std::string& output_;
    VantorDownloadProgress progress_;
    std::optional<std::string> expectedSha256_;
    vantor::Sha256 sha256_;
    std::int32_t retries_ = 0;
};

} // namespace

StagingWriter::StagingWriter(int threads) : pool("staging", threads) {}

StagingWriter::~StagingWriter() = default;

std::shared_ptr<NetRequest> make_download_operation(base_filesystem& fs, const download_operation& op,
                                                    std::int32_t index, VantorDownloadProgress progress, bool decode,
                                                    StagingWriter* writer, StagedCallback onStaged) {
    std::string expected;
    auto handling = VantorDownloadHandler::Handling::Raw;
    switch (op.compression) {
    case CompressionType::Lzma:
        expected = op.sha1;
        handling = decode ? VantorDownloadHandler::Handling::Decode : VantorDownloadHandler::Handling::Verify;
        break;
    case CompressionType::Raw:
        // The downloaded bytes are the file itself.
        expected = op.file_sha1;
        break;
    default:
        return nullptr;
    }
    auto request = std::make_shared<NetRequest>(op.url);
    auto handler = std::make_shared<VantorDownloadHandler>(fs, op, expected, index, std::move(progress), handling,
                                                           writer, std::move(onStaged));
    handler->resumeFromPartial(*request);
    request->setHandler(std::move(handler));
    return request;
}

std::shared_ptr<NetRequest> make_manifest_request(const std::string& url, const std::string& expectedSha1,
                                                  std::optional<std::uint64_t> maximumSize, std::string& output,
                                                  VantorDownloadProgress progress,
                                                  std::optional<std::string> expectedSha256) {
    auto request = std::make_shared<NetRequest>(url);
    request->setHandler(std::make_shared<CheckedManifestHandler>(url, expectedSha1, maximumSize, output,
                                                                 std::move(progress), std::move(expectedSha256)));
    return request;
}

} // namespace vantor
