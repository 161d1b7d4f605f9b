#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vantor {

// Incremental SHA-1 (FIPS 180-4). libcrypto does the work, so the CPU's SHA instructions are
// used where there are any.
class SHA1 {
public:
    SHA1();
    ~SHA1();
    SHA1(SHA1&&) noexcept;
    SHA1& operator=(SHA1&&) noexcept;
    SHA1(const SHA1&) = delete;
    SHA1& operator=(const SHA1&) = delete;

    void update(const std::string& data);
    // A null pointer or a zero length adds nothing.
    void update(const void* data, std::size_t length);

    // The digest as 40 lowercase hexadecimal digits; the object starts a fresh digest afterwards.
    std::string final();

    // Digest of the whole file, read in binary mode. A file that cannot be opened gives the
    // digest of empty input.
    static std::string from_file(const std::string& filename);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace vantor
