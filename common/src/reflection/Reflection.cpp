#include "reflection/Reflection.h"

namespace reflection {

namespace {

// Runs `f` with a typed pointer to the underlying integer, if it is one of the eight.
template <class F>
bool withUnderlying(const TypeInfo* type, void* address, F&& f) {
#define ZR_TRY_INTEGER(I)                   \
    if (type == &getTypeInfo<I>()) {        \
        f(static_cast<I*>(address));        \
        return true;                        \
    }
    ZR_TRY_INTEGER(signed char)
    ZR_TRY_INTEGER(unsigned char)
    ZR_TRY_INTEGER(short)
    ZR_TRY_INTEGER(unsigned short)
    ZR_TRY_INTEGER(int)
    ZR_TRY_INTEGER(unsigned int)
    ZR_TRY_INTEGER(long long)
    ZR_TRY_INTEGER(unsigned long long)
    ZR_TRY_INTEGER(long)
    ZR_TRY_INTEGER(unsigned long)
#undef ZR_TRY_INTEGER
    return false;
}

} // namespace

std::uint64_t EnumAccessor::read() const {
    std::uint64_t result = 0;
    withUnderlying(underlying_, address_, [&](auto* value) {
        // Widening a signed value to int64 first sign-extends it.
        using I = std::remove_pointer_t<decltype(value)>;
        if constexpr (std::is_signed_v<I>)
            result = static_cast<std::uint64_t>(static_cast<std::int64_t>(*value));
        else
            result = static_cast<std::uint64_t>(*value);
    });
    return result;
}

void EnumAccessor::write(std::uint64_t value) {
    withUnderlying(underlying_, address_, [&](auto* target) {
        using I = std::remove_pointer_t<decltype(target)>;
        *target = static_cast<I>(value);
    });
}

} // namespace reflection
