#include "vantor/DownloadHandlers.h"

#include <utility>

#include "filesystem/filesystem.h"
#include "net/NetRequest.h"
#include "sentry/SentryAPI.h"
#include "vantor/LZMADecoder.h"
#include "vantor/SHA1.h"
#include "vantor/Staging.h"

using tarnex::filesystem::file_handle;
using tarnex::filesystem::path;
using tarnex::filesystem::posix_filesystem;
using tarnex::net::NetHandler;
using tarnex::net::NetRequest;
using tarnex::net::RequestStatus;
using vantor::CompressionType;
using vantor::download_operation;

#define UPDATE_CRUMB(severity) SENTRY_BREADCRUMB_LOG(severity, Update)

namespace {

constexpr std::int32_t kMaxRetries = 3;

// Digest of the bytes of one download attempt, compared with the one the manifest states.
class CheckSHA1 {
public:
    explicit CheckSHA1(std::string expected) : expected_(std::move(expected)) {}
    virtual ~CheckSHA1() = default;

    void update(const char* data, std::size_t length) { sha1_.update(data, length); }
    // Finalises the running digest (which starts afresh) and compares.
    bool finish() { return sha1_.final() == expected_; }
    void restart() { sha1_.final(); }

private:
    std::string expected_;
    vantor::SHA1 sha1_;
};

class SaveToFile {
public:
    explicit SaveToFile(path destination) : destination_(std::move(destination)) {}
    ~SaveToFile() { close(); }

    bool openIfNotOpen() {
        if (!handle_.empty())
            return true;
        std::error_code ec;
        // Every attempt starts from a new, empty file of our own.
        handle_ = vantor::createStagingFile(fs_, destination_, ec);
        if (ec || handle_.empty()) {
            UPDATE_CRUMB(Error) << "Failed to open file " << destination_;
            return false;
        }
        return true;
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
    file_handle handle_;
    posix_filesystem fs_;
};

class VantorDownloadHandler : public NetHandler {
public:
    VantorDownloadHandler(const std::string& expectedSha1, const path& destination, std::int32_t index,
                          VantorDownloadProgress progress, bool decode, std::uint64_t maximumSize)
        : check_(expectedSha1), file_(destination),
          decoder_([this](std::string_view data) { return file_.write(data.data(), data.size()); }),
          index_(index), progress_(std::move(progress)), decode_(decode), maximumSize_(maximumSize) {}

    ~VantorDownloadHandler() override = default;

    int finish(NetRequest* request) override {
        if (request->status == RequestStatus::Success && check_.finish()) {
            if (!decode_ || decoder_.finish()) {
                // Opening here creates the (empty) file of an empty body.
                if (file_.openIfNotOpen() && file_.close())
                    return 0;
            }
        } else {
            check_.restart();
        }
        // The next attempt starts from a fresh digest, decoder and (truncated) file.
        decoder_.reset();
        file_.close();
        received_ = 0;
        if (retries_ >= kMaxRetries)
            return 1;
        ++retries_;
        return 2;
    }

    int write(NetRequest*, const char* data, std::size_t length) override {
        // More bytes than the manifest states is a broken delivery; stop it before it
        // fills the disk.
        received_ += length;
        if (received_ > maximumSize_) {
            file_.close();
            return 1;
        }
        check_.update(data, length);
        if (decode_)
            return decoder_.write(data, length) ? 0 : 1;
        return file_.write(data, length) ? 0 : 1;
    }

    void progress(NetRequest*, long long now, long long total) override {
        if (progress_)
            progress_(index_, now, total);
    }

private:
    CheckSHA1 check_;
    SaveToFile file_;
    vantor::LZMADecoder decoder_;
    std::int32_t index_;
    VantorDownloadProgress progress_;
    std::int32_t retries_ = 0;
    bool decode_;
    std::uint64_t maximumSize_;
    std::uint64_t received_ = 0;
};

// Collects a release manifest in memory and verifies it.
class CheckedManifestHandler : public NetHandler {
public:
    CheckedManifestHandler(const std::string& expectedSha1, std::string& output, VantorDownloadProgress progress)
        : check_(expectedSha1), output_(output), progress_(std::move(progress)) {}

    ~CheckedManifestHandler() override = default;

    int finish(NetRequest* request) override {
        if (request->status == RequestStatus::Success && check_.finish())
            return NetHandler::finish(request);
        check_.restart();
        // The caller never sees a mixture of attempts.
        output_.clear();
        if (retries_ >= kMaxRetries)
            return 1;
        ++retries_;
        return 2;
    }

    int write(NetRequest*, const char* data, std::size_t length) override {
        check_.update(data, length);
        output_.append(data, length);
        return 0;
    }

    void progress(NetRequest*, long long now, long long total) override {
        if (progress_)
            progress_(0, now, total);
    }

private:
    CheckSHA1 check_;
    std::string& output_;
    VantorDownloadProgress progress_;
    std::int32_t retries_ = 0;
};

} // namespace

std::shared_ptr<NetRequest> make_download_operation(const download_operation& op, std::int32_t index,
                                                    VantorDownloadProgress progress, bool decode) {
    std::string expected;
    switch (op.compression) {
    case CompressionType::Lzma:
        expected = op.sha1;
        break;
    case CompressionType::Raw:
        // The downloaded bytes are the file itself.
        expected = op.file_sha1;
        decode = false;
        break;
    default:
        return nullptr;
    }
    auto request = std::make_shared<NetRequest>(op.url);
    request->setHandler(std::make_shared<VantorDownloadHandler>(expected, op.destination, index,
                                                                std::move(progress), decode, op.size));
    return request;
}

std::shared_ptr<NetRequest> make_manifest_request(const std::string& url, const std::string& expectedSha1,
                                                  std::string& output, VantorDownloadProgress progress) {
    auto request = std::make_shared<NetRequest>(url);
    request->setHandler(std::make_shared<CheckedManifestHandler>(expectedSha1, output, std::move(progress)));
    return request;
}
