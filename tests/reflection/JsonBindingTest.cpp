/*
 * Feeds literal JSON through fromString, deserialize and serialize, then compares the resulting
 * values and the (location, message) pairs stored in the parse context. The table-driven test goes
 * through readErrors, which registers a type, reads into a fresh value and returns the pairs; its
 * root context is named R, so expected locations begin with R. Tests that care about stored values
 * keep the object and its context themselves, because a read updates an object in place. A type
 * has to be registered, directly or by constructing a value with reflected fields, before its
 * TypeInfo is useful. The registry is shared by the whole process, so a parser or hook installed
 * in one test stays installed for later ones.
 */
#include "TestTypes.h"

#include "reflection/JsonParseContext.h"
#include "support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

using reflection::json::ErrorSet;
using reflection::json::ParseContext;
using reflection::json::ParseRootContext;

// The value read here is thrown away, so callers learn what was reported but not what was stored.
// Value and context are new on each call, which keeps pairs and members of one text from leaking
// into the next. Registering again on every call adds nothing to a type that is already known.
template <class T>
ErrorSet readErrors(const std::string& text) {
    reflection::registerType<T>();
    ParseRootContext context([] { return std::string("R"); });
    T value{};
    reflection::json::fromString(value, reflection::getTypeInfo<T>(), text, context);
    return context.getErrors();
}

// Formats pairs for failure messages, one indented line for each, for example "  (R.i, Expected
// integer)". An empty set gives "(none)", so that a missing report is not mistaken for missing
// output.
std::string describe(const ErrorSet& errors) {
    std::string out;
    for (const auto& [location, message] : errors)
        out += "  (" + location + ", " + message + ")\n";
    return out.empty() ? "  (none)\n" : out;
}

// One row of the table. Expected is the complete set: an additional pair fails the row just as a
// missing one does, and the order in which pairs are written in the row does not matter.
struct ErrorCase {
    const char* json;
    // Type-erased so that readers for different structs fit into one array.
    std::function<ErrorSet(const std::string&)> read;
    ErrorSet expected;
};

// Each of these names one instantiation of readErrors, stored as a function pointer, so a table
// row picks its struct by naming the reader.
const auto numbers = readErrors<rt::Numbers>;
const auto entry = readErrors<rt::SourceEntry>;
const auto manifest = readErrors<rt::Manifest>;
const auto containers = readErrors<rt::Containers>;
const auto aliased = readErrors<rt::Aliased>;
const auto derived = readErrors<rt::Derived>;

