#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vantor {

// Streaming decoder of the LZMA "alone" format: 5 bytes of coder properties, the uncompressed
// size as 8 bytes little-endian (all bits set: unknown, the stream then ends with an end
// mark), then the compressed data. Decoded bytes go to the output callback in chunks of at
// most 64 KiB from one buffer owned by the decoder. Problems are printed on standard error.
class LZMADecoder {
public:
    // Returning false from the callback stops decoding; the write that produced the chunk fails.
    using Output = std::function<bool(std::string_view)>;

    explicit LZMADecoder(Output output);
    ~LZMADecoder();
    LZMADecoder(const LZMADecoder&) = delete;
    LZMADecoder& operator=(const LZMADecoder&) = delete;

    // Feeds the next piece of the stream (an empty piece changes nothing). False: the stream
    // is broken, and the decoder has been reset (a later write starts a new stream).
    bool write(const char* data, std::size_t length);
    bool write(std::string_view data);

    // True when the whole stream has been decoded: the end mark was seen and, with a known
    // size, every byte was produced.
    bool finish();

    // Back to the state of a fresh decoder, ready for a new stream.
    void reset();
    // reset() after a broken stream, saying so on standard error.
    void fail();

private:
    static constexpr std::size_t kOutputSize = 65536;
    static constexpr std::size_t kHeaderSize = 13;
    static constexpr std::size_t kPropertiesSize = 5;

    // The SDK's decoder state. Kept out of this header: the SDK's headers define very general
    // names (Byte, UInt32, ...) that every includer would inherit.
    struct Sdk;

    bool startStream();

    Output output_;
    std::unique_ptr<char[]> buffer_;
    unsigned char header_[kHeaderSize] = {};
    std::size_t headerBytes_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t remaining_ = 0;
    bool sizeKnown_ = false;
    std::unique_ptr<Sdk> sdk_;
    bool initialised_ = false;
    int status_ = 0;
};

} // namespace vantor
