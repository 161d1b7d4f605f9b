/*
 * Computes SHA-1 and SHA-256 digests piece by piece through libcrypto and gives them as lowercase
 * hex text. Digest owns the OpenSSL context: update() feeds it and final() reads it out and
 * restarts it, so one object can hash several inputs in turn. SHA1 forwards to a Digest and adds
 * hashing of a whole file in pieces of up to 256 KiB. The format check stands apart and hashes
 * nothing.
 */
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
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : fallback;
}

const EVP_MD* algorithmOf(Digest::Algorithm algorithm) {
    // Function statics are initialised once even when several threads arrive together, so hashing
    // threads share these without a lock.
    static const EVP_MD* sha1 = fetched("SHA1", EVP_sha1());
    static const EVP_MD* sha256 = fetched("SHA256", EVP_sha256());
    return algorithm == Digest::Algorithm::Sha1 ? sha1 : sha256;
}

} // namespace

struct Digest::Context {
    EVP_MD_CTX* ctx = nullptr;

    explicit Context(Algorithm algorithm) : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx, algorithmOf(algorithm), nullptr) != 1)
            throw std::bad_alloc();
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), context_(std::make_unique<Context>(algorithm)) {}
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t length) {
    if (!data || length == 0)
        return;
    // A move leaves context_ null but algorithm_ intact, which is enough to start again.
    if (!context_)
        context_ = std::make_unique<Context>(algorithm_);
    EVP_DigestUpdate(context_->ctx, data, length);
}

std::string Digest::final() {
    if (!context_)
        context_ = std::make_unique<Context>(algorithm_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, digest, &length);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(context_->ctx, algorithmOf(algorithm_), nullptr);

    static const char hex[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa3 becomes "a3", and SHA-1's 20 bytes become 40 digits.
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return text;
}

void SHA1::update(const std::string& data) { update(data.data(), data.size()); }

void SHA1::update(const void* data, std::size_t length) { digest_.update(data, length); }

std::string SHA1::final() { return digest_.final(); }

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
        // A signal before any byte was read is no end of file, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return sha.final();
}

bool isSha1Digest(std::string_view text) {
    if (text.size() != 40)
        return false;
    // Uppercase is refused, so one digest has one spelling and can be compared as text.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace vantor
