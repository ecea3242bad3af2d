/*
 * Checks the path from JSON text to events, records and readings. Most expectations sit in tables
 * of input and result, with json_of parsing the input and kind_of naming the resulting variant.
 * The tests also pin what must survive unchanged: a rejected payload, the socket's members and the
 * order of members.
 */
#include "protocol/murvo/messages.hpp"

#include "json/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zav::protocol {
namespace {

json::Value json_of(std::string_view text) { return json::parse_value(text); }

// The variant's name, for readable expectations.
std::string kind_of(const MurvoEvent& event) {
    // Indexed by the variant's position, so this list must follow the order of alternatives in
    // MurvoEvent; reordering the variant alone would give wrong names.
    constexpr const char* names[] = {"NewConnection", "NewData", "NewDisconnection", "DeviceList", "Other"};
    return names[event.index()];
}

TEST(MurvoMessages, DispatchByTypeNameAndPayload) {
    const auto socket = R"({"ip":"10.0.0.5","port":4001})";
    struct Case {
        std::string type_name;
        std::string value;
        std::string kind;
    };
    // In the fmt patterns a doubled brace prints one brace and {} takes the socket text. The first
    // device_list row thus mixes both entry forms, an object and a pair whose last data is {}. A
    // later row has two good entries and a third without a socket, which makes the entire list
    // Other.
    const Case cases[] = {
        {"new_data", fmt::format(R"({{"socket":{},"lastdata":{{"device":"A1"}}}})", socket), "NewData"},
        {"new_connection", fmt::format(R"({{"socket":{}}})", socket), "NewConnection"},
        {"new_disconnection", fmt::format(R"([{},null])", socket), "NewDisconnection"},
        {"device_list", fmt::format(R"([{{"socket":{}}},[{},{{}}]])", socket, socket), "DeviceList"},
        {"device_list", "[]", "DeviceList"},
        // The type name compares byte for byte.
        {"New_data", fmt::format(R"({{"socket":{}}})", socket), "Other"},
        {"", "{}", "Other"},
        {"something_else", "1", "Other"},
        // Payloads that do not read.
        {"new_data", "null", "Other"},
        {"new_data", R"("text")", "Other"},
        {"new_data", "12", "Other"},
        {"new_data", R"({"lastdata":{"device":"A1"}})", "Other"},   // no socket
        {"new_data", fmt::format("[{}]", socket), "Other"},         // one element
        {"new_data", fmt::format("[{},null,1]", socket), "Other"},  // three elements
        {"new_data", R"({"socket":[1,2]})", "Other"},               // socket not an object
        {"new_data", fmt::format(R"({{"socket":{},"lastdata":[1]}})", socket), "Other"},
        {"new_data", fmt::format(R"({{"socket":{},"lastdata":{{"device":12345}}}})", socket), "Other"},
        {"new_data", fmt::format(R"({{"socket":{},"lastdata":{{"datetime":true}}}})", socket), "Other"},
        {"device_list", fmt::format(R"({{"a":{{"socket":{}}}}})", socket), "Other"},
        {"device_list", fmt::format(R"([{{"socket":{}}},{{"socket":{}}},{{"lastdata":null}}])", socket, socket),
         "Other"},
        {"device_list", fmt::format(R"([{{"socket":{},"lastdata":{{"device":1}}}}])", socket), "Other"},
    };
    for (const auto& c : cases) {
        const auto value = json_of(c.value);
        // Passes copies, so `value` is still intact for the comparison with what Other holds.
        const auto event = dispatch_murvo_event(c.type_name, value);
        EXPECT_EQ(kind_of(event), c.kind) << c.type_name << " " << c.value;
        if (const auto* other = std::get_if<Other>(&event)) {
            EXPECT_EQ(other->type_name, c.type_name);
            EXPECT_EQ(other->value, value) << "the value is kept as received";
        }
    }
}

// Covers the entry forms that dispatch cannot tell apart by kind alone: which fields end up
// absent, and which members are kept.
TEST(MurvoMessages, EntryForms) {
    // Sequence form with null last data; member form with unknown members dropped.
    auto pair = read_murvo_device_entry(json_of(R"([{"ip":"h"},null])"));
    EXPECT_FALSE(pair.lastdata);
    auto entry = read_murvo_device_entry(json_of(
        R"({"x":1,"socket":{"port":1,"ip":"h","extra":[1]},"lastdata":{"t1":1,"device":null,"datetime":"d","p":"2"}})"));
    ASSERT_TRUE(entry.lastdata);
    // A null "device" reads as absent without spoiling the record; "datetime" beside it is still
    // read.
    EXPECT_FALSE(entry.lastdata->device);
    EXPECT_EQ(entry.lastdata->datetime, "d");
    // "p" remains the text "2", since reading the record converts nothing, and the two named
    // members are gone from the rest.
    EXPECT_EQ(json::to_json(json::Value(entry.lastdata->other)), R"({"t1":1,"p":"2"})");
    // The socket is written back with its members in the order received.
    std::string out;
    json::Writer w(out);
    write_murvo_socket_info(w, entry.socket);
    // "port" stays ahead of "ip", and "extra", which no reader interprets, is written back too.
    EXPECT_EQ(out, R"({"port":1,"ip":"h","extra":[1]})");
    // A missing lastdata member is absent.
    EXPECT_FALSE(read_murvo_device_entry(json_of(R"({"socket":{}})")).lastdata);
}

// A repeated name must end up as one member, so that extract_readings gives one number for "a",
// the later 3, and not two.
TEST(MurvoMessages, RepeatedMembersKeepFirstPositionAndLaterValue) {
    const auto data = read_murvo_device_data(json_of(R"({"a":1,"device":"x","b":2,"a":3,"device":"y"})"));
    EXPECT_EQ(data.device, "y");
    EXPECT_EQ(json::to_json(json::Value(data.other)), R"({"a":3,"b":2})");
}

TEST(MurvoMessages, EventsOfAnObjectInMemberOrder) {
    auto events =
        events_from_json_object(json_of(R"({"device_list":[],"new_data":{"socket":{}},"zzz":1})").as_object());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(kind_of(events[0]), "DeviceList");
    // An empty socket object is enough for NewData: "ip" and "port" are not required when the
    // entry is read.
    EXPECT_EQ(kind_of(events[1]), "NewData");
    EXPECT_EQ(kind_of(events[2]), "Other");
}

TEST(MurvoMessages, ExtractReadings) {
    const auto data = read_murvo_device_data(json_of(
        R"({"t1":55.2,"p1":"0.45","q":"12,5","n":null,"s":"abc","c":7,"device":"D","datetime":"x","b":true,"o":{},"a":[1],)"
        R"("big":18446744073709551615,"neg":-3})"));
    // The comma in "12,5" keeps "q" out, and null, true, {} and [1] are passed over without an
    // error. "big" is beyond the integers a double holds exactly; the literal here rounds the same
    // way, so equality still holds.
    const std::vector<MurvoNumber> expected = {
        {"t1", 55.2}, {"p1", 0.45}, {"c", 7.0}, {"big", 18446744073709551615.0}, {"neg", -3.0}};
    EXPECT_EQ(extract_readings(data), expected);
}

TEST(MurvoMessages, NumberTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    // The rows with huge exponents exercise the out-of-range branch and the exponent cap.
    // "0.0001e400" is there because its zeros after the point must not make it count as tiny.
    const Case cases[] = {
        {"5", 5.0},
        {"5.", 5.0},
        {".5", 0.5},
        {"5.25", 5.25},
        {"+5", 5.0},
        {"-0.5", -0.5},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"2.5e-1", 0.25},
        {"007", 7.0},
        {"inf", inf},
        {"-Infinity", -inf},
        {"+INF", inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.000e999999999999999", 0.0},
        {"123456e-99999999999", 0.0},
        {"0.0001e400", inf},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5 5", std::nullopt},
        {"12,5", std::nullopt},
        {"0x10", std::nullopt},
        {".", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {"++5", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"5f", std::nullopt},
        {"\xD9\xA5", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_murvo_number_text(c.text);
        // An assertion rather than an expectation, because the lines below dereference both
        // optionals.
        ASSERT_EQ(got.has_value(), c.value.has_value()) << '"' << c.text << '"';
        if (got) {
            EXPECT_EQ(*got, *c.value) << c.text;
            // -0.0 == 0.0 is true, so only the sign bit shows that "-1e-400" kept its minus.
            EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
        }
    }
    // NaN is unequal even to itself and so cannot go in the table above. Its sign is not checked.
    for (const char* text : {"nan", "-NaN", "+nAn"}) {
        const auto got = parse_murvo_number_text(text);
        ASSERT_TRUE(got) << text;
        EXPECT_TRUE(std::isnan(*got)) << text;
    }
}

}  // namespace
}  // namespace zav::protocol
