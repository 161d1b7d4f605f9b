#pragma once

// Run-time descriptions of the records and enumerations that are read from and written to
// JSON. Every such type has exactly one `TypeInfo`, created empty at first mention and filled
// once by registration; its address is the type's identity.
//
// Declaring a reflected struct: one line per member, in the order the members are to be
// registered (which is also the order in which they are written to JSON).
//
//     struct Downloadable {
//         REFLECTED_STRUCT(Downloadable);
//         REFLECT_FIELD(std::string, sha1);
//         REFLECT_FIELD(std::uint64_t, size);
//         REFLECT_FIELD(std::map<std::string, Other>, parts);     // commas in the type are fine
//         REFLECT_FIELD(std::string, level) = "info";             // default value
//         REFLECT_FIELD_WITH(reflection::addAliasName("URL"), std::string, url);
//     };
//
// A field behaves like the member it wraps: class types (strings, containers, optionals) are
// used directly (`d.parts.size()`, `d.sha1 == "..."`), scalars convert to and assign from their
// type (`if (e.executable)`, `e.size = 5`, `*e.size` for a plain reference). The struct stays an
// aggregate. Constructing a value registers the struct and all its fields once per process.
//
// Declaring a reflected enumeration (namespace scope), which also declares its companion
// `SourceTypeReflectionInfo`:
//
//     REFLECTED_ENUM(SourceType, File, Directory, Link);                  // underlying int
//     REFLECTED_ENUM_TYPED(Severity, std::uint8_t, Debug, Info = 1, Warning);
//
// and then `reflection::toString(SourceType::Link)` / `reflection::fromString(text, value)`.
// A hand-written companion works too: a struct with static `values()` and `namesInternal()`
// (entry texts; a name ends at its first blank, "=" or NUL) and `typeName()`, announced by
// declaring `SourceTypeReflectionInfo reflectionInfoFor(SourceType);` beside the enumeration.
//
// Registration is thread-safe: each type and each field is registered at most once, under its
// own mutex. After registration the descriptions are read-only.

#include "utils/StringUtils.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

namespace reflection {

struct TypeInfo;

enum class TypeKind : std::int32_t {
    Primitive = 0,
    Enum = 1,
    Optional = 2,
    Struct = 3,
    Vector = 4,
    Map = 5,
    Set = 6,
};

struct TypeInfoVariant {
    TypeKind kind = TypeKind::Primitive;
    // Points at the kind's details (EnumTypeInfo, OptionalTypeInfo, StructTypeInfo,
    // VectorTypeInfo, MapTypeInfo, SetTypeInfo); null for primitives.
    void* details = nullptr;
};

struct TypeInfo {
    void (*construct)(void* storage) = nullptr;
    void (*destroy)(void* value) = nullptr;
    void (*copy)(void* storage, const void* source) = nullptr;
    void (*move)(void* storage, void* source) = nullptr;
    TypeInfoVariant variant;
    std::uint32_t size = 0;
    std::uint32_t alignment = 0;
};

struct FieldInfo {
    std::string name;
    std::string aliasName;
    bool legacyNames = false;
    const TypeInfo* type = nullptr;
    // The underlying integer type for an enumeration field, else the same as `type`.
    const TypeInfo* underlyingType = nullptr;
    std::uint32_t offset = 0;
};

struct StructInfo {
    struct FieldEntry {
        std::uint64_t index = 0;
        std::uint8_t isAlias = 0;
    };

