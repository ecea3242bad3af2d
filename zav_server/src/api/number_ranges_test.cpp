// The stated ranges of the numbers an operator sets, where they come in: the poll settings
// (PUT /api/server/config), the device-server link's settings (PUT /api/server/murvo-config), a
// poll rule (POST and PUT /api/schedules) and the scheduler settings (PUT /api/scheduler/config).
// Each range's ends and the values the operators' documents name as defaults or examples are
// taken; past an end the body is refused 422 naming the field, and what was stored stays.

#include "api/test_support.hpp"
#include "config/ranges.hpp"
#include "db/schedules.hpp"
#include "server/app_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

constexpr std::string_view kRefusal = "Failed to deserialize the JSON body into the target type: ";

// One field and one value to send. The value is text so that 18446744073709551615 reaches the body
// digit for digit, and the refusal is compared with the same digits.
struct Case {
    std::string field;
    std::string value;  // as the JSON body writes it
    bool taken;
};

// The start of a case's refusal: for read_retries 21 it ends in "read_retries: invalid value:
// integer `21`, expected ". The checks compare only this beginning, so the wording of the range
// after it is left open.
std::string refusal_of(const Case& c) {
    return fmt::format("{}{}: invalid value: integer `{}`, expected ", kRefusal, c.field, c.value);
}

// Each case as the only key of a PUT of a settings route (`path`, which GET reads back): taken,
// or refused 422 naming the field with the answer and the file as they were (`before` stored).
void check_settings(ApiHarness& api, const std::string& token, const std::string& path, const std::string& before,
                    std::span<const Case> cases) {
    // Sets the known state that the refusals are compared with. A failed ASSERT returns from this
    // helper alone, not from the test that called it, and needs the helper to return void.
    ASSERT_EQ(api.call(Method::put, path, token, before).status, 200u);
    // Both snapshots are taken once, after `before` is in: what GET answers, and what the config
    // file loads as. A refused value that reached only one of the two is still caught.
    const auto stored = api.call(Method::get, path, token).body;
    const auto file = config::ServerConfig::load_from(api.state().config_path);
    for (const auto& c : cases) {
        const auto body = fmt::format(R"({{"{}":{}}})", c.field, c.value);
        const auto reply = api.call(Method::put, path, token, body);
        if (c.taken) {
            EXPECT_EQ(reply.status, 200u) << body << " " << reply.body;
            // Put back what was stored, for the refusals that follow.
            ASSERT_EQ(api.call(Method::put, path, token, before).status, 200u);
            continue;
        }
        EXPECT_EQ(reply.status, 422u) << body;
        EXPECT_TRUE(reply.body.starts_with(refusal_of(c))) << reply.body;
        EXPECT_EQ(api.call(Method::get, path, token).body, stored) << body;
        // EXPECT lets the later cases run after a mismatch; the body in the message tells which
        // case it was.
        EXPECT_EQ(config::ServerConfig::load_from(api.state().config_path), file) << body;
    }
}

TEST(NumberRanges, PollSettingsPastTheirRangesAreRefusedAndTheStoredOnesStay) {
    ApiHarness api("ranges_poll");
    const auto operator_token = api.token({Permission::server_config_update, Permission::server_config_read});
    // What is stored before: every value other than its default, in its range.
    const std::string before =
        R"({"read_retries":5,"connect_retries":2,"connect_timeout_ms":2000,"response_timeout_ms":3000,"assembly_timeout_ms":300,)"
        R"("traffic_stats_period_hours":48})";
    // 4294967295 is 2^32 - 1 and 18446744073709551615 is 2^64 - 1. Zero differs between the
    // timeouts: connect_timeout_ms and assembly_timeout_ms start at 1, while response_timeout_ms
    // takes 0. The top of traffic_stats_period_hours, 8784, is 366 times 24, so 8785 is the first
    // value refused.
    const Case cases[] = {
        // The largest values a client can send, each refused.
        {"read_retries", "4294967295", false},
        {"connect_retries", "4294967295", false},
        {"connect_timeout_ms", "18446744073709551615", false},
        {"response_timeout_ms", "18446744073709551615", false},
        {"assembly_timeout_ms", "18446744073709551615", false},
        {"traffic_stats_period_hours", "4294967295", false},
        // One past each end.
        {"read_retries", "21", false},
        {"connect_retries", "21", false},
        {"connect_timeout_ms", "0", false},
        {"connect_timeout_ms", "600001", false},
        {"response_timeout_ms", "600001", false},
        {"assembly_timeout_ms", "0", false},
        {"assembly_timeout_ms", "600001", false},
        {"traffic_stats_period_hours", "8785", false},
        // The ends, the defaults and the documents' examples.
        {"read_retries", "0", true},
        {"read_retries", "3", true},
        {"read_retries", "20", true},
        {"connect_retries", "0", true},
        {"connect_retries", "1", true},
        {"connect_retries", "3", true},
        {"connect_retries", "20", true},
        {"connect_timeout_ms", "1", true},
        {"connect_timeout_ms", "500", true},
        {"connect_timeout_ms", "1500", true},
        {"connect_timeout_ms", "8000", true},
        {"connect_timeout_ms", "600000", true},
        {"response_timeout_ms", "0", true},
        {"response_timeout_ms", "5000", true},
        {"response_timeout_ms", "600000", true},
        {"assembly_timeout_ms", "1", true},
        {"assembly_timeout_ms", "1500", true},
        {"assembly_timeout_ms", "600000", true},
        {"traffic_stats_period_hours", "0", true},
        {"traffic_stats_period_hours", "24", true},
        {"traffic_stats_period_hours", "8784", true},
    };
    // No value in `before` (5, 2, 2000, 3000, 300, 48) is sent for its field by a case, so a
    // refused value that slipped into the store would differ from the snapshot.
    check_settings(api, operator_token, "/api/server/config", before, cases);
}

