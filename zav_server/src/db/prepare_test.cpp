/*
 * Runs the start-up preparation against test databases and checks what it leaves behind: index
 * definitions, the admin role, rewritten dates and ids, and log texts. Each test seeds its own
 * TestDatabase through t.run, which drives one awaitable to its result, then calls
 * prepare_database or a single normalisation and reads the collections back. Log captures are
 * created before the call whose messages they check. Indexes and documents are compared as text,
 * through indexes_of and text_of, so a mismatch prints readably. Expected index maps are compared
 * whole, so an unexpected extra index fails a test as a missing one does.
 */
#include "db/prepare.hpp"

#include "auth/permissions.hpp"
#include "auth/role.hpp"
#include "log/log_capture.hpp"
#include "db/test_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <fmt/format.h>

namespace zav::db {
namespace {

using testing::TestDatabase;
using zav::log::testing::LogCapture;

// {"key": ..., "unique": ...} of each index of a collection, by name, as canonical JSON.
std::map<std::string, std::string> indexes_of(TestDatabase& t, const char* collection) {
    // Keyed by index name, so the order in which the server lists the indexes has no effect on a
    // comparison.
    std::map<std::string, std::string> result;
    for (const auto& index : t.run(t.db().collection(collection).list_indexes())) {
        bson_iter_t it;
        std::string name;
        if (bson_iter_init_find(&it, index.get(), "name")) name = bson_iter_utf8(&it, nullptr);
        zav::bson::Document shown;
        // Copies the whole key sub-document with its field order, which is part of a compound
        // index's meaning; 3 is the length of the name "key".
        if (bson_iter_init_find(&it, index.get(), "key")) bson_append_iter(shown.get(), "key", 3, &it);
        // "unique" is shown only when the server reports it, so a plain index renders as its key
        // alone.
        if (bson_iter_init_find(&it, index.get(), "unique")) {
            bson_append_bool(shown.get(), "unique", 6, bson_iter_as_bool(&it));
        }
        // The canonical form spells out the number type, so a direction kept as a double would not
        // equal the expected $numberInt. The string belongs to the caller: it is copied into the
        // map first and then released with bson_free.
        char* json = bson_as_canonical_extended_json(shown.get(), nullptr);
        result[name] = json;
        bson_free(json);
    }
    return result;
}

// Gives a printable answer for every case, so a failed comparison tells what was stored: the text
// itself, "<absent>", or the BSON type number, "<type 9>" for a date. The type check also keeps a
// null pointer from bson_iter_utf8 out of the std::string.
std::string text_of(const zav::bson::Document& doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.get(), key)) return "<absent>";
    if (BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
    return std::string("<type ") + std::to_string(bson_iter_type(&it)) + ">";
}

// Expects exactly one document in the collection. The check is an EXPECT because a fatal ASSERT
// cannot be used in a function returning a value; with an empty collection the caller gets an
// empty document, whose fields text_of reports as "<absent>".
zav::bson::Document only(TestDatabase& t, const char* collection) {
    auto all = t.run(t.db().collection(collection).find({}));
    EXPECT_EQ(all.size(), 1u) << collection;
    return all.empty() ? zav::bson::Document() : all.front();
}

// The spaces follow the JSON writer's own layout, since the comparison is by exact text: i32(1)
// gives { "$numberInt" : "1" }.
constexpr auto i32 = [](int v) { return "{ \"$numberInt\" : \"" + std::to_string(v) + "\" }"; };

TEST(Prepare, EmptyDatabaseGetsIndexesAndTheSystemRole) {
    TestDatabase t("prep");
    LogCapture db_log("zav_server::db");
    LogCapture roles_log("zav_server::db::roles");
    // The returned connection replaces the test's own, so the checks below read through the
    // database that the preparation handed out.
    t.db() = t.run(prepare_database(t.config()));

    // Builds what indexes_of renders for one index. With the "id" field ascending and false it
    // gives { "key" : { "id" : { "$numberInt" : "1" } } }; with true, "unique" follows the key.
    const auto key = [](std::string keys, bool unique) {
        return "{ \"key\" : { " + keys + " }" + (unique ? ", \"unique\" : true }" : " }");
    };
    using Map = std::map<std::string, std::string>;
    const std::string _id = key("\"_id\" : " + i32(1), false);
    const std::string id_1 = key("\"id\" : " + i32(1), false);
    // Two sources meet here: username_1 comes from ensure_users_index, while id_1 and role_id_1
    // come from the lookup_indexes table. A new entry in that table needs its index added to the
    // expected map of its collection.
    EXPECT_EQ(indexes_of(t, "users"), (Map{{"_id_", _id},
                                           {"username_1", key("\"username\" : " + i32(1), true)},
                                           {"id_1", id_1},
                                           {"role_id_1", key("\"role_id\" : " + i32(1), false)}}));
    EXPECT_EQ(indexes_of(t, "roles"),
              (Map{{"_id_", _id}, {"name_1", key("\"name\" : " + i32(1), true)}, {"id_1", id_1}}));
    EXPECT_EQ(indexes_of(t, "schedules"), (Map{{"_id_", _id}, {"id_1", id_1}}));
    EXPECT_EQ(indexes_of(t, "facilities"), (Map{{"_id_", _id}, {"id_1", id_1}}));
    EXPECT_EQ(indexes_of(t, "event_logs"),
              (Map{{"_id_", _id},
                   {"timestamp_-1_entity_type_1",
                    key("\"timestamp\" : " + i32(-1) + ", \"entity_type\" : " + i32(1), false)}}));
    EXPECT_EQ(indexes_of(t, "readings"),
              (Map{{"_id_", _id},
                   {"device_id_1_timestamp_1_data_type_1",
                    key("\"device_id\" : " + i32(1) + ", \"timestamp\" : " + i32(1) + ", \"data_type\" : " + i32(1),
                        true)}}));
    // This index carries a name of its own instead of one derived from its fields, so the name is
    // checked together with the four keys.
    EXPECT_EQ(indexes_of(t, "reading_overrides"),
              (Map{{"_id_", _id},
                   {"reading_override_key", key("\"device_id\" : " + i32(1) + ", \"timestamp\" : " + i32(1) +
                                                    ", \"data_type\" : " + i32(1) + ", \"param_name\" : " + i32(1),
                                                true)},
                   {"id_1", id_1}}));
    EXPECT_EQ(indexes_of(t, "archive_status"), (Map{{"_id_", _id},
                                                    {"device_id_1_year_1_month_1_data_type_1",
                                                     key("\"device_id\" : " + i32(1) + ", \"year\" : " + i32(1) +
                                                             ", \"month\" : " + i32(1) + ", \"data_type\" : " + i32(1),
                                                         true)}}));
    EXPECT_EQ(indexes_of(t, "scheduler_journal"), (Map{{"_id_", _id},
                                                       {"timestamp_-1", key("\"timestamp\" : " + i32(-1), false)},
                                                       {"progress_id_1", key("\"progress_id\" : " + i32(1), false)}}));
    EXPECT_EQ(indexes_of(t, "protocol_logs"),
              (Map{{"_id_", _id},
                   {"device_id_1_timestamp_-1",
                    key("\"device_id\" : " + i32(1) + ", \"timestamp\" : " + i32(-1), false)}}));
    // Neither index is unique, so a repeated device id does not stop the start.
    EXPECT_EQ(indexes_of(t, "devices"),
              (Map{{"_id_", _id},
                   {"id_1", key("\"id\" : " + i32(1), false)},
                   {"device_type_1_serial_number_1",
                    key("\"device_type\" : " + i32(1) + ", \"serial_number\" : " + i32(1), false)}}));

    const auto stored = only(t, "roles");
    const auto role = auth::role_from_bson(stored);
    EXPECT_EQ(role.name, "admin");
    EXPECT_TRUE(role.is_system);
    EXPECT_EQ(role.description, std::string(admin_role_description));
    const auto all = auth::all_permissions();
    // The order counts as well: the stored list must equal all_permissions() element by element.
    EXPECT_EQ(role.permissions, std::vector<auth::Permission>(all.begin(), all.end()));
    // A fixed number beside the comparison above, so a changed permission set is noticed here. The
    // same 26 stands in the expected log texts of this test and the next one.
    EXPECT_EQ(role.permissions.size(), 26u);
    EXPECT_EQ(Uuid::parse(role.id).version(), 4u);
    // On the first start the role is inserted, and both fields must then hold the same time.
    EXPECT_EQ(text_of(stored, "created_at"), text_of(stored, "updated_at"));
    // The role's dates are text with a numeric offset, unlike the "Z" form that
    // normalized_date_text writes.
    EXPECT_THAT(text_of(stored, "created_at"), ::testing::EndsWith("+00:00"));

    EXPECT_TRUE(db_log.contains("Подключено к MongoDB: " + t.config().database));
    EXPECT_TRUE(db_log.contains("Создан unique index для readings (device_id, timestamp, data_type)"));
    EXPECT_TRUE(db_log.contains("Создан unique index для archive_status"));
    EXPECT_TRUE(db_log.contains("Создан index для devices (id)"));
    EXPECT_TRUE(db_log.contains("Создан index для devices (device_type, serial_number)"));
    // Walks the table itself, so a new look-up index has its log line checked without a change
    // here.
    for (const auto& [collection, field] : lookup_indexes) {
        EXPECT_TRUE(db_log.contains(fmt::format("Создан index для {} ({})", collection, field))) << collection;
    }
    EXPECT_EQ(roles_log.messages(),
              std::vector<std::string>{"Системная роль 'admin' синхронизирована (26 permissions)"});
    // With nothing stored beforehand no record needs rewriting, so the normalisations leave no
    // such message in this log.
    EXPECT_FALSE(db_log.contains("нормализовано"));
}

// Preparation must be repeatable: a second start keeps the role's id, creation time and unknown
// fields, brings back its permissions and description, and leaves the indexes of all eleven
// collections as they were.
TEST(Prepare, SecondStartChangesOnlyUpdatedAtAndRestoresTheAdminRole) {
    TestDatabase t("prep2");
    t.run(prepare_database(t.config()));
    const auto first = only(t, "roles");
    std::map<std::string, std::map<std::string, std::string>> indexes;
    for (const char* c : {"users", "roles", "event_logs", "readings", "reading_overrides", "archive_status",
                          "scheduler_journal", "protocol_logs", "devices", "schedules", "facilities"}) {
        indexes[c] = indexes_of(t, c);
    }

    // An operator shortened the permissions, edited the description and added a field.
    auto roles = t.db().collection("roles");
    // The $set touches three fields only, so id, created_at and is_system remain as the first
    // start wrote them and the upsert still finds its role.
    t.run(roles.update_one(Doc{{"name", "admin"}},
                           Doc{{"$set",
                                Doc{{"permissions", Array{"devices:read"}}, {"description", "x"}, {"note", "kept"}}}}));

    LogCapture roles_log("zav_server::db::roles");
    t.run(prepare_database(t.config()));
    const auto second = only(t, "roles");
    const auto a = auth::role_from_bson(first);
    const auto b = auth::role_from_bson(second);
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(text_of(second, "created_at"), text_of(first, "created_at"));
    EXPECT_EQ(b.permissions, a.permissions);
    EXPECT_EQ(b.description, a.description);
    // A field the synchronisation does not know survives, which shows that the role is updated in
    // place and not replaced.
    EXPECT_EQ(text_of(second, "note"), "kept");
    // Greater or equal, because two quick starts may carry the same time.
    EXPECT_GE(b.updated_at, a.updated_at);
    for (const auto& [c, before] : indexes) EXPECT_EQ(indexes_of(t, c.c_str()), before) << c;
    EXPECT_EQ(roles_log.messages(),
              std::vector<std::string>{"Системная роль 'admin' синхронизирована (26 permissions)"});
}

// A stored "admin" without the system flag is not taken over. The expected duplicate-key error
// shows that the upsert tries to insert a second "admin", which the unique name_1 index refuses,
// and that the error reaches the caller.
TEST(Prepare, AdminRoleWithoutSystemFlagEndsStartUpWithADuplicateKey) {
    TestDatabase t("prep3");
    t.run(ensure_roles_index(t.db()));
    t.run(t.db().collection("roles").insert_one(to_bson(Doc{{"name", "admin"}, {"is_system", false}})));
    try {
        t.run(prepare_database(t.config()));
        // Reached only when the preparation returns normally. FAIL records the failure and leaves
        // the test; it does not throw, so the handler below is not involved.
        FAIL() << "started";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_duplicate_key()) << e.what();
    }
}

