#pragma once

// File contents for release fixtures that differ with a seed, so that every release and every
// file of it has bytes of its own.
#include <cstddef>
#include <cstdint>
#include <string>

namespace endtoend {

// Bytes that do not pack: for contents published raw, where a stretch of zeros or of another
// file's bytes would show.
inline std::string noise(std::uint64_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        // splitmix64
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>(z >> (8 * k));
    }
    return bytes;
}

// Text that packs well, so that publishing it LZMA-encoded stays quick.
inline std::string text(std::uint64_t seed, std::size_t size) {
    std::string out;
    out.reserve(size + 64);
    for (std::uint64_t line = 0; out.size() < size; ++line)
        out += "entry " + std::to_string(line) + " of set " + std::to_string(seed) + ": " +
               std::to_string((line * 2654435761u + seed) % 1000003) + "\n";
    out.resize(size);
    return out;
}

} // namespace endtoend
