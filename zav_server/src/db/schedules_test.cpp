#include "db/schedules.hpp"

#include "db/test_database.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

namespace zav::db {
namespace {

using testing::TestDatabase;
using zav::scheduler::PollSchedule;
using zav::scheduler::SchedulerConfig;
using zav::scheduler::SchedulerJournalRecord;

PollSchedule rule(const Uuid& id, std::string name, bool enabled) {
    PollSchedule s;
    s.id = id;
    s.name = std::move(name);
    s.device_ids = {Uuid::new_v4()};
    s.interval_secs = 3600;
    s.enabled = enabled;
    s.poll_period = zav::scheduler::PollPeriod::last_n_days(2);
    s.created_at = DateTime::parse("2026-03-01T07:00:00Z");
    s.updated_at = DateTime::parse("2026-03-01T07:00:00.250Z");
    return s;
}

class Schedules : public ::testing::Test {
protected:
    void insert(const PollSchedule& s) {
        t.run(t.db().collection("schedules").insert_one(zav::scheduler::poll_schedule_to_bson(s)));
    }
    TestDatabase t{"schedules"};
};

TEST_F(Schedules, ByIdFindsTheBinaryIdOnly) {
    const PollSchedule a = rule(Uuid::new_v4(), "Ночной опрос", true);
    const PollSchedule b = rule(Uuid::new_v4(), "Дневной опрос", false);
    insert(a);
    insert(b);
    EXPECT_EQ(t.run(find_schedule_by_id(t.db(), b.id)), b);
    EXPECT_EQ(t.run(find_schedule_by_id(t.db(), Uuid::new_v4())), std::nullopt);

    // A rule whose id was stored as text reads in the list but is never found by id.
    const Uuid text_id = Uuid::new_v4();
    Doc stored{{"id", Value::uuid_text(text_id)},
               {"device_ids", Array{}},
               {"interval_secs", std::int64_t{0}},
               {"enabled", true},
               {"created_at", std::string("2026-03-01T07:00:00Z")},
               {"updated_at", std::string("2026-03-01T07:00:00Z")}};
    t.run(t.db().collection("schedules").insert_one(to_bson(stored)));
    EXPECT_EQ(t.run(find_schedule_by_id(t.db(), text_id)), std::nullopt);
    const auto all = t.run(find_all_schedules(t.db()));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], a);
    EXPECT_EQ(all[1], b);
    EXPECT_EQ(all[2].id, text_id);
}

TEST_F(Schedules, AllOfAnEmptyCollectionIsEmptyAndOneBadDocumentFailsTheList) {
    EXPECT_TRUE(t.run(find_all_schedules(t.db())).empty());
    insert(rule(Uuid::new_v4(), "a", true));
    t.run(t.db().collection("schedules").insert_one(to_bson(Doc{{"name", std::string("без id")}})));
    try {
        t.run(find_all_schedules(t.db()));
        FAIL() << "an unreadable rule was let through";
    } catch (const zav::Error& e) {
        EXPECT_STREQ(e.what(), "missing field `id`");
    }
}

TEST_F(Schedules, SettingsDefaultUntilStored) {
    const SchedulerConfig first = t.run(load_scheduler_config(t.db()));
    const SchedulerConfig second = t.run(load_scheduler_config(t.db()));
    EXPECT_NE(first.id, second.id);  // made afresh on every call
    EXPECT_EQ(first.max_concurrent_connections, 5u);
    EXPECT_EQ(first.daily_traffic_limit_mb, std::nullopt);
    EXPECT_TRUE(first.retry_on_failure);
    EXPECT_EQ(first.retry_delay_secs, 30u);
    EXPECT_EQ(first.quiet_hours_start, std::nullopt);
    EXPECT_EQ(first.quiet_hours_end, std::nullopt);
    EXPECT_EQ(t.run(t.db().collection("scheduler_config").count({})), 0);  // never stored

    const SchedulerConfig stored{Uuid::new_v4(), 8, 500, false, 60, "22:00", "06:00",
                                 DateTime::parse("2026-03-01T07:00:00Z")};
    t.run(t.db().collection("scheduler_config").insert_one(zav::scheduler::scheduler_config_to_bson(stored)));
    EXPECT_EQ(t.run(load_scheduler_config(t.db())), stored);
    EXPECT_EQ(t.run(load_scheduler_config(t.db())), stored);
}

TEST_F(Schedules, AStoredSettingsDocumentThatDoesNotReadIsAnError) {
    t.run(t.db().collection("scheduler_config").insert_one(to_bson(Doc{{"id", Value::uuid(Uuid::new_v4())}})));
    try {
        t.run(load_scheduler_config(t.db()));
        FAIL() << "the default replaced an unreadable document";
    } catch (const zav::Error& e) {
        EXPECT_STREQ(e.what(), "missing field `updated_at`");
    }
}

TEST_F(Schedules, JournalRecordIsInsertedInItsInsertForm) {
    SchedulerJournalRecord r;
    r.id = Uuid::new_v4();
    r.timestamp = DateTime::parse("2026-03-01T07:00:05.120Z");
    r.rule_id = Uuid::new_v4();
    r.message = "Опрос 3 приборов (batch: 5)";
    r.level = zav::scheduler::LogLevel::warning;
    t.run(insert_journal_record(t.db(), r));
    t.run(insert_journal_record(t.db(), r));  // no unique key: two documents

    const auto documents = t.run(t.db().collection("scheduler_journal").find(Doc{{"id", Value::uuid(r.id)}}));
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(zav::scheduler::journal_record_from_bson(documents[0]), r);
    // The stored keys are the ten of the record, after the server's "_id", absent values as null.
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, documents[0].get(), "progress"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_NULL);
    ASSERT_TRUE(bson_iter_init_find(&it, documents[0].get(), "rule_id"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_BINARY);
}

TEST(JournalEntries, OnePerRecordInOrderWithTheLevelAsText) {
    SchedulerJournalRecord a;
    a.timestamp = DateTime::parse("2026-03-01T07:00:00Z");
    a.message = "a";
    a.level = zav::scheduler::LogLevel::error;
    a.device_id = Uuid::new_v4();
    SchedulerJournalRecord b = a;
    b.message = "b";
    b.level = zav::scheduler::LogLevel::info;
    b.rule_name = "правило";
    const auto entries = build_journal_entries({a, b});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "a");
    EXPECT_EQ(entries[0].level, "error");
    EXPECT_EQ(entries[0].device_id, a.device_id);
    EXPECT_EQ(entries[1].level, "info");
    EXPECT_EQ(entries[1].rule_name, "правило");
    EXPECT_TRUE(build_journal_entries({}).empty());
}

}  // namespace
}  // namespace zav::db