    std::vector<FieldInfo> fields;
    const StructInfo* superclass = nullptr;
    std::function<void(void* object, std::string_view text)> fromStringParser;
    std::vector<std::function<void(Json::Value&)>> preReadHooks;
    // Names equal up to letter case share one entry; the last field registered under a name
    // is listed first, alias entries after the own-name entries.
    std::map<std::string, std::vector<FieldEntry>, util::CaseInsensitiveLess> nameIndex;
};

struct StructTypeInfo {
    StructInfo* info = nullptr;
};

struct EnumEntry {
    std::string_view name;
    std::int64_t value = 0;
};

class EnumTypeInfo {
public:
    virtual ~EnumTypeInfo() = default;
    virtual std::string_view name() const = 0;
    virtual const TypeInfo& underlyingTypeInfo() const = 0;
    virtual std::span<const EnumEntry> entries() const = 0;
    // The name of the first entry with that value, or "INVALID".
    virtual std::string_view toString(std::int64_t value) const = 0;
    // Case-insensitive; on no match returns false and leaves the target alone.
    virtual bool fromString(void* target, std::string_view text) const = 0;
};

struct VectorTypeInfo {
    const TypeInfo* elementType = nullptr;
    std::uint32_t elementSize = 0;
    std::size_t (*size)(const void* vector) = nullptr;
    // Null for the packed boolean vector, whose elements have no address.
    void* (*element)(void* vector, std::size_t index) = nullptr;
    std::size_t (*emplaceBack)(void* vector) = nullptr;
    void (*resize)(void* vector, std::size_t count) = nullptr;
};

struct MapTypeInfo {
    const TypeInfo* valueType = nullptr;
    std::uint32_t valueSize = 0;
    // Null when the key is absent.
    void* (*find)(void* map, std::string_view key) = nullptr;
    // Inserts a default value when the key is absent; returns the value stored under the key.
    void* (*emplace)(void* map, std::string_view key) = nullptr;
    void (*erase)(void* map, std::string_view key) = nullptr;
    // Ascending byte order.
    std::vector<std::string> (*keys)(const void* map) = nullptr;
};

struct SetTypeInfo {
    const TypeInfo* elementType = nullptr;
    std::uint32_t elementSize = 0;
    std::size_t (*size)(const void* set) = nullptr;
    std::vector<const void*> (*values)(const void* set) = nullptr;
    void (*clear)(void* set) = nullptr;
    void (*insert)(void* set, const void* value) = nullptr;
};

struct OptionalTypeInfo {
    bool (*hasValue)(const void* optional) = nullptr;
    void* (*value)(void* optional) = nullptr;
    void (*reset)(void* optional) = nullptr;
    void (*emplace)(void* optional) = nullptr;
    const TypeInfo* heldType = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Identity

namespace details {
// Constant-initialised, so it exists (empty) before any dynamic initialisation can ask for it.
template <class T>
inline TypeInfo typeInfoStorage{};
} // namespace details

// The single TypeInfo of T. Asking for it registers nothing: an unregistered TypeInfo is empty.
template <class T>
const TypeInfo& getTypeInfo() {
    return details::typeInfoStorage<std::remove_cv_t<T>>;
}

// ---------------------------------------------------------------------------------------------
// Reflected enumerations

// Maps an enumeration to its companion `<Name>ReflectionInfo`; IsEnum tells whether it has one.
template <class E, class = void>
struct GetEnumInfo {
    static constexpr bool IsEnum = false;
};

template <class E>
struct GetEnumInfo<E, std::void_t<decltype(reflectionInfoFor(std::declval<E>()))>> {
    static constexpr bool IsEnum = true;
    using Info = decltype(reflectionInfoFor(std::declval<E>()));
};

template <class E>
concept ReflectedEnum = std::is_enum_v<E> && GetEnumInfo<E>::IsEnum;

// An entry text is the declared name, possibly followed by a blank or "=" and more text.
std::string_view cutEnumEntryName(std::string_view entryText);

inline constexpr std::string_view INVALID_ENUM_NAME = "INVALID";

// (name, value) of every entry in declaration order, built once per enumeration.
template <ReflectedEnum E>
std::span<const EnumEntry> enumEntries() {
    using Info = typename GetEnumInfo<E>::Info;
    static const std::vector<EnumEntry> entries = [] {
        std::vector<EnumEntry> out;
        const auto values = Info::values();
        const auto names = Info::namesInternal();
        for (std::size_t i = 0; i < values.size() && i < names.size(); ++i)
            out.push_back({cutEnumEntryName(names[i]), static_cast<std::int64_t>(values[i])});
        return out;
    }();
    return entries;
}

template <ReflectedEnum E>
std::string_view toString(E value) {
    for (const EnumEntry& entry : enumEntries<E>()) {
        if (entry.value == static_cast<std::int64_t>(value))
            return entry.name;
    }
    return INVALID_ENUM_NAME;
}

// Parses an enumeration value by name; on no match returns false and leaves `out` alone.
template <ReflectedEnum E, class Compare = util::CaseInsensitiveCompare>
bool fromString(std::string_view text, E& out, Compare compare = {}) {
    for (const EnumEntry& entry : enumEntries<E>()) {
        if (compare(entry.name, text)) {
            out = static_cast<E>(entry.value);
            return true;
        }
    }
    return false;
}

// The same for a reflected field holding an enumeration (`toString(entry.type)`).
template <class Field>
    requires requires(const Field& f) { f.get(); } && ReflectedEnum<typename Field::value_type>
std::string_view toString(const Field& field) {
    return toString(field.get());
}

template <class Field, class Compare = util::CaseInsensitiveCompare>
    requires requires(Field& f) { f.get(); } && ReflectedEnum<typename Field::value_type>
bool fromString(std::string_view text, Field& field, Compare compare = {}) {
    return fromString(text, field.get(), compare);
}

template <ReflectedEnum E>
class EnumTypeInfoImpl final : public EnumTypeInfo {
public:
    std::string_view name() const override { return GetEnumInfo<E>::Info::typeName(); }
    const TypeInfo& underlyingTypeInfo() const override { return getTypeInfo<std::underlying_type_t<E>>(); }
    std::span<const EnumEntry> entries() const override { return enumEntries<E>(); }
    std::string_view toString(std::int64_t value) const override {
        return reflection::toString(static_cast<E>(value));
    }
    bool fromString(void* target, std::string_view text) const override {
        return reflection::fromString(text, *static_cast<E*>(target));
    }
};

// ---------------------------------------------------------------------------------------------
// Field modifiers, applied to a FieldInfo when the field is registered

inline void noModifiers(FieldInfo&) {}
inline void allowLegacyNames(FieldInfo& info) { info.legacyNames = true; }

template <std::size_t N>
struct AliasNameModifier {
    char text[N];
    void operator()(FieldInfo& info) const { info.aliasName = std::string(text, N - 1); }
};

template <std::size_t N>
consteval AliasNameModifier<N> addAliasName(const char (&text)[N]) {
    AliasNameModifier<N> modifier{};
    for (std::size_t i = 0; i < N; ++i)
        modifier.text[i] = text[i];
    return modifier;
}

// ---------------------------------------------------------------------------------------------
// Kinds of types

template <class T>
concept ReflectedStruct = requires { typename T::ReflectedSelf; } && std::is_same_v<typename T::ReflectedSelf, T>;

namespace details {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
    using Element = E;
};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
    using Element = E;
};

template <class T>
struct IsSet : std::false_type {};
template <class E, class C, class A>
struct IsSet<std::set<E, C, A>> : std::true_type {
    using Element = E;
};

template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {
    using Element = V;
};

// The primitives, in the order in which dispatch tests them. long and unsigned long are the
// 64-bit integers of this platform's <cstdint> and count as the 64-bit kinds.
template <class T>
inline constexpr bool isPrimitive =
    std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
    std::is_same_v<T, unsigned char> || std::is_same_v<T, short> || std::is_same_v<T, unsigned short> ||
    std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned long long> || std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::string>;

template <class T>
inline constexpr bool isReflectable = isPrimitive<T> || ReflectedEnum<T> || ReflectedStruct<T> ||
                                      IsVector<T>::value || IsOptional<T>::value || IsSet<T>::value ||
                                      IsMap<T>::value;

template <class T>
StructInfo& structInfoOf() {
    static StructInfo info;
    return info;
}

template <class T>
concept HasReflectedBase = requires { typename T::ReflectedBase; };

} // namespace details

