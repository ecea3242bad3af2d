// The poll-rule endpoints through the whole router: rules are stored as sent, each change
// is audited and wakes the scheduler loop.

#include "api/test_support.hpp"
#include "db/schedules.hpp"
#include "db/test_database.hpp"
#include "scheduler/operations.hpp"
#include "server/app_state.hpp"
#include "testing/run_python.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zav::api {
namespace {

using auth::Permission;
using records::EntityType;
using records::EventAction;
using testing::ApiHarness;

// The id most tests give their rule. It is kept as text because it goes into bodies and paths and
// is compared with the entry's entity_id.
constexpr const char* kId = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";

// A rule body: the six required keys, with `extra` keys put in front of them.
std::string rule_body(std::string_view id, std::string_view extra = "",
                      std::string_view created_at = "2026-03-01T10:00:00+03:00") {
    // In a format string a doubled brace stands for one literal brace, so "{{{}" is an opening
    // brace followed by `extra`. That text must bring its own trailing comma: `"name":"a",` gives
    // {"name":"a","id":...}.
    return fmt::format(R"({{{}"id":"{}","device_ids":[],"interval_secs":0,"enabled":true,)"
                       R"("created_at":"{}","updated_at":"2026-03-01T07:00:00.250Z"}})",
                       extra, id, created_at);
}

// GoogleTest builds a new fixture object for each test, so the harness and the token are made
// afresh every time. The helpers look past the endpoints, at the scheduler's wake-up signal and at
// the collection itself.
class ScheduleEndpoints : public ::testing::Test {
protected:
    // True once for every wake-up of the loop since the last look.
    bool woken() { return api.state().scheduler->wake_notify->try_notified(); }
    // Counts raw documents without decoding them, so a rule that no longer reads is counted too.
    std::size_t stored() { return static_cast<std::size_t>(api.run(api.db().collection("schedules").count({}))); }

