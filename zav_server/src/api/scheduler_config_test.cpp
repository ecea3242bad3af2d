// The scheduler's status, control and run-now endpoints through the whole router.

#include "api/test_support.hpp"
#include "json/writer.hpp"
#include "main/app_state.hpp"
#include "scheduler/operations.hpp"

#include <gtest/gtest.h>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

TEST(SchedulerControlEndpoint, ActionsAnswerTheirStateAndAreAudited) {
    ApiHarness api("sched_control");
    const auto caller = api.token({Permission::scheduler_control}, "Диспетчер");
    // Unknown texts are a bare 400 and change nothing.
    for (const char* body : {R"({"action":"Start"})", R"({"action":" start"})", R"({"action":""})"}) {
        const auto reply = api.call(Method::post, "/api/scheduler/control", caller, body);
        EXPECT_EQ(reply.status, 400u) << body;
        EXPECT_EQ(reply.body, "") << body;
    }
    EXPECT_TRUE(api.event_logs().empty());
    // A body without "action" is refused before the permission: 422, and no entry.
    const auto other = api.token({Permission::schedules_read}, "Наблюдатель");
    EXPECT_EQ(api.call(Method::post, "/api/scheduler/control", other, R"({"act":"stop"})").status, 422u);
    EXPECT_TRUE(api.event_logs().empty());

    const std::pair<const char*, const char*> actions[] = {{"pause", "paused"}, {"stop", "stopped"}};
    for (const auto& [action, status] : actions) {
        const auto reply = api.call(Method::post, "/api/scheduler/control", caller,
                                    std::string(R"({"action":")") + action + R"(","extra":1})");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, std::string(R"({"status":")") + status + R"("})");
    }
    const auto logged = api.event_logs();
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& entry : logged) {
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

TEST(RunNowEndpoint, RefusalsAreAnsweredAtOnce) {
    ApiHarness api("sched_run");
    const auto caller = api.token({Permission::schedules_run}, "Диспетчер");
    scheduler::PollSchedule off;
    off.id = Uuid::new_v4();
    off.name = "Выключенное";
    off.enabled = false;
    api.run(api.db().collection("schedules").insert_one(scheduler::poll_schedule_to_bson(off)));
    scheduler::PollSchedule on = off;
    on.id = Uuid::new_v4();
    on.name = "Пустое";
    on.enabled = true;  // selects nothing: the run ends at once
    api.run(api.db().collection("schedules").insert_one(scheduler::poll_schedule_to_bson(on)));

    const auto unknown = Uuid::new_v4();
    const struct {
        Uuid id;
        unsigned status;
        std::string body;
        std::optional<std::string> name;
    } cases[] = {
        {unknown, 404, "", std::nullopt},
        {off.id, 409, "", off.name},
        {on.id, 200, R"({"status":"started"})", on.name},
    };
    for (const auto& c : cases) {
        const auto reply = api.call(Method::post, "/api/scheduler/run/" + c.id.to_string(), caller, "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        const auto entry = api.event_logs().back();
        EXPECT_EQ(entry.action, records::EventAction::RuleStart);
        EXPECT_EQ(entry.entity_type, records::EntityType::Schedule);
        EXPECT_EQ(entry.entity_id, c.id.to_string());
        EXPECT_EQ(entry.entity_name, c.name);
    }
    EXPECT_EQ(api.call(Method::post, "/api/scheduler/run/не-uuid", caller, "").status, 400u);

    std::vector<std::string> texts;
    auto list = api.state().scheduler->journal->try_read();
    for (const auto& r : **list) texts.push_back(r.message);
    EXPECT_EQ(texts, (std::vector<std::string>{"Правило не найдено", "Правило отключено — запуск пропущен",
                                               "Запуск правила «Пустое»", "Нет устройств для опроса"}));
}

TEST(SchedulerStatusEndpoint, ListsTheNewestJournalLinesFirst) {
    ApiHarness api("sched_status");
    for (int i = 0; i < 60; ++i) {
        api.run(scheduler::scheduler_journal_log(*api.state().scheduler, scheduler::LogLevel::info,
                                                 "строка " + std::to_string(i)));
    }
    const auto reply = api.call(Method::get, "/api/scheduler/status", api.token({Permission::schedules_read}, "Н"), "");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body.starts_with(R"({"state":"stopped","active_rules":0,"running_polls":0,"journal":[{)"))
        << reply.body;
    EXPECT_NE(reply.body.find(R"("message":"строка 59")"), std::string::npos);
    EXPECT_EQ(reply.body.find(R"("message":"строка 9")"), std::string::npos) << "only the newest 50";
}

}  // namespace
}  // namespace zav::api
