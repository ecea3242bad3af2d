// The archive statuses' rebuild: of one device's months, and of every status a page of
// devices at a time, against the marks the savers made and the one aggregation over every reading.
#include "db/archive_status.hpp"

#include "db/archive_test_fixture.hpp"
#include "log/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace zav::db {
namespace {

using namespace archive_testing;

TEST_F(Archive, RebuildWithTheExactPipelineWhereTheServerHasIt) {
    save({reading(device, "2026-03-07T10:05:00Z")});
    try {
        EXPECT_EQ(t.run(rebuild_every_archive_status(t.db())), 1u);
        EXPECT_EQ(marks_of(device), (Marks{{{2026, 3, "hourly"}, {{7, {10}}}}}));
    } catch (const DbError& e) {
        if (!testing::server_lacks_operation(e)) throw;
        // Nothing may have changed before the aggregation answered.
        EXPECT_EQ(marks_of(device), (Marks{{{2026, 3, "hourly"}, {{7, {10}}}}}));
        GTEST_SKIP() << "the test MongoDB server lacks $dateFromString: " << e.what();
    }
}

TEST_F(Archive, RebuildComputesWhatTheUpsertsMarked) {
    save({reading(device, "2026-03-07T10:05:00Z"), reading(device, "2026-03-07T10:40:00Z"),
          reading(device, "2026-03-07T11:00:00Z"), reading(device, "2026-03-07T11:00:00Z", PollDataType::Daily),
          reading(device, "2026-02-28T23:30:00Z"), reading(device, "2026-03-01T00:00:00Z"),
          reading(device, "2026-03-01T00:00:00.500Z", PollDataType::Monthly)});
    const auto marked = marks_of(device);
    EXPECT_EQ(marked, (Marks{
                          {{2026, 3, "hourly"}, {{1, {0}}, {7, {10, 11}}}},
                          {{2026, 3, "daily"}, {{7, {11}}}},
                          {{2026, 3, "monthly"}, {{1, {0}}}},
                          {{2026, 2, "hourly"}, {{28, {23}}}},
                      }));
    // A stale document of a month without readings is selected and goes.
    t.run(t.db()
              .collection("archive_status")
              .insert_one(to_bson(Doc{{"device_id", Value::uuid(device)},
                                      {"year", 2025},
                                      {"month", 1},
                                      {"data_type", "hourly"},
                                      {"days", Doc{}}})));
    // A document of a recomputed key whose year and month an older writer stored as other
    // number types is overwritten by the recomputed one, not deleted after it.
    t.run(t.db()
              .collection("archive_status")
              .delete_one(
                  Doc{{"device_id", Value::uuid(device)}, {"year", 2026}, {"month", 3}, {"data_type", "hourly"}}));
    t.run(t.db()
              .collection("archive_status")
              .insert_one(to_bson(Doc{{"device_id", Value::uuid(device)},
                                      {"year", std::int64_t{2026}},
                                      {"month", 3.0},
                                      {"data_type", "hourly"}})));

    zav::log::testing::LogCapture log("zav_server::db");
    EXPECT_EQ(rebuild({}), 4u);
    EXPECT_EQ(marks_of(device), marked);
    EXPECT_EQ(all().size(), 4u);
    EXPECT_TRUE(log.contains("Пересчёт archive_status завершён: 4 документов"));
}

TEST_F(Archive, RebuildOfOneDeviceMonthLeavesTheRestAndOverwritesInsteadOfColliding) {
    const auto other = Uuid::new_v4();
    save({reading(device, "2026-03-07T10:05:00Z"), reading(device, "2026-04-02T08:00:00Z"),
          reading(other, "2026-03-07T10:05:00Z")});
    // The readings of March are gone (as after an archive deletion), the mark is still there.
    t.run(t.db()
              .collection("readings")
              .delete_many(Doc{{"device_id", Value::uuid(device)},
                               {"timestamp",
                                Doc{{"$gte", month_start_text(2026, 3)}, {"$lt", next_month_start_text(2026, 3)}}}}));
    // The delete filter names March only, the readings filter the whole device: April's
    // document is recomputed over its key instead of colliding with the unique index.
    EXPECT_EQ(rebuild(Doc{{"device_id", Value::uuid(device)}, {"year", 2026}, {"month", 3}},
                      Doc{{"device_id", Value::uuid(device)}}),
              1u);
    EXPECT_EQ(marks_of(device), (Marks{{{2026, 4, "hourly"}, {{2, {8}}}}}));
    EXPECT_EQ(marks_of(other), (Marks{{{2026, 3, "hourly"}, {{7, {10}}}}}));
}

TEST_F(Archive, RebuildWithoutReadingsEmptiesTheSelection) {
    save({reading(device, "2026-03-07T10:05:00Z")});
    t.run(t.db().collection("readings").delete_many({}));
    EXPECT_EQ(rebuild({}), 0u);
    EXPECT_TRUE(all().empty());
}

TEST_F(Archive, UnparsableTimestampFailsTheRebuildBeforeAnythingChanges) {
    save({reading(device, "2026-03-07T10:05:00Z")});
    t.run(t.db()
              .collection("readings")
              .insert_one(to_bson(
                  Doc{{"device_id", Value::uuid(device)}, {"timestamp", "not a date"}, {"data_type", "hourly"}})));
    EXPECT_THROW(rebuild({}), DbError);
    EXPECT_EQ(marks_of(device), (Marks{{{2026, 3, "hourly"}, {{7, {10}}}}}));
}

// Every stored status by its key ({device_id, year, month, data_type} as canonical JSON): day -> hours.
using StoredMarks = std::map<std::string, std::map<std::string, std::set<std::int32_t>>>;

StoredMarks stored_marks(TestDatabase& db) {
    StoredMarks marks;
    for (const auto& d : db.run(db.db().collection("archive_status").find({}))) {
        zav::bson::Document key;
        bson_iter_t it;
        for (const char* field : {"device_id", "year", "month", "data_type"}) {
            if (bson_iter_init_find(&it, d.get(), field)) bson_append_iter(key.get(), field, -1, &it);
        }
        char* json = bson_as_canonical_extended_json(key.get(), nullptr);
        auto& days = marks[json];
        bson_free(json);
        bson_iter_t day, hour;
        if (!bson_iter_init_find(&it, d.get(), "days") || !bson_iter_recurse(&it, &day)) continue;
        while (bson_iter_next(&day)) {
            auto& hours = days[bson_iter_key(&day)];
            if (!bson_iter_recurse(&day, &hour)) continue;
            while (bson_iter_next(&hour)) hours.insert(bson_iter_int32(&hour));
        }
    }
    return marks;
}

// The same stored data: devices with readings and their marks over months and types, a device
// whose marks are lost, one with a stale status alone, a stale month beside every device's
// marks, and a reading and statuses under device ids that are no binaries (or none).
void seed_rebuild_data(TestDatabase& db, const std::vector<Uuid>& devices) {
    db.run(ensure_readings_index(db.db()));
    db.run(ensure_archive_status_index(db.db()));
    const auto save = [&db](const Reading& r, bool marked) {
        db.run(save_reading(db.db(), r, false));
        if (marked) db.run(upsert_archive_status(db.db(), r));
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i == 5) continue;
        const bool marked = i != 3;
        save(reading(devices[i], "2026-03-07T10:05:00Z"), marked);
        save(reading(devices[i], "2026-02-28T23:30:00Z", PollDataType::Daily), marked);
        if (i % 2 == 0) save(reading(devices[i], "2025-12-31T08:00:00Z", PollDataType::Monthly), marked);
    }
    auto statuses = db.db().collection("archive_status");
    const auto stale = [&statuses, &db](Value device_id, std::int32_t year) {
        Doc doc{{"year", year}, {"month", 1}, {"data_type", "hourly"}, {"days", Doc{{"3", Array{1}}}}};
        if (!std::holds_alternative<Null>(device_id.data)) doc.insert(doc.begin(), {"device_id", std::move(device_id)});
        db.run(statuses.insert_one(to_bson(doc)));
    };
    for (const auto& device : devices) stale(Value::uuid(device), 2024);  // each device's page must reach it
    stale(Value("old-text-id"), 2024);
    stale(Null{}, 2023);
    db.run(db.db()
               .collection("readings")
               .insert_one(to_bson(
                   Doc{{"device_id", "text-id"}, {"timestamp", "2026-03-01T04:00:00Z"}, {"data_type", "hourly"}})));
}

