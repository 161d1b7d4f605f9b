/*
 * Checks what lies beneath the JSON binding: the data that registerType records, enum name lookup,
 * the choice of callback in visit, and accessors that change containers through untyped pointers.
 * A test registers or constructs a type, takes its TypeInfo and casts variant.details to the info
 * class that fits variant.kind. Types are compared by the address of their TypeInfo, since each
 * has a single one. The last test races threads for the first registration of its own types, so no
 * other test may touch those.
 */
#include "TestTypes.h"

#include "reflection/JsonParseContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace {

using reflection::getTypeInfo;
using reflection::StructInfo;
using reflection::TypeKind;

// The cast is unchecked: the type must be a registered struct, otherwise details does not point to
// a StructTypeInfo.
const StructInfo& structInfo(const reflection::TypeInfo& type) {
    return *static_cast<const reflection::StructTypeInfo*>(type.variant.details)->info;
}

TEST(TypeRegistry, FieldsRegisterOnceInDeclarationOrder) {
    // Constructing, copying and registering twice are four chances to add the fields again. The
    // count of 4 below shows that only one of them did.
    rt::SourceEntry first;
    rt::SourceEntry second = first;
    reflection::registerType<rt::SourceEntry>();
    reflection::registerType<rt::SourceEntry>();

    const reflection::TypeInfo& type = getTypeInfo<rt::SourceEntry>();
    // Has to stop the test on failure, because structInfo relies on this kind.
    ASSERT_EQ(type.variant.kind, TypeKind::Struct);
    EXPECT_EQ(type.size, sizeof(rt::SourceEntry));
    EXPECT_EQ(type.alignment, alignof(rt::SourceEntry));
    const StructInfo& info = structInfo(type);
    ASSERT_EQ(info.fields.size(), 4u);
    EXPECT_EQ(info.fields[0].name, "downloads");
    EXPECT_EQ(info.fields[1].name, "target");
    EXPECT_EQ(info.fields[2].name, "executable");
    EXPECT_EQ(info.fields[3].name, "type");
    EXPECT_EQ(info.fields[3].type, &getTypeInfo<rt::SourceType>());
    // For an enum field, underlyingType is the integer type behind it; for a plain field such as
    // executable it is the field's own type.
    EXPECT_EQ(info.fields[3].underlyingType, &getTypeInfo<int>());
    EXPECT_EQ(info.fields[2].underlyingType, &getTypeInfo<bool>());
    // Offsets address the members of a real value.
    auto* base = reinterpret_cast<unsigned char*>(&first);
    // get() reaches the plain value inside the field wrapper, and that is the address that base
    // plus offset must give.
    EXPECT_EQ(base + info.fields[2].offset, reinterpret_cast<unsigned char*>(&first.executable.get()));
    EXPECT_EQ(base + info.fields[3].offset, reinterpret_cast<unsigned char*>(&first.type.get()));

    // Field types were registered along with the struct, down to the map's values.
    EXPECT_EQ((getTypeInfo<std::map<std::string, rt::Downloadable>>().variant.kind), TypeKind::Map);
    EXPECT_EQ(getTypeInfo<std::optional<std::string>>().variant.kind, TypeKind::Optional);
    EXPECT_EQ(structInfo(getTypeInfo<rt::Downloadable>()).fields.size(), 3u);
    EXPECT_NE(getTypeInfo<std::string>().construct, nullptr);
}

TEST(TypeRegistry, NameIndexIgnoresCaseAndListsAliasesLast) {
    reflection::registerType<rt::Aliased>();
    const StructInfo& info = structInfo(getTypeInfo<rt::Aliased>());
    ASSERT_EQ(info.fields.size(), 3u);
    EXPECT_EQ(info.fields[0].aliasName, "alt");
    EXPECT_TRUE(info.fields[1].legacyNames);

    // Index entries refer to fields by position, so alt[0].index 0 is the first field, found here
    // through its alias in another case.
    const auto& alt = info.nameIndex.at("ALT");
    ASSERT_EQ(alt.size(), 1u);
    EXPECT_EQ(alt[0].index, 0u);
    EXPECT_EQ(alt[0].isAlias, 1);
    // "value" is field 0's own name and field 2's alias: the own name comes first.
    const auto& value = info.nameIndex.at("Value");
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value[0].index, 0u);
    EXPECT_EQ(value[0].isAlias, 0);
    EXPECT_EQ(value[1].index, 2u);
    EXPECT_EQ(value[1].isAlias, 1);
    reflection::registerType<rt::SourceEntry>();
    const auto& entryIndex = structInfo(getTypeInfo<rt::SourceEntry>()).nameIndex;
    // Compares addresses: both spellings lead to the same list, not to two lists with equal
    // contents.
    EXPECT_EQ(&entryIndex.at("Type"), &entryIndex.at("TYPE"));
}