TEST(NumberRanges, TheLinksReconnectWaitPastItsRangeIsRefusedAndTheStoredOneStays) {
    ApiHarness api("ranges_link");
    const auto operator_token = api.token({Permission::server_config_update, Permission::server_config_read});
    // Only the upper end has values past it here: 0 is taken, 3600 is the last value taken and
    // 3601 the first refused.
    const Case cases[] = {
        {"reconnect_interval_secs", "18446744073709551615", false},
        {"reconnect_interval_secs", "3601", false},
        {"reconnect_interval_secs", "0", true},
        {"reconnect_interval_secs", "10", true},
        {"reconnect_interval_secs", "60", true},
        {"reconnect_interval_secs", "3600", true},
    };
    // No case sends 7, so a stored case value cannot pass for the one set before.
    check_settings(api, operator_token, "/api/server/murvo-config", R"({"reconnect_interval_secs":7})", cases);
}

// A rule body: the six required keys (interval_secs 0 unless `extra` gives it), with `extra` in
// front of them.
std::string rule_body(const Uuid& id, std::string_view extra) {
    // `extra` must be empty or end in a comma, since the next key follows it directly. The search
    // includes the key's quotes, and its result keeps interval_secs from being written twice.
    const bool interval = extra.find("\"interval_secs\"") != std::string_view::npos;
    // With "batch_size":3, as `extra` the body opens {"batch_size":3,"id": and gets
    // "interval_secs":0 of its own; with "interval_secs":600, the second slot stays empty. A
    // doubled brace is how fmt writes a single one.
    return fmt::format(R"({{{}"id":"{}","device_ids":[],{}"enabled":false,)"
                       R"("created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"}})",
                       extra, id.to_string(), interval ? "" : R"("interval_secs":0,)");
}

