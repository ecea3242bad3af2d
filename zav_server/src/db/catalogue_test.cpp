// The device and facility operations against the test database.

#include "db/records.hpp"
#include "db/test_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zav::db {
namespace {

using testing::TestDatabase;
using zav::records::ClientConnection;
using zav::records::Device;
using zav::records::DeviceType;
using zav::records::Facility;
using zav::records::ResourceType;

// Each call draws a new id, so two devices of one name are still two records. Fields not set here
// keep their defaults, and a test fills in just the one it searches by.
Device device(std::string name, ResourceType resource = ResourceType::Heating) {
    Device d;
    d.id = Uuid::new_v4();
    d.name = std::move(name);
    d.device_type = DeviceType::Vkt7;
    d.resource_type = resource;
    d.connection = ClientConnection{"10.0.0.5", 4001};
    d.created_at = DateTime::parse("2026-03-01T00:00:00Z");
    d.updated_at = d.created_at;
    return d;
}

Facility facility(std::string name) {
    Facility f;
    f.id = Uuid::new_v4();
    f.name = std::move(name);
    f.city = "Омск";
    f.address = "ул. Мира 1";
    f.lat = 55.75;
    f.created_at = DateTime::parse("2026-03-01T00:00:00Z");
    f.updated_at = f.created_at;
    return f;
}

// Sorted, so that a comparison doesn't depend on the order in which the database returns
// documents. The order is by bytes, with capitals before small letters: "xA.By" comes after "s"
// because of its first letter.
std::vector<std::string> names(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The framework builds a new fixture, and with it a new `t`, for each test. The totals expected
// below count whole collections, so they hold only when a test starts with no devices.
class Devices : public ::testing::Test {
protected:
    std::vector<std::string> search(std::optional<std::string> text, std::optional<std::string> resource = {}) {
        return names(t.run(find_devices(t.db(), device_search_filter(text, resource), {}, {})));
    }
    TestDatabase t{"devices"};
};

// Five of the eight devices match "a.b". "aXb" would match too if the dot were a wildcard, and "o"
// has the text only under a metadata key that isn't searched. Asking for heating then drops "n",
// the one cold water device.
TEST_F(Devices, SearchMatchesAPlainSubstringIgnoringCaseOnSixFields) {
    auto by_serial = device("s");
    by_serial.serial_number = "SN-a.b-1";
    auto by_location = device("l");
    by_location.location = "Омск, A.B";
    auto by_consumer = device("c");
    by_consumer.metadata = {{"consumer", "xa.bx"}};
    auto by_other_key = device("o");
    by_other_key.metadata = {{"note", "a.b"}};
    auto by_number = device("n", ResourceType::ColdWater);
    by_number.metadata = {{"device_number", "1a.b"}};
    t.run(insert_devices(t.db(), {device("xA.By"), device("aXb"), device("(x)"), by_serial, by_location, by_consumer,
                                  by_other_key, by_number}));

    EXPECT_EQ(search("a.b"), (std::vector<std::string>{"c", "l", "n", "s", "xA.By"}));
    EXPECT_EQ(search("a.b", "heating"), (std::vector<std::string>{"c", "l", "s", "xA.By"}));
    // Unescaped, a lone parenthesis would be an invalid pattern and not a search for that
    // character.
    EXPECT_EQ(search("("), std::vector<std::string>{"(x)"});
    // An empty text adds no condition, so the resource alone decides.
    EXPECT_EQ(search("", "cold_water"), std::vector<std::string>{"n"});
    EXPECT_EQ(search("", "gas"), std::vector<std::string>{});
    EXPECT_EQ(search(std::nullopt).size(), 8u);
    // U+0000 matches itself only; it never shortens the pattern into "a".
    EXPECT_EQ(search(std::string("a\0b", 3)), std::vector<std::string>{});
}

TEST_F(Devices, TheFilterHasTheConditionsInOrderAndARegexValue) {
    const auto filter = to_bson(device_search_filter(std::string("a.b"), std::string("heating")));
    const std::string json = filter.to_json();
    // The backslash is doubled because this is JSON text: the pattern itself is a\.b.
    EXPECT_NE(json.find(R"({ "name" : { "$regularExpression" : { "pattern" : "a\\.b", "options" : "i" } } })"),
              std::string::npos)
        << json;
    EXPECT_LT(json.find("metadata.address"), json.find("metadata.device_number"));
    EXPECT_NE(json.find(R"("resource_type" : "heating")"), std::string::npos) << json;
    // Empty strings count as absent; the empty filter matches every device.
    EXPECT_TRUE(device_search_filter(std::string(), std::string()).empty());
}

TEST(EscapeRegex, EveryMetacharacterAndUPlus0000) {
    EXPECT_EQ(escape_regex(R"(.+*?^$()[]{}|\)"), R"(\.\+\*\?\^\$\(\)\[\]\{\}\|\\)");
    // The length is given because a string built from the bare literal would end at the zero byte.
    // The expected text is a raw string: a backslash, then x00.
    EXPECT_EQ(escape_regex(std::string("a\0b", 3)), R"(a\x00b)");
    EXPECT_EQ(escape_regex("Омск-1 #"), "Омск-1 #");
    // BSON stores a pattern as a zero-terminated string, so one holding a zero byte can't be
    // represented and has to be refused.
    EXPECT_THROW(to_bson(Doc{{"x", Regex{std::string("a\0", 2), "i"}}}), zav::Error);
}

TEST_F(Devices, LimitSkipAndTheWrappedSkip) {
    t.run(insert_devices(t.db(), {device("1"), device("2"), device("3")}));
    const auto all = t.run(find_all_devices(t.db()));
    ASSERT_EQ(all.size(), 3u);
    // Limit 2 after skipping 1 of three leaves the second and third, in the order of the full
    // list.
    const auto page = t.run(find_devices(t.db(), {}, 2, 1));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0], all[1]);
    // A limit of 0 means no limit, not an empty page.
    EXPECT_EQ(t.run(find_devices(t.db(), {}, 0, {})).size(), 3u);
    // 2^63 is one more than a signed 64-bit integer holds and would turn negative as one; the call
    // has to throw, not return a page.
    EXPECT_THROW(t.run(find_devices(t.db(), {}, {}, std::uint64_t{1} << 63)), DbError);
}

