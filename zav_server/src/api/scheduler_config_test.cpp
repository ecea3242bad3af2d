// The scheduler's settings, status, journal, control and run-now endpoints through the
// whole router.

#include "api/test_support.hpp"
#include "db/schedules.hpp"
#include "json/writer.hpp"
#include "scheduler/operations.hpp"
#include "server/app_state.hpp"

#include <gtest/gtest.h>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

// The refused texts come first and the accepted actions after, with the audit log read between the
// stages, so that an entry can be tied to the request that wrote it.
TEST(SchedulerControlEndpoint, ActionsAnswerTheirStateAndAreAudited) {
    ApiHarness api("sched_control");
    const auto caller = api.token({Permission::scheduler_control}, "Диспетчер");
    // Unknown texts are a bare 400 and change nothing.
    for (const char* body : {R"({"action":"Start"})", R"({"action":" start"})", R"({"action":""})"}) {
        // The action text is matched exactly: a capital letter, a leading space and an empty text
        // are each refused, with no trimming or case folding.
        const auto reply = api.call(Method::post, "/api/scheduler/control", caller, body);
        EXPECT_EQ(reply.status, 400u) << body;
        EXPECT_EQ(reply.body, "") << body;
    }
    EXPECT_TRUE(api.event_logs().empty());
    // A body without "action" is refused before the permission: 422, and no entry.
    const auto other = api.token({Permission::schedules_read}, "Наблюдатель");
    // This token lacks scheduler_control, so a permission check made first would have answered 403
    // instead of 422.
    EXPECT_EQ(api.call(Method::post, "/api/scheduler/control", other, R"({"act":"stop"})").status, 422u);
    EXPECT_TRUE(api.event_logs().empty());

    // No loop was started in this test, yet both actions are accepted and each answers its own
    // state rather than an error.
    const std::pair<const char*, const char*> actions[] = {{"pause", "paused"}, {"stop", "stopped"}};
    for (const auto& [action, status] : actions) {
        // The unknown key "extra" is passed over, so a client may send more than the server reads.
        const auto reply = api.call(Method::post, "/api/scheduler/control", caller,
                                    std::string(R"({"action":")") + action + R"(","extra":1})");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, std::string(R"({"status":")") + status + R"("})");
    }
    // One entry for each accepted action, oldest first: index 0 is the pause. The size is asserted
    // because the lines below index into the list.
    const auto logged = api.event_logs();
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& entry : logged) {
        // Pause and stop share one event action; only the details tell them apart. The entity is
        // the scheduler as a whole, so its id is a fixed word and not a UUID.
        EXPECT_EQ(entry.action, records::EventAction::RuleStop);
        EXPECT_EQ(entry.entity_type, records::EntityType::Auth);
        EXPECT_EQ(entry.entity_id, "scheduler");
        EXPECT_EQ(entry.entity_name, "Планировщик");
    }
    EXPECT_EQ(json::to_json(*logged[0].details), R"({"action":"pause","status":"paused"})");
    // A pause while stopped leaves no loop behind.
    auto run = api.state().scheduler->state->try_read();
    EXPECT_FALSE((*run)->loop_alive);
}

