#include "vantor/SHA1.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

namespace vantor {

namespace {

// Fetched once: an implicit fetch on every initialisation costs a lookup in the provider tables.
const EVP_MD* sha1Algorithm() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched ? fetched : EVP_sha1();
    }();
    return md;
}

} // namespace

struct SHA1::Context {
    EVP_MD_CTX* ctx = nullptr;

    Context() : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx, sha1Algorithm(), nullptr) != 1)
            throw std::bad_alloc();
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
};

SHA1::SHA1() : context_(std::make_unique<Context>()) {}
SHA1::~SHA1() = default;
SHA1::SHA1(SHA1&&) noexcept = default;
SHA1& SHA1::operator=(SHA1&&) noexcept = default;

void SHA1::update(const std::string& data) { update(data.data(), data.size()); }

void SHA1::update(const void* data, std::size_t length) {
    if (!data || length == 0)
        return;
    if (!context_)
        context_ = std::make_unique<Context>();
    EVP_DigestUpdate(context_->ctx, data, length);
}

std::string SHA1::final() {
    if (!context_)
        context_ = std::make_unique<Context>();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, digest, &length);
    EVP_DigestInit_ex(context_->ctx, sha1Algorithm(), nullptr);

    static const char hex[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return text;
}

std::string SHA1::from_file(const std::string& filename) {
    SHA1 sha;
    int fd;
    do {
        fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return sha.final();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // One buffer per hashing thread: inspection hashes thousands of small files in a row.
    thread_local std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return sha.final();
}

} // namespace vantor
