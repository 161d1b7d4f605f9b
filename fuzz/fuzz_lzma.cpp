// Feeds arbitrary bytes to LZMADecoder in pieces whose sizes the input chooses, then finishes.
// A stream that declares its size must never produce more than that.

#include "vantor/LZMADecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder reports every broken stream on standard error; keep the fuzzer's log readable.
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // First byte: piece size selector; the rest is the stream.
    std::size_t piece = (data[0] & 0x80) ? (data[0] & 0x7f) + 1 : std::size_t{1} << (data[0] & 0x0f);
    ++data;
    --size;
    if (size >= 13) {
        // Dictionaries are allocated whole; a huge one is a memory test, not a decoding test.
        std::uint32_t dictionary = data[1] | data[2] << 8 | data[3] << 16 | std::uint32_t{data[4]} << 24;
        if (dictionary > (16u << 20))
            return -1;
    }
    std::uint64_t declared = ~std::uint64_t{0};
    if (size >= 13) {
        declared = 0;
        for (int i = 0; i < 8; ++i)
            declared |= std::uint64_t{data[5 + i]} << (8 * i);
    }

    std::uint64_t produced = 0;
    vantor::LZMADecoder decoder([&](std::string_view chunk) {
        produced += chunk.size();
        // Keep runs short on streams that expand enormously.
        return produced < (256u << 20);
    });
    bool ok = true;
    for (std::size_t i = 0; i < size && ok; i += piece)
        ok = decoder.write(reinterpret_cast<const char*>(data) + i, std::min(piece, size - i));
    if (ok)
        decoder.finish();
    if (declared != ~std::uint64_t{0} && produced > declared)
        std::abort();
    return 0;
}
