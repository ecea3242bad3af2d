/*
 * Exercises the reading and writing of poll rules, scheduler settings and journal records against
 * a test database server. Expected values are built in memory, stored, read back and compared
 * whole. Some tests store through the functions under test, others put documents straight into the
 * collection, which allows shapes the writers would not produce: an id as text, missing fields,
 * odd fraction widths. Each database call is a coroutine that `t.run` drives to its end, so the
 * steps of a test run strictly one after another and an error surfaces at the call.
 */
#include "db/schedules.hpp"

#include "db/run_counts.hpp"
#include "db/test_database.hpp"
#include "log/log_capture.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

namespace zav::db {
namespace {

using testing::TestDatabase;
using zav::scheduler::PollSchedule;
using zav::scheduler::SchedulerConfig;
using zav::scheduler::SchedulerJournalRecord;

// Builds a rule whose fields are fixed but for the arguments and one fresh device id, so two calls
// give unequal rules even for the same arguments. The two times differ in form, one without a
// fraction and one with 250 ms, so a whole-rule comparison after a round trip covers both.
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

// GoogleTest builds a new fixture for each test, so every test starts on an empty database with a
// unique name, dropped when `t` is destroyed. The connection is made at the first `t.db()`.
class Schedules : public ::testing::Test {
protected:
    // Writes past `insert_schedule`, straight to the collection, so the tests of reading do not
    // depend on the function that writes rules.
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
    // `b` is the second document and is disabled: a lookup that returned the first document, or
    // passed over disabled rules, would fail here.
    EXPECT_EQ(t.run(find_schedule_by_id(t.db(), b.id)), b);
    EXPECT_EQ(t.run(find_schedule_by_id(t.db(), Uuid::new_v4())), std::nullopt);