TEST_F(Archive, RebuildInPagesOfDevicesEqualsOneAggregationOverEveryReading) {
    std::vector<Uuid> devices;
    for (int i = 0; i < 7; ++i) devices.push_back(Uuid::new_v4());
    TestDatabase whole("archive_whole");
    seed_rebuild_data(t, devices);
    seed_rebuild_data(whole, devices);
    const auto before = stored_marks(t);
    ASSERT_EQ(before, stored_marks(whole));

    const auto written_whole = with_parser([&](TimestampParser parser) {
        return whole.run(rebuild_archive_status(whole.db(), {}, std::nullopt, parser));
    });
    zav::log::testing::LogCapture log("zav_server::db");
    EXPECT_EQ(rebuild({}), written_whole);  // pages of two devices: four pages, then the rest
    const auto after = stored_marks(t);
    EXPECT_EQ(after, stored_marks(whole));
    EXPECT_TRUE(log.contains(fmt::format("Пересчёт archive_status завершён: {} документов", written_whole)));
    // Six devices with readings: two or three statuses each, and the text id's one.
    // Six devices with readings, two statuses each and a third for four of them; the text id's one.
    EXPECT_EQ(written_whole, 6u * 2 + 4 + 1);
    EXPECT_EQ(after.size(), written_whole) << "the stale statuses are gone, the lost marks made again";
}

}  // namespace
}  // namespace zav::db
