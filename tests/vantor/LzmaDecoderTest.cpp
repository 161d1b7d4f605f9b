/*
 * Feeds LZMA Alone streams to the decoder and compares what reaches its output callback with the
 * original data. The good streams come from the lzma command line tool, which must be installed. A
 * helper cuts a stream into pieces, stops at the first refused write and calls finish() only when
 * all writes succeeded. The failure tests shorten, damage or replace a stream, or refuse the
 * output, and capture stderr, where the decoder reports its errors.
 */
#include "vantor/LZMADecoder.h"

#include "support/Publish.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using vantor::LZMADecoder;

// A stream as the `lzma` tool writes it (unknown size, end mark).
std::string compressWithTool(const std::string& data, const std::string& preset = "-6") {
    auto result = testsupport::runProcess({"lzma", preset, "-c"}, data);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// A fixed seed gives the same bytes in every run. Such data hardly compresses, so the stream is
// about as long as the data.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string text(std::size_t n) {
    std::string s;
    // The numbers start over after 977 lines, so the text repeats every 32131 bytes and the
    // compressor finds matches both near and far. The resize below cuts the last line to reach
    // exactly n bytes.
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i % 977) + " of some repetitive text\n";
    s.resize(n);
    return s;
}

struct Decoded {
    // True from the start, so an empty stream counts as written and finish() decides.
    bool written = true;
    bool finished = false;
    std::string output;
};

// Also writes an empty piece after every piece: it must change nothing.
Decoded decodeInChunks(const std::string& stream, std::size_t chunk) {
    Decoded d;
    LZMADecoder decoder([&](std::string_view piece) {
        d.output.append(piece);
        return true;
    });
    for (std::size_t i = 0; i < stream.size() && d.written; i += chunk) {
        d.written = decoder.write(stream.data() + i, std::min(chunk, stream.size() - i)) &&
                    decoder.write(stream.data() + i, 0);
    }
    // Not called after a failed write, so finished means that the whole run succeeded.
    d.finished = d.written && decoder.finish();
    return d;
}

TEST(LZMADecoder, StreamsOfTheLzmaToolDecodeByteIdenticalInAnyPieces) {
    struct Case {
        const char* name;
        std::string data;
        std::string preset;
    } cases[] = {
        {"empty", "", "-6"},
        {"short", "hello\n", "-6"},
        {"random 300 KiB", randomBytes(300 * 1024, 1), "-6"},
        {"text 2 MiB", text(2 * 1024 * 1024), "-9"},
        {"zeros 8 MiB", std::string(8 * 1024 * 1024, '\0'), "-1"},
    };
    for (const auto& c : cases) {
        std::string unknownSize = compressWithTool(c.data, c.preset);
        // The header has 13 bytes: one of properties, four of dictionary size and eight of
        // uncompressed size. The patch below needs all of them.
        ASSERT_GE(unknownSize.size(), 13u);
        // The same stream declaring its size in the header (it keeps its end mark).
        std::string knownSize = unknownSize;
        // The size is little-endian at offsets 5 to 12. For 300 KiB, 307200 or 0x4B000, the bytes
        // are 00 B0 04 and five zeros.
        for (int i = 0; i < 8; ++i)
            knownSize[5 + i] = static_cast<char>((std::uint64_t{c.data.size()} >> (8 * i)) & 0xff);
        for (const std::string* stream : {&unknownSize, &knownSize})
        // 1: byte by byte; 7: the header split over two writes; the rest around buffer sizes.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{13}, std::size_t{4096},
                                  std::size_t{65539}, stream->size()}) {
            // Leaves out only the 8 MiB case; the 2 MiB text is still fed byte by byte.
            if (chunk == 1 && c.data.size() > 4 * 1024 * 1024)
                continue;
            SCOPED_TRACE(std::string(c.name) + (stream == &knownSize ? ", size in the header" : "") +
                         ", pieces of " + std::to_string(chunk));
            Decoded d = decodeInChunks(*stream, chunk);
            EXPECT_TRUE(d.written);
            EXPECT_TRUE(d.finished);
            // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of
            // data.
            EXPECT_TRUE(d.output == c.data) << "decoded " << d.output.size() << " of " << c.data.size() << " bytes";
        }
    }
}