// Links a struct's description to its base struct's, whose fields are read and written after
// its own.
inline void _registerSuperclass(StructInfo& info, const StructInfo& base) { info.superclass = &base; }

// Fills the TypeInfo of T: lifecycle callables, size, alignment, kind and details. Called once,
// under T's registration mutex; takes no field mutex.
template <class T>
void _registerTypeInfo(TypeInfo& info);

// Registers T's own TypeInfo once (T's mutex and first-time flag); constructing one does it.
template <class T>
class Instantiator {
public:
    Instantiator() { instantiate(); }

    static void instantiate() {
        if (registered_.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (registered_.load(std::memory_order_relaxed))
            return;
        _registerTypeInfo<T>(details::typeInfoStorage<T>);
        registered_.store(true, std::memory_order_release);
    }

    // Held while a field is added to T's description.
    static std::mutex& mutex() { return mutex_; }

private:
    static inline std::mutex mutex_;
    static inline std::atomic<bool> registered_{false};
};

// Registers T and every type reachable from it; a struct's fields are registered by
// default-constructing a temporary value.
template <class T>
struct RecursiveInstantiator {
    static void instantiate() {
        Instantiator<T>::instantiate();
        if constexpr (ReflectedStruct<T>) {
            if constexpr (details::HasReflectedBase<T>)
                RecursiveInstantiator<typename T::ReflectedBase>::instantiate();
            [[maybe_unused]] T temporary{};
        }
    }
};

// Makes sure T and every type reachable from it are registered.
template <class T>
void registerType() {
    static_assert(details::isReflectable<std::remove_cv_t<T>>, "type cannot be reflected");
    RecursiveInstantiator<std::remove_cv_t<T>>::instantiate();
}

namespace details {
// Appends and indexes one field of a struct.
void _registerFieldInfo(StructInfo& info, FieldInfo field);

} // namespace details

// Containers and optionals register their element (key and value) types as well.
template <class V, class A>
struct RecursiveInstantiator<std::vector<V, A>> {
    static void instantiate() {
        Instantiator<std::vector<V, A>>::instantiate();
        RecursiveInstantiator<V>::instantiate();
    }
};

template <class V>
struct RecursiveInstantiator<std::optional<V>> {
    static void instantiate() {
        Instantiator<std::optional<V>>::instantiate();
        RecursiveInstantiator<V>::instantiate();
    }
};

template <class V, class C, class A>
struct RecursiveInstantiator<std::set<V, C, A>> {
    static void instantiate() {
        Instantiator<std::set<V, C, A>>::instantiate();
        RecursiveInstantiator<V>::instantiate();
    }
};

template <class V, class C, class A>
struct RecursiveInstantiator<std::map<std::string, V, C, A>> {
    static void instantiate() {
        Instantiator<std::map<std::string, V, C, A>>::instantiate();
        RecursiveInstantiator<std::string>::instantiate();
        RecursiveInstantiator<V>::instantiate();
    }
};

// The description of a registered struct, for attaching a from-string parser or pre-read hooks
// during start-up (before values are read on several threads).
template <ReflectedStruct T>
StructInfo& getStructInfo() {
    registerType<T>();
    return details::structInfoOf<T>();
}

// Registers one declared field of Owner; runs once per field declaration, under its mutex.
template <class Owner, class T, class Modifier>
void _registerStructField(std::uint32_t offset, std::string_view name, const Modifier& modifier) {
    Instantiator<Owner>::instantiate();
    FieldInfo field;
    field.name = std::string(name);
    field.type = &getTypeInfo<T>();
    if constexpr (std::is_enum_v<T>)
        field.underlyingType = &getTypeInfo<std::underlying_type_t<T>>();
    else
        field.underlyingType = field.type;
    field.offset = offset;
    modifier(field);
    {
        std::lock_guard<std::mutex> lock(Instantiator<Owner>::mutex());
        details::_registerFieldInfo(details::structInfoOf<Owner>(), std::move(field));
    }
    registerType<T>();
}

// ---------------------------------------------------------------------------------------------
// The field wrapper

namespace details {

// Class types are inherited so the field offers the member's own interface; scalars are held.
// Either way the value sits at the wrapper's own address.
template <class T, bool Inherit = std::is_class_v<T> && !std::is_final_v<T>>
class FieldStorage : public T {
public:
    FieldStorage() = default;
    template <class... Args>
    explicit FieldStorage(std::in_place_t, Args&&... args) : T(std::forward<Args>(args)...) {}

