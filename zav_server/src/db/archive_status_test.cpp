/*
 * Exercises archive-status marks, look-ups and month summaries against a test MongoDB database,
 * and the month arithmetic under them without one. Database tests feed readings through the
 * fixture's save(), which stores a reading and then marks its hour, or insert raw documents where
 * a reading must exist without a mark. The summary is then checked three ways: against counts
 * worked out by hand, one device's entry against the whole month's list, and a seeded month
 * against a second, simpler computation kept here. Raw inserts matter because a summary joins two
 * sources, the marks that decide who is listed and the readings that give the failures.
 */
#include "db/archive_status.hpp"

#include "db/archive_test_fixture.hpp"
#include "log/log_capture.hpp"
#include "testing/run_python.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <bson/bson.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <map>
#include <set>
#include <sstream>

namespace zav::db {
namespace {

using namespace archive_testing;

// The timestamps are chosen so that the hour, the day and even the month depend on converting to
// UTC first. Saving also asserts that each reading was newly inserted, so no two here may be the
// same reading; the hourly and the daily one at 10:05 differ by data type alone.
TEST_F(Archive, UpsertMarksTheUtcHourOfItsDay) {
    save({reading(device, "2026-03-07T10:05:00Z"), reading(device, "2026-03-07T10:55:00Z"),
          reading(device, "2026-03-07T10:05:00Z", PollDataType::Daily), reading(device, "2026-03-01T00:30:00Z"),
          reading(device, "2026-03-01T00:30:00+03:00"), reading(device, "2026-03-08T23:59:59Z")});
    // 10:05 and 10:55 fall into the one hour 10 of day 7. 00:30 at +03:00 on 1 March is 21:30 UTC
    // on 28 February, so it marks hour 21 in February's document and leaves only hour 0 on 1
    // March.
    EXPECT_EQ(marks_of(device), (Marks{
                                    {{2026, 3, "hourly"}, {{1, {0}}, {7, {10}}, {8, {23}}}},
                                    {{2026, 3, "daily"}, {{7, {10}}}},
                                    {{2026, 2, "hourly"}, {{28, {21}}}},
                                }));
    // The stored form: key fields, days as {"7": [10]} of int32, updated_at ending +00:00.
    const auto doc = *t.run(t.db().collection("archive_status").find_one(Doc{{"data_type", "daily"}}));
    // One iterator serves all the look-ups: bson_iter_init_find starts again at the head of the
    // document each time, so the checks do not depend on the order of the stored fields.
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "year"));
    EXPECT_TRUE(BSON_ITER_HOLDS_INT32(&it));
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "updated_at"));
    EXPECT_THAT(bson_iter_utf8(&it, nullptr), ::testing::EndsWith("+00:00"));
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "device_id"));
    EXPECT_TRUE(BSON_ITER_HOLDS_BINARY(&it));
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "days"));
    bson_iter_t day;
    // Recursing places the second iterator before the first entry of "days", and the find then
    // moves it to the key "7". Day numbers are text keys without a leading zero.
    ASSERT_TRUE(bson_iter_recurse(&it, &day) && bson_iter_find(&day, "7"));
    EXPECT_TRUE(BSON_ITER_HOLDS_ARRAY(&day));
}

TEST_F(Archive, LookupByYearAndOptionalMonth) {
    // The other device has a reading at the very same moment as the first one here, so the counts
    // below hold only if the look-up filters by device as well as by date.
    save({reading(device, "2026-01-10T10:00:00Z"), reading(device, "2026-02-10T10:00:00Z"),
          reading(Uuid::new_v4(), "2026-01-10T10:00:00Z")});
    EXPECT_EQ(t.run(find_archive_status(t.db(), device, 2026, std::nullopt)).size(), 2u);
    const auto january = t.run(find_archive_status(t.db(), device, 2026, 1u));
    ASSERT_EQ(january.size(), 1u);
    EXPECT_EQ(january[0].month, 1u);
    EXPECT_TRUE(t.run(find_archive_status(t.db(), Uuid::new_v4(), 2026, std::nullopt)).empty());
}