TEST(Prepare, DuplicateReadingsStopStartUpAtTheReadingsIndex) {
    TestDatabase t("prep4");
    const auto device = Value::uuid(Uuid::new_v4());
    // The document has no _id, so each of the two inserts gets its own and both are stored; they
    // then agree in all three fields of the unique readings index.
    const auto reading =
        to_bson(Doc{{"device_id", device}, {"timestamp", "2026-03-07T10:00:00Z"}, {"data_type", "hourly"}});
    auto readings = t.db().collection("readings");
    t.run(readings.insert_one(reading));
    t.run(readings.insert_one(reading));
    EXPECT_THROW(t.run(prepare_database(t.config())), DbError);
    // The steps before the readings index are not undone: these three indexes exist, the readings
    // index does not.
    EXPECT_EQ(indexes_of(t, "users").count("username_1"), 1u);
    EXPECT_EQ(indexes_of(t, "roles").count("name_1"), 1u);
    EXPECT_EQ(indexes_of(t, "event_logs").count("timestamp_-1_entity_type_1"), 1u);
    EXPECT_EQ(indexes_of(t, "readings").count("device_id_1_timestamp_1_data_type_1"), 0u);
    // The one role is "admin", written by sync_admin_role before the readings index is tried.
    EXPECT_EQ(t.run(t.db().collection("roles").count({})), 1);
}

