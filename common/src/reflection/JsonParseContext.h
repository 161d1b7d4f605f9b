#pragma once

// Generic JSON reading and writing of registered values.
//
// Reading never throws for bad content: every problem becomes a (location, message) pair in
// the error set of a ParseContext and reading goes on with the next member or element. The
// caller decides what the errors mean. Typical use:
//
//     reflection::registerType<vantor::ReleaseManifest>();
//     reflection::json::ParseRootContext context([] { return std::string("ProductManifest.json"); });
//     Json::Value value = reflection::json::valueFromString(text, context);
//     vantor::ReleaseManifest manifest;
//     reflection::json::deserialize(manifest, value, context);
//     for (const auto& [location, message] : context.getErrors()) ...

#include "reflection/Reflection.h"

#include <json/json.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace reflection::json {

// Ordered by location, then message (byte-wise); an identical pair is kept once.
using ErrorSet = std::set<std::pair<std::string, std::string>>;

// One node of the location path of a read.
class ParseContext {
public:
    using LocationPart = std::function<std::string()>;

    static constexpr const char* UNKNOWN_KEY = "Unknown key";
    static constexpr const char* MULTIPLE_VALUES = "Field has multiple values";
    static constexpr const char* EXPECTED_STRING_KEY = "Invalid component entry key, expected string";
    static constexpr const char* EXPECTED_UINT_VALUE = "Expected non-negative integer";
    static constexpr const char* EXPECTED_INT_VALUE = "Expected integer";
    static constexpr const char* EXPECTED_FLOAT_VALUE = "Expected floating-point number";
    static constexpr const char* EXPECTED_DOUBLE_VALUE = "Expected double-precision floating-point number";
    static constexpr const char* EXPECTED_STRING_VALUE = "Expected string value";
    static constexpr const char* EXPECTED_BOOL_VALUE = "Expected boolean value";
    static constexpr const char* EXPECTED_ENUM_VALUE = "Expected enum name";
    static constexpr const char* VALUE_OUT_OF_RANGE = "Value out of range";
    static constexpr const char* EXPECTED_OBJECT = "Expected object";
    static constexpr const char* EXPECTED_ARRAY = "Expected array";
    static constexpr const char* CANT_CREATE_COMPONENT = "Can't create component of this type";
    static constexpr const char* CANT_UPDATE_COMPONENT = "Can't update component of this type";
    static constexpr const char* INVALID_ENUM_VALUE = "Invalid enum value";

    // A root reporting into `errors`.
    ParseContext(LocationPart locationPart, ErrorSet& errors);
    // A child reporting into its parent's error set.
    ParseContext(LocationPart locationPart, ParseContext& parent);
    // A child with an error set of its own.
    ParseContext(LocationPart locationPart, ParseContext& parent, ErrorSet& errors);

    ParseContext(const ParseContext&) = delete;
    ParseContext& operator=(const ParseContext&) = delete;

    // Inserts (full location, message).
    void storeError(std::string_view message);
    // The parent's full location followed by this node's own part; computed once.
    const std::string& getFullLocation();
    bool hasErrors() const { return !errors->empty(); }
    const ErrorSet& getErrors() const { return *errors; }
    void insertAllToParent(const ErrorSet& errors);

protected:
    bool locationResolved = false;
    std::string location;
    LocationPart locationPart;
    ParseContext* parent = nullptr;
    ErrorSet* errors = nullptr;
};

// A root that owns its (initially empty) error set; its location is computed at once.
class ParseRootContext : public ParseContext {
public:
    explicit ParseRootContext(LocationPart locationPart);

private:
    ErrorSet ownErrors_;
};

// A context below `parent` that collects into a separate set; its errors reach the parent only
// through pushToParent().
class ParseStagingContext : public ParseContext {
public:
    ParseStagingContext(LocationPart locationPart, ParseContext& parent);
    void pushToParent();

private:
    ErrorSet ownErrors_;
};

Json::Value serialize(const TypeInfo& type, const void* value);

// Fills the value in place from `json` (what the JSON does not mention keeps its content) and
// records every problem in `context`. Never throws for any content, numbers the library cannot
// convert included: those are "Value out of range" at their location.
void deserialize(const TypeInfo& type, void* value, Json::Value& json, ParseContext& context);

// Parses with the strict reader and "rejectDupKeys"; on failure the library's report is stored
// in `context` and whatever had been built (often null) is returned.
Json::Value valueFromString(std::string_view text, ParseContext& context);

// valueFromString, then deserialize.
void fromString(void* target, const TypeInfo& type, std::string_view text, ParseContext& context);

template <ReflectedStruct T>
void fromString(T& target, const TypeInfo& type, std::string_view text, ParseContext& context) {
    fromString(static_cast<void*>(&target), type, text, context);
}

// Typed conveniences: register T (once; later calls are cheap) and use its TypeInfo.
template <class T>
Json::Value serialize(const T& value) {
    registerType<T>();
    return serialize(getTypeInfo<T>(), &value);
}

template <class T>
void deserialize(T& value, Json::Value& json, ParseContext& context) {
    registerType<T>();
    deserialize(getTypeInfo<T>(), &value, json, context);
}

} // namespace reflection::json