TEST_F(Devices, InsertReplaceDeleteKeepDuplicatesAndIgnoreUnknownIds) {
    auto a = device("a");
    t.run(insert_device(t.db(), a));
    t.run(insert_device(t.db(), a));
    EXPECT_EQ(t.run(find_all_devices(t.db())).size(), 2u);

    // Replacing an unknown id changes nothing and doesn't insert the new document.
    EXPECT_EQ(t.run(replace_device(t.db(), Uuid::new_v4(), device("ghost"))), 0);
    EXPECT_EQ(t.run(find_all_devices(t.db())).size(), 2u);

    auto renamed = device("b");  // another id: the replaced document carries it afterwards
    EXPECT_EQ(t.run(replace_device(t.db(), a.id, renamed)), 1);
    EXPECT_EQ(t.run(find_device_by_id(t.db(), renamed.id)), renamed);
    EXPECT_EQ(t.run(find_device_by_id(t.db(), a.id))->name, "a");  // the second copy

    EXPECT_EQ(t.run(delete_device_by_id(t.db(), a.id)), 1);
    // The other copy now carries the id of `renamed`, so nothing is left under the old one.
    EXPECT_EQ(t.run(delete_device_by_id(t.db(), a.id)), 0);
    EXPECT_EQ(names(t.run(find_all_devices(t.db()))), std::vector<std::string>{"b"});
}

TEST_F(Devices, AnUnreadableDocumentFailsTheWholeList) {
    t.run(insert_device(t.db(), device("a")));
    // Inserted directly into the collection, since a document with nothing but an id can't be made
    // from a Device.
    t.run(t.db().devices_collection().insert_one(to_bson(Doc{{"id", Value::uuid(Uuid::new_v4())}})));
    EXPECT_THROW(t.run(find_all_devices(t.db())), zav::Error);
    // The limit of 5 exceeds the two documents stored, so the unreadable one is reached here too.
    EXPECT_THROW(t.run(find_devices(t.db(), {}, 5, {})), zav::Error);
}

TEST(Facilities, StoredAsSentWithDuplicatesAndUnknownIds) {
    TestDatabase t("facilities");
    EXPECT_TRUE(t.run(find_all_facilities(t.db())).empty());
    // An empty list gives 0 and not an error.
    EXPECT_EQ(t.run(insert_facilities(t.db(), {})), 0);

    auto f = facility("Котельная №1");
    t.run(insert_facility(t.db(), f));
    t.run(insert_facility(t.db(), f));
    EXPECT_EQ(t.run(find_all_facilities(t.db())).size(), 2u);
    EXPECT_EQ(t.run(find_facility_by_id(t.db(), f.id)), f);
    // 55.75 is exact in binary, so comparing for equality is sound.
    EXPECT_EQ(t.run(find_facility_by_id(t.db(), f.id))->lat, 55.75);

    EXPECT_EQ(t.run(replace_facility(t.db(), Uuid::new_v4(), facility("ghost"))), 0);
    EXPECT_EQ(t.run(delete_facility_by_id(t.db(), f.id)), 1);
    EXPECT_EQ(t.run(delete_facility_by_id(t.db(), Uuid::new_v4())), 0);
    EXPECT_EQ(t.run(insert_facilities(t.db(), {facility("a"), facility("b")})), 2);
    // Two copies less one deleted, plus two inserted, make three.
    EXPECT_EQ(t.run(find_all_facilities(t.db())).size(), 3u);
}

// The unique index makes the third facility clash with the first by name, though its id is new.
// The insert stops there: "a" and "b" stay stored, "c" is never tried, and the caller gets an
// exception although part of the list was written.
TEST(Facilities, AFailedInsertManyKeepsWhatItStored) {
    TestDatabase t("facilities_partial");
    t.run(t.db().collection("facilities").create_index({Doc{{"name", std::int32_t{1}}}, "name_unique", true}));
    const auto a = facility("a"), b = facility("b");
    EXPECT_THROW(t.run(insert_facilities(t.db(), {a, b, facility("a"), facility("c")})), DbError);
    const auto stored = t.run(find_all_facilities(t.db()));
    EXPECT_EQ(stored, (std::vector<Facility>{a, b}));
}

}  // namespace
}  // namespace zav::db