TEST(TypeRegistry, SuperclassIsLinked) {
    reflection::registerType<rt::Derived>();
    const StructInfo& info = structInfo(getTypeInfo<rt::Derived>());
    // Points at the very StructInfo of Base, not a copy. Derived's own list stays at one field, so
    // code that wants id must follow superclass.
    EXPECT_EQ(info.superclass, &structInfo(getTypeInfo<rt::Base>()));
    ASSERT_EQ(info.fields.size(), 1u);
    EXPECT_EQ(info.superclass->fields.at(0).name, "id");
}

TEST(ReflectedEnum, NamesAndLookups) {
    using rt::SourceType;
    EXPECT_EQ(reflection::toString(SourceType::Link), "Link");
    EXPECT_EQ(reflection::toString(static_cast<SourceType>(7)), "INVALID");
    for (const char* text : {"file", "FILE", "File"}) {
        // Reset for each spelling, so a failed lookup cannot profit from the result of the one
        // before.
        SourceType value = SourceType::Link;
        EXPECT_TRUE(reflection::fromString(text, value)) << text;
        EXPECT_EQ(value, SourceType::File) << text;
    }
    SourceType unchanged = SourceType::Directory;
    // The whole name has to match: "Files" starts with a valid name and still fails, leaving the
    // output untouched.
    EXPECT_FALSE(reflection::fromString("Files", unchanged));
    EXPECT_EQ(unchanged, SourceType::Directory);
    // Through a reflected field.
    rt::SourceEntry entry;
    EXPECT_EQ(reflection::toString(entry.type), "File");
    EXPECT_TRUE(reflection::fromString("link", entry.type));
    EXPECT_EQ(entry.type, SourceType::Link);
    // A comparison of the caller's choice.
    EXPECT_FALSE(reflection::fromString("file", unchanged, std::equal_to<std::string_view>()));

    // Entry texts carry "= value"; the name ends before the blank.
    const auto names = rt::LevelReflectionInfo::namesInternal();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "High = 7");
    EXPECT_EQ(reflection::toString(rt::Level::High), "High");
    EXPECT_EQ(reflection::cutEnumEntryName("Name=3"), "Name");
    // The explicit length of 5 carries the embedded NUL into the view; built from the literal
    // alone it would end there. The name is cut at the NUL.
    EXPECT_EQ(reflection::cutEnumEntryName(std::string_view("Na\0me", 5)), "Na");

    reflection::registerType<rt::Level>();
    const reflection::TypeInfo& type = getTypeInfo<rt::Level>();
    ASSERT_EQ(type.variant.kind, TypeKind::Enum);
    const auto& info = *static_cast<const reflection::EnumTypeInfo*>(type.variant.details);
    EXPECT_EQ(info.name(), "Level");
    EXPECT_EQ(&info.underlyingTypeInfo(), &getTypeInfo<std::uint8_t>());
    ASSERT_EQ(info.entries().size(), 2u);
    EXPECT_EQ(info.entries()[1].name, "High");
    EXPECT_EQ(info.entries()[1].value, 7);
    EXPECT_EQ(info.toString(7), "High");
    // 2 lies between the entries 1 and 7, so lookup goes by exact value and not by position or
    // range.
    EXPECT_EQ(info.toString(2), "INVALID");
    rt::Level level = rt::Level::Low;
    EXPECT_TRUE(info.fromString(&level, "HIGH"));
    EXPECT_EQ(level, rt::Level::High);
}

// Signed and unsigned one-byte enums, needed to tell sign extension from zero extension below.
REFLECTED_ENUM_TYPED(Tiny, signed char, MinusOne = -1, Zero = 0);
REFLECTED_ENUM_TYPED(Byte, unsigned char, Small = 1);

