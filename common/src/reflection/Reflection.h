#pragma once

// The type registry (see TypeInfo.h for declaring reflected structs and enumerations) plus the
// accessors and `pattern::visit`, which hand a value to a visitor according to its kind.

#include "reflection/TypeInfo.h"

namespace reflection {

// Accessors pair a value's address with its kind's details; they own nothing.

class EnumAccessor {
public:
    EnumAccessor(void* address, const EnumTypeInfo& info)
        : address_(address), info_(&info), underlying_(&info.underlyingTypeInfo()) {}

    // Sign-extends the signed underlying types; an underlying type that is not one of the
    // eight integer types reads as 0 and ignores writes.
    std::uint64_t read() const;
    // Truncates to the underlying width.
    void write(std::uint64_t value);
    void* data() const { return address_; }
    std::string toString() const { return std::string(info_->toString(static_cast<std::int64_t>(read()))); }
    bool fromString(std::string_view text) { return info_->fromString(address_, text); }
    const EnumTypeInfo& info() const { return *info_; }

private:
    void* address_;
    const EnumTypeInfo* info_;
    const TypeInfo* underlying_;
};

class StructAccessor {
public:
    StructAccessor(void* address, const StructTypeInfo& info) : address_(address), info_(&info) {}

    const StructInfo& info() const { return *info_->info; }
    bool hasFromString() const { return static_cast<bool>(info_->info->fromStringParser); }
    void fromString(std::string_view text) { info_->info->fromStringParser(address_, text); }
    void* data() const { return address_; }

private:
    void* address_;
    const StructTypeInfo* info_;
};

class VectorAccessor {
public:
    VectorAccessor(void* address, const VectorTypeInfo& info) : address_(address), info_(&info) {}

    void* operator[](std::size_t index) const { return info_->element(address_, index); }
    std::size_t size() const { return info_->size(address_); }
    void resize(std::size_t count) { info_->resize(address_, count); }
    const TypeInfo& getElementTypeInfo() const { return *info_->elementType; }

private:
    void* address_;
    const VectorTypeInfo* info_;
};

class MapAccessor {
public:
    MapAccessor(void* address, const MapTypeInfo& info) : address_(address), info_(&info) {}

    std::vector<std::string> keys() const { return info_->keys(address_); }
    // The key must exist (take it from keys(), or emplace() it first).
    void* operator[](std::string_view key) const { return info_->find(address_, key); }
    void* emplace(std::string_view key) { return info_->emplace(address_, key); }
    const TypeInfo& getElementTypeInfo() const { return *info_->valueType; }
    // Direct access for callers that walk the map themselves.
    void* data() const { return address_; }
    const MapTypeInfo& details() const { return *info_; }

private:
    void* address_;
    const MapTypeInfo* info_;
};

class SetAccessor {
public:
    SetAccessor(void* address, const SetTypeInfo& info) : address_(address), info_(&info) {}

    std::vector<const void*> values() const { return info_->values(address_); }
    std::size_t size() const { return info_->size(address_); }
    void clear() { info_->clear(address_); }
    void insert(const void* value) { info_->insert(address_, value); }
    const TypeInfo& getElementTypeInfo() const { return *info_->elementType; }

private:
    void* address_;
    const SetTypeInfo* info_;
};

class OptionalAccessor {
public:
    OptionalAccessor(void* address, const OptionalTypeInfo& info) : address_(address), info_(&info) {}

    OptionalAccessor& operator=(std::nullopt_t) {
        info_->reset(address_);
        return *this;
    }
    explicit operator bool() const { return info_->hasValue(address_); }
    void* operator*() const { return info_->value(address_); }
    void emplace() { info_->emplace(address_); }
    const TypeInfo& getHeldTypeInfo() const { return *info_->heldType; }

private:
    void* address_;
    const OptionalTypeInfo* info_;
};

// Given to a visitor for a primitive TypeInfo that is none of the known primitives (for
// example one that was never registered).
struct UnknownPrimitive {
    void* address;
    const TypeInfo* type;
};

// Calls the visitor with the primitive's own type: the first of bool, char, signed char,
// unsigned char, short, unsigned short, int, unsigned int, long long, unsigned long long, long,
// unsigned long, float, double, std::string whose TypeInfo is `type`; else UnknownPrimitive.
template <class Visitor>
decltype(auto) EnumeratedTypeVisitor(Visitor&& visitor, void* address, const TypeInfo& type) {
    const TypeInfo* t = &type;
#define ZR_TRY_PRIMITIVE(P)          \
    if (t == &getTypeInfo<P>())      \
        return visitor(*static_cast<P*>(address));
    ZR_TRY_PRIMITIVE(bool)
    ZR_TRY_PRIMITIVE(char)
    ZR_TRY_PRIMITIVE(signed char)
    ZR_TRY_PRIMITIVE(unsigned char)
    ZR_TRY_PRIMITIVE(short)
    ZR_TRY_PRIMITIVE(unsigned short)
    ZR_TRY_PRIMITIVE(int)
    ZR_TRY_PRIMITIVE(unsigned int)
    ZR_TRY_PRIMITIVE(long long)
    ZR_TRY_PRIMITIVE(unsigned long long)
    ZR_TRY_PRIMITIVE(long)
    ZR_TRY_PRIMITIVE(unsigned long)
    ZR_TRY_PRIMITIVE(float)
    ZR_TRY_PRIMITIVE(double)
    ZR_TRY_PRIMITIVE(std::string)
#undef ZR_TRY_PRIMITIVE
    return visitor(UnknownPrimitive{address, t});
}

namespace pattern {

// Calls the visitor with the accessor of the value's kind, with the packed std::vector<bool>&
// for a vector of booleans, or with the primitive itself (see EnumeratedTypeVisitor). Every
// overload of the visitor must return the same type.
template <class Visitor>
decltype(auto) visit(Visitor&& visitor, void* address, const TypeInfo& type) {
    void* details = type.variant.details;
    switch (type.variant.kind) {
    case TypeKind::Enum:
        return visitor(EnumAccessor(address, *static_cast<const EnumTypeInfo*>(details)));
    case TypeKind::Optional:
        return visitor(OptionalAccessor(address, *static_cast<const OptionalTypeInfo*>(details)));
    case TypeKind::Struct:
        return visitor(StructAccessor(address, *static_cast<const StructTypeInfo*>(details)));
    case TypeKind::Vector: {
        const auto& vectorInfo = *static_cast<const VectorTypeInfo*>(details);
        if (vectorInfo.elementType == &getTypeInfo<bool>())
            return visitor(*static_cast<std::vector<bool>*>(address));
        return visitor(VectorAccessor(address, vectorInfo));
    }
    case TypeKind::Map:
        return visitor(MapAccessor(address, *static_cast<const MapTypeInfo*>(details)));
    case TypeKind::Set:
        return visitor(SetAccessor(address, *static_cast<const SetTypeInfo*>(details)));
    case TypeKind::Primitive:
        break;
    }
    return EnumeratedTypeVisitor(visitor, address, type);
}

} // namespace pattern

} // namespace reflection