TEST(Prepare, StoredRecordsRepeatingAnIdStartAndAreFoundThroughTheIdIndex) {
    TestDatabase t("prep5");
    const auto rule = Value::uuid(Uuid::new_v4());
    struct Repeated {
        const char* collection;
        const char* field;
        Value id;
    };
    // A journal's progress entry stored twice: two upserts of one poll that raced before the
    // index was there.
    const std::vector<Repeated> repeated{{"users", "id", Value("u1")},
                                         {"roles", "id", Value("r1")},
                                         {"schedules", "id", rule},
                                         {"facilities", "id", Value::uuid(Uuid::new_v4())},
                                         {"reading_overrides", "id", Value::uuid(Uuid::new_v4())},
                                         {"scheduler_journal", "progress_id", Value::uuid_text(Uuid::new_v4())}};
    // Both records of a pair share the id under test. The pairs go in before the preparation, so
    // the indexes are built over data that already repeats.
    for (const auto& [collection, field, id] : repeated) {
        auto c = t.db().collection(collection);
        // Distinct otherwise: the unique keys of accounts, roles and corrections are not what is tried.
        for (const char* other : {"a", "b"}) {
            // "a" and "b" keep username_1, name_1 and reading_override_key satisfied. For
            // corrections, device_id, timestamp and data_type are missing and count as null in
            // both records, so param_name alone tells them apart.
            t.run(c.insert_one(to_bson(Doc{{field, id}, {"username", other}, {"name", other}, {"param_name", other}})));
        }
    }
    t.db() = t.run(prepare_database(t.config()));
    for (const auto& [collection, field, id] : repeated) {
        EXPECT_EQ(indexes_of(t, collection).count(std::string(field) + "_1"), 1u) << collection;
        // Both records must still be there: building the index neither merges nor drops them. The
        // system role added to "roles" has another id and does not enter the count.
        EXPECT_EQ(t.run(t.db().collection(collection).count(Doc{{field, id}})), 2) << collection;
    }
}