TEST(ReflectedEnum, AccessorWidensAndTruncates) {
    reflection::registerType<Tiny>();
    reflection::registerType<Byte>();
    Tiny tiny = Tiny::MinusOne;
    reflection::EnumAccessor tinyAccess(&tiny, *static_cast<const reflection::EnumTypeInfo*>(
                                                   getTypeInfo<Tiny>().variant.details));
    // Minus one is widened with its sign, so all 64 bits are set; zero extension would give 0xFF.
    // The name lookup on the next line depends on the entry being widened in the same way.
    EXPECT_EQ(tinyAccess.read(), ~std::uint64_t{0});
    EXPECT_EQ(tinyAccess.toString(), "MinusOne");

    Byte byte = Byte::Small;
    reflection::EnumAccessor byteAccess(&byte, *static_cast<const reflection::EnumTypeInfo*>(
                                                   getTypeInfo<Byte>().variant.details));
    // Only the low byte fits: 0x1FF becomes 0xFF, which is not an entry of Byte.
    byteAccess.write(0x1FF);
    EXPECT_EQ(static_cast<unsigned>(byte), 0xFFu);
    EXPECT_EQ(byteAccess.toString(), "INVALID");
    EXPECT_TRUE(byteAccess.fromString("small"));
    EXPECT_EQ(byte, Byte::Small);
}

// Records which overload visit chose. A non-template overload beats the auto&& one when both match
// equally well, so "other" means that no listed type fitted. The result goes through a pointer
// because the call operators are const and the recorder may be copied.
struct KindRecorder {
    std::string* seen;
    void operator()(std::vector<bool>&) const { *seen = "packed"; }
    void operator()(reflection::VectorAccessor) const { *seen = "vector"; }
    void operator()(reflection::MapAccessor) const { *seen = "map"; }
    void operator()(reflection::UnknownPrimitive) const { *seen = "unknown"; }
    void operator()(int&) const { *seen = "int"; }
    void operator()(long&) const { *seen = "long"; }
    void operator()(auto&&) const { *seen = "other"; }
};

TEST(Visit, DispatchesByKind) {
    reflection::registerType<std::vector<bool>>();
    reflection::registerType<std::vector<int>>();
    std::string seen;
    std::vector<bool> flags{true};
    // The elements of vector<bool> are bits without an address of their own, so the container is
    // handed over whole and its element type is null.
    reflection::pattern::visit(KindRecorder{&seen}, &flags, getTypeInfo<std::vector<bool>>());
    EXPECT_EQ(seen, "packed");
    EXPECT_EQ(static_cast<const reflection::VectorTypeInfo*>(getTypeInfo<std::vector<bool>>().variant.details)->element,
              nullptr);
    std::vector<int> ints{1, 2};
    reflection::pattern::visit(KindRecorder{&seen}, &ints, getTypeInfo<std::vector<int>>());
    EXPECT_EQ(seen, "vector");
    int i = 0;
    reflection::pattern::visit(KindRecorder{&seen}, &i, getTypeInfo<int>());
    EXPECT_EQ(seen, "int");
    // Expects std::int64_t to be long, as on 64-bit Linux; where it is long long the callback
    // would record "other".
    std::int64_t wide = 0;
    reflection::pattern::visit(KindRecorder{&seen}, &wide, getTypeInfo<std::int64_t>());
    EXPECT_EQ(seen, "long");
    // A container that was never registered has an empty TypeInfo.
    std::vector<double> never;
    // Holds only as long as nothing in this test program registers std::vector<double>.
    EXPECT_EQ(getTypeInfo<std::vector<double>>().construct, nullptr);
    reflection::pattern::visit(KindRecorder{&seen}, &never, getTypeInfo<std::vector<double>>());
    EXPECT_EQ(seen, "unknown");
}

TEST(Accessors, ContainersAndOptional) {
    using Reversed = std::map<std::string, int, std::greater<>>;
    reflection::registerType<Reversed>();
    // With std::greater the map itself runs b, a, B. keys() returns them in ascending order, B, a,
    // b, whatever comparator the map uses.
    Reversed map{{"b", 1}, {"a", 2}, {"B", 3}};
    reflection::MapAccessor m(&map, *static_cast<const reflection::MapTypeInfo*>(getTypeInfo<Reversed>().variant.details));
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"B", "a", "b"}));
    *static_cast<int*>(m.emplace("c")) = 4;
    *static_cast<int*>(m.emplace("a")) += 10; // existing value left alone by emplace
    EXPECT_EQ(map.at("c"), 4);
    // emplace returned the existing 2 and the addition made it 12; a replaced value would have
    // given 10.
    EXPECT_EQ(*static_cast<int*>(m["a"]), 12);

    reflection::registerType<std::vector<int>>();
    std::vector<int> ints{5, 6};
    reflection::VectorAccessor v(&ints, *static_cast<const reflection::VectorTypeInfo*>(
                                            getTypeInfo<std::vector<int>>().variant.details));
    EXPECT_EQ(*static_cast<int*>(v[1]), 6);
    v.resize(3);
    // The accessor works on the vector itself, and the new element is value-initialized to 0.
    EXPECT_EQ(ints, (std::vector<int>{5, 6, 0}));

    reflection::registerType<std::set<int>>();
    std::set<int> set{3, 1};
    reflection::SetAccessor s(&set, *static_cast<const reflection::SetTypeInfo*>(getTypeInfo<std::set<int>>().variant.details));
    const int two = 2;
    // Takes the element by untyped pointer, so it must point to the set's exact element type. With
    // 1 and 3 present, 2 lands at position 1.
    s.insert(&two);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(*static_cast<const int*>(s.values()[1]), 2);

    reflection::registerType<std::optional<std::string>>();
    std::optional<std::string> opt;
    reflection::OptionalAccessor o(&opt, *static_cast<const reflection::OptionalTypeInfo*>(
                                             getTypeInfo<std::optional<std::string>>().variant.details));
    EXPECT_FALSE(o);
    // Puts a default-constructed string into opt. Only then does *o point at a value that can be
    // assigned through.
    o.emplace();
    EXPECT_TRUE(o);
    *static_cast<std::string*>(*o) = "x";
    EXPECT_EQ(opt, "x");
    o = std::nullopt;
    EXPECT_FALSE(opt.has_value());
}

