/*
 * Runs the stored-record functions against a test database, and find_entry_by_name on plain lists.
 * The Readings fixture creates the readings index before each test, since the duplicate outcome
 * depends on it, and reads the collection back to check what was really stored. Each asynchronous
 * call is driven to its end by TestDatabase's run, so the steps of a test follow one another.
 */
#include "db/records.hpp"

#include "db/archive_status.hpp"
#include "db/prepare.hpp"
#include "db/test_database.hpp"

#include <gtest/gtest.h>

#include <bson/bson.h>

namespace zav::db {
namespace {

using testing::TestDatabase;
using zav::records::PollDataType;
using zav::records::Reading;
using zav::records::ReadingStatus;

// A reading with a single register "T1", so that two readings differ only in what a test passes or
// changes.
Reading reading(const Uuid& device, const char* timestamp, PollDataType type, double value, ReadingStatus status = {}) {
    Reading r;
    r.device_id = device;
    r.timestamp = DateTime::parse(timestamp);
    r.data_type = type;
    r.values.push_back({"T1", value, "°C", std::nullopt, std::nullopt});
    r.status = std::move(status);
    return r;
}

class Readings : public ::testing::Test {
protected:
    void SetUp() override { t.run(ensure_readings_index(t.db())); }
    std::vector<Reading> stored() {
        std::vector<Reading> result;
        // No sort is asked for, so the order is the database's; the tests compare contents only
        // where one reading is stored, and otherwise just the number.
        for (const auto& d : t.run(t.db().collection("readings").find({})))
            result.push_back(zav::records::reading_from_bson(d));
        return result;
    }
    TestDatabase t{"readings"};
    Uuid device = Uuid::new_v4();
};

TEST_F(Readings, PlainModeInsertsThenReportsTheDuplicate) {
    const auto r = reading(device, "2026-03-07T10:00:00Z", PollDataType::Hourly, 1.5);
    EXPECT_EQ(t.run(save_reading(t.db(), r, false)), SaveOutcome::Inserted);
    auto changed = r;
    // The key stays the same and only the value changes, so the duplicate is decided by the key
    // alone. The last check shows that 1.5 is still stored and 9 is not.
    changed.values[0].value = 9;
    EXPECT_EQ(t.run(save_reading(t.db(), changed, false)), SaveOutcome::Duplicate);
    EXPECT_EQ(stored(), std::vector<Reading>{r});
}

TEST_F(Readings, OverwriteModeInsertsThenReplacesTheWholeReading) {
    // The fraction of a second matters: the overwrite finds this document only if its key holds
    // the timestamp text just as it was stored. A key cut to "10:00:00Z" would insert a second
    // reading.
    const auto first = reading(device, "2026-03-07T10:00:00.250Z", PollDataType::Hourly, 1.5);
    EXPECT_EQ(t.run(save_reading(t.db(), first, false)), SaveOutcome::Inserted);  // written in plain mode
    auto second = reading(device, "2026-03-07T10:00:00.250Z", PollDataType::Hourly, 2.5, ReadingStatus::Timeout);
    EXPECT_EQ(t.run(save_reading(t.db(), second, true)), SaveOutcome::Updated);
    EXPECT_EQ(stored(), std::vector<Reading>{second});

    // An hour later nothing has this key, so overwrite mode inserts and two readings are stored.
    const auto other = reading(device, "2026-03-07T11:00:00Z", PollDataType::Hourly, 3);
    EXPECT_EQ(t.run(save_reading(t.db(), other, true)), SaveOutcome::Inserted);
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Readings, ReadingsDifferingOnlyInDataTypeAreBothInserted) {
    for (const bool overwrite : {false, true}) {
        // A new device for each mode, so that the readings of the first round cannot collide with
        // those of the second.
        const auto d = Uuid::new_v4();
        EXPECT_EQ(t.run(save_reading(t.db(), reading(d, "2026-03-07T10:00:00Z", PollDataType::Hourly, 1), overwrite)),
                  SaveOutcome::Inserted);
        EXPECT_EQ(t.run(save_reading(t.db(), reading(d, "2026-03-07T10:00:00Z", PollDataType::Daily, 1), overwrite)),
                  SaveOutcome::Inserted);
    }
}

TEST_F(Readings, AnotherRefusalIsAnErrorNotADuplicate) {
    // A document over the 16 MiB limit is refused by the driver or the server.
    auto big = reading(device, "2026-03-07T10:00:00Z", PollDataType::Hourly, 1);
    // 17 MiB of text in one value puts the document over the limit by itself.
    big.values[0].text_value = std::string(17 * 1024 * 1024, 'x');
    EXPECT_THROW(t.run(save_reading(t.db(), big, false)), zav::Error);
}

TEST(Lookups, DevicesAndFacilitiesById) {
    TestDatabase t("lookups");
    EXPECT_FALSE(t.run(find_device_by_id(t.db(), Uuid::new_v4())).has_value());
    EXPECT_TRUE(t.run(find_all_devices(t.db())).empty());
    EXPECT_EQ(t.run(insert_devices(t.db(), {})), 0);
    EXPECT_FALSE(t.run(find_facility_by_id(t.db(), Uuid::new_v4())).has_value());
    // A device whose id was stored as text is not found by its UUID.
    const auto id = Uuid::new_v4();
    // The lookup sends the id as a binary, and a binary never equals a string in MongoDB, even
    // when both spell the same UUID.
    t.run(t.db().devices_collection().insert_one(to_bson(Doc{{"id", id.to_string()}})));
    EXPECT_FALSE(t.run(find_device_by_id(t.db(), id)).has_value());
}

TEST(FindEntryByName, FirstExactMatch) {
    std::vector<zav::records::RegisterValue> values{{"T1", 1, "", {}, {}},
                                                    {"T2", 2, "", {}, {}},
                                                    {"T1", 3, "", {}, {}}};
    // The value 1 and not 3 shows that the first of the two "T1" entries is taken.
    EXPECT_EQ(find_entry_by_name(values, "T1")->value, 1);
    EXPECT_FALSE(find_entry_by_name(values, "t1").has_value());
    EXPECT_FALSE(find_entry_by_name({}, "T1").has_value());
}

}  // namespace
}  // namespace zav::db