// Locations are built from R, ".name" for a struct member, "[2]" for an array element and "[key]"
// for a map entry, as in R.files[a/b].downloads[raw].size. A member is reported under its declared
// name, not the spelling in the text: "TYPE" ends up at R.type, and the alias "ALT" at R.value. An
// unknown key keeps its own spelling. A failing member does not stop the read, so one text can
// yield several pairs.
TEST(JsonBinding, ErrorMessagesAndLocations) {
    // Number rows sit at the edges of each type: uc accepts 255 and refuses 300, sc accepts -128
    // and refuses -129, u refuses 4294967296, one above its maximum. Kind and range give different
    // messages: true for i is "Expected integer", 2147483648 is "Value out of range". A negative
    // fraction counts as negative, so -0.5 is refused for uc although dropping the fraction would
    // give 0.
    const ErrorCase cases[] = {
        // Numbers: width, sign, and what counts as a number.
        {R"({"uc": 300})", numbers, {{"R.uc", "Value out of range"}}},
        {R"({"uc": 255, "sc": -128, "s": -32768, "us": 65535})", numbers, {}},
        {R"({"sc": -129, "s": 32768})", numbers, {{"R.s", "Value out of range"}, {"R.sc", "Value out of range"}}},
        {R"({"u": -1})", numbers, {{"R.u", "Value out of range"}}},
        {R"({"u": 4294967296})", numbers, {{"R.u", "Value out of range"}}},
        {R"({"i": true})", numbers, {{"R.i", "Expected integer"}}},
        {R"({"i": "5"})", numbers, {{"R.i", "Expected integer"}}},
        {R"({"i": 2147483648})", numbers, {{"R.i", "Value out of range"}}},
        {R"({"uc": "a", "ull": false})", numbers,
         {{"R.uc", "Expected non-negative integer"}, {"R.ull", "Expected non-negative integer"}}},
        {R"({"u64": -1})", numbers, {{"R.u64", "Value out of range"}}},
        {R"({"b": 1})", numbers, {{"R.b", "Expected boolean value"}}},
        {R"({"f": "1.5"})", numbers, {{"R.f", "Expected floating-point number"}}},
        {R"({"d": true})", numbers, {{"R.d", "Expected double-precision floating-point number"}}},
        {R"({"text": 5})", numbers, {{"R.text", "Expected string value"}}},
        // Numbers the JSON library cannot convert: reported, never thrown.
        {R"({"ull": 1e30})", numbers, {{"R.ull", "Value out of range"}}},
        {R"({"u64": 1e30, "i64": -1e30})", numbers, {{"R.i64", "Value out of range"}, {"R.u64", "Value out of range"}}},
        {R"({"u": -1.5, "uc": -0.5})", numbers, {{"R.u", "Value out of range"}, {"R.uc", "Value out of range"}}},
        {R"({"ll": 18446744073709551615})", numbers, {{"R.ll", "Value out of range"}}},
        {R"({"ll": 9.3e18})", numbers, {{"R.ll", "Value out of range"}}},
        {R"({"ull": 18446744073709551615, "ll": -9223372036854775808})", numbers, {}},
        // Struct members.
        {R"({"bogus": 1, "i": "x"})", numbers, {{"R.bogus", "Unknown key"}, {"R.i", "Expected integer"}}},
        {R"({"": 1})", numbers, {{"R.", "Invalid component entry key, expected string"}}},
        {R"({"type": "File", "TYPE": "Link"})", entry, {{"R.type", "Field has multiple values"}}},
        {R"([1])", numbers, {{"R", "Expected object"}}},
        {R"("text")", numbers, {{"R", "Expected object"}}},
        // Enumerations.
        {R"({"type": 1})", entry, {{"R.type", "Expected enum name"}}},
        {R"({"type": "folder"})", entry, {{"R.type", "Invalid enum value"}}},
        {R"({"type": "INVALID"})", entry, {{"R.type", "Invalid enum value"}}},
        {R"({"type": "dIrEcToRy"})", entry, {}},
        // Containers: element locations, and the container's own kind.
        {R"({"ints": [1, "x", 3, true]})", containers,
         {{"R.ints[1]", "Expected integer"}, {"R.ints[3]", "Expected integer"}}},
        {R"({"flags": [true, 1]})", containers, {{"R.flags[1]", "Expected boolean value"}}},
        {R"({"counts": {"a": "x", "b": 2}})", containers, {{"R.counts[a]", "Expected integer"}}},
        {R"({"tags": ["a", 2]})", containers, {{"R.tags[1]", "Expected string value"}}},
        {R"({"ints": {}, "flags": "x", "tags": 1, "counts": []})", containers,
         {{"R.counts", "Expected object"},
          {"R.flags", "Expected array"},
          {"R.ints", "Expected array"},
          {"R.tags", "Expected array"}}},
        {R"({"items": [{}, {"sha1": "x"}, {"name": 1}]})", containers, {{"R.items[2].name", "Unknown key"}}},
        {R"({"maybe": "x"})", containers, {{"R.maybe", "Expected integer"}}},
        {R"({"files": {"a/b": {"downloads": {"raw": {"sha1": 1, "size": -1, "extra": 0}}}, "c": {"type": "x"}}})",
         manifest,
         {{"R.files[a/b].downloads[raw].extra", "Unknown key"},
          {"R.files[a/b].downloads[raw].sha1", "Expected string value"},
          {"R.files[a/b].downloads[raw].size", "Value out of range"},
          {"R.files[c].type", "Invalid enum value"}}},
        // Alias names and superclasses.
        {R"({"alt": 1, "shadow": 2})", aliased, {}},
        {R"({"value": 1, "ALT": 2})", aliased, {{"R.value", "Field has multiple values"}}},
        {R"({"id": "x", "count": 1})", derived, {}},
        {R"({"id": 1, "name": 1})", derived, {{"R.id", "Expected string value"}, {"R.name", "Unknown key"}}},
    };
    // The streamed part runs only when the comparison fails, so the second read costs nothing on
    // success. It reproduces the same set because readErrors keeps no state between calls.
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.json), c.expected) << "json: " << c.json << "\ngot:\n" << describe(c.read(c.json));
}