// Sends each value twice, as a new rule and as a change of one kept rule, so both routes are held
// to the same ranges. The number of stored rules shows whether a refused POST got through, and the
// kept rule's batch_pause_secs whether a refused PUT did.
TEST(NumberRanges, RuleNumbersPastTheirRangesAreRefusedAndNothingIsStored) {
    ApiHarness api("ranges_rule");
    const auto creator = api.token({Permission::schedules_create, Permission::schedules_update});
    // Counts the collection afresh at each call, so a comparison needs one call before the
    // requests and one after.
    const auto stored = [&] { return api.run(api.db().collection("schedules").count({})); };
    // A stored rule to change.
    const auto kept = Uuid::new_v4();
    // The pause of 10 is the mark looked for after each refusal; no refused case sends it.
    ASSERT_EQ(api.call(Method::post, "/api/schedules", creator, rule_body(kept, R"("batch_pause_secs":10,)")).status,
              201u);
    // estimated_duration_secs takes 9223372036854775807 (2^63 - 1) and refuses one more, so its
    // upper end is that of a signed 64-bit number. The top of interval_secs, 31622400, is 366
    // times 86400.
    const Case cases[] = {
        {"batch_pause_secs", "4294967295", false},
        {"batch_pause_secs", "86401", false},
        {"batch_size", "4294967295", false},
        {"batch_size", "100001", false},
        {"interval_secs", "18446744073709551615", false},
        {"interval_secs", "31622401", false},
        {"retry_delay_mins", "4294967295", false},
        {"retry_delay_mins", "1441", false},
        {"estimated_duration_secs", "18446744073709551615", false},
        {"estimated_duration_secs", "9223372036854775808", false},
        {"batch_pause_secs", "0", true},
        {"batch_pause_secs", "10", true},
        {"batch_pause_secs", "86400", true},
        {"batch_size", "0", true},
        {"batch_size", "3", true},
        {"batch_size", "5", true},
        {"batch_size", "100000", true},
        {"interval_secs", "0", true},
        {"interval_secs", "600", true},
        {"interval_secs", "3600", true},
        {"interval_secs", "31622400", true},
        {"retry_delay_mins", "0", true},
        {"retry_delay_mins", "5", true},
        {"retry_delay_mins", "1440", true},
        {"estimated_duration_secs", "9223372036854775807", true},
        // A cap on the devices of a run only lowers its work: any 32-bit value.
        {"max_devices_per_poll", "4294967295", true},
    };
    for (const auto& c : cases) {
        const auto extra = fmt::format(R"("{}":{},)", c.field, c.value);
        // Counted anew for each case, because every taken case leaves one more rule behind.
        const auto before = stored();
        // A new id each time keeps this POST from meeting a rule that an earlier case stored.
        const auto created = api.call(Method::post, "/api/schedules", creator, rule_body(Uuid::new_v4(), extra));
        const auto changed =
            api.call(Method::put, "/api/schedules/" + kept.to_string(), creator, rule_body(kept, extra));
        if (c.taken) {
            EXPECT_EQ(created.status, 201u) << extra << " " << created.body;
            EXPECT_EQ(changed.status, 200u) << extra << " " << changed.body;
            // One more, not two: the POST adds a rule, while the PUT changes the kept one in
            // place.
            EXPECT_EQ(stored(), before + 1) << extra;
            // The PUT above sent the case's own body to the kept rule, so the mark of 10 is put
            // back for the refusals that may follow.
            ASSERT_EQ(api.call(Method::put, "/api/schedules/" + kept.to_string(), creator,
                               rule_body(kept, R"("batch_pause_secs":10,)"))
                          .status,
                      200u);
            continue;
        }
        for (const auto* reply : {&created, &changed}) {
            EXPECT_EQ(reply->status, 422u) << extra;
            EXPECT_TRUE(reply->body.starts_with(refusal_of(c))) << reply->body;
        }
        EXPECT_EQ(stored(), before) << extra;
        // The count cannot show a change to an existing rule, so the kept one is read from the
        // database itself. The ASSERT after it ends the test if the rule is gone, before it is
        // dereferenced.
        const auto rule = api.run(db::find_schedule_by_id(api.db(), kept));
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->batch_pause_secs, 10u) << extra;
    }
}

// Works as the rule test does, but on a single stored configuration: max_concurrent_connections is
// set to 9, a value no case sends, and must still be 9 after each refusal.
TEST(NumberRanges, SchedulerSettingsPastTheirRangesAreRefused) {
    ApiHarness api("ranges_sched");
    const auto caller = api.token({Permission::server_config_update, Permission::server_config_read});
    // `extra` has the same form as for rule_body: empty, or ending in a comma.
    const auto body = [](std::string_view extra) {
        return fmt::format(R"({{{}"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","updated_at":"2026-03-01T00:00:00Z"}})",
                           extra);
    };
    ASSERT_EQ(api.call(Method::put, "/api/scheduler/config", caller, body(R"("max_concurrent_connections":9,)")).status,
              200u);
    const Case cases[] = {
        {"max_concurrent_connections", "4294967295", false},
        {"max_concurrent_connections", "100001", false},
        {"retry_delay_secs", "18446744073709551615", false},
        {"retry_delay_secs", "86401", false},
        {"daily_traffic_limit_mb", "18446744073709551615", false},
        {"max_concurrent_connections", "0", true},
        {"max_concurrent_connections", "5", true},
        {"max_concurrent_connections", "100000", true},
        {"retry_delay_secs", "30", true},
        {"retry_delay_secs", "86400", true},
        {"daily_traffic_limit_mb", "9223372036854775807", true},
    };
    for (const auto& c : cases) {
        const auto extra = fmt::format(R"("{}":{},)", c.field, c.value);
        const auto reply = api.call(Method::put, "/api/scheduler/config", caller, body(extra));
        if (c.taken) {
            EXPECT_EQ(reply.status, 200u) << extra << " " << reply.body;
            // Brings the 9 back after a taken body, which may have replaced it, so that the
            // table's order does not matter.
            ASSERT_EQ(api.call(Method::put, "/api/scheduler/config", caller, body(R"("max_concurrent_connections":9,)"))
                          .status,
                      200u);
            continue;
        }
        EXPECT_EQ(reply.status, 422u) << extra;
        EXPECT_TRUE(reply.body.starts_with(refusal_of(c))) << reply.body;
        // Checked for every refused field, also when the body does not name
        // max_concurrent_connections: no part of a refused body may be stored.
        EXPECT_EQ(api.run(db::load_scheduler_config(api.db())).max_concurrent_connections, 9u) << extra;
    }
}

}  // namespace
}  // namespace zav::api
