#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace publisher {

// Reads up to `capacity` bytes into `buffer`; returns the count (0 at the end), -1 on error.
using Reader = std::function<long long(void* buffer, std::size_t capacity)>;
// Takes the next bytes of output; false stops with an error.
using Writer = std::function<bool(const void* data, std::size_t length)>;

// Compresses everything `read` yields into an LZMA "alone" stream: 5 property bytes, the size
// field with all bits set (unknown) and the data closed by an end mark, which is how the
// `lzma` tool writes it. `sizeHint` (the input's size when known) only lets the encoder pick
// a smaller dictionary, so small files decode with small allocations.
bool lzmaCompress(const Reader& read, const Writer& write, int level, std::uint64_t sizeHint, std::string& error);

} // namespace publisher