// The wording of a syntax error belongs to the JSON library, so the test does not pin it. It asks
// only for a non-empty message at R that is not one of the binding's own.
TEST(JsonBinding, SyntaxErrorsAreStoredAtTheRoot) {
    const char* texts[] = {
        R"({"i": 1, "i": 2})", // duplicate key
        R"({"i": 1 "u": 2})",
        R"({"i" 1})",
        "",
    };
    // Messages the binding itself adds are excluded. Without this the empty text would pass on
    // "Expected object" alone, even if the parser's report had been lost.
    const std::set<std::string> ours = {ParseContext::EXPECTED_OBJECT, ParseContext::EXPECTED_INT_VALUE};
    for (const char* text : texts) {
        const ErrorSet errors = readErrors<rt::Numbers>(text);
        // One matching pair is enough. The flag stays true once set, so further pairs next to the
        // parser's report do no harm.
        bool libraryReport = false;
        for (const auto& [location, message] : errors)
            libraryReport |= location == "R" && !message.empty() && !ours.count(message);
        EXPECT_TRUE(libraryReport) << "json: " << text << "\n" << describe(errors);
    }
    // Text that yields no object goes on to "Expected object".
    EXPECT_TRUE(readErrors<rt::Numbers>("").count({"R", "Expected object"}));
}

TEST(JsonBinding, ParserExceptionsBecomeErrors) {
    // Nesting beyond the parser's stack limit makes the library throw instead of report.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // valueFromString has to catch the exception itself: if it escaped, the test would fail before
    // reaching the checks below.
    ParseRootContext context([] { return std::string("R"); });
    const Json::Value value = reflection::json::valueFromString(deep, context);
    // ASSERT stops the test here when the set is empty, since begin() must not be dereferenced
    // then.
    ASSERT_EQ(context.getErrors().size(), 1u);
    EXPECT_EQ(context.getErrors().begin()->first, "R");
}