// Registration under concurrent first use: types that nothing else in this binary touches, so
// the threads below are the very first to register them.
namespace fresh {
// Its vector of strings is reached only by way of this struct, which makes it a check that nested
// field types get registered too.
struct Inner {
    REFLECTED_STRUCT(Inner);
    REFLECT_FIELD(std::string, a);
    REFLECT_FIELD(int, b);
    REFLECT_FIELD(std::vector<std::string>, c);
};
// Leads to Inner along two paths, as a map value and inside an optional, so one registration meets
// the same type twice.
struct Outer {
    REFLECTED_STRUCT(Outer);
    REFLECT_FIELD(std::map<std::string, Inner>, inner);
    REFLECT_FIELD(std::optional<Inner>, maybe);
    REFLECT_FIELD(rt::SourceType, kind);
    REFLECT_FIELD(std::string, name);
};
} // namespace fresh

TEST(TypeRegistry, ConcurrentFirstUseRegistersOnce) {
    constexpr int threads = 8;
    // Holds every worker until all eight have arrived, which makes overlapping first registrations
    // likely.
    std::latch start(threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    // With eight threads, t = 0, 3, 6 register Outer, t = 1, 4, 7 construct it and t = 2, 5
    // construct Inner.
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it; start and failures can be references
        // because they live until the joins below.
        workers.emplace_back([t, &start, &failures] {
            start.arrive_and_wait();
            // Mix the three ways in: registering the outer type, constructing it, and
            // constructing the inner type directly (which takes the locks in another order).
            if (t % 3 == 0)
                reflection::registerType<fresh::Outer>();
            else if (t % 3 == 1)
                fresh::Outer outer;
            else
                fresh::Inner inner;
            // When this returns, the type must be complete for this thread, whichever thread did
            // the work. The read that follows would otherwise miss fields.
            reflection::registerType<fresh::Outer>();
            // Reading right away, while other threads may still be registering.
            fresh::Outer value;
            reflection::json::ParseRootContext context([] { return "R"; });
            reflection::json::fromString(value, getTypeInfo<fresh::Outer>(),
                                         R"({"inner": {"k": {"a": "x", "b": 2, "c": ["y"]}}, "kind": "link"})", context);
            // at("k") runs only if no error was stored. Its exception would otherwise leave the
            // thread function and end the process.
            if (context.hasErrors() || value.inner.at("k").c.at(0) != "y")
                failures.fetch_add(1);
        });
    }
    // All threads must be finished before failures and the registry are examined.
    for (auto& w : workers)
        w.join();

    EXPECT_EQ(failures.load(), 0);
    const StructInfo& outer = structInfo(getTypeInfo<fresh::Outer>());
    const StructInfo& inner = structInfo(getTypeInfo<fresh::Inner>());
    ASSERT_EQ(outer.fields.size(), 4u);
    ASSERT_EQ(inner.fields.size(), 3u);
    EXPECT_EQ(outer.fields[0].name, "inner");
    EXPECT_EQ(outer.fields[3].name, "name");
    EXPECT_EQ(inner.fields[2].name, "c");
    // Registering a struct twice would list the same field twice under its name, so one entry for
    // each name shows that it happened once.
    for (const auto& [name, entries] : outer.nameIndex)
        EXPECT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(getTypeInfo<std::vector<std::string>>().variant.kind, TypeKind::Vector);
}

} // namespace