    // A rule whose id was stored as text reads in the list but is never found by id.
    const Uuid text_id = Uuid::new_v4();
    // Also shows how little a rule needs to be readable: there is no `name`, the device list is
    // empty and the interval is 0, yet the list below takes it.
    Doc stored{{"id", Value::uuid_text(text_id)},
               {"device_ids", Array{}},
               {"interval_secs", std::int64_t{0}},
               {"enabled", true},
               {"created_at", std::string("2026-03-01T07:00:00Z")},
               {"updated_at", std::string("2026-03-01T07:00:00Z")}};
    t.run(t.db().collection("schedules").insert_one(to_bson(stored)));
    EXPECT_EQ(t.run(find_schedule_by_id(t.db(), text_id)), std::nullopt);
    const auto all = t.run(find_all_schedules(t.db()));
    // Must be an ASSERT: the lines below index up to `all[2]`, and a shorter list would be read
    // out of bounds.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], a);
    EXPECT_EQ(all[1], b);
    EXPECT_EQ(all[2].id, text_id);
}

TEST_F(Schedules, AllOfAnEmptyCollectionIsEmptyAndOneBadDocumentFailsTheList) {
    EXPECT_TRUE(t.run(find_all_schedules(t.db())).empty());
    insert(rule(Uuid::new_v4(), "a", true));
    // The good rule stored before this one does not save the call: the first unreadable rule makes
    // the whole list throw. The journal behaves differently and skips such a document.
    t.run(t.db().collection("schedules").insert_one(to_bson(Doc{{"name", std::string("без id")}})));
    try {
        t.run(find_all_schedules(t.db()));
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below sees only errors of the call itself.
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

    // Initialized by position, so a field added in the middle of SchedulerConfig shifts these
    // values. Every value differs from the default checked above, so a default returned in place
    // of a stored field shows up.
    const SchedulerConfig stored{
        Uuid::new_v4(), 8, 500, false, 60, "22:00", "06:00", DateTime::parse("2026-03-01T07:00:00Z")};
    t.run(t.db().collection("scheduler_config").insert_one(zav::scheduler::scheduler_config_to_bson(stored)));
    EXPECT_EQ(t.run(load_scheduler_config(t.db())), stored);
    // The second load gives the same id again, unlike the default, whose id changes from call to
    // call.
    EXPECT_EQ(t.run(load_scheduler_config(t.db())), stored);
}

TEST_F(Schedules, AStoredSettingsDocumentThatDoesNotReadIsAnError) {
    // Nearly all settings are absent here, but it is `updated_at` that the error names. An
    // existing document that cannot be read must not be treated like an absent one, or the
    // defaults would silently take its place.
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
    // The find returns false for an absent key, so this tells a stored null from a key left out.
    // `progress` was never set on the record.
    ASSERT_TRUE(bson_iter_init_find(&it, documents[0].get(), "progress"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_NULL);
    ASSERT_TRUE(bson_iter_init_find(&it, documents[0].get(), "rule_id"));
    // The id must be stored as binary, not text: a query by a binary value does not match a
    // string.
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_BINARY);
}

TEST_F(Schedules, WritesOfRulesMatchTheBinaryIdAndTouchOneDocument) {
    const PollSchedule a = rule(Uuid::new_v4(), "Первое", true);
    t.run(insert_schedule(t.db(), a));
    t.run(insert_schedule(t.db(), a));  // nothing makes the id unique
    const auto schedules = t.db().collection("schedules");
    const auto before = t.run(schedules.find({}));
    ASSERT_EQ(before.size(), 2u);

    // The replace takes the body whole, its id included, and keeps the "_id" of the document.
    PollSchedule b = rule(Uuid::new_v4(), "Второе", false);
    // Differs from the creation time of `a`, so a replace that kept the old document's time would
    // fail the comparison below.
    b.created_at = DateTime::parse("2020-01-01T00:00:00Z");
    // Two documents match `a.id`, yet the count is 1: only the first takes the body of `b`, the
    // second stays `a`.
    EXPECT_EQ(t.run(replace_schedule(t.db(), a.id, b)), 1);
    EXPECT_EQ(t.run(replace_schedule(t.db(), Uuid::new_v4(), b)), 0) << "no insert for an unknown id";
    const auto after = t.run(schedules.find({}));
    ASSERT_EQ(after.size(), 2u);
    // The iterators, and the ids read through them, point into the buffers of `before` and
    // `after`, so both vectors must outlive the comparison.
    bson_iter_t old_id, new_id;
    ASSERT_TRUE(bson_iter_init_find(&old_id, before[0].get(), "_id"));
    ASSERT_TRUE(bson_iter_init_find(&new_id, after[0].get(), "_id"));
    EXPECT_TRUE(bson_oid_equal(bson_iter_oid(&old_id), bson_iter_oid(&new_id)));
    EXPECT_EQ(zav::scheduler::poll_schedule_from_bson(after[0]), b);
    EXPECT_EQ(zav::scheduler::poll_schedule_from_bson(after[1]), a);

    // After the replace a single document still carries `a.id`, so the first delete removes it and
    // the second finds nothing. What is left is `b`, under its own id.
    EXPECT_EQ(t.run(delete_schedule_by_id(t.db(), a.id)), 1);
    EXPECT_EQ(t.run(delete_schedule_by_id(t.db(), a.id)), 0);
    EXPECT_EQ(t.run(find_all_schedules(t.db())), std::vector<PollSchedule>{b});

    // A rule without a document form is refused before anything is sent.
    PollSchedule huge = a;
    // BSON's 64-bit integer is signed: its largest value is 2^63 - 1, and 2^64 - 1 does not fit.
    huge.interval_secs = UINT64_MAX;
    EXPECT_THROW(t.run(insert_schedule(t.db(), huge)), zav::Error);
    EXPECT_EQ(t.run(schedules.count({})), 1);
}

TEST_F(Schedules, SavedSettingsAreTheOneDocument) {
    // "25:99" is no time of day, and the end is absent while the start is set: saving and loading
    // carry the quiet hours as they are, without checking them.
    SchedulerConfig first{
        Uuid::new_v4(), 8, std::nullopt, true, 30, "25:99", std::nullopt, DateTime::parse("2026-03-01T07:00:00Z")};
    t.run(save_scheduler_config(t.db(), first));
    EXPECT_EQ(t.run(load_scheduler_config(t.db())), first);
    // Has another id than `first`, so the save must replace whatever settings are stored rather
    // than look for a matching id; otherwise the count below would be 2.
    SchedulerConfig second{
        Uuid::new_v4(), 2, 100, false, 60, "22:00", "06:00", DateTime::parse("2026-03-02T07:00:00.5Z")};
    t.run(save_scheduler_config(t.db(), second));
    EXPECT_EQ(t.run(load_scheduler_config(t.db())), second);
    EXPECT_EQ(t.run(t.db().collection("scheduler_config").count({})), 1);

    SchedulerConfig too_large = second;
    too_large.retry_delay_secs = UINT64_MAX;
    EXPECT_THROW(t.run(save_scheduler_config(t.db(), too_large)), zav::Error);
    EXPECT_EQ(t.run(load_scheduler_config(t.db())), second) << "a refused save leaves the settings";
}

// Stored journal times are texts of 0, 3, 6 or 9 fraction digits (older documents carry
// the fraction without trailing zeros); `before` must select exactly the earlier instants.
TEST_F(Schedules, JournalBeforeIsExactWhateverTheFractionWidth) {
    // Listed by ascending instant, equal instants side by side (.12 and .120, .5 and .500),
    // because each case below expects a prefix of this list. Plain text order would be wrong: '.'
    // sorts before 'Z', so "10:00:00.1Z" comes before "10:00:00Z" as text although it is the later
    // instant.
    const char* stored[] = {
        "2026-03-01T09:59:59.999999999Z", "2026-03-01T10:00:00Z",           "2026-03-01T10:00:00.1Z",
        "2026-03-01T10:00:00.12Z",        "2026-03-01T10:00:00.120Z",       "2026-03-01T10:00:00.125Z",
        "2026-03-01T10:00:00.125001Z",    "2026-03-01T10:00:00.125001001Z", "2026-03-01T10:00:00.5Z",
        "2026-03-01T10:00:00.500Z",       "2026-03-01T10:00:01Z",
    };
    std::vector<zav::bson::Document> documents;
    // The message repeats the stored text: once read, the timestamp is an instant and no longer
    // tells .12 from .120, while the message still shows which document was found.
    for (const char* text : stored) {
        const Uuid id = Uuid::new_v4();
        // The stored text exactly as listed, whatever our writer would make of it.
        Doc entry{{"id", Value::uuid(id)},
                  {"timestamp", std::string(text)},
                  {"message", std::string(text)},
                  {"level", std::string("info")}};
        documents.push_back(to_bson(entry));
    }
    t.run(t.db().collection("scheduler_journal").insert_many(std::move(documents)));

    const struct {
        const char* before;
        std::size_t earlier;  // how many of the listed texts lie strictly before it
    } cases[] = {
        {"2026-03-01T10:00:00Z", 1},
        {"2026-03-01T10:00:00.000000001Z", 2},
        {"2026-03-01T10:00:00.12Z", 3},
        {"2026-03-01T10:00:00.125Z", 5},
        {"2026-03-01T10:00:00.125001Z", 6},
        {"2026-03-01T10:00:00.125001001Z", 7},
        {"2026-03-01T10:00:00.125001002Z", 8},
        {"2026-03-01T10:00:00.5Z", 8},
        {"2026-03-01T10:00:00.500000001Z", 10},
        {"2026-03-01T13:00:00.5+03:00", 8},
        {"2026-03-01T10:00:01Z", 10},
        {"2026-03-02T00:00:00Z", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // The limit of 100 is above the eleven stored records, so only `before` decides what is
        // returned.
        const auto found = t.run(find_scheduler_journal(t.db(), DateTime::parse(c.before), 100));
        std::vector<std::string> texts;
        for (const auto& r : found) texts.push_back(r.message);
        // Exactly the first `earlier` of the listed texts (the order is the sort's, checked below).
        std::vector<std::string> expected(std::begin(stored), std::begin(stored) + c.earlier);
        std::sort(expected.begin(), expected.end());
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, expected);
    }
}

TEST_F(Schedules, UnreadableJournalDocumentsAreSkippedWithAWarning) {
    const auto journal = t.db().collection("scheduler_journal");
    for (int second = 0; second < 10; ++second) {
        SchedulerJournalRecord r;
        r.id = Uuid::new_v4();
        r.timestamp = DateTime::parse("2026-03-01T10:00:00Z") + std::chrono::seconds(second);
        r.message = "строка " + std::to_string(second);
        t.run(insert_journal_record(t.db(), r));
    }
    // Among the newest ten: a level in capitals. Every stored document has an "_id", so the
    // other forms of the id are shown on documents alone below.
    t.run(journal.insert_one(to_bson(Doc{{"id", Value::uuid(Uuid::new_v4())},
                                         {"timestamp", std::string("2026-03-01T10:00:05.5Z")},
                                         {"message", std::string("плохая")},
                                         {"level", std::string("Info")}})));
    // Must exist before the read below, whose warning it captures.
    zav::log::testing::LogCapture log("zav_server::db");
    const auto found = t.run(find_scheduler_journal(t.db(), std::nullopt, 10));
    // The newest ten are seconds 9 to 6, the bad one at 5.5, then 5 to 1. Dropping the bad one
    // leaves nine, from 9 down to 1; second 0 is not fetched to fill the gap.
    ASSERT_EQ(found.size(), 9u) << "the limit counts the skipped document";
    EXPECT_EQ(found.front().message, "строка 9");
    EXPECT_EQ(found.back().message, "строка 1");
    const auto warnings = log.lines("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    // The ObjectId differs on each run, so the text before it and the text after it are checked
    // separately.
    EXPECT_TRUE(warnings[0].starts_with("scheduler_journal: пропущена запись _id=Some(ObjectId(\"")) << warnings[0];
    EXPECT_NE(warnings[0].find("\")): unknown variant `Info`, expected one of"), std::string::npos) << warnings[0];

    const struct {
        Doc doc;
        const char* shown;
    } ids[] = {
        {Doc{{"message", std::string("x")}}, "None"},
        {Doc{{"_id", std::string("a\"b")}}, R"(Some(String("a\"b")))"},
        {Doc{{"_id", std::int32_t{7}}}, "Some(Int32(7))"},
        {Doc{{"_id", std::int64_t{-7}}}, "Some(Int64(-7))"},
    };
    for (const auto& c : ids) EXPECT_EQ(debug_document_id(to_bson(c.doc)), c.shown);
}

// A rule as a run reads it: without its list but for the first id, every other field as stored;
// its list a page at a time, each id once where first listed (the database finds those listed
// before the page), counted each once.
TEST_F(Schedules, ARulesListIsReadAPageAtATimeEachIdOnce) {
    auto r = rule(Uuid::new_v4(), "Список", true);
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
    r.device_ids = {a, b, a, c, b, a, c};
    insert(r);
    auto head = t.run(find_schedule_without_list(t.db(), r.id));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->device_ids, std::vector<Uuid>{a});
    // Putting the full list back lets one comparison of whole rules cover all the other fields.
    head->device_ids = r.device_ids;
    EXPECT_EQ(*head, r) << "every other field read as stored";
    // `from` and `read` count entries of the stored list, repeats included, while `ids` holds only
    // those first listed in the page. With pages of 3, entries 0-2 (a, b, a) give a and b; entries
    // 3-5 (c, b, a) give c alone; entry 6 (c) gives no id but is still read. An empty `ids` is
    // therefore not the end of the list; `read` of 0 is.
    struct Page {
        std::int64_t from;
        std::vector<Uuid> ids;
        std::int64_t read;
    };
    for (const auto& page : {Page{0, {a, b}, 3}, Page{3, {c}, 3}, Page{6, {}, 1}, Page{7, {}, 0}}) {
        const auto got = t.run(find_listed_page(t.db(), r.id, page.from, 3));
        EXPECT_EQ(got.ids, page.ids) << "from " << page.from;
        EXPECT_EQ(got.read, page.read) << "from " << page.from;
    }
    // Seven entries but three distinct ids. A rule that does not exist counts as 0 rather than as
    // an error.
    EXPECT_EQ(t.run(count_selected(t.db(), RunSelection{r.id, true, std::nullopt})), 3);
    EXPECT_EQ(t.run(count_selected(t.db(), RunSelection{Uuid::new_v4(), true, std::nullopt})), 0) << "a rule gone";
}

// A plain TEST without the fixture: the conversion works on records in memory and needs no
// database.
TEST(JournalEntries, OnePerRecordInOrderWithTheLevelAsText) {
    SchedulerJournalRecord a;
    a.timestamp = DateTime::parse("2026-03-01T07:00:00Z");
    a.message = "a";
    a.level = zav::scheduler::LogLevel::error;
    a.device_id = Uuid::new_v4();
    // Copied from `a`, so the two share the time and device; only the fields set below differ.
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