// Covers every field of Numbers in one read, then checks that neither an absent member nor a
// refused value disturbs what the object already holds.
TEST(JsonBinding, ReadsValuesInPlace) {
    reflection::registerType<rt::Numbers>();
    rt::Numbers n;
    // A marker for a member that the text leaves out.
    n.text = "kept";
    ParseRootContext context([] { return std::string("R"); });
    // The char c is read as a number, so 65 becomes 'A', and d accepts the integer 2. The value
    // for ull is the largest 64-bit one; a detour through double would round it up to 2^64 and no
    // longer fit, so the exact result shows that it stays an integer all the way.
    reflection::json::fromString(n, reflection::getTypeInfo<rt::Numbers>(),
                                 R"({"b": true, "c": 65, "sc": -1, "uc": 200, "s": -2, "us": 2, "i": 2.7, "u": 7,
                                     "ll": -9000000000, "ull": 18446744073709551615, "i64": -5, "u64": 5,
                                     "f": 1.5, "d": 2})",
                                 context);
    EXPECT_FALSE(context.hasErrors()) << describe(context.getErrors());
    EXPECT_TRUE(n.b);
    EXPECT_EQ(n.c, 'A');
    EXPECT_EQ(n.sc, -1);
    EXPECT_EQ(n.uc, 200);
    EXPECT_EQ(n.s, -2);
    EXPECT_EQ(n.us, 2);
    EXPECT_EQ(n.i, 2); // truncated
    EXPECT_EQ(n.u, 7u);
    EXPECT_EQ(n.ll, -9000000000LL);
    EXPECT_EQ(n.ull, 18446744073709551615ULL);
    EXPECT_EQ(n.i64, -5);
    EXPECT_EQ(n.u64, 5u);
    EXPECT_FLOAT_EQ(n.f, 1.5f);
    EXPECT_DOUBLE_EQ(n.d, 2.0);
    EXPECT_EQ(n.text, "kept"); // not mentioned

    // A failed check keeps the previous value.
    ParseRootContext again([] { return std::string("R"); });
    // Reuses n because its members now hold non-zero values. Both numbers fail the range check
    // before anything is stored: uc stays 200, where storing the low byte of 300 would have left
    // 44.
    reflection::json::fromString(n, reflection::getTypeInfo<rt::Numbers>(), R"({"uc": 300, "ull": 1e30})", again);
    EXPECT_EQ(n.uc, 200);
    EXPECT_EQ(n.ull, 18446744073709551615ULL);
}

// The entry flow runs under the user's locale. Under tr_TR the C library folds 'I' to itself,
// under de_DE its number conversions take ',' as the decimal mark: neither may reach a read.
TEST(JsonBinding, KeysEnumsAndNumbersIgnoreTheLocale) {
    reflection::registerType<rt::Derived>();
    reflection::registerType<rt::Numbers>();
    const std::string missing = testsupport::underEachLocale({"tr_TR.UTF-8", "de_DE.UTF-8"}, [](const char* name) {
        SCOPED_TRACE(name);
        // Starts as Link so that a lookup which fails and leaves the variable alone cannot pass
        // for File.
        rt::SourceType type = rt::SourceType::Link;
        EXPECT_TRUE(reflection::fromString("FILE", type));
        EXPECT_EQ(type, rt::SourceType::File);
        // The keys and the enum name are upper case, and TYPE aside, several hold an I. If SIZE
        // were folded with the C library under tr_TR it would not match size and would be reported
        // as an unknown key.
        EXPECT_EQ(entry(R"({"TYPE": "FILE", "TARGET": "t", "DOWNLOADS": {"raw": {"SIZE": 1, "URL": "u"}}})"),
                  ErrorSet{});
        // Both spellings fold to the same field, so the second one counts as a repeated value and
        // not as an unknown key.
        EXPECT_EQ(derived(R"({"ID": "x", "Id": "y"})"), (ErrorSet{{"R.id", "Field has multiple values"}}));

        rt::Numbers n;
        ParseRootContext context([] { return std::string("R"); });
        // A conversion that expects ',' would stop at the point and read 1.5 as 1.
        reflection::json::fromString(n, reflection::getTypeInfo<rt::Numbers>(),
                                     R"({"d": 1.5, "f": 0.25, "u64": 12345678901234})", context);
        EXPECT_FALSE(context.hasErrors()) << describe(context.getErrors());
        EXPECT_DOUBLE_EQ(n.d, 1.5);
        EXPECT_FLOAT_EQ(n.f, 0.25f);
        EXPECT_EQ(n.u64, 12345678901234u);
        // The writing direction needs the same check: the text must be "1.5", not "1,5". Empty
        // indentation keeps the output on one line.
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        EXPECT_EQ(Json::writeString(writer, reflection::json::serialize(n)["d"]), "1.5");
    });
    // Asked only after the lambda has run, so its expectations still count: gtest reports a test
    // with a recorded failure as failed even if it is also marked skipped.
    if (!missing.empty())
        GTEST_SKIP() << missing;
}

