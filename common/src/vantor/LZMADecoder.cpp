/*
 * Turns an LZMA stream pushed in pieces of any length into chunks passed to a callback, using the
 * LZMA SDK's incremental decoder. Writes first collect the 13 header bytes, then set up the SDK
 * from them and decode the rest through one reused buffer. The count of bytes still due and the
 * SDK's last status carry over between writes, and finish judges the stream by them. A failure
 * returns the decoder to waiting for a header, but a successful finish does not, so reset must
 * come before a second stream.
 */
#include "vantor/LZMADecoder.h"

#include "LzmaDec.h"

#include <cstdlib>
#include <iostream>

namespace vantor {

namespace {

void* sdkAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void sdkFree(void*, void* address) { std::free(address); }
ISzAlloc sdkAllocator = {sdkAlloc, sdkFree};

constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

} // namespace

struct LZMADecoder::Sdk {
    CLzmaDec state;
    bool allocated = false;

    Sdk() { LzmaDec_Construct(&state); }
    ~Sdk() { release(); }
    void release() {
        // Runs on reset and again on destruction; the flag keeps the SDK from freeing tables it
        // does not hold.
        if (allocated)
            LzmaDec_Free(&state, &sdkAllocator);
        allocated = false;
    }
};

LZMADecoder::LZMADecoder(Output output)
    : output_(std::move(output)), sdk_(std::make_unique<Sdk>()) {}

// Defined here because deleting the unique_ptr's Sdk needs the complete type, which the header
// only declares.
LZMADecoder::~LZMADecoder() = default;

bool LZMADecoder::write(std::string_view data) { return write(data.data(), data.size()); }

bool LZMADecoder::startStream() {
    SRes res = LzmaDec_Allocate(&sdk_->state, header_, kPropertiesSize, &sdkAllocator);
    if (res != SZ_OK) {
        if (res == SZ_ERROR_UNSUPPORTED)
            std::cerr << "Unsupported data - does not seem to be LZMA Alone\n";
        fail();
        return false;
    }
    sdk_->allocated = true;
    // Made with the first stream: a decoder that never decodes costs nothing.
    if (!buffer_)
        buffer_.reset(new char[kOutputSize]);
    std::uint64_t size = 0;
    // Lowest byte first: 00 00 01 00 00 00 00 00 gives 1 << 16, or 65536.
    for (std::size_t i = 0; i < 8; ++i)
        size |= std::uint64_t{header_[kPropertiesSize + i]} << (8 * i);
    sizeKnown_ = size != kUnknownSize;
    remaining_ = sizeKnown_ ? size : 0;
    LzmaDec_Init(&sdk_->state);
    initialised_ = true;
    return true;
}

bool LZMADecoder::write(const char* data, std::size_t length) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    std::size_t left = data ? length : 0;

    if (!initialised_) {
        // The header may be split between writes: after a piece of 5 bytes, the next 8 complete it
        // and decoding goes on with whatever follows.
        while (headerBytes_ < kHeaderSize && left > 0) {
            header_[headerBytes_++] = *in++;
            --left;
        }
        if (headerBytes_ < kHeaderSize)
            return true;
        if (!startStream())
            return false;
        if (left == 0)
            return true;
    }
    // An empty piece carries nothing; decoding it would find no progress and break the stream.
    if (left == 0)
        return true;

    auto* out = reinterpret_cast<unsigned char*>(buffer_.get());
    for (;;) {
        // With a known size of 100000 and enough input, the first pass asks for 65536 bytes and
        // the second for the last 34464, in finish mode.
        SizeT outSize = kOutputSize;
        ELzmaFinishMode mode = LZMA_FINISH_ANY;
        // When the rest fits the buffer the SDK must finish there, which makes it read the
        // end mark; a last piece of exactly the buffer's size included, or a stream whose size
        // is a multiple of 64 KiB would end without its end mark being seen.
        if (sizeKnown_ && remaining_ <= kOutputSize) {
            outSize = static_cast<SizeT>(remaining_);
            mode = LZMA_FINISH_END;
        }
        // Both sizes go in as the room or input available and come back as the amounts produced
        // and used.
        SizeT inSize = left;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        SRes res = LzmaDec_DecodeToBuf(&sdk_->state, out, &outSize, in, &inSize, mode, &status);
        status_ = status;
        if (res != SZ_OK) {
            std::cerr << "LZMA error from LzmaDec_DecodeToBuf: " << res << "\n";
            fail();
            return false;
        }
        consumed_ += inSize;
        in += inSize;
        left -= inSize;
        if (sizeKnown_)
            remaining_ -= outSize;

        // The chunk may be empty, since the SDK can use up input before a byte comes out. A
        // missing callback counts as a refusal.
        if (!output_ || !output_(std::string_view(buffer_.get(), outSize))) {
            std::cerr << "LZMA node failed to pass extracted data further. Size: " << outSize << "\n";
            fail();
            return false;
        }
        if (sizeKnown_ && remaining_ == 0)
            return true;
        if (inSize > 0 || outSize > 0) {
            if (left == 0)
                return true;
            continue;
        }
        if (sizeKnown_ || status != LZMA_STATUS_FINISHED_WITH_MARK)
            std::cerr << "Something bad happened with LZMA: " << status << "\n";
        else
            std::cerr << "Something even worse happened with LZMA: " << 0 << "\n";
        fail();
        return false;
    }
}

bool LZMADecoder::finish() {
    // With an unknown size remaining_ stays 0, so the end mark alone decides.
    if (!initialised_ || (sizeKnown_ && remaining_ > 0))
        return false;
    if (status_ == LZMA_STATUS_FINISHED_WITH_MARK)
        return true;
    std::cerr << "LZMA finishing with bad status: " << status_ << "\n";
    return false;
}

void LZMADecoder::reset() {
    headerBytes_ = 0;
    sizeKnown_ = false;
    remaining_ = 0;
    sdk_->release();
    initialised_ = false;
    status_ = 0;
}

void LZMADecoder::fail() {
    std::cerr << "UnLZMA failed: resetting state.\n";
    reset();
}

} // namespace vantor
