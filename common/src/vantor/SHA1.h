#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantor {

// Whether `text` is a SHA-1 as the manifests write it: 40 lowercase hexadecimal digits. Only
// such a text may name a file.
bool isSha1Digest(std::string_view text);

// An incremental digest that libcrypto computes, so the CPU's SHA instructions are used where
// there are any. final() gives lowercase hexadecimal digits and starts a fresh digest.
class Digest {
public:
    enum class Algorithm { Sha1, Sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // A null pointer or a zero length adds nothing.
    void update(const void* data, std::size_t length);
    std::string final();

private:
    struct Context;
    Algorithm algorithm_;
    std::unique_ptr<Context> context_; // made again when used after a move
};

// Incremental SHA-1 (FIPS 180-4).
class SHA1 {
public:

    void update(const std::string& data);
    // A null pointer or a zero length adds nothing.
    void update(const void* data, std::size_t length);

    // The digest as 40 lowercase hexadecimal digits; the object starts a fresh digest afterwards.
    std::string final();

    // Digest of the whole file, read in binary mode. A file that cannot be opened gives the
    // digest of empty input.
    static std::string from_file(const std::string& filename);

private:
    Digest digest_{Digest::Algorithm::Sha1};
};

} // namespace vantor