TEST(LZMADecoder, TruncatedStreamFailsInFinish) {
    std::string data = text(200000);
    std::string stream = compressWithTool(data);
    for (std::size_t cut : {std::size_t{1}, std::size_t{6}, stream.size() / 2}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        testing::internal::CaptureStderr();
        Decoded d = decodeInChunks(stream.substr(0, stream.size() - cut), 1000);
        std::string err = testing::internal::GetCapturedStderr();
        // A cut stream looks like one whose next piece has not come yet, so the writes succeed and
        // only finish() can tell.
        EXPECT_TRUE(d.written);
        EXPECT_FALSE(d.finished);
        EXPECT_NE(err.find("LZMA finishing with bad status: "), std::string::npos) << err;
    }
}

TEST(LZMADecoder, FinishWithoutAWholeHeaderFails) {
    LZMADecoder decoder([](std::string_view) { return true; });
    EXPECT_FALSE(decoder.finish());
    // Three of the 13 header bytes are accepted and kept, as more may follow. The length is given
    // because the zero bytes would end a C string.
    EXPECT_TRUE(decoder.write("\x5d\0\0", 3));
    EXPECT_FALSE(decoder.finish());
}

TEST(LZMADecoder, DataThatIsNotLzmaFailsAndTheDecoderStartsAfresh) {
    std::string output;
    LZMADecoder decoder([&](std::string_view piece) {
        output.append(piece);
        return true;
    });
    // A JPEG start: the first byte is no valid set of coder properties.
    const char start[] = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01";
    // Leaves off the terminator but keeps the zeros inside, which gives 16 bytes, enough for a
    // whole header. Its first byte is 255, while valid properties go from 0 to 224.
    std::string jpeg(start, sizeof start - 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decoder.write(jpeg));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unsupported data - does not seem to be LZMA Alone\nUnLZMA failed: resetting state.\n");

    // After the failure (as before a retried download) a good stream decodes normally.
    std::string data = text(10000);
    EXPECT_TRUE(decoder.write(compressWithTool(data)));
    EXPECT_TRUE(decoder.finish());
    // Equality also shows that the rejected bytes left nothing in the output.
    EXPECT_EQ(output, data);
}

TEST(LZMADecoder, RefusingOutputStopsTheStream) {
    std::string stream = compressWithTool(text(100000));
    LZMADecoder decoder([](std::string_view) { return false; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decoder.write(stream));
    std::string err = testing::internal::GetCapturedStderr();
    // Only the start is compared, so the size that follows is left open.
    EXPECT_EQ(err.rfind("LZMA node failed to pass extracted data further. Size: ", 0), 0u) << err;
    EXPECT_NE(err.find("\nUnLZMA failed: resetting state.\n"), std::string::npos) << err;
    // The failed write reset the decoder, so it is again without a header and cannot finish.
    EXPECT_FALSE(decoder.finish());
}

TEST(LZMADecoder, CorruptDataIsAnErrorNotACrash) {
    std::string data = randomBytes(50000, 2);
    std::string stream = compressWithTool(data);
    // Offset 13 is the first byte after the header; the others lie further into the compressed
    // data.
    for (std::size_t at : {std::size_t{13}, std::size_t{20}, stream.size() / 2}) {
        SCOPED_TRACE("damaged at " + std::to_string(at));
        std::string damaged = stream;
        // The mask flips four bits, so the byte is sure to change.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        testing::internal::CaptureStderr();
        Decoded d = decodeInChunks(damaged, 4096);
        testing::internal::GetCapturedStderr();
        // The format has no checksum, so damage may decode without an error into wrong bytes. The
        // one outcome ruled out is a successful finish with the original data.
        EXPECT_FALSE(d.finished && d.output == data);
    }
}

} // namespace