// The bounds are compared as plain text, byte by byte, the start inclusive and the end exclusive.
// In ASCII "." (0x2E) sorts before "Z" (0x5A), so "...00:00:00.500Z" is below "...00:00:00Z"; a
// bound ending in "Z" would push the fractions of the first second into the month before.
TEST(MonthBounds, OrderAgainstStoredTimestampsWithFractions) {
    EXPECT_EQ(month_start_text(2025, 3), "2025-03-01T00:00:00");
    EXPECT_EQ(next_month_start_text(2025, 12), "2026-01-01T00:00:00");
    const auto start = month_start_text(2025, 3);
    const auto end = next_month_start_text(2025, 3);
    for (const char* inside : {"2025-03-01T00:00:00Z", "2025-03-01T00:00:00.500Z", "2025-03-31T23:59:59.999999999Z"}) {
        EXPECT_TRUE(start <= inside && inside < end) << inside;
    }
    // The first moment of April begins with the whole end text "2025-04-01T00:00:00" and goes on,
    // and a longer text sorts after its own prefix, so it is already outside.
    for (const char* outside : {"2025-02-28T23:59:59.999Z", "2025-04-01T00:00:00Z", "2025-04-01T00:00:00.001Z"}) {
        EXPECT_FALSE(start <= outside && outside < end) << outside;
    }
    // Without the padding to four digits "999-..." would sort after "2025-...", because the
    // comparison is decided by the first character.
    EXPECT_EQ(month_start_text(999, 3), "0999-03-01T00:00:00");
    EXPECT_EQ(next_month_start_text(999, 12), "1000-01-01T00:00:00");
    // The extreme years: no overflow past the last one a year field holds.
    EXPECT_EQ(next_month_start_text(std::numeric_limits<std::int32_t>::max(), 12), "2147483648-01-01T00:00:00");
    EXPECT_EQ(next_month_start_text(-1, 12), "0000-01-01T00:00:00");
}

TEST(ExpectedDays, CurrentMonthCountsTodayOtherMonthsTheirLength) {
    // Five hours into the first day of a month: the running day counts as a full 24 hours, not as
    // 5, while no day has been completed yet.
    const auto now = DateTime::parse("2026-03-01T05:00:00Z");
    const auto today = *expected_days(2026, 3, now);
    EXPECT_EQ(today.hourly_days * 24, 24u);
    EXPECT_EQ(today.complete_days, 0u);
    // A month other than the current one counts whole: the leap February of 2024 gives 29 * 24 =
    // 696 hours, and that of 2025 has 28 days.
    EXPECT_EQ(expected_days(2024, 2, now)->hourly_days * 24, 696u);
    EXPECT_EQ(expected_days(2024, 2, now)->complete_days, 29u);
    EXPECT_EQ(expected_days(2025, 2, now)->complete_days, 28u);
    EXPECT_FALSE(expected_days(2025, 13, now).has_value());
}

// Every month of the years Python's calendar knows (1 to 9999) against calendar.monthrange,
// seen from a day in another month: hours over the whole month, every day completed.
TEST(ExpectedDays, EveryMonthOfTheCommonEraHasTheLengthPythonsCalendarGives) {
    // Each output line holds thirteen numbers, the year and then the lengths of its twelve months.
    // The test needs a working Python, and a failed run is reported with its output before
    // anything is parsed.
    const auto oracle = zav::shell::run_python_script(R"(
import calendar
for year in range(1, 10000):
    print(year, *(calendar.monthrange(year, month)[1] for month in range(1, 13)))
)");
    ASSERT_EQ(oracle.status, 0) << oracle.output;
    const auto now = DateTime::parse("2026-03-01T05:00:00Z");
    std::istringstream lines(oracle.output);
    std::int32_t year = 0;
    std::int32_t last = 0;
    while (lines >> year) {
        for (std::uint32_t month = 1; month <= 12; ++month) {
            std::uint32_t days = 0;
            lines >> days;
            // The skip comes after the number has been read. Skipping first would leave March's 31
            // in the stream to be taken for April, and every later value would shift by one.
            if (year == 2026 && month == 3) continue;  // the month of `now`
            const auto expected = expected_days(year, month, now);
            ASSERT_TRUE(expected.has_value()) << year << "-" << month;
            ASSERT_EQ(expected->hourly_days, days) << year << "-" << month;
            ASSERT_EQ(expected->complete_days, days) << year << "-" << month;
        }
        last = year;
    }
    // A loop over empty or cut-off output would end early without a failed comparison, so the last
    // complete year is checked too.
    EXPECT_EQ(last, 9999) << "the whole table was read";
}