TEST(Prepare, AnIdIndexTheServerRefusesIsNamedAndStartUpGoesOn) {
    TestDatabase t("prep6");
    // The accounts' id indexed by an operator, unique, under the name the server gives.
    t.run(t.db().collection("users").create_index(IndexSpec{Doc{{"id", 1}}, "id_1", true}));
    LogCapture db_log("zav_server::db");
    t.db() = t.run(prepare_database(t.config()));
    const auto users = indexes_of(t, "users");
    // The success message for this index has different wording, so this text appears only with a
    // refusal. Without one there is nothing to check on this server, and the test is skipped
    // instead of failed.
    if (!db_log.contains("users: index id_1")) {
        GTEST_SKIP() << "the test server takes an index of one name with other options, which MongoDB refuses";
    }
    EXPECT_THAT(users.at("id_1"), ::testing::HasSubstr("unique")) << "the operator's index stays";
    EXPECT_TRUE(db_log.contains("users: index id_1 не создан")) << "the refusal is named";
    // The refused index is the first entry of lookup_indexes and users.role_id the sixth, so
    // finding these two shows that the loop went on past the refusal.
    EXPECT_EQ(indexes_of(t, "roles").count("id_1"), 1u) << "the indexes after it are made";
    EXPECT_EQ(indexes_of(t, "users").count("role_id_1"), 1u);
}

