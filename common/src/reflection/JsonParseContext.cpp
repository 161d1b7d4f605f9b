/*
 * Converts between JSON and C++ objects described by run-time type information. serialize() and
 * deserialize() pass the object to pattern::visit together with a visitor that has one overload
 * for each kind of type; structs, optionals and containers call the same two functions again for
 * their parts. Reading returns no result code: problems are stored, with their full path, in the
 * error set of a context. Each nested value gets a child context that adds its piece of the path,
 * and containers collect the errors of their elements in a staging context before passing them up.
 */
#include "reflection/JsonParseContext.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

namespace reflection::json {

// ---------------------------------------------------------------------------------------------
// Contexts

ParseContext::ParseContext(LocationPart part, ErrorSet& errorSet) : locationPart(std::move(part)), errors(&errorSet) {}

// The child writes straight into its parent's error set and keeps a plain pointer to the parent,
// so the parent has to outlive it.
ParseContext::ParseContext(LocationPart part, ParseContext& parentContext)
    : locationPart(std::move(part)), parent(&parentContext), errors(parentContext.errors) {}

// Here the parent supplies only the path; errors stay in the separate set until insertAllToParent
// copies them.
ParseContext::ParseContext(LocationPart part, ParseContext& parentContext, ErrorSet& errorSet)
    : locationPart(std::move(part)), parent(&parentContext), errors(&errorSet) {}

void ParseContext::storeError(std::string_view message) {
    errors->emplace(getFullLocation(), std::string(message));
}

// The path is built on first request and then cached, so reading a value without errors costs no
// string work for its child contexts. With an empty root part, the parts ".items", "[2]" and
// ".name" give ".items[2].name". Parts may hold views into the JSON being read, so a path must be
// resolved while that JSON is still alive.
const std::string& ParseContext::getFullLocation() {
    if (!locationResolved) {
        std::string own = locationPart ? locationPart() : std::string();
        location = parent ? parent->getFullLocation() + own : std::move(own);
        locationResolved = true;
    }
    return location;
}

void ParseContext::insertAllToParent(const ErrorSet& errorSet) {
    if (parent)
        parent->errors->insert(errorSet.begin(), errorSet.end());
}

// The base constructor merely keeps the address of ownErrors_, so the set need not be constructed
// yet. Resolving the location at once means that whatever the part refers to has to live only
// until construction ends.
ParseRootContext::ParseRootContext(LocationPart part) : ParseContext(std::move(part), ownErrors_) {
    getFullLocation();
}

ParseStagingContext::ParseStagingContext(LocationPart part, ParseContext& parentContext)
    : ParseContext(std::move(part), parentContext, ownErrors_) {}

void ParseStagingContext::pushToParent() { insertAllToParent(ownErrors_); }

namespace {

// Staging is not a level of the path: the elements' "[0]" must follow the container's own location
// directly.
std::string noLocationPart() { return std::string(); }

// Taking the end pointer keeps keys with embedded zero bytes whole. The view points into the JSON
// value and is valid only as long as that value.
std::string_view memberName(const Json::ValueIteratorBase& it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    return begin ? std::string_view(begin, static_cast<std::size_t>(end - begin)) : std::string_view();
}

// A value that is not a string gives an empty view, the same as an empty string does, so the
// callers test isString() first.
std::string_view stringView(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end))
        return {};
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// ---------------------------------------------------------------------------------------------
// Numbers. The library's conversions throw for values they cannot represent (1e30 as a 64-bit
// integer, -1.5 as an unsigned one); these helpers check first, so a read never throws and such
// a number is reported as out of range instead.

bool isNumber(const Json::Value& value) {
    // Booleans and null are left out on purpose of the check: the library would convert them to
    // numbers, and a read would then accept true as 1.
    const Json::ValueType type = value.type();
    return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
}

std::optional<std::int64_t> toInt64(const Json::Value& value) {
    switch (value.type()) {
    case Json::intValue:
        return value.asInt64();
    case Json::uintValue:
        if (value.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.asInt64();
    case Json::realValue: {
        const double d = value.asDouble();
        // Both bounds are exact doubles. The largest 64-bit integer is not: it would round up to
        // 2^63 and let that value through. The negated form also turns NaN away, since its
        // comparisons are false.
        if (!(d >= -0x1p63 && d < 0x1p63))
            return std::nullopt;
        // The fraction is dropped towards zero: 2.9 becomes 2 and -2.9 becomes -2.
        return value.asInt64(); // truncates
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::uint64_t> toUInt64(const Json::Value& value) {
    switch (value.type()) {
    case Json::intValue:
        if (value.asInt64() < 0)
            return std::nullopt;
        return value.asUInt64();
    case Json::uintValue:
        return value.asUInt64();
    case Json::realValue: {
        const double d = value.asDouble();
        // The sign is tested before truncation, so -0.5 is out of range although it would truncate
        // to 0.
        if (!(d >= 0 && d < 0x1p64))
            return std::nullopt;
        return value.asUInt64(); // truncates
    }
    default:
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

struct ToJson {
    Json::Value operator()(EnumAccessor a) const { return Json::Value(a.toString()); }

    Json::Value operator()(OptionalAccessor a) const {
        if (!a)
            return Json::Value();
        return serialize(a.getHeldTypeInfo(), *a);
    }

    // Walks from the struct up through its superclasses. The offsets of inherited fields are
    // applied to the same base pointer, so they count from the start of the whole object, not from
    // the superclass part.
    Json::Value operator()(StructAccessor a) const {
        Json::Value object(Json::objectValue);
        const auto* base = static_cast<const unsigned char*>(a.data());
        for (const StructInfo* info = &a.info(); info != nullptr; info = info->superclass) {
            for (const FieldInfo& field : info->fields) {
                Json::Value member = serialize(*field.type, base + field.offset);
                // Null means there is nothing to write: an empty optional, an empty map or a value
                // of unknown type leaves no key behind.
                if (!member.isNull())
                    object[field.name] = std::move(member);
            }
        }
        return object;
    }

    Json::Value operator()(VectorAccessor a) const {
        Json::Value array(Json::arrayValue);
        const std::size_t n = a.size();
        if (n > 0)
            array.resize(static_cast<Json::ArrayIndex>(n));
        // Null elements are kept here, unlike null struct members, because dropping one would
        // shift those after it: 1, an empty optional and 3 are written as [1,null,3].
        for (std::size_t i = 0; i < n; ++i)
            array[static_cast<Json::ArrayIndex>(i)] = serialize(a.getElementTypeInfo(), a[i]);
        return array;
    }

    // std::vector<bool> packs its elements into bits, so there is no element address to hand to
    // serialize(); it needs an overload of its own here and in the reader.
    Json::Value operator()(std::vector<bool>& v) const {
        Json::Value array(Json::arrayValue);
        if (!v.empty())
            array.resize(static_cast<Json::ArrayIndex>(v.size()));
        for (std::size_t i = 0; i < v.size(); ++i)
            array[static_cast<Json::ArrayIndex>(i)] = static_cast<bool>(v[i]);
        return array;
    }

    Json::Value operator()(MapAccessor a) const {
        Json::Value object; // null until an entry writes something
        for (const std::string& key : a.keys()) {
            Json::Value member = serialize(a.getElementTypeInfo(), a[key]);
            if (!member.isNull())
                object[key] = std::move(member);
        }
        return object;
    }

    Json::Value operator()(SetAccessor a) const {
        Json::Value array(Json::arrayValue);
        const std::vector<const void*> values = a.values();
        if (!values.empty())
            array.resize(static_cast<Json::ArrayIndex>(values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            Json::Value element = serialize(a.getElementTypeInfo(), values[i]);
            // A skipped slot stays null from the resize above, so the array still has one entry
            // for each value.
            if (!element.isNull())
                array[static_cast<Json::ArrayIndex>(i)] = std::move(element);
        }
        return array;
    }

    Json::Value operator()(bool& v) const { return Json::Value(v); }
    // Character types are written as numbers, 'A' as 65, and the reader expects numbers for them
    // too.
    Json::Value operator()(char& v) const { return Json::Value(static_cast<int>(v)); }
    Json::Value operator()(signed char& v) const { return Json::Value(static_cast<int>(v)); }
    Json::Value operator()(unsigned char& v) const { return Json::Value(static_cast<int>(v)); }
    Json::Value operator()(short& v) const { return Json::Value(static_cast<int>(v)); }
    Json::Value operator()(unsigned short& v) const { return Json::Value(static_cast<int>(v)); }
    Json::Value operator()(int& v) const { return Json::Value(v); }
    Json::Value operator()(unsigned int& v) const { return Json::Value(static_cast<Json::UInt>(v)); }
    // The cast selects one Json::Value constructor; long and long long are distinct types, and the
    // one that is not Json::Int64 would otherwise make the call ambiguous. The unsigned overloads
    // do the same.
    Json::Value operator()(long long& v) const { return Json::Value(static_cast<Json::Int64>(v)); }
    Json::Value operator()(long& v) const { return Json::Value(static_cast<Json::Int64>(v)); }
    Json::Value operator()(unsigned long long& v) const { return Json::Value(static_cast<Json::UInt64>(v)); }
    Json::Value operator()(unsigned long& v) const { return Json::Value(static_cast<Json::UInt64>(v)); }
    Json::Value operator()(float& v) const { return Json::Value(static_cast<double>(v)); }
    Json::Value operator()(double& v) const { return Json::Value(v); }
    Json::Value operator()(std::string& v) const { return Json::Value(v); }
    Json::Value operator()(UnknownPrimitive) const { return Json::Value(); }
};

// ---------------------------------------------------------------------------------------------
// Reading

class FromJson {
public:
    FromJson(Json::Value& json, ParseContext& context) : json_(json), context_(context) {}

    void operator()(EnumAccessor a) {
        if (!json_.isString()) {
            context_.storeError(ParseContext::EXPECTED_ENUM_VALUE);
            return;
        }
        if (!a.fromString(stringView(json_)))
            context_.storeError(ParseContext::INVALID_ENUM_VALUE);
    }

    void operator()(OptionalAccessor a) {
        if (json_.isNull()) {
            a = std::nullopt;
            return;
        }
        // A value already present is read into rather than replaced, so the fields of a held
        // struct that the JSON does not mention keep their contents.
        if (!a)
            a.emplace();
        deserialize(a.getHeldTypeInfo(), *a, json_, context_);
    }

    void operator()(StructAccessor a) {
        const StructInfo& info = a.info();
        // The hooks run before the kind of JSON value is tested, so a hook that rewrites the value
        // also decides which of the branches below is taken.
        for (const auto& hook : info.preReadHooks)
            hook(json_);
        // Types that can be made from text accept a string in place of an object; for other
        // structs a string ends in the EXPECTED_OBJECT error.
        if (json_.isString() && a.hasFromString()) {
            a.fromString(stringView(json_));
            return;
        }
        if (!json_.isObject()) {
            context_.storeError(ParseContext::EXPECTED_OBJECT);
            return;
        }

        // How often each field was read; a struct has few fields, so a flat list does.
        std::vector<std::pair<const FieldInfo*, unsigned>> readCounts;
        auto* base = static_cast<unsigned char*>(a.data());
        // The loop follows the keys of the JSON, not the fields of the struct: a field without a
        // key is no error and keeps its value. An unknown or empty key is reported and the
        // remaining keys are still read.
        for (auto it = json_.begin(); it != json_.end(); ++it) {
            const std::string_view name = memberName(it);
            if (name.empty()) {
                ParseContext child([] { return std::string("."); }, context_);
                child.storeError(ParseContext::EXPECTED_STRING_KEY);
                continue;
            }
            ParseContext child([name] { return "." + std::string(name); }, context_);
            const FieldInfo* field = findField(info, name);
            if (field == nullptr) {
                child.storeError(ParseContext::UNKNOWN_KEY);
                continue;
            }
            deserialize(*field->type, base + field->offset, *it, child);
            if (!child.hasErrors())
                countRead(readCounts, field);
        }
        // A parsed object has no repeated keys, so a count above 1 means that two different names
        // in nameIndex led to the same field. The error is stored under the field's own name, not
        // under either key.
        for (const auto& [field, count] : readCounts) {
            if (count > 1) {
                // The init-capture copies the pointer, since C++17 does not allow a lambda to
                // capture a structured binding directly.
                ParseContext child([field = field] { return "." + field->name; }, context_);
                child.storeError(ParseContext::MULTIPLE_VALUES);
            }
        }
    }

    void operator()(VectorAccessor a) {
        if (!json_.isArray()) {
            context_.storeError(ParseContext::EXPECTED_ARRAY);
            return;
        }
        ParseStagingContext staging(noLocationPart, context_);
        const Json::ArrayIndex n = json_.size();
        // Elements that survive the resize are read in place and not reset first, so a struct
        // element keeps the fields its JSON object leaves out.
        if (a.size() != n)
            a.resize(n);
        const TypeInfo& elementType = a.getElementTypeInfo();
        for (Json::ArrayIndex i = 0; i < n; ++i) {
            ParseContext child([i] { return indexPart(i); }, staging);
            deserialize(elementType, a[i], json_[i], child);
        }
        if (staging.hasErrors())
            staging.pushToParent();
    }

    void operator()(std::vector<bool>& v) {
        if (!json_.isArray()) {
            context_.storeError(ParseContext::EXPECTED_ARRAY);
            return;
        }
        ParseStagingContext staging(noLocationPart, context_);
        const Json::ArrayIndex n = json_.size();
        v.resize(n);
        for (Json::ArrayIndex i = 0; i < n; ++i) {
            const Json::Value& element = json_[i];
            if (element.isBool()) {
                v[i] = element.asBool();
            } else {
                // Elements are checked right here instead of through deserialize(), so a context
                // is needed only for one that fails; its entry in v is left alone.
                ParseContext child([i] { return indexPart(i); }, staging);
                child.storeError(ParseContext::EXPECTED_BOOL_VALUE);
            }
        }
        if (staging.hasErrors())
            staging.pushToParent();
    }

    // Entries are added or read over but not cleared beforehand, so keys missing from the JSON
    // stay in the map. An empty key is valid here, with the location "[]", whereas a struct
    // reports it.
    void operator()(MapAccessor a) {
        if (!json_.isObject()) {
            context_.storeError(ParseContext::EXPECTED_OBJECT);
            return;
        }
        ParseStagingContext staging(noLocationPart, context_);
        const TypeInfo& valueType = a.getElementTypeInfo();
        for (auto it = json_.begin(); it != json_.end(); ++it) {
            const std::string_view key = memberName(it);
            ParseContext child([key] { return "[" + std::string(key) + "]"; }, staging);
            deserialize(valueType, a.emplace(key), *it, child);
        }
        if (staging.hasErrors())
            staging.pushToParent();
    }

    void operator()(SetAccessor a) {
        if (!json_.isArray()) {
            context_.storeError(ParseContext::EXPECTED_ARRAY);
            return;
        }
        ParseStagingContext staging(noLocationPart, context_);
        a.clear();
        const TypeInfo& elementType = a.getElementTypeInfo();
        if (elementType.construct != nullptr) {
            const std::align_val_t alignment{elementType.alignment};
            // Each element is built outside the set and then inserted, because elements inside a
            // set cannot be changed in place. One buffer serves all rounds, with the alignment the
            // type asks for; construct and destroy must stay paired in each round, so that no
            // object is built over a live one.
            void* storage = ::operator new(elementType.size, alignment);
            const Json::ArrayIndex n = json_.size();
            for (Json::ArrayIndex i = 0; i < n; ++i) {
                elementType.construct(storage);
                ParseContext child([i] { return indexPart(i); }, staging);
                deserialize(elementType, storage, json_[i], child);
                a.insert(storage);
                elementType.destroy(storage);
            }
            ::operator delete(storage, alignment);
        }
        if (staging.hasErrors())
            staging.pushToParent();
    }

    void operator()(bool& v) {
        if (json_.isBool())
            v = json_.asBool();
        else
            context_.storeError(ParseContext::EXPECTED_BOOL_VALUE);
    }

    // For all integer types a failed read stores an error and leaves the target unchanged.
    void operator()(char& v) { readSigned(v); }
    void operator()(signed char& v) { readSigned(v); }
    void operator()(short& v) { readSigned(v); }
    void operator()(int& v) { readSigned(v); }
    void operator()(long long& v) { readSigned(v); }
    void operator()(long& v) { readSigned(v); }
    void operator()(unsigned char& v) { readUnsigned(v); }
    void operator()(unsigned short& v) { readUnsigned(v); }
    void operator()(unsigned int& v) { readUnsigned(v); }
    void operator()(unsigned long long& v) { readUnsigned(v); }
    void operator()(unsigned long& v) { readUnsigned(v); }

    void operator()(float& v) {
        // Integers count as numbers too, so 3 is accepted where 3.0 is meant; a numeric string
        // such as "3" is not.
        if (isNumber(json_))
            v = json_.asFloat();
        else
            context_.storeError(ParseContext::EXPECTED_FLOAT_VALUE);
    }

    void operator()(double& v) {
        if (isNumber(json_))
            v = json_.asDouble();
        else
            context_.storeError(ParseContext::EXPECTED_DOUBLE_VALUE);
    }

    void operator()(std::string& v) {
        if (json_.isString())
            v.assign(stringView(json_));
        else
            context_.storeError(ParseContext::EXPECTED_STRING_VALUE);
    }

    // A type the reflection does not know is passed over without an error, and its target stays as
    // it was.
    void operator()(UnknownPrimitive) {}

private:
    static std::string indexPart(Json::ArrayIndex i) { return "[" + std::to_string(i) + "]"; }

    static const FieldInfo* findField(const StructInfo& info, std::string_view name) {
        // The struct's own names are searched before those of its superclasses, so a derived field
        // hides an inherited one of the same name. The index found belongs to the fields of the
        // level s, not to those of info.
        for (const StructInfo* s = &info; s != nullptr; s = s->superclass) {
            auto found = s->nameIndex.find(name);
            if (found != s->nameIndex.end() && !found->second.empty())
                return &s->fields[found->second.front().index];
        }
        return nullptr;
    }

    static void countRead(std::vector<std::pair<const FieldInfo*, unsigned>>& counts, const FieldInfo* field) {
        for (auto& entry : counts) {
            if (entry.first == field) {
                ++entry.second;
                return;
            }
        }
        counts.emplace_back(field, 1u);
    }

    template <class I>
    void readSigned(I& v) {
        if (!isNumber(json_)) {
            context_.storeError(ParseContext::EXPECTED_INT_VALUE);
            return;
        }
        const std::optional<std::int64_t> n = toInt64(json_);
        // Two limits apply: the number must fit 64 bits, then the target type. For signed char,
        // 200 passes the first and fails the second, because 200 > 127; -128 passes both.
        if (!n || *n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max()) {
            context_.storeError(ParseContext::VALUE_OUT_OF_RANGE);
            return;
        }
        v = static_cast<I>(*n);
    }

    template <class U>
    void readUnsigned(U& v) {
        if (!isNumber(json_)) {
            context_.storeError(ParseContext::EXPECTED_UINT_VALUE);
            return;
        }
        const std::optional<std::uint64_t> n = toUInt64(json_);
        // For unsigned char, -1 already has no 64-bit unsigned value, while 300 has one but
        // exceeds 255; both are reported as out of range.
        if (!n || *n > std::numeric_limits<U>::max()) {
            context_.storeError(ParseContext::VALUE_OUT_OF_RANGE);
            return;
        }
        v = static_cast<U>(*n);
    }

    Json::Value& json_;
    ParseContext& context_;
};

const Json::CharReaderBuilder& readerBuilder() {
    // Built once, on first use; C++ makes this initialisation safe when several threads arrive
    // together.
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        // Without this setting the parser would let a repeated key replace the earlier value
        // silently, and the struct reader could not notice it.
        b["rejectDupKeys"] = true;
        return b;
    }();
    return builder;
}

} // namespace

Json::Value serialize(const TypeInfo& type, const void* value) {
    // Writing only reads the value; the visitor interface is shared with reading.
    return pattern::visit(ToJson{}, const_cast<void*>(value), type);
}

// json is not const because a struct's pre-read hooks are handed the value itself.
void deserialize(const TypeInfo& type, void* value, Json::Value& json, ParseContext& context) {
    FromJson reader(json, context);
    pattern::visit(reader, value, type);
}

Json::Value valueFromString(std::string_view text, ParseContext& context) {
    const std::unique_ptr<Json::CharReader> reader(readerBuilder().newCharReader());
    Json::Value value;
    std::string errors;
    bool ok = false;
    try {
        ok = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const Json::Exception& e) {
        // The parser throws rather than reports for some input (nesting deeper than its stack
        // limit); a read must never end the process, so it becomes an ordinary parse error.
        errors = e.what();
        ok = false;
    }
    // The parser's message is stored at the location of the context passed in; positions inside
    // the text appear only in the message.
    if (!ok)
        context.storeError(errors);
    return value;
}

void fromString(void* target, const TypeInfo& type, std::string_view text, ParseContext& context) {
    Json::Value value = valueFromString(text, context);
    // This step runs even after a failed parse, on whatever value came back, so one malformed text
    // can add a type error to the syntax error. Callers judge the outcome by the context's errors.
    deserialize(type, target, value, context);
}

} // namespace reflection::json
