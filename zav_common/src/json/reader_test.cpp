/*
 * Checks the JSON reader from outside: literal texts go in, and the values, or the complete
 * failure message with its line and column, are compared. error_of turns a thrown DecodeError into
 * its message, so an empty string stands for success in the helpers built on it. A small record,
 * Probe, is read through its field table in object and array form. The global allocation operators
 * are replaced to keep a running total and a peak of heap bytes, which the memory test reads
 * through peak_heap_of. Those two counters are shared by the whole program, so a measurement also
 * takes in whatever other threads allocate meanwhile.
 */
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

// The bytes this test program holds on the heap now and at most since `reset_peak`: every
// allocation of the program goes through these (malloc_usable_size counts what a block takes).
namespace {
// Sum of the usable sizes of the blocks handed out by counted and not yet returned through
// uncounted.
std::atomic<std::size_t> heap_live{0};
// Highest value of heap_live since peak_heap_of last set it back; counted raises it and uncounted
// leaves it alone.
std::atomic<std::size_t> heap_peak{0};

void* counted(std::size_t size) {
    // malloc(0) may return null, which would look like exhaustion here, while operator new must
    // give a real pointer for size zero; so one byte is asked for.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    // The atomic += gives the total after this addition, so each thread compares a total that
    // really occurred, even with others allocating at the same time.
    const std::size_t live = heap_live += malloc_usable_size(p);
    std::size_t peak = heap_peak.load();
    // A failed exchange loads the current peak into `peak`, and the test runs again: the loop ends
    // once this total is stored or another thread has stored one at least as high. A spurious
    // failure of the weak form just costs another turn.
    while (live > peak && !heap_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
void uncounted(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be asked for before free, as the block may not be touched afterwards. It is
    // the same measure that counted added, so the two cancel out.
    heap_live -= malloc_usable_size(p);
    std::free(p);
}
}  // namespace

// All these forms must be replaced together: a block from counted released by a library delete
// would never leave heap_live, and a foreign block released here would be subtracted without
// having been added. The sized deletes ignore their size because uncounted asks the allocator.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace zav::json {
namespace {

// The message of the DecodeError that `f` throws, or "" when it throws nothing.
template <class F>
std::string error_of(F&& f) {
    // Only DecodeError is turned into text; any other exception passes through and fails the test
    // that called. The message is copied into the returned string before the exception object goes
    // away.
    try {
        f();
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "";
}

// The parsed value is dropped: an empty result means that the text was accepted.
std::string parse_error(std::string_view text) {
    return error_of([&] { parse_value(text); });
}

TEST(JsonReader, SyntaxFaultsWithPositions) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
        {"[1]\x0b", "trailing characters at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"[-]", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1.e5]", "invalid number at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul ", "expected ident at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"{\"a\":1 /*c*/}", "expected `,` or `}` at line 1 column 8"},
        {"[1,] // c", "trailing comma at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"{\n  \"a\": 1,\n  \"b\": [1 2]\n}", "expected `,` or `]` at line 3 column 11"},
        {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the text, since some cases hold control characters or bytes that
        // are not UTF-8.
        EXPECT_EQ(parse_error(c.text), c.error) << testing::PrintToString(c.text);
    }
}

TEST(JsonReader, DepthLimitIs128) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(parse_error(nested(128)), "");
    // The failure points at the bracket that goes over the limit: the 129th opening bracket is
    // byte 129.
    EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    // Each level adds the five bytes {"a": to the text, so 128 levels take 640 bytes and the brace
    // of level 129 is byte 641, the column expected below.
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonReader, FreeValues) {
    // The spelling and the size choose the number kind: 3 is a signed integer, 3.0 and 3e0 are
    // doubles, 18446744073709551615 needs the unsigned kind, and one more than that fits neither
    // integer kind and becomes a double. -0 has no fraction or exponent, so it is the integer 0
    // and loses its sign.
    const Value v = parse_value(
        R"( {"i": 3, "f": 3.0, "e": 3e0, "neg": -1, "max": 9223372036854775807, "u": 18446744073709551615,)"
        R"( "over": 18446744073709551616, "min": -9223372036854775808, "s": "\u00e9\n\ud83d\ude00", "z": -0,)"
        R"( "a": [true, false, null, {}, []], "o": {"y": 1, "x": 2}} )");
    const Value expected = Object{
        {"i", 3},
        {"f", 3.0},
        {"e", 3.0},
        {"neg", -1},
        {"max", std::int64_t{9223372036854775807}},
        {"u", std::uint64_t{18446744073709551615u}},
        {"over", 18446744073709551616.0},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"s", "é\n😀"},
        {"z", 0},
        {"a", Array{true, false, nullptr, Object{}, Array{}}},
        {"o", Object{{"y", 1}, {"x", 2}}},
    };
    EXPECT_EQ(v, expected);
    // The stored kinds are asserted by themselves, so the test does not depend on how Value
    // equality treats 3 against 3.0.
    EXPECT_TRUE(v.find("f")->is_f64());
    EXPECT_TRUE(v.find("i")->is_int64());
    EXPECT_TRUE(v.find("u")->is_uint64());
    // Writing the value back also pins the member order, "y" before "x" as in the text, and shows
    // that a double keeps a fraction part: 3e0 comes out as 3.0.
    EXPECT_EQ(to_json(v), R"({"i":3,"f":3.0,"e":3.0,"neg":-1,"max":9223372036854775807,"u":18446744073709551615,)"
                          R"("over":1.8446744073709552e+19,"min":-9223372036854775808,"s":"é\n😀","z":0,)"
                          R"("a":[true,false,null,{},[]],"o":{"y":1,"x":2}})");
}

TEST(JsonReader, RepeatedKeyInFreeValueReplacesInPlace) {
    EXPECT_EQ(parse_value(R"({"a":1,"b":2,"a":{"c":3}})"), Value(Object{{"a", Object{{"c", 3}}}, {"b", 2}}));
    // Large objects use a hash index: the same rule holds.
    std::string text = "{";
    // The loop leaves a comma at the end, so the two repeated members can be appended directly.
    // The text then has 42 members but 40 different keys.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k3\":\"again\",\"k39\":null}";
    const Value v = parse_value(text);
    ASSERT_EQ(v.as_object().size(), 40u);
    // Position 3 still belongs to k3 although its second value came after k39.
    EXPECT_EQ(v.as_object()[3], Member("k3", "again"));
    EXPECT_EQ(v.as_object()[39], Member("k39", nullptr));
}

TEST(ObjectBuilder, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
    // Sizes either side of the point where the builder starts indexing; keys short
    // enough to sit inside their string and long ones on the heap, since the members
    // move in memory as the object grows.
    for (const std::size_t members : {1u, 16u, 17u, 18u, 1000u}) {
        SCOPED_TRACE(members);
        const auto key = [](std::size_t i) {
            // Odd numbers give short keys such as k7; even ones put 40 characters before the
            // number.
            return i % 2 ? std::string("k") + std::to_string(i) : std::string(40, 'x') + std::to_string(i);
        };
        ObjectBuilder builder;
        Object expected;
        for (std::size_t i = 0; i < members; ++i) {
            builder.set(key(i), static_cast<std::int64_t>(i));
            expected.emplace_back(key(i), static_cast<std::int64_t>(i));
            // Repeat an earlier key now and then, from the first to the newest.
            if (i % 5 == 0) {
                // i / 2 is never beyond the key just added: i = 0 repeats key 0 itself, i = 5
                // repeats key 2 and i = 10 repeats key 5. The expected object is changed at the
                // same index, since a repeat must not move the member.
                builder.set(key(i / 2), "again");
                expected[i / 2].second = "again";
            }
        }
        // The test comes before the decrement, so the body sees members - 1 down to 0 and the
        // unsigned index never wraps inside it. This pass replaces values once the builder has
        // reached its full size, including some already replaced by "again".
        for (std::size_t i = members; i-- > 0;) {
            if (i % 3 == 0) {
                builder.set(key(i), nullptr);
                expected[i].second = nullptr;
            }
        }
        EXPECT_EQ(builder.size(), members);
        // take is called on an rvalue and gives up the built object, so the size is checked first.
        EXPECT_EQ(std::move(builder).take(), expected);
    }
}

// A small record read by its field table, as the records of the server are.
enum class Color { red, green, blue };
// The order must match the enumerators of Color: read_probe casts the index of the name found here
// straight to the enumeration.
constexpr std::array<std::string_view, 3> color_names{"red", "green", "blue"};

struct Probe {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    // Starts as true so that a missing "on" can be told from one read as false.
    bool on = true;
    Color color = Color::red;
    std::vector<std::uint32_t> list;
};

// The position in this table is both the index passed to the switch in read_probe and the
// element's place in the array form, so a change of order must be made in the switch as well.
// Entries without a Need are required.
constexpr Field probe_fields[] = {
    {"name"}, {"port"}, {"note", Need::optional}, {"on", Need::defaulted}, {"color"}, {"list", Need::defaulted},
};
constexpr RecordSpec probe_spec{"struct Probe", probe_fields};

Probe read_probe(Reader& r) {
    Probe p;
    // The callback runs with the reader standing at the field's value and must consume exactly
    // that value. Fields that are not met never reach the switch and keep the initial values of
    // Probe.
    read_record(r, probe_spec, [&](std::size_t field) {
        switch (field) {
            case 0: p.name = r.read_string(); break;
            case 1: p.port = r.read_u16(); break;
            // A null and an absent note both end as nullopt; in the array form the place must
            // still be filled, with null if there is no note.
            case 2: p.note = r.read_optional([&] { return r.read_string(); }); break;
            case 3: p.on = r.read_bool(); break;
            case 4: p.color = static_cast<Color>(r.read_unit_variant(color_names)); break;
            case 5: p.list = r.read_array([&] { return r.read_u32(); }); break;
        }
    });
    return p;
}

Probe probe_from(std::string_view text) { return read_text(text, read_probe); }

std::string probe_error(std::string_view text) {
    return error_of([&] { probe_from(text); });
}

TEST(JsonRecord, ObjectAndArrayForms) {
    Probe p =
        probe_from(R"({"list": [1, 4294967295], "extra": {"deep": [1, {"x": null}]}, "n\u0061me": "n", "port": 8080,)"
                   R"( "color": {"green": null}, "note": null, "Name": 5, "extra": 1})");
    EXPECT_EQ(p.name, "n");
    EXPECT_EQ(p.port, 8080);
    EXPECT_EQ(p.note, std::nullopt);
    EXPECT_TRUE(p.on);  // defaulted
    EXPECT_EQ(p.color, Color::green);
    EXPECT_EQ(p.list, (std::vector<std::uint32_t>{1, 4294967295u}));

    p = probe_from(R"(["n", 1, "text", false, "blue", [3]])");
    EXPECT_EQ(p.note, "text");
    EXPECT_FALSE(p.on);
    EXPECT_EQ(p.color, Color::blue);
    EXPECT_EQ(p.list, (std::vector<std::uint32_t>{3}));

    // The positional form may stop before the trailing defaulted field.
    p = probe_from(R"(["n", 1, null, false, "red"])");
    EXPECT_TRUE(p.list.empty());
}

TEST(JsonRecord, Refusals) {
    // Scalars are reported at their last byte, "3700" at its closing quote in column 15, but a
    // container of the wrong kind just before its opening bracket, hence column 9. A duplicate is
    // reported before the colon, so a space after the key moves it from 31 to 32. The length in
    // "invalid length" is the index of the field that could not be filled: ["a", 1, null] has
    // three elements, the defaulted "on" at index 3 is passed over, and "color" at index 4 fails,
    // giving 4.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"port": "3700"})", "invalid type: string \"3700\", expected u16 at line 1 column 15"},
        {R"({"port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
        {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
        {R"({"port": 3.0})", "invalid type: floating point `3.0`, expected u16 at line 1 column 12"},
        {R"({"port": 3e0})", "invalid type: floating point `3.0`, expected u16 at line 1 column 12"},
        {R"({"port": null})", "invalid type: null, expected u16 at line 1 column 13"},
        {R"({"port": true})", "invalid type: boolean `true`, expected u16 at line 1 column 13"},
        {R"({"port": [1]})", "invalid type: sequence, expected u16 at line 1 column 9"},
        {R"({"port": {}})", "invalid type: map, expected u16 at line 1 column 9"},
        {R"({"name": "a", "port": 1, "name": "b"})", "duplicate field `name` at line 1 column 31"},
        {R"({"name": "a", "port": 1, "name" : "b"})", "duplicate field `name` at line 1 column 32"},
        {R"({"port": 1})", "missing field `name` at line 1 column 11"},
        {"{\"name\": \"a\",\n \"port\": 1\n}", "missing field `color` at line 3 column 1"},
        {R"({"Name": "a", "port": 1, "color": "red"})", "missing field `name` at line 1 column 40"},
        {R"({"name": "a", "port": 1, "color": "purple"})",
         "unknown variant `purple`, expected one of `red`, `green`, `blue` at line 1 column 42"},
        {R"({"name": "a", "port": 1, "color": {"green": 1}})",
         "invalid type: integer `1`, expected unit at line 1 column 45"},
        {R"({"name": "a", "port": 1, "color": {"green": null, "red": null}})", "expected value at line 1 column 48"},
        {R"({"name": "a", "port": 1, "color": 5})", "expected value at line 1 column 35"},
        {R"({"name": "a", "port": 1, "on": "yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 36"},
        {R"({"name": "a", "port": 1, "note": 7})", "invalid type: integer `7`, expected a string at line 1 column 34"},
        {R"({"name": "a", "port": 1, "list": [1, "x"]})",
         "invalid type: string \"x\", expected u32 at line 1 column 40"},
        {R"({"name": "a", "port": 1, "list": {}})", "invalid type: map, expected a sequence at line 1 column 33"},
        {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
        {R"(["a"])", "invalid length 1, expected struct Probe with 6 elements at line 1 column 5"},
        {R"(["a", 1, null])", "invalid length 4, expected struct Probe with 6 elements at line 1 column 14"},
        {R"(["a", 1, null, true, "red", [], 7])", "trailing characters at line 1 column 33"},
        // A wrong value is reported before a later syntax fault; a syntax fault before the
        // value that is wrong wins.
        {R"({"port": "3700", )", "invalid type: string \"3700\", expected u16 at line 1 column 15"},
        {R"({"name": "a" "port": 1})", "expected `,` or `}` at line 1 column 14"},
        {R"({"name": "a", "port": 1, "color": "red"} x)", "trailing characters at line 1 column 42"},
        {R"({"port": 1} x)", "missing field `name` at line 1 column 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_error(c.text), c.error) << c.text;
    }
}

TEST(JsonReader, IntegerClassesAreStrict) {
    // `member` is generic because the typed reads differ in return type. The inner lambda returns
    // nothing, so read_text takes its void branch: the number is dropped, but finish still runs.
    auto read = [](std::string_view text, auto member) {
        return error_of([&] { read_text(text, [&](Reader& r) { (r.*member)(); }); });
    };
    EXPECT_EQ(read("18446744073709551615", &Reader::read_u64), "");
    EXPECT_EQ(read("255", &Reader::read_u8), "");
    EXPECT_EQ(read("256", &Reader::read_u8), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(read("4294967296", &Reader::read_u32),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read("-2147483648", &Reader::read_i32), "");
    EXPECT_EQ(read("2147483648", &Reader::read_i32),
              "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
    EXPECT_EQ(read("-9223372036854775808", &Reader::read_i64), "");
    EXPECT_EQ(read("9223372036854775808", &Reader::read_i64),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(read("-1", &Reader::read_u64), "invalid value: integer `-1`, expected u64 at line 1 column 2");
    EXPECT_EQ(read("1e2", &Reader::read_u64), "invalid type: floating point `100.0`, expected u64 at line 1 column 3");
    EXPECT_EQ(read("5.0", &Reader::read_i64), "invalid type: floating point `5.0`, expected i64 at line 1 column 3");
    EXPECT_EQ(read("\"5\"", &Reader::read_f64), "invalid type: string \"5\", expected f64 at line 1 column 3");
    // 2^64 fits no integer kind and is held as a double, so an integer read fails on the type and
    // not on the range. Just the start of the message is compared, leaving the printed digits
    // open.
    EXPECT_NE(read("18446744073709551616", &Reader::read_u64).find("invalid type: floating point"), std::string::npos);

    EXPECT_EQ(read_text("7", [](Reader& r) { return r.read_f64(); }), 7.0);
    // This integer has no exact double; the reader's conversion and the literal must both round to
    // 2^64.
    EXPECT_EQ(read_text("18446744073709551615", [](Reader& r) { return r.read_f64(); }), 18446744073709551615.0);
    EXPECT_EQ(read_text("-2.5e-3", [](Reader& r) { return r.read_f64(); }), -2.5e-3);
    EXPECT_EQ(read_text("0.1", [](Reader& r) { return r.read_f32(); }), 0.1f);
    // Doubles are the nearest to their text (the parser alone can be one unit off).
    EXPECT_EQ(parse_value("3.067151419729407e+243").as_f64(), 3.067151419729407e+243);
    EXPECT_EQ(parse_value("2.718917789484124e-62").as_f64(), 2.718917789484124e-62);
    // Too small a number becomes zero without failing, unlike 1e400, which is refused as out of
    // range.
    EXPECT_EQ(parse_value("1e-400").as_f64(), 0.0);
    // -0.0 compares equal to 0.0, so the sign has to be asked for separately.
    EXPECT_TRUE(std::signbit(parse_value("-1e-400").as_f64()));
}

TEST(JsonReader, MapsOfBooleansAndVariants) {
    auto map =
        read_text(R"({"karat307": false, "tv7": true, "karat307": true})", [](Reader& r) { return r.read_bool_map(); });
    EXPECT_EQ(map, (std::map<std::string, bool>{{"karat307", true}, {"tv7", true}}));
    EXPECT_EQ(error_of([] { read_text(R"({"a": 1})", [](Reader& r) { r.read_bool_map(); }); }),
              "invalid type: integer `1`, expected a boolean at line 1 column 7");
    EXPECT_EQ(error_of([] { read_text("null", [](Reader& r) { r.read_bool_map(); }); }),
              "invalid type: null, expected a map at line 1 column 4");

    // A variant that carries data: {"name": value}.
    constexpr std::array<std::string_view, 2> modes{"client", "server"};
    auto mode = [&](std::string_view text) {
        return read_text(text, [&](Reader& r) {
            const auto head = r.begin_variant(modes);
            // A bare string names a variant without data, and there is no value to read after it.
            // fail_invalid_type does not return, so the port is read only when the head has a
            // value.
            if (!head.has_value) r.fail_invalid_type("unit variant", "struct variant");
            const auto port = r.read_u16();
            // Must follow the read of the value: it wants the closing brace, so a second key fails
            // here, at the position of the value before it (column 12 in the last case).
            r.end_variant();
            return std::pair(head.index, port);
        });
    };
    EXPECT_EQ(mode(R"({"server": 502})"), std::pair(std::size_t{1}, std::uint16_t{502}));
    // With two names the message joins them by "or"; the three colours above are listed after "one
    // of".
    EXPECT_EQ(error_of([&] { mode(R"({"sever": 502})"); }),
              "unknown variant `sever`, expected `client` or `server` at line 1 column 8");
    EXPECT_EQ(error_of([&] { mode(R"("client")"); }),
              "invalid type: unit variant, expected struct variant at line 1 column 8");
    EXPECT_EQ(error_of([&] { mode(R"({"client": 1, "server": 2})"); }), "expected value at line 1 column 12");
}

TEST(JsonReader, CallerChecksPointAtTheValueJustRead) {
    EXPECT_EQ(error_of([] {
                  read_text("{\n  \"id\": \"not-a-uuid\"\n}", [](Reader& r) {
                      r.begin_object();
                      while (r.next_key()) {
                          r.read_string();
                          // The position is that of the string just read, not of what follows: two
                          // spaces, "id", the colon and a space take 8 bytes, and the 12 bytes of
                          // the quoted text end at column 20. fail throws, so the loop body runs
                          // once.
                          r.fail(decode::custom("UUID parsing failed"));
                      }
                  });
              }),
              "UUID parsing failed at line 2 column 20");
}

TEST(JsonReader, Utf8InStrings) {
    // The length is given because the text ends in a NUL, at which a C string would stop: 2 + 1 +
    // 2 + 1 + 4 + 1 + 1 = 12 bytes.
    EXPECT_EQ(parse_value("\"\\u00e9 \xD0\x96 \\ud83d\\ude00 \\u0000\""), Value(std::string("é Ж 😀 \0", 12)));
    // F4 8F BF BF is U+10FFFF, the last code point; the next sequence, F4 90 80 80, would lie past
    // it. The cases after that are a three-byte sequence cut short and a high surrogate followed
    // by an escape that is not a low one.
    EXPECT_EQ(parse_value("\"\xF4\x8F\xBF\xBF\""), Value("\xF4\x8F\xBF\xBF"));
    EXPECT_NE(parse_error("\"\xF4\x90\x80\x80\""), "");
    EXPECT_NE(parse_error("\"\xE2\x82\""), "");
    EXPECT_NE(parse_error("\"\\ud83d\\u0041\""), "");
    // Raw bytes outside strings are never text.
    EXPECT_NE(parse_error("[\xD0\x96]"), "");
}

// A text of `count` elements `element` in an array, "[e,e,...,e]".
std::string array_of(std::string_view element, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before each element but the first, so a count of zero gives "[]". The
        // text has count * (element size + 1) + 1 bytes otherwise: 350000 times "[]" makes
        // 1050001.
        if (i > 0) text += ',';
        text += element;
    }
    return text + "]";
}

// The most the heap held beyond what it held before, while `f` ran.
template <class F>
std::size_t peak_heap_of(F&& f) {
    const std::size_t before = heap_live.load();
    // Setting the peak to the present total makes earlier, higher peaks drop out. From here it can
    // only rise, so the difference below never wraps. Calls must not nest, because an inner one
    // would reset the peak of the outer.
    heap_peak = before;
    f();
    return heap_peak.load() - before;
}

// What the reader's stream may take for a text: the bound the reader states.
std::size_t stream_bound(std::size_t text) { return text + text / 64 + 64; }

// Texts built so that their parsed form is as large as can be against their size, each about
// 1 MB: the reader holds no more than about the text again, and a free value read from it no
// more than its stated room; past that room the read is refused, having made no more.
TEST(JsonReader, ParsedFormsCostAStatedMultipleOfTheText) {
    const std::string long_text(100, 'x');
    const std::string escapes = "\"" + std::string(200, 'a') + "\\u00e9\\n\\ud83d\\ude00\"";
    std::string keys = "{";
    for (int i = 0; i < 100000; ++i) keys += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":0";
    keys += "}";
    // 127 brackets around the inner array make 128 levels, the deepest nesting still accepted.
    std::string nested = std::string(127, '[') + array_of("0", 400000) + std::string(127, ']');
    const struct {
        std::string name;
        std::string text;
        // Follows from the node size against the text. For 350000 empty arrays the room is 4 *
        // 1050001 + 65536 = 4265540 bytes, while nodes of 40 bytes alone need 14000000. Long
        // strings carry enough text for each node to stay within the room.
        bool refused;  // read_value passes its room
    } cases[] = {
        {"empty arrays", array_of("[]", 350000), true},
        {"empty objects", array_of("{}", 350000), true},
        {"zeros", array_of("0", 500000), true},
        {"zeros 127 deep", nested, true},
        {"short doubles", array_of("1e5", 250000), true},
        {"one-digit fractions", array_of("0.1", 250000), true},
        {"negative zeros", array_of("-0.0", 200000), true},
        {"long doubles", array_of("1.2345678901234567890123", 40000), false},
        {"large integers", array_of("-9223372036854775808", 50000), false},
        {"booleans and nulls", array_of("true,null", 100000), true},
        {"empty strings", array_of("\"\"", 330000), true},
        {"one-member objects", array_of("{\"k\":0}", 125000), true},
        {"many keys", keys, true},
        {"long strings", array_of("\"" + long_text + "\"", 10000), false},
        {"strings with escapes", array_of(escapes, 4000), false},
        {"one long string", "\"" + std::string(1000000, 'y') + "\"", false},
    };
    for (const auto& c : cases) {
        const std::size_t size = c.text.size();
        std::string error;
        std::size_t held = 0;
        // The reader is built inside the measured call, so the peak covers the parsed form and the
        // value together. The case text exists already and is not counted. held_bytes is taken
        // here because the reader is gone when the lambda ends.
        const std::size_t peak = peak_heap_of([&] {
            Reader r(c.text);
            held = r.held_bytes();
            error = error_of([&] { r.read_value(); });
        });
        EXPECT_LE(held, stream_bound(size)) << c.name;
        // Checked for refused cases too: the refusal has to come before the memory is taken, not
        // after.
        EXPECT_LE(peak, stream_bound(size) + Reader::value_room_for(size)) << c.name;
        if (c.refused) {
            EXPECT_NE(error.find("JSON value too large for its text: it would take more than " +
                                 std::to_string(Reader::value_room_for(size)) + " bytes of memory"),
                      std::string::npos)
                << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.name;
        }
        // Parsing alone (a record reader that refuses the shape) costs the stream and little else.
        const std::size_t parsing = peak_heap_of([&] { Reader r(c.text); });
        EXPECT_LE(parsing, stream_bound(size) + 16 * 1024) << c.name;
    }
}

// Numbers are kept in their shortest form and come back exactly as the text gave them.
TEST(JsonReader, NumbersComeBackExactlyFromTheirShortForms) {
    // Includes both zeros, the largest finite double, the smallest subnormal, and texts with more
    // digits than a double holds: 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and
    // rounds to the even one, 9007199254740992.
    const char* const doubles[] = {
        "0.1",
        "-0.0",
        "0.0",
        "1e5",
        "-2.5E-3",
        "1.7976931348623157e308",
        "5e-324",
        "1e-400",
        "100.00",
        "1.0000000000000000000000001",
        "123456789.123456789012",
        "0.000000000000000000000000000123",
        "9007199254740993.0",
        "-1E+22",
        "4.35",
    };
    for (const char* text : doubles) {
        double expected = 0;
        const auto [end, result] = std::from_chars(text, text + std::strlen(text), expected);
        // from_chars leaves its target unchanged when the result is out of range, so the expected
        // zero is set here with the sign of the text. This suits numbers that are too small, such
        // as 1e-400; one that is too large would be refused by the reader and does not belong in
        // this list.
        if (result == std::errc::result_out_of_range) expected = text[0] == '-' ? -0.0 : 0.0;
        const Value v = parse_value(text);
        ASSERT_TRUE(v.is_f64()) << text;
        const double got = v.as_f64();
        // Comparing the bytes tells -0.0 from 0.0, which == would not, and allows no rounding
        // difference.
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << text << " read as " << got;
    }
    const std::int64_t integers[] = {0,
                                     -1,
                                     1,
                                     63,
                                     -64,
                                     64,
                                     127,
                                     128,
                                     1 << 20,
                                     -(1 << 20),
                                     std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::min()};
    for (const auto i : integers) EXPECT_EQ(parse_value(std::to_string(i)), Value(i)) << i;
    EXPECT_EQ(parse_value("18446744073709551615"), Value(std::uint64_t{18446744073709551615u}));
    // 2^63 is the first integer beyond the signed range, so it has to arrive as the unsigned kind.
    EXPECT_EQ(parse_value("9223372036854775808"), Value(std::uint64_t{9223372036854775808u}));
}

// A text within its room reads whole, and the room is counted over all the values that one
// text gives, not value by value.
TEST(JsonReader, ValueRoomIsCountedOverTheWholeText) {
    const std::string small = array_of("[]", 1000);  // 3 KB: within the allowance
    EXPECT_EQ(parse_value(small).as_array().size(), 1000u);
    // Each record of 300 zeros has 601 bytes, the whole text 602001, and the room is 4 * 602001 +
    // 65536 = 2473540 bytes. At 40 bytes a node a record needs at least 12000, so the room is gone
    // after 206 records at the latest, though one record alone is far below it.
    const std::string records = array_of(array_of("0", 300), 1000);
    Reader r(records);
    r.begin_array();
    std::size_t read = 0;
    const std::string error = error_of([&] {
        while (r.next_element()) {
            r.read_value();
            // Counted after the read, so the record that hits the limit is not included.
            ++read;
        }
    });
    EXPECT_NE(error.find("JSON value too large for its text"), std::string::npos) << error;
    EXPECT_GT(read, 10u);
    // Fewer than all records proves that the loop was ended by the failure and that the room did
    // not start afresh with each read_value.
    EXPECT_LT(read, 1000u);
    // A whole document of our own or of a peer (parse_value) is not bounded by its size.
    EXPECT_EQ(parse_value(records).as_array().size(), 1000u);
}

}  // namespace
}  // namespace zav::json