    T& get() noexcept { return *this; }
    const T& get() const noexcept { return *this; }
};

template <class T>
class FieldStorage<T, false> {
public:
    FieldStorage() : value_() {}
    template <class... Args>
    explicit FieldStorage(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    T& get() noexcept { return value_; }
    const T& get() const noexcept { return value_; }
    operator T&() noexcept { return value_; }
    operator const T&() const noexcept { return value_; }
    T& operator*() noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }

    friend bool operator==(const FieldStorage& a, const FieldStorage& b) { return a.value_ == b.value_; }

private:
    T value_;
};

} // namespace details

// One reflected member of Owner. OffsetFn and NameFn are static functions of Owner that give
// the member's byte offset and JSON name; Modifier is applied to the FieldInfo. Every
// construction makes sure the field is registered.
template <class Owner, class T, std::uint32_t (*OffsetFn)(), std::string_view (*NameFn)(), auto Modifier>
class StructField : public details::FieldStorage<T> {
    using Storage = details::FieldStorage<T>;

public:
    using value_type = T;

    StructField() { ensureFieldRegistered(); }
    StructField(const StructField& other) : Storage(other) { ensureFieldRegistered(); }
    StructField(StructField&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : Storage(std::move(other)) {
        ensureFieldRegistered();
    }
    // Implicit only from what converts to T, so `= "info"` and aggregate initialisation work and
    // braced lists assign to the member as they would to a plain T.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, StructField> && std::is_convertible_v<U, T>)
    StructField(U&& value) : Storage(std::in_place, std::forward<U>(value)) {
        ensureFieldRegistered();
    }

    StructField& operator=(const StructField&) = default;
    StructField& operator=(StructField&&) = default;
    StructField& operator=(const T& value) {
        this->get() = value;
        return *this;
    }
    StructField& operator=(T&& value) {
        this->get() = std::move(value);
        return *this;
    }
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, StructField> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 std::is_assignable_v<T&, U>)
    StructField& operator=(U&& value) {
        this->get() = std::forward<U>(value);
        return *this;
    }