TEST(Normalise, DateTextDropsTrailingZerosAndHasNoFormOutsideFourDigitYears) {
    // Milliseconds 120 lose their last zero and become ".12", 000 leaves no fraction at all, and
    // 001 keeps its leading zeros as ".001".
    EXPECT_EQ(normalized_date_text(1709622489120), "2024-03-05T07:08:09.12Z");
    EXPECT_EQ(normalized_date_text(1709622489000), "2024-03-05T07:08:09Z");
    EXPECT_EQ(normalized_date_text(1709622489001), "2024-03-05T07:08:09.001Z");
    EXPECT_EQ(normalized_date_text(253402300800000), "");  // 10000-01-01
    EXPECT_EQ(normalized_date_text(-62167219200001), "");  // one millisecond before the year 0
    // The first millisecond of year 0 still has a text, so the lower bound is inclusive; one
    // millisecond earlier gives the empty string.
    EXPECT_EQ(normalized_date_text(-62167219200000), "0000-01-01T00:00:00Z");
}

TEST(Normalise, AccountDatesBecomeTextAndUnwritableDatesStay) {
    TestDatabase t("norm");
    const Date march{1709622489120};  // 2024-03-05T07:08:09.12Z
    auto users = t.db().collection("users");
    auto roles = t.db().collection("roles");
    t.run(users.insert_one(
        to_bson(Doc{{"id", "u1"}, {"created_at", march}, {"updated_at", "2024-01-01T00:00:00Z"}, {"z", 1}})));
    // Neither field is a BSON date, one being text and the other null, so u2 must not be rewritten
    // or counted.
    t.run(users.insert_one(to_bson(Doc{{"id", "u2"}, {"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", Null{}}})));
    t.run(roles.insert_one(to_bson(Doc{{"id", "r1"}, {"created_at", march}, {"updated_at", Date{1709622489000}}})));
    // One date has no text form and the other has: the record is still rewritten for the second,
    // and the first stays a date.
    t.run(roles.insert_one(to_bson(Doc{{"id", "r2"}, {"created_at", Date{253402300800000}}, {"updated_at", march}})));

    LogCapture roles_log("zav_server::db::roles");
    LogCapture db_log("zav_server::db");
    // Documents are counted, not dates: u1, r1 and r2 make 3, although r1 alone has two dates
    // converted.
    EXPECT_EQ(t.run(normalize_account_dates(t.db())), 3u);
    EXPECT_EQ(roles_log.messages(),
              std::vector<std::string>{"users/roles: нормализовано 3 datetime-полей (BSON Date → ISO)"});

    const auto u1 = *t.run(users.find_one(Doc{{"id", "u1"}}));
    EXPECT_EQ(text_of(u1, "created_at"), "2024-03-05T07:08:09.12Z");
    EXPECT_EQ(text_of(u1, "updated_at"), "2024-01-01T00:00:00Z");
    // Field order stays: _id, id, created_at, updated_at, z.
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init(&it, u1.get()));
    std::vector<std::string> keys;
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
    // The trailing "z" makes the order visible: a date removed and appended again would stand
    // behind it.
    EXPECT_EQ(keys, (std::vector<std::string>{"_id", "id", "created_at", "updated_at", "z"}));

    const auto r1 = *t.run(roles.find_one(Doc{{"id", "r1"}}));
    EXPECT_EQ(text_of(r1, "created_at"), "2024-03-05T07:08:09.12Z");
    EXPECT_EQ(text_of(r1, "updated_at"), "2024-03-05T07:08:09Z");
    const auto r2 = *t.run(roles.find_one(Doc{{"id", "r2"}}));
    EXPECT_EQ(text_of(r2, "updated_at"), "2024-03-05T07:08:09.12Z");
    ASSERT_TRUE(bson_iter_init_find(&it, r2.get(), "created_at"));
    // Storing the empty result of normalized_date_text would lose the value, so the type itself is
    // checked here.
    EXPECT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it)) << "a date without text form must be kept";
    EXPECT_TRUE(db_log.contains("created_at")) << "the kept date is named in a warning";

    // A second run finds the unwritable date again but rewrites nothing.
    EXPECT_EQ(t.run(normalize_account_dates(t.db())), 0u);
}