    // Must stay declared before `all`: members are initialised in the order of their declaration,
    // and the token is made through the harness.
    ApiHarness api{"schedules"};
    std::string all = api.admin_token();
};

// Walks one collection through refusals, a create, a second create with the same id, a delete and
// an out-of-range value. The counts expected at each step build on the steps before it.
TEST_F(ScheduleEndpoints, CreateStoresTheBodyAsSentAndRefusesMissingRequiredKeys) {
    // Bodies without a key the server would otherwise have to make up are refused.
    const struct {
        // `missing` is the text the refusal must contain. For the last two bodies it names no
        // absent key but a malformed id and a key given twice.
        std::string body;
        const char* missing;
    } refused[] = {
        {R"({"device_ids":[],"interval_secs":0,"enabled":true,"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"})",
         "`id`"},
        {R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","device_ids":[],"interval_secs":0,"enabled":true,"updated_at":"2026-03-01T00:00:00Z"})",
         "`created_at`"},
        {R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","device_ids":[],"interval_secs":0,"enabled":true,"created_at":"2026-03-01T00:00:00Z"})",
         "`updated_at`"},
        {rule_body("не-uuid"), "UUID"},
        {rule_body(kId, R"("name":"a","name":"b",)"), "duplicate field `name`"},
    };
    for (const auto& c : refused) {
        const auto reply = api.call(Method::post, "/api/schedules", all, c.body);
        EXPECT_EQ(reply.status, 422u) << c.body;
        EXPECT_NE(reply.body.find(c.missing), std::string::npos) << reply.body;
    }
    EXPECT_EQ(stored(), 0u);
    EXPECT_TRUE(api.event_logs().empty());
    // With the two checks above: a refused body stores nothing, audits nothing and leaves the loop
    // asleep.
    EXPECT_FALSE(woken());

    // An empty selection and no interval are taken as they are; the offset is converted and
    // unknown keys are dropped from the answer.
    const auto reply = api.call(Method::post, "/api/schedules", all, rule_body(kId, R"("name":"Ночь","x":1,)"));
    ASSERT_EQ(reply.status, 201u) << reply.body;
    const auto rule = scheduler::poll_schedule_from_json(reply.body);
    EXPECT_EQ(rule.id.to_string(), kId);
    EXPECT_EQ(rule.name, "Ночь");
    EXPECT_TRUE(rule.device_ids.empty());
    // The default creation time of rule_body, 10:00 at +03:00, comes back as 07:00 UTC.
    EXPECT_EQ(rule.created_at, DateTime::parse("2026-03-01T07:00:00Z"));
    EXPECT_EQ(reply.body.find("\"x\""), std::string::npos);
    // Looking also takes the wake-up, so a later look reports only what happened after this one.
    EXPECT_TRUE(woken());
    // The stored rule is compared whole with the one parsed from the answer, so the client is
    // shown exactly what was kept.
    EXPECT_EQ(api.run(db::find_schedule_by_id(api.db(), rule.id)), rule);

    const auto logged = api.event_logs();
    // A single entry also confirms that none of the refused bodies left one.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].action, EventAction::Create);
    EXPECT_EQ(logged[0].entity_type, EntityType::Schedule);
    EXPECT_EQ(logged[0].entity_id, kId);
    EXPECT_EQ(logged[0].entity_name, "Ночь");
    EXPECT_EQ(logged[0].username, "tester");
    EXPECT_EQ(logged[0].details, std::nullopt);

    // The same id again is a second rule; the read by id gives one, the delete removes one.
    EXPECT_EQ(api.call(Method::post, "/api/schedules", all, rule_body(kId, R"("name":"Копия",)")).status, 201u);
    // The rule's id is not unique in the collection; the documents differ by the _id that MongoDB
    // keys them by. Code that looks a rule up by id must expect duplicates.
    EXPECT_EQ(stored(), 2u);
    // Both copies answer to this id, so only the id is compared and not the name.
    const auto one = api.call(Method::get, std::string("/api/schedules/") + kId, all);
    ASSERT_EQ(one.status, 200u);
    EXPECT_EQ(scheduler::poll_schedule_from_json(one.body).id.to_string(), kId);
    EXPECT_EQ(api.call(Method::del, std::string("/api/schedules/") + kId, all).status, 204u);
    EXPECT_EQ(stored(), 1u);

    // A value past its range (none without a document form is in range) is refused naming its
    // field, with no entry and no wake-up.
    woken();
    // The second create and the delete above woke the loop, and the look just before this line
    // takes that up. The count is noted so that the refused body can be shown to add no entry.
    const auto logged_before = api.event_logs().size();
    const auto huge =
        api.call(Method::post, "/api/schedules", all,
                 rule_body(Uuid::new_v4().to_string(), R"("estimated_duration_secs":18446744073709551615,)"));
    // The value is 2^64-1, the largest that 64 unsigned bits hold.
    EXPECT_EQ(huge.status, 422u);
    EXPECT_TRUE(huge.body.find("estimated_duration_secs: invalid value") != std::string::npos) << huge.body;
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(api.event_logs().size(), logged_before);
    EXPECT_FALSE(woken());
}

// First a replacement that finds nothing, then one whose body has another id than the path. The
// two ids play different parts: the path's finds the rule, the body's is what gets stored.
TEST_F(ScheduleEndpoints, ReplaceFindsTheRuleByThePathIdAndRefusesAnUnknownOne) {
    ASSERT_EQ(api.call(Method::post, "/api/schedules", all, rule_body(kId, R"("name":"Старое",)")).status, 201u);
    // Takes up the wake-up of the create, so that the check after the refused replacement speaks
    // of that request alone.
    woken();
    const auto created = api.event_logs().size();

    // No rule with that id: a bare 404; nothing stored, audited or woken.
    const auto unknown = Uuid::new_v4().to_string();
    // Path and body agree on the unknown id, so nothing but the absent rule can cause the 404; a
    // replacement never inserts.
    const auto missing = api.call(Method::put, "/api/schedules/" + unknown, all, rule_body(unknown));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "");
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(api.event_logs().size(), created);
    EXPECT_FALSE(woken());