class Summary : public Archive {
protected:
    // Finds a device's entry by id, since the summary promises no order. A missing entry is
    // recorded as a failure and answered with an empty summary, so the test carries on instead of
    // reading past the end of the list.
    zav::records::DeviceReadingStatus of(const std::vector<zav::records::DeviceReadingStatus>& list, const Uuid& id) {
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.device_id == id; });
        EXPECT_NE(it, list.end());
        return it == list.end() ? zav::records::DeviceReadingStatus{} : *it;
    }
};

TEST_F(Summary, CountsMarksExpectationsAndFailedReadingsOfTheMonth) {
    const auto current_only = Uuid::new_v4();
    const auto unmarked = Uuid::new_v4();
    // Failed readings are marked like good ones, so the timed-out hour 0 counts among the hourly
    // marks and among the errors. Hourly marks are hours 0, 1 and 2 of day 1 and 5 and 6 of day 2,
    // five in all. The two monthly readings are there to show that monthly marks count as one at
    // most.
    save({reading(device, "2026-03-01T00:00:00Z", PollDataType::Hourly, ReadingStatus::Timeout),
          reading(device, "2026-03-01T01:00:00Z"), reading(device, "2026-03-01T02:00:00Z"),
          reading(device, "2026-03-02T05:00:00.500Z"), reading(device, "2026-03-02T06:00:00Z"),
          reading(device, "2026-03-01T00:00:00Z", PollDataType::Daily, ReadingStatus::device_error("x")),
          reading(device, "2026-03-02T00:00:00Z", PollDataType::Daily),
          reading(device, "2026-03-01T00:00:00Z", PollDataType::Monthly),
          reading(device, "2026-03-02T00:00:00Z", PollDataType::Monthly),
          reading(current_only, "2026-03-05T10:00:00Z", PollDataType::Current)});
    // Not in March: the last moment of February and the first of April.
    auto readings = t.db().collection("readings");
    // Inserted straight into the collection, without a mark, so these two can show up only through
    // the count of failed readings, where the month's bounds must keep them out.
    for (const char* ts : {"2026-02-28T23:59:59.999Z", "2026-04-01T00:00:00Z"}) {
        t.run(readings.insert_one(to_bson(Doc{
            {"device_id", Value::uuid(device)}, {"timestamp", ts}, {"data_type", "hourly"}, {"status", "timeout"}})));
    }
    // In March: a failure in the first second with a fraction, and one without any status.
    t.run(readings.insert_one(to_bson(Doc{{"device_id", Value::uuid(device)},
                                          {"timestamp", "2026-03-01T00:00:00.500Z"},
                                          {"data_type", "current"},
                                          {"status", "crc_error"}})));
    t.run(readings.insert_one(to_bson(
        Doc{{"device_id", Value::uuid(device)}, {"timestamp", "2026-03-03T00:00:00Z"}, {"data_type", "current"}})));
    // This device has a failure in the month but no archive-status document, and must therefore be
    // absent from the list, which has two entries and not three.
    t.run(readings.insert_one(to_bson(Doc{{"device_id", Value::uuid(unmarked)},
                                          {"timestamp", "2026-03-03T00:00:00Z"},
                                          {"data_type", "current"},
                                          {"status", "timeout"}})));

    // The expected days are handed in and not worked out from the clock, so the result does not
    // depend on the day the test runs: 31 days give 31 * 24 = 744 hours.
    const auto list = t.run(reading_status_summary(t.db(), 2026, 3, 31, 31));
    ASSERT_EQ(list.size(), 2u);
    const auto d = of(list, device);
    EXPECT_EQ(d.hourly_count, 5u);
    EXPECT_EQ(d.hourly_expected, 744u);
    EXPECT_EQ(d.daily_count, 2u);
    EXPECT_EQ(d.daily_expected, 31u);
    EXPECT_EQ(d.monthly_count, 1u);
    EXPECT_EQ(d.error_count, 4u);  // timeout, device_error, crc_error at .500, no status
    EXPECT_TRUE(d.last_reading_at.has_value());
    const auto c = of(list, current_only);
    // A current-values reading creates an archive-status document, which is enough to list the
    // device and give it a last reading time, but it adds to none of the three counts.
    EXPECT_EQ(c.hourly_count + c.daily_count + c.monthly_count + c.error_count, 0u);
    EXPECT_TRUE(c.last_reading_at.has_value());

    // One device's entry alone equals its entry in the whole summary.
    for (const auto& id : {device, current_only}) {
        const auto alone = t.run(reading_status_summary(t.db(), 2026, 3, 31, 31, id));
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(alone[0], of(list, id));
    }
    EXPECT_TRUE(t.run(reading_status_summary(t.db(), 2026, 3, 31, 31, unmarked)).empty());

    // Only one day has begun and none is complete: the expectations shrink to 24 hours and 0 days.
    const auto first_day = t.run(reading_status_summary(t.db(), 2026, 3, 1, 0));
    EXPECT_EQ(of(first_day, device).hourly_expected, 24u);
    EXPECT_EQ(of(first_day, device).daily_expected, 0u);
    // February has a failed reading but no archive status: nobody is listed.
    EXPECT_TRUE(t.run(reading_status_summary(t.db(), 2026, 2, 28, 28)).empty());
    EXPECT_TRUE(t.run(reading_status_summary(t.db(), 2026, 5, 31, 31)).empty());
}