// Each way a run by hand can be answered is tried in turn. The order of the cases matters, since
// the journal is compared as one list at the end.
TEST(RunNowEndpoint, RefusalsAreAnsweredAtOnce) {
    ApiHarness api("sched_run");
    const auto caller = api.token({Permission::schedules_run}, "Диспетчер");
    // The rules are inserted straight into the collection, not through the endpoint, so that
    // preparing them writes no audit entries of its own.
    scheduler::PollSchedule off;
    off.id = Uuid::new_v4();
    off.name = "Выключенное";
    off.enabled = false;
    api.run(api.db().collection("schedules").insert_one(scheduler::poll_schedule_to_bson(off)));
    // A copy of the first rule needs a fresh id, because the run looks its rule up by id and the
    // collection accepts duplicates.
    scheduler::PollSchedule on = off;
    on.id = Uuid::new_v4();
    on.name = "Пустое";
    on.enabled = true;  // selects nothing: the run ends at once
    api.run(api.db().collection("schedules").insert_one(scheduler::poll_schedule_to_bson(on)));
    scheduler::PollSchedule busy = on;
    busy.id = Uuid::new_v4();
    busy.name = "Занятое";
    api.run(api.db().collection("schedules").insert_one(scheduler::poll_schedule_to_bson(busy)));
    // A run of it under way (its polls not ended): a run by hand is refused.
    const auto under_way = api.state().scheduler->runs->enter(busy.id, true);

    const auto unknown = Uuid::new_v4();
    // Both 409 answers differ in their body: a disabled rule gives an empty one, a busy rule says
    // why. The unknown id has no name to audit, hence nullopt.
    const struct {
        Uuid id;
        unsigned status;
        std::string body;
        std::optional<std::string> name;
    } cases[] = {
        {unknown, 404, "", std::nullopt},
        {off.id, 409, "", off.name},
        {busy.id, 409, "Правило уже выполняется — запуск пропущен", busy.name},
        {on.id, 200, R"({"status":"started"})", on.name},
    };
    for (const auto& c : cases) {
        const auto reply = api.call(Method::post, "/api/scheduler/run/" + c.id.to_string(), caller, "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Refusals are audited as well as starts, and the entry must already be stored when the
        // reply arrives: the newest one is read right after each call and has to carry this case's
        // id.
        const auto entry = api.event_logs().back();
        EXPECT_EQ(entry.action, records::EventAction::RuleStart);
        EXPECT_EQ(entry.entity_type, records::EntityType::Schedule);
        EXPECT_EQ(entry.entity_id, c.id.to_string());
        EXPECT_EQ(entry.entity_name, c.name);
    }
    // Text that is no UUID is refused while the path is read, so it adds nothing to the journal
    // checked below.
    EXPECT_EQ(api.call(Method::post, "/api/scheduler/run/не-uuid", caller, "").status, 400u);

    // Four cases leave five lines, oldest first: one for each of the three refusals, then two from
    // the accepted run, its start and its finding that no device is selected.
    std::vector<std::string> texts;
    auto list = api.state().scheduler->journal->try_read();
    for (const auto& r : **list) texts.push_back(r.message);
    EXPECT_EQ(texts, (std::vector<std::string>{"Правило не найдено", "Правило отключено — запуск пропущен",
                                               "Правило уже выполняется — запуск пропущен", "Запуск правила «Пустое»",
                                               "Нет устройств для опроса"}));
}

TEST(SchedulerStatusEndpoint, ListsTheNewestJournalLinesFirst) {
    ApiHarness api("sched_status");
    for (int i = 0; i < 60; ++i) {
        api.run(scheduler::scheduler_journal_log(*api.state().scheduler, scheduler::LogLevel::info,
                                                 "строка " + std::to_string(i)));
    }
    const auto reply = api.call(Method::get, "/api/scheduler/status", api.token({Permission::schedules_read}, "Н"), "");
    ASSERT_EQ(reply.status, 200u);
    // The prefix fixes the order of the keys as well as the values, and its closing "[{" shows
    // that the journal is not empty.
    EXPECT_TRUE(reply.body.starts_with(R"({"state":"stopped","active_rules":0,"running_polls":0,"journal":[{)"))
        << reply.body;
    EXPECT_NE(reply.body.find(R"("message":"строка 59")"), std::string::npos);
    EXPECT_EQ(reply.body.find(R"("message":"строка 9")"), std::string::npos) << "only the newest 50";
}

// Goes from an empty collection through refused and accepted bodies to a second save; later checks
// rely on what the earlier saves left stored.
TEST(SchedulerConfigEndpoint, DefaultsUntilAPutThenTheBodyAsSent) {
    ApiHarness api("sched_config");
    const auto all = api.admin_token();
    // Without a stored document every read makes fresh defaults, none of them stored.
    const auto first = api.call(Method::get, "/api/scheduler/config", all);
    const auto second = api.call(Method::get, "/api/scheduler/config", all);
    ASSERT_EQ(first.status, 200u);
    const auto a = scheduler::scheduler_config_from_json(first.body);
    const auto b = scheduler::scheduler_config_from_json(second.body);
    // Differing ids prove that the defaults are made anew for each read and not kept in memory
    // between two requests.
    EXPECT_NE(a.id, b.id);
    // Only the middle of the answer is compared, because the id changes with every read of the
    // defaults.
    EXPECT_NE(first.body.find(R"("max_concurrent_connections":5,"daily_traffic_limit_mb":null,"retry_on_failure":true,)"
                              R"("retry_delay_secs":30,"quiet_hours_start":null,"quiet_hours_end":null,)"),
              std::string::npos)
        << first.body;
    EXPECT_EQ(api.run(api.db().collection("scheduler_config").count({})), 0);

    // In turn: no id, no updated_at, a cut-off id, a negative count, a delay of 2^64-1, and last
    // the one body that is accepted, whose values the checks after the loop expect.
    const struct {
        const char* body;
        unsigned status;
    } puts[] = {
        {R"({"updated_at":"2026-03-01T00:00:00Z"})", 422},
        {R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b"})", 422},
        {R"({"id":"3f2b8c1e","updated_at":"2026-03-01T00:00:00Z"})", 422},
        {R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","updated_at":"2026-03-01T00:00:00Z","max_concurrent_connections":-1})",
         422},
        // Past its stated range (number_ranges_test.cpp has the table).
        {R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","updated_at":"2026-03-01T00:00:00Z","retry_delay_secs":18446744073709551615})",
         422},
        // The quiet-hours texts are stored unchecked.
        {R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","quiet_hours_start":"25:99","updated_at":"2026-03-01T10:00:00+03:00"})",
         200},
    };
    for (const auto& c : puts) {
        const auto reply = api.call(Method::put, "/api/scheduler/config", all, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    }
    const auto stored = api.run(db::load_scheduler_config(api.db()));
    EXPECT_EQ(stored.id.to_string(), "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
    EXPECT_EQ(stored.quiet_hours_start, "25:99");
    // The accepted body did not name this key, so it took the default of 5.
    EXPECT_EQ(stored.max_concurrent_connections, 5u);
    // The body said 10:00 at +03:00; the same instant in UTC is 07:00.
    EXPECT_EQ(stored.updated_at, DateTime::parse("2026-03-01T07:00:00Z"));
    const auto again = api.call(Method::get, "/api/scheduler/config", all);
    // With a document stored, reads stop making defaults, so the whole text can be compared, id
    // included.
    EXPECT_EQ(again.body, scheduler::scheduler_config_to_json(stored));

    // A second save replaces the one document whole.
    ASSERT_EQ(
        api.call(
               Method::put, "/api/scheduler/config", all,
               R"({"id":"00000000-0000-4000-8000-000000000001","updated_at":"2026-03-02T00:00:00Z","max_concurrent_connections":9})")
            .status,
        200u);
    // The second body carries another id than the stored one and still leaves a single document,
    // so the replacement does not depend on the ids being equal.
    EXPECT_EQ(api.run(api.db().collection("scheduler_config").count({})), 1);
    const auto replaced = api.run(db::load_scheduler_config(api.db()));
    EXPECT_EQ(replaced.max_concurrent_connections, 9u);
    // The second body has no quiet hours, and the earlier "25:99" is gone: a save does not merge
    // with what was stored.
    EXPECT_EQ(replaced.quiet_hours_start, std::nullopt);
    EXPECT_TRUE(api.event_logs().empty()) << "settings changes are not audited";
}

TEST(SchedulerJournalEndpoint, LimitClampsAndBeforeBounds) {
    ApiHarness api("sched_journal");
    const auto reader = api.token({Permission::schedules_read});
    // 205 lines a second apart from 10:00:00 on, the newest an error.
    std::vector<zav::bson::Document> documents;
    const auto start = DateTime::parse("2026-03-01T10:00:00Z");
    // Line i is stamped 10:00:00 plus i seconds, so the last, 204, falls at 10:03:24. With 205
    // lines there are more than the upper limit of 200, which lets the clamp show.
    for (int i = 0; i < 205; ++i) {
        scheduler::SchedulerJournalRecord r;
        r.id = Uuid::new_v4();
        r.timestamp = start + std::chrono::seconds(i);
        r.message = "строка " + std::to_string(i);
        r.level = i == 204 ? scheduler::LogLevel::error : scheduler::LogLevel::info;
        documents.push_back(scheduler::journal_record_to_bson(r));
    }
    api.run(api.db().collection("scheduler_journal").insert_many(std::move(documents)));

    // Fetches the journal with the given query and returns the message texts in the order
    // answered. They are cut out of the raw JSON, which works because these messages hold no
    // quotes or escapes.
    const auto lines = [&](const std::string& query) {
        const auto reply = api.call(Method::get, "/api/scheduler/journal" + query, reader);
        EXPECT_EQ(reply.status, 200u) << query << " " << reply.body;
        std::vector<std::string> messages;
        for (std::size_t at = 0; (at = reply.body.find(R"("message":")", at)) != std::string::npos;) {
            // The searched key with its quotes and colon is 11 characters long, so this lands on
            // the first byte of the value; the next quote ends it.
            at += 11;
            messages.push_back(reply.body.substr(at, reply.body.find('"', at) - at));
        }
        return messages;
    };
    const struct {
        std::string query;
        std::size_t count;
        const char* newest;
    } cases[] = {
        {"", 50, "строка 204"},
        {"?limit=0", 1, "строка 204"},
        {"?limit=-5", 1, "строка 204"},
        {"?limit=1000", 200, "строка 204"},
        {"?limit=3&before=2026-03-01T10:00:10Z", 3, "строка 9"},
        {"?limit=3&before=2026-03-01T13:00:10.5%2B03:00", 3, "строка 10"},
        {"?before=2026-03-01T10:00:01Z", 1, "строка 0"},
        {"?before=2026-03-01T10:00:00Z", 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto messages = lines(c.query);
        EXPECT_EQ(messages.size(), c.count) << c.query;
        // The null pointer marks the case that expects no lines; front() on an empty vector would
        // be undefined, so a wrong count is reported above without a crash here.
        if (c.newest && !messages.empty()) {
            EXPECT_EQ(messages.front(), c.newest) << c.query;
        }
    }
    const auto newest = api.call(Method::get, "/api/scheduler/journal?limit=1", reader);
    // The text starts at a comma and runs to the closing bracket, so it also shows that the record
    // answered is the last in the array and that level is its last key.
    EXPECT_NE(newest.body.find(R"(,"message":"строка 204","level":"error"}])"), std::string::npos) << newest.body;
    EXPECT_TRUE(newest.body.starts_with(R"([{"timestamp":"2026-03-01T10:03:24Z","rule_name":null,"device_id":null,)"))
        << newest.body;

    // Unreadable queries are 400 before the permission is looked at.
    const auto nobody = api.token({});
    // A time without an offset, a limit that is no number, and a key given twice: none is guessed
    // at or passed over.
    for (const char* query : {"?before=2026-03-01T10:00:00", "?limit=x", "?limit=1&limit=2"}) {
        const auto reply = api.call(Method::get, std::string("/api/scheduler/journal") + query, nobody);
        EXPECT_EQ(reply.status, 400u) << query;
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    }
    // Looked at before the last call, since a request denied for its permission can write an entry
    // of its own.
    EXPECT_TRUE(api.event_logs().empty());
    EXPECT_EQ(api.call(Method::get, "/api/scheduler/journal", nobody).status, 403u);
}

}  // namespace
}  // namespace zav::api