// Containers start out filled, because vectors, sets and maps treat old contents differently: the
// first two are replaced, maps are merged.
TEST(JsonBinding, ContainersAndOptionals) {
    reflection::registerType<rt::Containers>();
    rt::Containers c;
    // Five old elements against three in the text, so the vector has to shrink as well as be
    // overwritten.
    c.ints = {1, 2, 3, 4, 5};
    // One key is absent from the text and one is in it. The merge keeps "kept" at 1, changes "b"
    // from 1 to 2 and adds "c" with 3.
    c.counts = {{"kept", 1}, {"b", 1}};
    c.tags = {"old"};
    c.maybe = 4;
    ParseRootContext context([] { return std::string("R"); });
    // The repeated "y" in tags collapses in the set without an error, and SIZE shows that names
    // inside array elements ignore case too.
    reflection::json::fromString(
        c, reflection::getTypeInfo<rt::Containers>(),
        R"({"ints": [7, 8, 9], "flags": [true, false, true], "counts": {"b": 2, "c": 3}, "tags": ["y", "x", "y"],
            "items": [{"sha1": "s", "SIZE": 3}], "level": "high"})",
        context);
    EXPECT_FALSE(context.hasErrors()) << describe(context.getErrors());
    EXPECT_EQ(c.ints, (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(c.flags, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(c.counts, (std::map<std::string, int>{{"kept", 1}, {"b", 2}, {"c", 3}}));
    EXPECT_EQ(c.tags, (std::set<std::string>{"x", "y"})); // cleared first
    ASSERT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.items[0].size, 3u);
    EXPECT_EQ(c.level, rt::Level::High);
    EXPECT_EQ(c.maybe, 4); // missing member: left as it was

    ParseRootContext nulls([] { return std::string("R"); });
    // An explicit null empties the optional, unlike an absent member, which leaves it alone. The
    // read after it shows that an emptied optional can be filled again.
    reflection::json::fromString(c, reflection::getTypeInfo<rt::Containers>(), R"({"maybe": null})", nulls);
    EXPECT_FALSE(c.maybe.has_value());
    reflection::json::fromString(c, reflection::getTypeInfo<rt::Containers>(), R"({"maybe": 6})", nulls);
    EXPECT_EQ(c.maybe, 6);
}

// Builds a chain of four contexts by hand. Each one contributes its own piece of the location, and
// an error travels up the chain until a context that collects errors takes it.
TEST(JsonBinding, ContextsResolveLocationsAndKeepPairsOnce) {
    // Declared from the outside in, so that each parent outlives the contexts that refer to it.
    ParseRootContext root([] { return std::string("R"); });
    ParseContext member([] { return std::string(".items"); }, root);
    // Adds an empty piece to the location, so staging leaves no trace in it: "R" + ".items" + "" +
    // "[2]" gives "R.items[2]".
    reflection::json::ParseStagingContext staging([] { return std::string(); }, member);
    ParseContext element([] { return std::string("[2]"); }, staging);
    element.storeError(ParseContext::UNKNOWN_KEY);
    element.storeError(ParseContext::UNKNOWN_KEY);
    // The staging context holds errors back. The root sees nothing until pushToParent is called.
    EXPECT_FALSE(root.hasErrors());
    EXPECT_EQ(staging.getErrors(), (ErrorSet{{"R.items[2]", "Unknown key"}}));
    // Pushing twice must not double the pair, just as storing it twice did not: the root's errors
    // form a set.
    staging.pushToParent();
    staging.pushToParent();
    EXPECT_EQ(root.getErrors(), (ErrorSet{{"R.items[2]", "Unknown key"}}));
    EXPECT_EQ(element.getFullLocation(), "R.items[2]");
}

// Fixes which empty things are written and which are dropped, then reads the result back into the
// same object.
TEST(JsonBinding, WritingLeavesOutNullMembers) {
    reflection::registerType<rt::Containers>();
    rt::Containers c;
    // Level has the values 1 and 7, so 3 has no name and is written as "INVALID".
    c.level = static_cast<rt::Level>(3); // not an entry
    c.sparse = {{"none", std::nullopt}};
    Json::Value written = reflection::json::serialize(c);
    // Empty optional, empty map and a map whose only value is null all disappear; empty
    // vectors and sets stay as [].
    Json::Value expected(Json::objectValue);
    expected["ints"] = Json::Value(Json::arrayValue);
    expected["flags"] = Json::Value(Json::arrayValue);
    expected["tags"] = Json::Value(Json::arrayValue);
    expected["items"] = Json::Value(Json::arrayValue);
    expected["level"] = "INVALID";
    // Compares whole objects, so a leftover member such as "maybe": null would fail here.
    EXPECT_EQ(written, expected) << written.toStyledString();

    // "INVALID" does not read back.
    ParseRootContext context([] { return std::string("R"); });
    // The level is the only complaint, so the empty arrays and the dropped members read back
    // without errors.
    reflection::json::deserialize(c, written, context);
    EXPECT_EQ(context.getErrors(), (ErrorSet{{"R.level", "Invalid enum value"}}));
}

// Checks single values in the written JSON first, then that reading and writing again gives the
// same JSON.
TEST(JsonBinding, WritingEveryKindRoundTrips) {
    reflection::registerType<rt::Containers>();
    reflection::registerType<rt::Numbers>();
    reflection::registerType<rt::Derived>();

    rt::Containers c;
    c.ints = {1, -2};
    c.flags = {false, true};
    c.tags = {"b", "a"};
    c.counts = {{"z", 1}, {"a", 2}};
    // Zero is a value, not an absence: the optional must be written. The same goes for the size of
    // the untouched first item.
    c.maybe = 0;
    c.items.resize(2);
    c.items[1].sha1 = "abc";
    c.sparse = {{"x", 5}, {"y", std::nullopt}};
    c.level = rt::Level::High;
    const Json::Value written = reflection::json::serialize(c);
    EXPECT_EQ(written["tags"][0], "a");
    EXPECT_EQ(written["maybe"], 0);
    // Json::Value equality compares the type as well as the number, hence 0u for an unsigned
    // field.
    EXPECT_EQ(written["items"][0]["size"], 0u);
    EXPECT_EQ(written["sparse"].getMemberNames(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(written["level"], "High");

    // deserialize takes JSON that it may change, as pre-read hooks do, so it gets a copy and the
    // original stays available for the comparison.
    Json::Value copy = written;
    rt::Containers back;
    ParseRootContext context([] { return std::string("R"); });
    reflection::json::deserialize(back, copy, context);
    EXPECT_FALSE(context.hasErrors()) << describe(context.getErrors());
    // The JSON is compared, not the structs: "y" in sparse was null and not written, so back lacks
    // a key that c has.
    EXPECT_EQ(reflection::json::serialize(back), written);

    rt::Numbers n;
    n.c = 'A';
    // Above the largest int, so the value is right only if it is written as unsigned.
    n.u = 4000000000u;
    n.ll = -1;
    n.ull = 18446744073709551615ULL;
    n.f = 0.5f;
    // Hides the file-level reader of the same name for the rest of this test.
    const Json::Value numbers = reflection::json::serialize(n);
    EXPECT_TRUE(numbers["c"].isInt());
    EXPECT_EQ(numbers["c"], 65);
    EXPECT_EQ(numbers["u"].type(), Json::uintValue);
    EXPECT_EQ(numbers["ll"].asInt64(), -1);
    EXPECT_EQ(numbers["ull"].asUInt64(), 18446744073709551615ULL);
    EXPECT_EQ(numbers["f"].asDouble(), 0.5);
    EXPECT_EQ(numbers["b"], false);

    rt::Derived d;
    d.id = "x";
    d.count = 2;
    const Json::Value derivedJson = reflection::json::serialize(d);
    // The inherited id sits next to count in one flat object. jsoncpp returns member names sorted,
    // so this says nothing about the order of writing.
    EXPECT_EQ(derivedJson.getMemberNames(), (std::vector<std::string>{"count", "id"}));
}

// Kept apart from the shared test types because the parser installed below stays with the type for
// the rest of the process.
struct Version {
    REFLECTED_STRUCT(Version);
    REFLECT_FIELD(int, high);
    REFLECT_FIELD(int, low);
};

// Holds a Version as a member, so the string form is met inside a struct, and a name for the
// renaming hook to fill.
struct Hooked {
    REFLECTED_STRUCT(Hooked);
    REFLECT_FIELD(Version, version);
    REFLECT_FIELD(std::string, name);
};

TEST(JsonBinding, FromStringParsersAndPreReadHooks) {
    // Called when the JSON has a string where this struct is expected; object must point to a
    // Version. For "3.4" the dot is at index 1, so high gets "3" and low gets "4".
    reflection::getStructInfo<Version>().fromStringParser = [](void* object, std::string_view text) {
        auto& version = *static_cast<Version*>(object);
        const std::size_t dot = text.find('.');
        version.high = std::stoi(std::string(text.substr(0, dot)));
        version.low = std::stoi(std::string(text.substr(dot + 1)));
    };
    // An old spelling of a member, renamed before the struct is read.
    reflection::getStructInfo<Hooked>().preReadHooks.push_back([](Json::Value& json) {
        // The kind is tested first because jsoncpp's isMember throws on a value such as a number
        // or string. Removing "title" matters too: it would otherwise be reported as an unknown
        // key.
        if (json.isObject() && json.isMember("title")) {
            json["name"] = json["title"];
            json.removeMember("title");
        }
    });
    Hooked hooked;
    ParseRootContext context([] { return "R"; });
    reflection::json::fromString(hooked, reflection::getTypeInfo<Hooked>(), R"({"version": "3.4", "title": "x"})",
                                 context);
    EXPECT_FALSE(context.hasErrors()) << describe(context.getErrors());
    EXPECT_EQ(hooked.version.high, 3);
    EXPECT_EQ(hooked.version.low, 4);
    EXPECT_EQ(hooked.name, "x");
    // Having a parser does not rule out the object form. Only low is named, so high keeps the 3
    // from the first read.
    reflection::json::fromString(hooked, reflection::getTypeInfo<Hooked>(), R"({"version": {"low": 9}})", context);
    EXPECT_EQ(hooked.version.high, 3);
    EXPECT_EQ(hooked.version.low, 9);
    // A number is neither the string form nor an object, and the message names the object.
    EXPECT_EQ(readErrors<Hooked>(R"({"version": 5})"), (ErrorSet{{"R.version", "Expected object"}}));
}

TEST(JsonBinding, UnregisteredTypesAreUnknownPrimitives) {
    // Never passed to registerType, and its one member is a plain int, not a reflected field.
    struct NeverRegistered {
        REFLECTED_STRUCT(NeverRegistered);
        // The compile-time concept holds without registration, so it cannot tell whether a type's
        // info has been filled in.
        static_assert(reflection::ReflectedStruct<ReflectedSelf>);
        int plain = 0;
    };
    const reflection::TypeInfo& info = reflection::getTypeInfo<NeverRegistered>();
    NeverRegistered value;
    // With no kind on record, writing yields null and reading below ignores the 5 without storing
    // an error.
    EXPECT_TRUE(reflection::json::serialize(info, &value).isNull());
    ParseRootContext context([] { return std::string("R"); });
    Json::Value json(5);
    reflection::json::deserialize(info, &value, json, context);
    EXPECT_FALSE(context.hasErrors());
}

} // namespace