// One device's summary, the form the live update after a poll asks for, against that
// device's entry in the summary of the whole month: devices with and without archive status
// and failed readings, on both sides of month and year boundaries.
TEST_F(Summary, OneDeviceAloneEqualsItsEntryInTheWholeMonth) {
    const Uuid full = device;
    const Uuid current_only = Uuid::new_v4();
    const Uuid failures_only = Uuid::new_v4();
    const Uuid year_end = Uuid::new_v4();
    const Uuid quiet = Uuid::new_v4();
    const Uuid never = Uuid::new_v4();
    // These readings get marks and so decide in which months each device is listed. The one on 2
    // April gives the first device an April document, without which its failure on 1 April would
    // have no entry to be counted in.
    save({reading(full, "2026-03-01T00:00:00Z", PollDataType::Hourly, ReadingStatus::Timeout),
          reading(full, "2026-03-31T23:00:00Z"),
          reading(full, "2026-03-01T00:00:00Z", PollDataType::Daily, ReadingStatus::device_error("x")),
          reading(full, "2026-03-01T00:00:00Z", PollDataType::Monthly), reading(full, "2026-04-02T00:00:00Z"),
          reading(current_only, "2026-03-05T10:00:00Z", PollDataType::Current),
          reading(year_end, "2025-12-31T23:00:00Z", PollDataType::Hourly, ReadingStatus::Timeout),
          reading(year_end, "2026-01-01T00:30:00Z"), reading(quiet, "2026-03-10T10:00:00Z"),
          reading(quiet, "2025-03-10T10:00:00Z")});
    // Failed readings stored without archive-status marks; std::nullopt: no status at all.
    auto readings = t.db().collection("readings");
    // Writes a bare reading document and no mark. With std::nullopt the "status" field is left out
    // altogether, which is not the same as storing a null.
    const auto failed = [&](const Uuid& id, const char* ts, std::optional<const char*> status) {
        Doc d{{"device_id", Value::uuid(id)}, {"timestamp", ts}, {"data_type", "current"}};
        if (status) d.push_back({"status", *status});
        t.run(readings.insert_one(to_bson(d)));
    };
    failed(full, "2026-02-28T23:59:59.999Z", "timeout");
    failed(full, "2026-03-01T00:00:00.500Z", "crc_error");
    failed(full, "2026-03-15T08:00:00Z", std::nullopt);
    failed(full, "2026-04-01T00:00:00Z", "timeout");
    failed(current_only, "2026-03-06T00:00:00Z", "connection_error");
    failed(failures_only, "2026-03-06T00:00:00Z", "timeout");
    failed(year_end, "2026-01-01T00:00:00Z", "timeout");
    failed(quiet, "2025-03-11T00:00:00Z", "timeout");

    struct Case {
        const char* name;
        Uuid id;
        std::int32_t year;
        std::uint32_t month;
        std::uint32_t hourly_days;
        std::uint32_t complete_days;
        bool listed;
        std::uint32_t error_count;
    };
    // The four March errors of the first device are the saved timeout and device error, the CRC
    // error at .500 and the reading without a status on the 15th. They stay four whether 15 or 31
    // days are expected, since those days change the expectations and not the range of readings
    // searched. The failures of 28 February and 1 April fall outside it.
    const std::vector<Case> cases{
        {"every kind, seen on the 15th", full, 2026, 3, 15, 14, true, 4},
        {"every kind, a past month", full, 2026, 3, 31, 31, true, 4},
        {"failures in February, no status there", full, 2026, 2, 28, 28, false, 0},
        {"the first instant of April counts in April", full, 2026, 4, 30, 30, true, 1},
        {"only a current-values status", current_only, 2026, 3, 31, 31, true, 1},
        {"failed readings, no status", failures_only, 2026, 3, 31, 31, false, 0},
        {"December up to the new year", year_end, 2025, 12, 31, 31, true, 1},
        {"January from the new year, its first day", year_end, 2026, 1, 1, 0, true, 1},
        {"the month before, nothing", year_end, 2025, 11, 30, 30, false, 0},
        {"no failures this year", quiet, 2026, 3, 31, 31, true, 0},
        {"the same month a year before", quiet, 2025, 3, 31, 31, true, 1},
        {"a device never seen", never, 2026, 3, 31, 31, false, 0},
    };
    for (const auto& c : cases) {
        const auto whole = t.run(reading_status_summary(t.db(), c.year, c.month, c.hourly_days, c.complete_days));
        const auto alone = t.run(reading_status_summary(t.db(), c.year, c.month, c.hourly_days, c.complete_days, c.id));
        const auto entry = std::find_if(whole.begin(), whole.end(), [&](const auto& s) { return s.device_id == c.id; });
        // The list of the whole month is held to the table first, so that two answers which agree
        // but are both wrong do not pass.
        ASSERT_EQ(entry != whole.end(), c.listed) << c.name;
        if (!c.listed) {
            EXPECT_TRUE(alone.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(alone.size(), 1u) << c.name;
        EXPECT_EQ(alone[0], *entry) << c.name;
        EXPECT_EQ(alone[0].error_count, c.error_count) << c.name;
        EXPECT_EQ(alone[0].hourly_expected, c.hourly_days * 24) << c.name;
        EXPECT_EQ(alone[0].daily_expected, c.complete_days) << c.name;
    }
}

// The summary as it was computed before it was counted while the cursor is read: every
// archive-status document of the month read whole into one list, then counted, then the
// failed-readings groups attached. The new computation must give the same entries.
std::vector<zav::records::DeviceReadingStatus> summary_from_whole_documents(TestDatabase& t, std::int32_t year,
                                                                            std::uint32_t month,
                                                                            std::uint32_t hourly_days,
                                                                            std::uint32_t complete_days) {
    const auto documents = t.run(
        t.db().collection("archive_status").find(Doc{{"year", year}, {"month", static_cast<std::int32_t>(month)}}));
    std::vector<zav::records::DeviceReadingStatus> list;
    // Holds positions in the list and not pointers, because the list may move its entries as it
    // grows.
    std::map<Uuid, std::size_t> index;
    for (const auto& document : documents) {
        const auto record = zav::records::archive_status_from_bson(document);
        // The present size of the list is the position a new device will get, so a fresh key must
        // be followed by the push_back below before the list is used through it. For a known
        // device try_emplace changes nothing and returns the earlier position.
        auto [at, fresh] = index.try_emplace(record.device_id, list.size());
        if (fresh) {
            zav::records::DeviceReadingStatus status;
            status.device_id = record.device_id;
            status.hourly_expected = hourly_days * 24;
            status.daily_expected = complete_days;
            list.push_back(status);
        }
        // The reference is taken after the push_back, which could have invalidated an earlier one.
        auto& status = list[at->second];
        std::uint32_t n = 0;
        for (const auto& [day, hours] : record.days) n += static_cast<std::uint32_t>(hours.size());
        // The counts are assigned and not added up, which relies on there being one document per
        // device, month and data type. Monthly data counts as present or absent: two marked hours
        // still give 1.
        if (record.data_type == PollDataType::Hourly) status.hourly_count = n;
        if (record.data_type == PollDataType::Daily) status.daily_count = n;
        if (record.data_type == PollDataType::Monthly) status.monthly_count = n > 0 ? 1 : 0;
        // Documents of every data type take part here, including those that add to no count, so
        // the latest "updated_at" of the device's month wins.
        if (!status.last_reading_at || record.updated_at > *status.last_reading_at) {
            status.last_reading_at = record.updated_at;
        }
    }
    Doc range{{"$gte", month_start_text(year, month)}, {"$lt", next_month_start_text(year, month)}};
    // "$ne" also matches documents that have no "status" field, so a reading without a status
    // counts as failed, as does one whose status is an object.
    const auto groups = t.run(
        t.db()
            .collection("readings")
            .aggregate(Array{Doc{{"$match", Doc{{"status", Doc{{"$ne", "ok"}}}, {"timestamp", std::move(range)}}}},
                             Doc{{"$group", Doc{{"_id", "$device_id"}, {"count", Doc{{"$sum", 1}}}}}}}));
    for (const auto& group : groups) {
        bson_iter_t id, count;
        // Readings without a device id form a group whose "_id" is null; such groups belong to no
        // listed device and are passed over.
        if (!bson_iter_init_find(&id, group.get(), "_id") || !BSON_ITER_HOLDS_BINARY(&id)) continue;
        if (!bson_iter_init_find(&count, group.get(), "count") || !BSON_ITER_HOLDS_INT32(&count)) continue;
        bson_subtype_t subtype;
        std::uint32_t length = 0;
        const std::uint8_t* bytes = nullptr;
        bson_iter_binary(&id, &subtype, &length, &bytes);
        // The length is checked before the span of 16 bytes is made, which would otherwise read
        // beyond a shorter binary.
        if (length != 16) continue;
        const auto entry = index.find(Uuid::from_bytes(std::span<const std::uint8_t>(bytes, 16)));
        // Failures of a device without archive status are dropped here, as they must not create an
        // entry. A listed device without a group keeps its initial error count.
        if (entry != index.end()) list[entry->second].error_count = static_cast<std::uint32_t>(bson_iter_int32(&count));
    }
    return list;
}

// Brings both results into the same order, so that whole lists can be compared with one equality.
std::vector<zav::records::DeviceReadingStatus> by_device(std::vector<zav::records::DeviceReadingStatus> list) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    return list;
}

// A seeded month of varied archive-status documents, more than one batch of the cursor: every
// data type, days as hour lists (32- and 64-bit hours) and as hour counts, empty days and
// documents, "updated_at" as text, as a date and as {"$date": ...}, neighbouring months and
// years, and failed readings on both sides of the month's bounds, with and without status.
TEST_F(Summary, CountedWhileReadEqualsTheWholeDocumentsComputation) {
    // The fixed seed repeats the same choices of shape on every run; the device ids are new each
    // time.
    std::mt19937 random(20261214);
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    const char* kinds[] = {"hourly", "daily", "monthly", "current", "archive", "events"};
    const std::pair<std::int32_t, std::int32_t> months[] = {{2026, 3}, {2026, 2}, {2025, 3}};
    auto archive = t.db().collection("archive_status");
    auto readings = t.db().collection("readings");
    std::vector<zav::bson::Document> documents;
    std::vector<zav::bson::Document> failed;
    // Two thirds of the combinations are kept, so about 400 * 6 * 2/3 = 1600 documents fall in
    // March 2026, well beyond the 101 documents of MongoDB's default first batch.
    for (int d = 0; d < 400; ++d) {
        const Uuid id = Uuid::new_v4();
        for (const char* kind : kinds) {
            for (const auto& [year, month] : months) {
                if (pick(3) == 0) continue;
                Doc days;
                // About a quarter of the documents get no days at all. They still list their
                // device and can supply its last reading time, with a count of 0.
                const std::uint32_t day_count = pick(4) == 0 ? 0 : 1 + pick(31);
                for (std::uint32_t day = 1; day <= day_count; ++day) {
                    if (pick(4) == 0) continue;
                    if (pick(5) == 0) {
                        // A day stored as a bare number, 0 to 24, stands for that many hours
                        // instead of naming them; both computations must add it up alike.
                        days.push_back({std::to_string(day), static_cast<std::int32_t>(pick(25))});
                        continue;
                    }
                    Array hours;
                    const std::uint32_t n = pick(25);
                    for (std::uint32_t h = 0; h < n; ++h) {
                        if (pick(2) == 0) hours.push_back(static_cast<std::int32_t>(h));
                        else hours.push_back(static_cast<std::int64_t>(h));
                    }
                    days.push_back({std::to_string(day), std::move(hours)});
                }
                const std::int64_t millis = 1772323200000 + static_cast<std::int64_t>(pick(1000000)) * 1000;
                Value updated;
                // The same moment in one of three stored forms. Which device has the latest time
                // depends on all three being read to comparable dates.
                switch (pick(3)) {
                    case 0: updated = DateTime::from_unix_millis(millis)->to_rfc3339_offset(); break;
                    case 1: updated = Date{millis}; break;
                    default: updated = Doc{{"$date", static_cast<std::int64_t>(millis)}}; break;
                }
                documents.push_back(to_bson(Doc{{"device_id", Value::uuid(id)},
                                                {"year", year},
                                                {"month", month},
                                                {"data_type", kind},
                                                {"days", std::move(days)},
                                                {"updated_at", std::move(updated)}}));
            }
        }
        const char* statuses[] = {"timeout", "crc_error", "connection_error", "ok", nullptr};
        const char* times[] = {"2026-02-28T23:59:59.999Z", "2026-03-01T00:00:00Z", "2026-03-01T00:00:00.500Z",
                               "2026-03-17T12:00:00Z",     "2026-03-31T23:59:59Z", "2026-04-01T00:00:00Z"};
        for (const char* time : times) {
            if (pick(2) == 0) continue;
            Doc reading{{"device_id", Value::uuid(id)}, {"timestamp", time}, {"data_type", "hourly"}};
            // A null pick means no status text. Half of those readings then get an object as
            // status and the rest no field at all, and both kinds count as failed.
            if (const char* status = statuses[pick(5)]) {
                reading.push_back({"status", status});
            } else if (pick(2) == 0) {
                reading.push_back({"status", Doc{{"device_error", "x"}}});
            }
            failed.push_back(to_bson(reading));
        }
    }
    // Each combination of device, data type and month is visited once in the loops above, so no
    // document collides with another under the unique index made by the fixture.
    t.run(archive.insert_many(std::move(documents)));
    t.run(readings.insert_many(std::move(failed)));

    struct Case {
        std::int32_t year;
        std::uint32_t month;
        std::uint32_t hourly_days;
        std::uint32_t complete_days;
    };
    // March 2026 is asked for with three sets of expected days over the same marks. April has
    // failed readings but no archive-status documents, so both computations must give an empty
    // list there.
    for (const auto& c : {Case{2026, 3, 31, 31}, Case{2026, 3, 1, 0}, Case{2026, 3, 15, 14}, Case{2026, 2, 28, 28},
                          Case{2025, 3, 31, 31}, Case{2026, 4, 30, 30}}) {
        const auto expected =
            by_device(summary_from_whole_documents(t, c.year, c.month, c.hourly_days, c.complete_days));
        const auto counted =
            by_device(t.run(reading_status_summary(t.db(), c.year, c.month, c.hourly_days, c.complete_days)));
        EXPECT_EQ(counted, expected) << c.year << "-" << c.month << " " << c.hourly_days << "/" << c.complete_days;
        if (c.month == 3 && c.year == 2026) {
            // Guards against two empty lists comparing equal. A device misses the month only if
            // all six data types were skipped, a chance of 1 in 729, so nearly all 400 are
            // expected and 300 is a loose floor.
            EXPECT_GT(counted.size(), 300u) << "the seeded month is listed";
        }
    }
    EXPECT_TRUE(t.run(reading_status_summary(t.db(), 2026, 4, 30, 30)).empty()) << "a month without archive status";

    // A document that does not read fails the whole call, as before.
    t.run(archive.insert_one(to_bson(Doc{{"device_id", Value::uuid(Uuid::new_v4())},
                                         {"year", 2026},
                                         {"month", 3},
                                         {"data_type", "fortnightly"},
                                         {"days", Doc{}},
                                         {"updated_at", "2026-03-02T00:00:00+00:00"}})));
    // The unreadable document goes in last because from then on every summary of March 2026
    // throws. Both computations must refuse it rather than leave the document out and return lower
    // counts.
    EXPECT_THROW(summary_from_whole_documents(t, 2026, 3, 31, 31), std::exception);
    EXPECT_THROW(t.run(reading_status_summary(t.db(), 2026, 3, 31, 31)), std::exception);
}

}  // namespace
}  // namespace zav::db