    static void ensureFieldRegistered() {
        if (added_.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (added_.load(std::memory_order_relaxed))
            return;
        _registerStructField<Owner, T>(OffsetFn(), NameFn(), Modifier);
        added_.store(true, std::memory_order_release);
    }

private:
    static inline std::mutex mutex_;
    static inline std::atomic<bool> added_{false};
};

// ---------------------------------------------------------------------------------------------
// Registration of each kind

namespace details {

template <class T>
void fillLifecycle(TypeInfo& info) {
    info.construct = [](void* storage) { ::new (storage) T(); };
    info.destroy = [](void* value) { static_cast<T*>(value)->~T(); };
    info.copy = [](void* storage, const void* source) { ::new (storage) T(*static_cast<const T*>(source)); };
    info.move = [](void* storage, void* source) { ::new (storage) T(std::move(*static_cast<T*>(source))); };
    info.size = static_cast<std::uint32_t>(sizeof(T));
    info.alignment = static_cast<std::uint32_t>(alignof(T));
}

template <class Vec>
VectorTypeInfo makeVectorDetails() {
    using V = typename Vec::value_type;
    VectorTypeInfo d;
    d.elementType = &getTypeInfo<V>();
    d.elementSize = static_cast<std::uint32_t>(sizeof(V));
    d.size = [](const void* v) { return static_cast<const Vec*>(v)->size(); };
    if constexpr (!std::is_same_v<V, bool>) {
        // _getElementFunction: start of storage + index * element size.
        d.element = [](void* v, std::size_t index) -> void* {
            return reinterpret_cast<unsigned char*>(static_cast<Vec*>(v)->data()) + index * sizeof(V);
        };
    }
    d.emplaceBack = [](void* v) {
        auto* vec = static_cast<Vec*>(v);
        vec->emplace_back();
        return vec->size() - 1;
    };
    d.resize = [](void* v, std::size_t count) { static_cast<Vec*>(v)->resize(count); };
    return d;
}

template <class M>
MapTypeInfo makeMapDetails() {
    using V = typename M::mapped_type;
    MapTypeInfo d;
    d.valueType = &getTypeInfo<V>();
    d.valueSize = static_cast<std::uint32_t>(sizeof(V));
    d.find = [](void* m, std::string_view key) -> void* {
        auto* map = static_cast<M*>(m);
        auto it = map->find(std::string(key));
        return it == map->end() ? nullptr : &it->second;
    };
    d.emplace = [](void* m, std::string_view key) -> void* {
        return &static_cast<M*>(m)->try_emplace(std::string(key)).first->second;
    };
    d.erase = [](void* m, std::string_view key) { static_cast<M*>(m)->erase(std::string(key)); };
    d.keys = [](const void* m) {
        std::vector<std::string> keys;
        for (const auto& entry : *static_cast<const M*>(m))
            keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    return d;
}

template <class S>
SetTypeInfo makeSetDetails() {
    using E = typename S::value_type;
    SetTypeInfo d;
    d.elementType = &getTypeInfo<E>();
    d.elementSize = static_cast<std::uint32_t>(sizeof(E));
    d.size = [](const void* s) { return static_cast<const S*>(s)->size(); };
    d.values = [](const void* s) {
        std::vector<const void*> out;
        for (const E& e : *static_cast<const S*>(s))
            out.push_back(&e);
        return out;
    };
    d.clear = [](void* s) { static_cast<S*>(s)->clear(); };
    d.insert = [](void* s, const void* value) { static_cast<S*>(s)->insert(*static_cast<const E*>(value)); };
    return d;
}

template <class O>
OptionalTypeInfo makeOptionalDetails() {
    using E = typename O::value_type;
    OptionalTypeInfo d;
    d.hasValue = [](const void* o) { return static_cast<const O*>(o)->has_value(); };
    d.value = [](void* o) -> void* { return &**static_cast<O*>(o); };
    d.reset = [](void* o) { static_cast<O*>(o)->reset(); };
    d.emplace = [](void* o) { static_cast<O*>(o)->emplace(); };
    d.heldType = &getTypeInfo<E>();
    return d;
}

} // namespace details

template <class T>
void _registerTypeInfo(TypeInfo& info) {
    static_assert(details::isReflectable<T>, "type cannot be reflected");
    details::fillLifecycle<T>(info);
    if constexpr (details::isPrimitive<T>) {
        info.variant = {TypeKind::Primitive, nullptr};
    } else if constexpr (ReflectedEnum<T>) {
        static EnumTypeInfoImpl<T> details;
        Instantiator<std::underlying_type_t<T>>::instantiate();
        info.variant = {TypeKind::Enum, &details};
    } else if constexpr (ReflectedStruct<T>) {
        static StructTypeInfo details{&details::structInfoOf<T>()};
        if constexpr (details::HasReflectedBase<T>) {
            static_assert(ReflectedStruct<typename T::ReflectedBase>, "the base of a reflected struct is reflected");
            Instantiator<typename T::ReflectedBase>::instantiate();
            _registerSuperclass(details::structInfoOf<T>(), details::structInfoOf<typename T::ReflectedBase>());
        }
        info.variant = {TypeKind::Struct, &details};
    } else if constexpr (details::IsVector<T>::value) {
        static VectorTypeInfo details = details::makeVectorDetails<T>();
        info.variant = {TypeKind::Vector, &details};
    } else if constexpr (details::IsMap<T>::value) {
        static MapTypeInfo details = details::makeMapDetails<T>();
        info.variant = {TypeKind::Map, &details};
    } else if constexpr (details::IsSet<T>::value) {
        static SetTypeInfo details = details::makeSetDetails<T>();
        info.variant = {TypeKind::Set, &details};
    } else {
        static OptionalTypeInfo details = details::makeOptionalDetails<T>();
        info.variant = {TypeKind::Optional, &details};
    }
}

namespace details {
// Lets an enumeration entry such as `Info = 1` stand both in the enum body and, cast to this,
// in the companion's value list.
template <class E>
struct IgnoreAssign {
    E value;
    constexpr explicit IgnoreAssign(E v) : value(v) {}
    template <class Any>
    constexpr const IgnoreAssign& operator=(const Any&) const {
        return *this;
    }
    constexpr operator E() const { return value; }
};
} // namespace details

} // namespace reflection

// ---------------------------------------------------------------------------------------------
// Declaration macros

#define ZR_PARENS ()
#define ZR_EXPAND(...) ZR_EXPAND3(ZR_EXPAND3(ZR_EXPAND3(ZR_EXPAND3(__VA_ARGS__))))
#define ZR_EXPAND3(...) ZR_EXPAND2(ZR_EXPAND2(ZR_EXPAND2(ZR_EXPAND2(__VA_ARGS__))))
#define ZR_EXPAND2(...) ZR_EXPAND1(ZR_EXPAND1(ZR_EXPAND1(ZR_EXPAND1(__VA_ARGS__))))
#define ZR_EXPAND1(...) __VA_ARGS__
#define ZR_FOR_EACH(macro, ...) __VA_OPT__(ZR_EXPAND(ZR_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define ZR_FOR_EACH_HELPER(macro, a1, ...) macro(a1) __VA_OPT__(ZR_FOR_EACH_AGAIN ZR_PARENS(macro, __VA_ARGS__))
#define ZR_FOR_EACH_AGAIN() ZR_FOR_EACH_HELPER

// The last argument, and all but the last (so a field's type may contain commas).
#define ZR_ARG_COUNT(...) ZR_ARG_COUNT_(__VA_ARGS__, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define ZR_ARG_COUNT_(a1, a2, a3, a4, a5, a6, a7, a8, n, ...) n
#define ZR_CAT(a, b) ZR_CAT_(a, b)
#define ZR_CAT_(a, b) a##b
#define ZR_LAST(...) ZR_CAT(ZR_LAST_, ZR_ARG_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define ZR_LAST_2(a, b) b
#define ZR_LAST_3(a, b, c) c
#define ZR_LAST_4(a, b, c, d) d
#define ZR_LAST_5(a, b, c, d, e) e
#define ZR_LAST_6(a, b, c, d, e, f) f
#define ZR_INIT(...) ZR_CAT(ZR_INIT_, ZR_ARG_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define ZR_INIT_2(a, b) a
#define ZR_INIT_3(a, b, c) a, b
#define ZR_INIT_4(a, b, c, d) a, b, c
#define ZR_INIT_5(a, b, c, d, e) a, b, c, d
#define ZR_INIT_6(a, b, c, d, e, f) a, b, c, d, e

// First line of a reflected struct's body.
#define REFLECTED_STRUCT(Name) using ReflectedSelf = Name
// Same, for a struct derived from another reflected struct (read and written after its own).
#define REFLECTED_STRUCT_DERIVED(Name, Base) \
    using ReflectedSelf = Name;              \
    using ReflectedBase = Base

// REFLECT_FIELD(Type, name): one reflected member; its JSON name is the member's name.
#define REFLECT_FIELD(...) ZR_FIELD_(__COUNTER__, &::reflection::noModifiers, ZR_LAST(__VA_ARGS__), ZR_INIT(__VA_ARGS__))
// REFLECT_FIELD_WITH(modifier, Type, name): with a modifier (allowLegacyNames, addAliasName("x")).
#define REFLECT_FIELD_WITH(modifier, ...) ZR_FIELD_(__COUNTER__, modifier, ZR_LAST(__VA_ARGS__), ZR_INIT(__VA_ARGS__))

#define ZR_FIELD_(n, modifier, name, ...) ZR_FIELD_N_(n, modifier, name, __VA_ARGS__)
#define ZR_FIELD_N_(n, modifier, name, ...)                                                               \
    static std::uint32_t _offset_##n() {                                                                  \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") return   \
            static_cast<std::uint32_t>(__builtin_offsetof(ReflectedSelf, name));                         \
        _Pragma("GCC diagnostic pop")                                                                     \
    }                                                                                                     \
    static constexpr std::string_view _name_##n() { return #name; }                                       \
    ::reflection::StructField<ReflectedSelf, __VA_ARGS__, &ReflectedSelf::_offset_##n, &ReflectedSelf::_name_##n, \
                              modifier>                                                                   \
        name

// REFLECTED_ENUM(Name, entries...): `enum class Name : int` and its companion NameReflectionInfo.
#define REFLECTED_ENUM(Name, ...) REFLECTED_ENUM_TYPED(Name, int, __VA_ARGS__)
#define REFLECTED_ENUM_TYPED(Name, Underlying, ...)                                                  \
    enum class Name : Underlying { __VA_ARGS__ };                                                    \
    struct Name##ReflectionInfo {                                                                    \
        using Enum = Name;                                                                           \
        static constexpr std::string_view typeName() { return #Name; }                               \
        static std::span<const Name> values() {                                                      \
            using enum Name;                                                                         \
            static constexpr Name entries[] = {ZR_FOR_EACH(ZR_ENUM_VALUE_, __VA_ARGS__)};            \
            return entries;                                                                          \
        }                                                                                            \
        static std::span<const std::string_view> namesInternal() {                                   \
            static constexpr std::string_view names[] = {ZR_FOR_EACH(ZR_ENUM_NAME_, __VA_ARGS__)};  \
            return names;                                                                            \
        }                                                                                            \
    };                                                                                               \
    [[maybe_unused]] constexpr Name##ReflectionInfo reflectionInfoFor(Name) { return {}; }     \
    static_assert(true, "")
#define ZR_ENUM_VALUE_(entry) ((::reflection::details::IgnoreAssign<Enum>)entry),
#define ZR_ENUM_NAME_(entry) #entry,
