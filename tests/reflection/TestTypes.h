/*
 * Supplies the enums and structs that the tests register, read and write, covering scalars,
 * containers, nesting, aliases and inheritance. Tests pin field counts, order and names, so
 * adding, renaming or moving a field here changes their expectations.
 */
#pragma once

// Reflected types shared by the registry and binding tests.

#include "reflection/Reflection.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rt {

// No values given, so File is 0, Directory 1 and Link 2, over int.
REFLECTED_ENUM(SourceType, File, Directory, Link);
// The gap between 1 and 7 gives tests a number without a name, and the written values exercise
// cutting the name out of "High = 7".
REFLECTED_ENUM_TYPED(Level, std::uint8_t, Low = 1, High = 7);

struct Downloadable {
    REFLECTED_STRUCT(Downloadable);
    REFLECT_FIELD(std::string, sha1);
    REFLECT_FIELD(std::uint64_t, size);
    REFLECT_FIELD(std::string, url);
};

struct SourceEntry {
    REFLECTED_STRUCT(SourceEntry);
    REFLECT_FIELD(std::map<std::string, Downloadable>, downloads);
    REFLECT_FIELD(std::optional<std::string>, target);
    REFLECT_FIELD(bool, executable);
    REFLECT_FIELD(SourceType, type) = SourceType::File;
};

struct Manifest {
    REFLECTED_STRUCT(Manifest);
    REFLECT_FIELD(std::map<std::string, SourceEntry>, files);
};

struct Numbers {
    REFLECTED_STRUCT(Numbers);
    REFLECT_FIELD(bool, b);
    REFLECT_FIELD(char, c);
    REFLECT_FIELD(signed char, sc);
    REFLECT_FIELD(unsigned char, uc);
    REFLECT_FIELD(short, s);
    REFLECT_FIELD(unsigned short, us);
    REFLECT_FIELD(int, i);
    REFLECT_FIELD(unsigned int, u);
    REFLECT_FIELD(long long, ll);
    REFLECT_FIELD(unsigned long long, ull);
    REFLECT_FIELD(std::int64_t, i64);
    REFLECT_FIELD(std::uint64_t, u64);
    REFLECT_FIELD(float, f);
    REFLECT_FIELD(double, d);
    REFLECT_FIELD(std::string, text);
};

struct Containers {
    REFLECTED_STRUCT(Containers);
    REFLECT_FIELD(std::vector<int>, ints);
    REFLECT_FIELD(std::vector<bool>, flags);
    REFLECT_FIELD(std::set<std::string>, tags);
    REFLECT_FIELD(std::map<std::string, int>, counts);
    REFLECT_FIELD(std::optional<int>, maybe);
    REFLECT_FIELD(std::vector<Downloadable>, items);
    REFLECT_FIELD(std::map<std::string, std::optional<int>>, sparse);
    REFLECT_FIELD(Level, level) = Level::Low;
};

// "value" is both the first field's name and the alias of shadow; the own name wins, so a text
// with "value" sets the first field.
struct Aliased {
    REFLECTED_STRUCT(Aliased);
    REFLECT_FIELD_WITH(reflection::addAliasName("alt"), int, value);
    REFLECT_FIELD_WITH(reflection::allowLegacyNames, int, other);
    REFLECT_FIELD_WITH(reflection::addAliasName("value"), int, shadow);
};

struct Base {
    REFLECTED_STRUCT(Base);
    REFLECT_FIELD(std::string, id);
};

// Only count is registered here; id is reached through the link to Base.
struct Derived : Base {
    REFLECTED_STRUCT_DERIVED(Derived, Base);
    REFLECT_FIELD(int, count);
};

} // namespace rt
