/*
 * Runs zlib's deflate in a loop over a text held in memory and passes each piece of output from a
 * fixed stack buffer to the caller's writer, so the compressed result is not collected here. The
 * loop ends when deflate reports the end of the stream, fails, or the writer refuses; the status
 * and the write flag then decide which error is reported.
 */
#include "GzipEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace publisher {

bool gzipCompress(std::string_view data, const Writer& write, std::string& error) {
    z_stream stream{};
    // 15 bits of window, +16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "gzip: the encoder could not be set up";
        return false;
    }
    unsigned char buffer[1 << 16];
    const auto* next = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    int status = Z_OK;
    bool written = true;
    while (status == Z_OK && written) {
        if (stream.avail_in == 0 && left > 0) {
            // `avail_in` is a uInt, which can be narrower than size_t, so a longer input goes in
            // pieces. Z_FINISH is passed once the last piece has been handed over.
            const std::size_t piece = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
            stream.next_in = const_cast<unsigned char*>(next);
            stream.avail_in = static_cast<uInt>(piece);
            next += piece;
            left -= piece;
        }
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t produced = sizeof buffer - stream.avail_out;
        if (produced > 0)
            written = write(buffer, produced);
        // Without input or room for output deflate has nothing to do; more input comes next.
        if (status == Z_BUF_ERROR && left > 0)
            status = Z_OK;
    }
    deflateEnd(&stream);
    if (!written) {
        error = "gzip: the output could not be written";
        return false;
    }
    if (status != Z_STREAM_END) {
        error = "gzip: the encoder failed (" + std::to_string(status) + ")";
        return false;
    }
    return true;
}

} // namespace publisher