    // The body's own id and its older creation time replace the stored ones.
    const auto other = Uuid::new_v4();
    const auto body = rule_body(other.to_string(), R"("name":"Новое","priority":3,)", "2020-01-01T00:00:00Z");
    const auto replaced = api.call(Method::put, std::string("/api/schedules/") + kId, all, body);
    ASSERT_EQ(replaced.status, 200u) << replaced.body;
    // Parsed rules are compared, not texts: the body leaves optional keys out and writes one time
    // with fewer details than the answer may use.
    EXPECT_EQ(scheduler::poll_schedule_from_json(replaced.body), scheduler::poll_schedule_from_json(body));
    EXPECT_TRUE(woken());
    // The rule is no longer found under the path's id, because the replacement took over the id in
    // the body.
    EXPECT_EQ(api.call(Method::get, std::string("/api/schedules/") + kId, all).status, 404u);
    const auto found = api.run(db::find_schedule_by_id(api.db(), other));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Новое");
    EXPECT_EQ(found->priority, 3u);
    EXPECT_EQ(found->created_at, DateTime::parse("2020-01-01T00:00:00Z"));
    // Still one document: the old rule was overwritten and not kept beside the new one.
    EXPECT_EQ(stored(), 1u);

    const auto entry = api.event_logs().back();
    EXPECT_EQ(entry.action, EventAction::Update);
    EXPECT_EQ(entry.entity_type, EntityType::Schedule);
    EXPECT_EQ(entry.entity_id, kId) << "the entry names the path's id";
    // The name comes from the new body, not from the rule that was replaced.
    EXPECT_EQ(entry.entity_name, "Новое");
}

TEST_F(ScheduleEndpoints, DeleteAuditsWithTheRulesNameOrNone) {
    ASSERT_EQ(api.call(Method::post, "/api/schedules", all, rule_body(kId, R"("name":"Удаляемое",)")).status, 201u);
    const std::string unknown = Uuid::new_v4().to_string();
    // One stored rule and one id that matches nothing; the second differs only in having no name
    // to audit.
    const struct {
        std::string id;
        std::optional<std::string> name;
    } cases[] = {{kId, "Удаляемое"}, {unknown, std::nullopt}};
    for (const auto& c : cases) {
        // Clears what the create or the previous pass left, so that each deletion has to give its
        // own wake-up.
        woken();
        const auto reply = api.call(Method::del, "/api/schedules/" + c.id, all);
        EXPECT_EQ(reply.status, 204u);
        EXPECT_EQ(reply.body, "");
        // Holds for the unknown id as well: change_rule leaves the wake-up out only for a
        // replacement that matched nothing, not for a deletion.
        EXPECT_TRUE(woken());
        const auto entry = api.event_logs().back();
        EXPECT_EQ(entry.action, EventAction::Delete);
        EXPECT_EQ(entry.entity_id, c.id);
        // The name has to be read before the deletion, as afterwards there is no rule left to take
        // it from.
        EXPECT_EQ(entry.entity_name, c.name);
    }
    EXPECT_EQ(stored(), 0u);
}

