// The pages of the batch-by-batch cursor: each read a find of the page after the last document
// handed over, in the find's order with "_id" to break ties, its skip on the first page alone
// and its limit over all; and the doors' lists, read while others write and while many owners'
// readers stop and never read on, carry every document that existed throughout, once.

#include "db/cursor.hpp"

#include "db/logs.hpp"
#include "db/prepare.hpp"
#include "db/readings.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"

#include <gtest/gtest.h>

#include <bson/bson.h>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zav::db {
namespace {

using testing::TestDatabase;

std::int64_t number(const zav::bson::Document& d) { return testing::number_field(d); }

// Reads `cursor` whole into `got` in calls of `part` documents (its reader stops each call
// there), calling `between` after each call.
void read_in_parts(TestDatabase& t, DocumentCursor& cursor, std::size_t part, std::vector<std::int64_t>& got,
                   const std::function<void()>& between = {}) {
    for (int calls = 0;; ++calls) {
        if (calls > 10'000) throw std::runtime_error("the cursor does not end");
        std::size_t taken = 0;
        const bool more = t.run(cursor.next([&](const zav::bson::Document& d) {
            got.push_back(number(d));
            return ++taken < part;
        }));
        if (!more) return;
        if (between) between();
    }
}

// 40 documents: "n" 0 to 39, "g" n % 4 (none for n % 10 == 9: it sorts as null), inserted in a
// shuffled order so that "_id" is no order of "n".
void seed_groups(TestDatabase& t) {
    std::vector<zav::bson::Document> documents;
    for (int i = 0; i < 40; ++i) {
        const int n = (i * 17) % 40;
        Doc d{{"n", std::int64_t{n}}};
        if (n % 10 != 9) d.push_back({"g", std::int32_t{n % 4}});
        documents.push_back(to_bson(d));
    }
    t.run(t.db().collection("groups").insert_many(std::move(documents)));
}

// Read in pages of 3 and parts of 2 (a page stopped within, and pages read on in one call),
// each find gives what one find of the same sort, "_id" after it, gives at once: no document
// lost or twice at a tie, whatever the direction, a key a document lacks, the filter, the skip
// and the limit.
TEST(CursorPages, EachFindGivesWhatOneFindInItsOrderGives) {
    struct Case {
        const char* what;
        std::optional<Doc> sort;
        Doc filter;
        std::optional<std::int64_t> skip, limit;
        std::size_t part;
    };
    const Case cases[] = {
        {"no sort: by _id", std::nullopt, {}, {}, {}, 2},
        {"ascending, unique", Doc{{"n", 1}}, {}, {}, {}, 2},
        {"descending, unique", Doc{{"n", -1}}, {}, {}, {}, 2},
        {"ascending with ties and nulls", Doc{{"g", 1}}, {}, {}, {}, 2},
        {"descending with ties and nulls", Doc{{"g", -1}}, {}, {}, {}, 2},
        {"two keys", Doc{{"g", -1}, {"n", 1}}, {}, {}, {}, 2},
        {"filtered", Doc{{"g", -1}}, Doc{{"n", Doc{{"$gte", std::int64_t{7}}}}}, {}, {}, 2},
        {"skip and limit", Doc{{"g", 1}}, {}, 5, 17, 2},
        {"skip past the end", Doc{{"g", 1}}, {}, 50, {}, 2},
        {"parts longer than pages", Doc{{"g", -1}}, {}, 3, 30, 7},
    };
    TestDatabase t("cursor_pages");
    seed_groups(t);
    for (const auto& c : cases) {
        FindOptions options;
        options.sort = c.sort;
        options.skip = c.skip;
        options.limit = c.limit;
        FindOptions at_once = options;
        at_once.sort = c.sort.value_or(Doc{});
        const bool by_id_down = c.sort && std::get<std::int32_t>(c.sort->back().value.data) < 0;
        at_once.sort->push_back({"_id", std::int32_t{by_id_down ? -1 : 1}});
        std::vector<std::int64_t> want;
        for (const auto& d : t.run(t.db().collection("groups").find(c.filter, at_once))) want.push_back(number(d));

        options.batch_size = 3;
        DocumentCursor cursor(t.db(), "groups", c.filter, options);
        std::vector<std::int64_t> got;
        read_in_parts(t, cursor, c.part, got);
        EXPECT_EQ(got, want) << c.what;
    }
}

// A projection that leaves out "_id" or the sort's key still finds the next page.
TEST(CursorPages, AProjectionWithoutTheKeysStillPages) {
    TestDatabase t("cursor_projection");
    seed_groups(t);
    FindOptions options;
    options.sort = Doc{{"g", 1}, {"n", 1}};
    options.projection = Doc{{"_id", 0}, {"n", 1}};
    options.batch_size = 4;
    DocumentCursor cursor(t.db(), "groups", {}, options);
    FindOptions at_once;
    at_once.sort = Doc{{"g", 1}, {"n", 1}};
    std::vector<std::int64_t> want;
    for (const auto& d : t.run(t.db().collection("groups").find({}, at_once))) want.push_back(number(d));
    std::vector<std::int64_t> got;
    read_in_parts(t, cursor, 3, got);
    EXPECT_EQ(got, want);
}

// Readings of `device`, three a second: "n" = 3 × second + the place of its kind among "day",
// "hour", "month" (no kind for n % 7 == 5: it sorts as null, first); stored each second's kinds
// last first, so that "_id" is no order of time and kind.
std::vector<zav::bson::Document> readings_of(const zav::Uuid& device, int first_second, int seconds,
                                             std::int64_t first_n) {
    static const char* const kinds[] = {"day", "hour", "month"};
    std::vector<zav::bson::Document> readings;
    for (int second = first_second; second < first_second + seconds; ++second) {
        for (int k = 2; k >= 0; --k) {
            const std::int64_t n = first_n + 3 * (second - first_second) + k;
            Doc d{{"device_id", Value::uuid(device)},
                  {"timestamp",
                   fmt::format("2026-01-01T{:02}:{:02}:{:02}Z", second / 3600, second / 60 % 60, second % 60)},
                  {"n", n}};
            if (n % 7 != 5) d.push_back({"data_type", kinds[k]});
            readings.push_back(to_bson(d));
        }
    }
    return readings;
}

// A find over the readings sorted by time pages by time, then kind: the rest of their unique
// index, with no "_id". Read in pages of 3 and parts of 2, each gives what one find in that
// order gives, beside another device's readings, whatever the direction and a fixed kind.
TEST(CursorPages, ReadingsPagedByTheirUniqueKeysGiveWhatOneFindInThatOrderGives) {
    TestDatabase t("cursor_pages_readings");
    t.run(ensure_readings_index(t.db()));
    const auto device = zav::Uuid::new_v4();
    t.run(t.db().collection("readings").insert_many(readings_of(device, 0, 20, 0)));
    t.run(t.db().collection("readings").insert_many(readings_of(zav::Uuid::new_v4(), 0, 20, 1000)));
    struct Case {
        const char* what;
        int direction;
        Doc filter;
    };
    const Case cases[] = {
        {"oldest first", 1, Doc{{"device_id", Value::uuid(device)}}},
        {"newest first", -1, Doc{{"device_id", Value::uuid(device)}}},
        {"one kind", 1, Doc{{"device_id", Value::uuid(device)}, {"data_type", "hour"}}},
        {"within a time range", 1,
         Doc{{"device_id", Value::uuid(device)},
             {"timestamp", Doc{{"$gte", "2026-01-01T00:00:04Z"}, {"$lte", "2026-01-01T00:00:15Z"}}}}},
    };
    for (const auto& c : cases) {
        FindOptions at_once;
        at_once.sort = Doc{{"timestamp", c.direction}, {"data_type", c.direction}};
        std::vector<std::int64_t> want;
        for (const auto& d : t.run(t.db().collection("readings").find(c.filter, at_once))) want.push_back(number(d));
        FindOptions options;
        options.sort = Doc{{"timestamp", c.direction}};
        options.batch_size = 3;
        DocumentCursor cursor(t.db(), "readings", c.filter, options);
        std::vector<std::int64_t> got;
        read_in_parts(t, cursor, 2, got);
        EXPECT_EQ(got, want) << c.what;
    }
}

// Forty owners' cursors stopped after their first part and never read again, under one slot;
// then a door read in parts while, between two parts, documents before its position are deleted
// and newer ones inserted.
struct Pressure {
    explicit Pressure(TestDatabase& t, const std::function<DocumentCursor(const Database&)>& door) {
        CursorSettings one;
        one.slots = 1;
        db.emplace(t.run(Database::connect(t.config(), one)));
        for (int i = 0; i < 40; ++i) {
            idle.push_back(std::make_unique<DocumentCursor>(door(*db)));
            idle.back()->take_turns_as("slow " + std::to_string(i));
            EXPECT_TRUE(t.run(idle.back()->next([](const zav::bson::Document&) { return false; })));
        }
    }
    std::optional<Database> db;
    std::vector<std::unique_ptr<DocumentCursor>> idle;
};

// Each of `got` once, and every one of `throughout` in it.
void expect_each_once(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& throughout) {
    std::map<std::int64_t, int> seen;
    for (const auto n : got) ++seen[n];
    for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "document " << n;
    for (const auto n : throughout) EXPECT_EQ(seen.count(n), 1u) << "document " << n << " missing";
}

TEST(CursorPages, TheDeviceListCarriesEveryDeviceThatStayedOnceWhileEarlierOnesAreDeleted) {
    TestDatabase t("cursor_devices_writes");
    std::vector<zav::bson::Document> devices;
    for (int n = 0; n < 120; ++n) devices.push_back(to_bson(Doc{{"n", std::int64_t{n}}}));
    t.run(t.db().devices_collection().insert_many(std::move(devices)));
    const auto door = [](const Database& db) { return find_devices_cursor(db, {}, std::nullopt, std::nullopt); };
    Pressure pressure(t, door);
    auto reader = door(*pressure.db);
    reader.take_turns_as("reader");
    std::vector<std::int64_t> deleted;
    std::int64_t next_new = 1000;
    std::vector<std::int64_t> got;
    read_in_parts(t, reader, 7, got, [&] {
        // Two of those handed over deleted (before the reader's position), one new device.
        for (int k = 0; k < 2 && deleted.size() < got.size(); ++k) {
            const auto n = got[deleted.size()];
            t.run(t.db().devices_collection().delete_one(Doc{{"n", n}}));
            deleted.push_back(n);
        }
        t.run(t.db().devices_collection().insert_one(to_bson(Doc{{"n", next_new++}})));
    });
    ASSERT_GT(deleted.size(), 20u);
    std::vector<std::int64_t> throughout(120);
    for (int n = 0; n < 120; ++n) throughout[static_cast<std::size_t>(n)] = n;
    expect_each_once(got, throughout);
}

TEST(CursorPages, TheEventLogNewestFirstCarriesEveryEntryOnceWhileNewerOnesComeAndHandedOnesGo) {
    TestDatabase t("cursor_event_log_writes");
    // Three entries a second (ties on the sort's key), 40 seconds.
    const auto entry = [](std::int64_t n, int second) {
        return to_bson(
            Doc{{"timestamp", fmt::format("2026-01-01T00:{:02}:{:02}.000Z", second / 60, second % 60)}, {"n", n}});
    };
    std::vector<zav::bson::Document> entries;
    for (int n = 0; n < 120; ++n) entries.push_back(entry(n, n / 3));
    t.run(t.db().collection("event_logs").insert_many(std::move(entries)));
    const auto door = [](const Database& db) { return find_event_logs(db, {}, 100'000, std::nullopt); };
    Pressure pressure(t, door);
    auto reader = door(*pressure.db);
    reader.take_turns_as("reader");
    std::vector<std::int64_t> got;
    std::int64_t next_new = 1000;
    std::size_t removed = 0;
    read_in_parts(t, reader, 5, got, [&] {
        // Two newer entries (before the reader's position, newest first), one handed over gone.
        for (int k = 0; k < 2; ++k) {
            t.run(t.db().collection("event_logs").insert_one(entry(next_new, 600 + static_cast<int>(next_new))));
            ++next_new;
        }
        if (removed < got.size()) t.run(t.db().collection("event_logs").delete_one(Doc{{"n", got[removed++]}}));
    });
    ASSERT_GT(removed, 20u);
    std::vector<std::int64_t> throughout(120);
    for (int n = 0; n < 120; ++n) throughout[static_cast<std::size_t>(n)] = n;
    expect_each_once(got, throughout);
}

// A device's readings read in parts while readings older than the reader's position are stored,
// as an archive poll does, and handed ones deleted: each that stayed once, by time then kind. The
// first pages (one reading, then four) end within a second's three kinds, so the next begins
// within that tie.
TEST(CursorPages, ADevicesReadingsCarryEveryReadingOnceByTimeAndKindWhileOlderOnesAreStored) {
    TestDatabase t("cursor_readings_writes");
    t.run(ensure_readings_index(t.db()));
    const auto device = zav::Uuid::new_v4();
    t.run(t.db().collection("readings").insert_many(readings_of(device, 1000, 50, 0)));
    t.run(t.db().collection("readings").insert_many(readings_of(zav::Uuid::new_v4(), 1000, 50, 10'000)));
    const auto door = [&](const Database& db) {
        return find_readings(db, device, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    };
    FindOptions by_time_and_kind;
    by_time_and_kind.sort = Doc{{"timestamp", 1}, {"data_type", 1}};
    std::vector<std::int64_t> want;
    for (const auto& d :
         t.run(t.db().collection("readings").find(Doc{{"device_id", Value::uuid(device)}}, by_time_and_kind))) {
        want.push_back(number(d));
    }
    ASSERT_EQ(want.size(), 150u);
    Pressure pressure(t, door);
    auto reader = door(*pressure.db);
    reader.take_turns_as("reader");
    std::vector<std::int64_t> got;
    int older = 1000;
    std::size_t removed = 0;
    read_in_parts(t, reader, 5, got, [&] {
        older -= 2;
        t.run(t.db().collection("readings").insert_many(readings_of(device, older, 2, 100'000 + 6 * older)));
        if (removed < got.size()) t.run(t.db().collection("readings").delete_one(Doc{{"n", got[removed++]}}));
    });
    ASSERT_GT(removed, 20u);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zav::db