TEST(Normalise, JournalIdsAndTimestampsBecomeText) {
    TestDatabase t("journal");
    auto journal = t.db().collection("scheduler_journal");
    const std::vector<std::uint8_t> bytes{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                          0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
    // The same 16 bytes are stored under binary subtype 4 and subtype 0, and both must become UUID
    // text: the length decides, not the subtype. The 12-byte device_id cannot be a UUID and stays
    // binary.
    t.run(journal.insert_one(to_bson(Doc{{"id", "j1"},
                                         {"rule_id", Binary{bytes, 4}},
                                         {"device_id", Binary{std::vector<std::uint8_t>(12, 1), 0}},
                                         {"progress_id", Binary{bytes, 0}},
                                         {"timestamp", Date{1709622489120}}})));
    // Holds nothing to convert, a 12-byte binary and a timestamp that is already text, so only j1
    // is counted below.
    t.run(journal.insert_one(to_bson(Doc{{"id", "j2"},
                                         {"rule_id", Binary{std::vector<std::uint8_t>(12, 2), 0}},
                                         {"timestamp", "2024-03-05T07:08:09Z"}})));
    LogCapture db_log("zav_server::db");
    EXPECT_EQ(t.run(normalize_scheduler_journal(t.db())), 1u);
    EXPECT_TRUE(db_log.contains("Журнал планировщика: нормализовано 1 записей"));
    const auto j1 = *t.run(journal.find_one(Doc{{"id", "j1"}}));
    // The bytes are written in stored order, in groups of 4, 2, 2, 2 and 6, with no swapping: 67
    // e5 50 44 becomes "67e55044".
    EXPECT_EQ(text_of(j1, "rule_id"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(text_of(j1, "progress_id"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(text_of(j1, "timestamp"), "2024-03-05T07:08:09.12Z");
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, j1.get(), "device_id"));
    EXPECT_TRUE(BSON_ITER_HOLDS_BINARY(&it));
    // The 12-byte values are still binary, yet a second run does not count them as rewritten.
    EXPECT_EQ(t.run(normalize_scheduler_journal(t.db())), 0u);
}

}  // namespace
}  // namespace zav::db
