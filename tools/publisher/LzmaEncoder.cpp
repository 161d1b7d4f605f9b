/*
 * Compresses a stream of any length through the LZMA SDK, using the caller's two callbacks for
 * input and output. lzmaCompress sets up the encoder, writes the header itself and then runs the
 * encoder, which pulls bytes through readInput and pushes them through writeOutput. The two stream
 * structs carry the callbacks across the C interface by pointer, so they have to live until the
 * encoding call returns.
 */
#include "LzmaEncoder.h"

#include "LzmaEnc.h"

#include <cstdlib>

namespace publisher {

namespace {

void* sdkAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void sdkFree(void*, void* address) { std::free(address); }
ISzAlloc sdkAllocator = {sdkAlloc, sdkFree};

// The SDK calls these with a pointer to the first member, so each struct starts with the
// SDK's interface.
struct InStream {
    ISeqInStream vtable;
    const Reader* read;
    // Set by readInput and looked at after encoding, to tell a failed read from the other errors.
    bool failed = false;
};

struct OutStream {
    ISeqOutStream vtable;
    const Writer* write;
};

// On entry `*size` is the room in the buffer, on return the bytes delivered; zero with SZ_OK means
// the end of the input.
SRes readInput(void* p, void* buffer, size_t* size) {
    auto* self = static_cast<InStream*>(p);
    long long n = (*self->read)(buffer, *size);
    if (n < 0) {
        self->failed = true;
        *size = 0;
        return SZ_ERROR_READ;
    }
    *size = static_cast<size_t>(n);
    return SZ_OK;
}

// The SDK takes a count below `size` as a write error, so returning 0 stops the encoding.
size_t writeOutput(void* p, const void* data, size_t size) {
    auto* self = static_cast<OutStream*>(p);
    return (*self->write)(data, size) ? size : 0;
}

} // namespace

bool lzmaCompress(const Reader& read, const Writer& write, int level, std::uint64_t sizeHint, std::string& error) {
    CLzmaEncHandle encoder = LzmaEnc_Create(&sdkAllocator);
    if (!encoder) {
        error = "out of memory for the LZMA encoder";
        return false;
    }
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    // The header gives the size as unknown, so a decoder needs the mark to find the end of the
    // data.
    props.writeEndMark = 1;
    props.numThreads = 1;
    // The field has 32 bits, so larger hints are capped instead of cut: 0x100000005 would
    // otherwise become 5 and give a tiny dictionary.
    props.reduceSize = sizeHint < 0xFFFFFFFFu ? static_cast<UInt32>(sizeHint) : 0xFFFFFFFFu;

    unsigned char header[LZMA_PROPS_SIZE + 8];
    SizeT propsSize = LZMA_PROPS_SIZE;
    SRes res = LzmaEnc_SetProps(encoder, &props);
    if (res == SZ_OK)
        res = LzmaEnc_WriteProperties(encoder, header, &propsSize);
    if (res != SZ_OK) {
        LzmaEnc_Destroy(encoder, &sdkAllocator, &sdkAllocator);
        error = "the LZMA encoder rejected its settings (code " + std::to_string(res) + ")";
        return false;
    }
    for (std::size_t i = 0; i < 8; ++i)
        header[LZMA_PROPS_SIZE + i] = 0xFF;
    if (!write(header, sizeof header)) {
        LzmaEnc_Destroy(encoder, &sdkAllocator, &sdkAllocator);
        error = "cannot write the compressed output";
        return false;
    }

    InStream in{{readInput}, &read};
    OutStream out{{writeOutput}, &write};
    res = LzmaEnc_Encode(encoder, &out.vtable, &in.vtable, nullptr, &sdkAllocator, &sdkAllocator);
    LzmaEnc_Destroy(encoder, &sdkAllocator, &sdkAllocator);
    if (res != SZ_OK) {
        // A failed read is tested first, whatever code the encoder returned for it.
        error = in.failed         ? "cannot read the input"
                : res == SZ_ERROR_WRITE ? "cannot write the compressed output"
                                        : "LZMA compression failed (code " + std::to_string(res) + ")";
        return false;
    }
    return true;
}

} // namespace publisher