TEST_F(ScheduleEndpoints, AnUnreadableStoredRuleFailsTheListButCanBeDeleted) {
    EXPECT_EQ(api.call(Method::get, "/api/schedules", all).body, "[]");
    ASSERT_EQ(api.call(Method::post, "/api/schedules", all, rule_body(kId)).status, 201u);
    const auto list = api.call(Method::get, "/api/schedules", all);
    ASSERT_EQ(list.status, 200u);
    EXPECT_TRUE(list.body.starts_with(std::string(R"([{"id":")") + kId)) << list.body;

    // A rule stored with a priority beyond its range no longer reads.
    const auto broken = Uuid::new_v4();
    // Written straight into the collection, since the endpoint refuses such a value. The document
    // does have a name, which makes the empty name in the audit entry below telling.
    api.run(api.db()
                .collection("schedules")
                .insert_one(db::to_bson(db::Doc{{"id", db::Value::uuid(broken)},
                                                {"name", std::string("Сломанное")},
                                                {"priority", std::int32_t{256}}})));
    // The readable rule stored beside it is not answered on its own: one bad document fails the
    // whole list, with an empty body and no half-written array.
    const auto failed = api.call(Method::get, "/api/schedules", all);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(api.call(Method::get, "/api/schedules/" + broken.to_string(), all).status, 500u);

    // The lookup for the name fails to decode, delete_schedule catches that and goes on without a
    // name; the deletion itself works by id and never decodes the rule.
    EXPECT_EQ(api.call(Method::del, "/api/schedules/" + broken.to_string(), all).status, 204u);
    EXPECT_EQ(api.event_logs().back().entity_name, std::nullopt);
    // With the broken rule gone the list reads again, and the good rule was not touched.
    EXPECT_EQ(api.call(Method::get, "/api/schedules", all).status, 200u);
}

// A rule's runs under way end at once when the rule is changed or deleted; another rule's go on.
TEST_F(ScheduleEndpoints, AChangeOrADeletionEndsTheRulesRunsUnderWay) {
    ASSERT_EQ(api.call(Method::post, "/api/schedules", all, rule_body(kId)).status, 201u);
    // A reference to the registry the endpoints themselves use, so runs entered here are the ones
    // a change has to end.
    auto& runs = *api.state().scheduler->runs;
    const auto id = Uuid::parse(kId);
    const auto by_hand = runs.enter(id, false);
    const auto other = runs.enter(Uuid::new_v4(), true);
    // The body is the one already stored. The runs end all the same, because change_rule goes by
    // the rule being matched and does not compare old with new.
    EXPECT_EQ(api.call(Method::put, std::string("/api/schedules/") + kId, all, rule_body(kId)).status, 200u);
    EXPECT_TRUE(by_hand.stop()->ended());
    EXPECT_EQ(by_hand.stop()->why(), "правило изменено");
    // The replacement ended the first run, so the deletion gets a new one under the same id; its
    // reason text then shows which change ended it.
    const auto the_loops = runs.enter(id, true);
    EXPECT_EQ(api.call(Method::del, std::string("/api/schedules/") + kId, all).status, 204u);
    EXPECT_TRUE(the_loops.stop()->ended());
    EXPECT_EQ(the_loops.stop()->why(), "правило удалено");
    // Checked after both changes: runs are ended by rule id, and a run under another id goes on.
    EXPECT_FALSE(other.stop()->ended());
}

TEST_F(ScheduleEndpoints, ThePathIsReadBeforeThePermission) {
    // The token may only create, which permits none of the three methods below. Were the
    // permission looked at first, the answer would be 403 and not 400.
    const auto reader_less = api.token({Permission::schedules_create});
    for (const Method method : {Method::get, Method::put, Method::del}) {
        const auto reply =
            api.call(method, "/api/schedules/17", reader_less, method == Method::put ? rule_body(kId) : "");
        EXPECT_EQ(reply.status, 400u);
        EXPECT_TRUE(reply.body.starts_with("Invalid URL: ")) << reply.body;
        // With no token the same path gives 401. The order is therefore the caller first, then the
        // path, then the permission.
        EXPECT_EQ(api.call(method, "/api/schedules/17", "").status, 401u);
    }
    EXPECT_TRUE(api.event_logs().empty()) << "no access-denied entry before the path is read";
}

// pymongo, a client of its own, reads what the endpoints stored and writes a rule that the
// endpoints then serve.
TEST_F(ScheduleEndpoints, StoredFormsAsAnIndependentClientSeesThem) {
    // Sets the optional keys of a rule as well, so that the script below can report a stored type
    // for each instead of null.
    const auto body =
        rule_body(kId,
                  R"("name":"Все поля","cron_expr":"0 8 * * *","time_of_day":"08:00","days_of_week":[0,6],)"
                  R"("batch_size":3,"batch_pause_secs":10,"priority":2,"color":"#ff0000",)"
                  R"("estimated_duration_secs":60,"device_type_filter":["vkt7"],"data_types":["hourly"],)"
                  R"("poll_period":{"type":"last_n_days","days":2},"retry_delay_mins":5,"max_devices_per_poll":7,)");
    ASSERT_EQ(api.call(Method::post, "/api/schedules", all, body).status, 201u);
    ASSERT_EQ(api.call(Method::put, "/api/scheduler/config", all,
                       R"({"id":"00000000-0000-4000-8000-000000000001","daily_traffic_limit_mb":100,)"
                       R"("updated_at":"2026-03-02T00:00:00.5+03:00"})")
                  .status,
              200u);
    // The script stores this id twice, as 16 raw bytes for the rule's id and as 32 hex digits
    // without hyphens in device_ids, to check that both forms are read.
    const std::string seeded = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
    // The script takes its arguments from one string split at spaces: the server's address, the
    // database name and the seeded id. In `kind`, the bool and Int64 tests stand before the int
    // one because both are subclasses of int in Python.
    const auto run =
        zav::shell::run_python_script(R"PY(
import sys, uuid, pymongo, bson
db = pymongo.MongoClient(sys.argv[1])[sys.argv[2]]
def kind(v):
    if v is None: return 'null'
    if isinstance(v, bytes): return 'binary0/%d' % len(v)
    if isinstance(v, bson.binary.Binary): return 'binary%d/%d' % (v.subtype, len(v))
    if isinstance(v, bson.int64.Int64): return 'int64'
    if isinstance(v, bool): return 'bool'
    if isinstance(v, int): return 'int32'
    if isinstance(v, str): return 'string'
    if isinstance(v, bson.objectid.ObjectId): return 'objectid'
    if isinstance(v, list): return '[' + ','.join(kind(x) for x in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(k + ':' + kind(x) for k, x in v.items()) + '}'
    return type(v).__name__
for name in ('schedules', 'scheduler_config'):
    print(name, ' '.join(k + '=' + kind(v) for k, v in db[name].find_one().items()))
print('updated_at', db.scheduler_config.find_one()['updated_at'])
db.schedules.insert_one({'enabled': False, 'id': bson.binary.Binary(uuid.UUID(sys.argv[3]).bytes, 0),
                         'device_ids': [uuid.UUID(sys.argv[3]).hex], 'interval_secs': 60,
                         'created_at': '2026-03-01T10:00:00+03:00', 'updated_at': '2026-03-01T07:00:00Z',
                         'days_of_week': [bson.int64.Int64(6)], 'name': 'От pymongo', 'legacy': 1})
)PY",
                                      db::testing::test_server_uri() + " " + api.db().name() + " " + seeded);
    ASSERT_EQ(run.status, 0) << run.output;
    // Fixes the stored names, types and their order. Ids are 16-byte binaries of subtype 0, times
    // are strings, and unset quiet hours are stored as null, not left out. The last line is
    // midnight and a half second at +03:00 on 2 March, which is 21:00:00.500 UTC the day before.
    EXPECT_EQ(run.output,
              "schedules _id=objectid id=binary0/16 name=string device_ids=[] interval_secs=int64 cron_expr=string "
              "time_of_day=string days_of_week=[int32,int32] batch_size=int64 batch_pause_secs=int64 priority=int32 "
              "color=string estimated_duration_secs=int64 enabled=bool device_type_filter=[string] "
              "data_types=[string] poll_period={type:string,days:int64} retry_delay_mins=int64 "
              "max_devices_per_poll=int64 created_at=string updated_at=string\n"
              "scheduler_config _id=objectid id=binary0/16 max_concurrent_connections=int64 "
              "daily_traffic_limit_mb=int64 retry_on_failure=bool retry_delay_secs=int64 quiet_hours_start=null "
              "quiet_hours_end=null updated_at=string\n"
              "updated_at 2026-03-01T21:00:00.500Z");

    const auto reply = api.call(Method::get, "/api/schedules/" + seeded, all);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // Keys the client left out are answered as null or with their default, such as priority 0 and
    // the current month. The hex device id gains its hyphens, the offset time becomes UTC,
    // "legacy" is dropped, and the keys come in the server's order although the document began
    // with "enabled".
    EXPECT_EQ(reply.body, std::string(R"({"id":")") + seeded + R"(","name":"От pymongo","device_ids":[")" + seeded +
                              R"("],"interval_secs":60,"cron_expr":null,"time_of_day":null,"days_of_week":[6],)"
                              R"("batch_size":null,"batch_pause_secs":null,"priority":0,"color":null,)"
                              R"("estimated_duration_secs":null,"enabled":false,"device_type_filter":null,)"
                              R"("data_types":null,"poll_period":{"type":"current_month"},"retry_delay_mins":null,)"
                              R"("max_devices_per_poll":null,"created_at":"2026-03-01T07:00:00Z",)"
                              R"("updated_at":"2026-03-01T07:00:00Z"})");
}

}  // namespace
}  // namespace zav::api
