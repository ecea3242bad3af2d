// One walk over every registered route: its access rule and whether it reads a body match the
// route table, and the guard answers in the route's own forms and order (token, then body, then permission).

#include "api/test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

// One expected route. Both tests look a row up by method and path, so that pair must occur once in
// the table; a second row with the same pair would never be reached. The path is the registered
// pattern, with its parameters still in braces.
struct Row {
    Method method;
    const char* path;
    Access access;
    // A body the route reads as its record, so that the permission is what refuses it;
    // "" for a route that reads no JSON body; nullptr where no row gives one yet.
    const char* body;
    // A query string the route reads, so that the permission is what refuses it.
    const char* query = "";
};

// Short names that keep the table readable. The functions differ in the form of the 403: need_text
// asks for a plain text refusal, need leaves the form to the default of Access::need.
constexpr auto open = Access::open();
constexpr auto token = Access::token();
constexpr Access need(Permission p) { return Access::need(p); }
constexpr Access need_text(Permission p) { return Access::need(p, Refusal::text); }
using P = Permission;

// The record must be complete enough to be read, because inputs are read before the permission is
// checked: a missing field would give a refusal of the body where the walk expects 403.
constexpr const char* kDevice =
    R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","name":"x","device_type":"vkt7","resource_type":"heating","connection":{"server":{"listen_port":1}},"modbus_address":1,"enabled":true,"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"})";
constexpr const char* kFacility =
    R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","name":"x","city":"","address":"","linked_device_ids":[],"enabled":true,"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"})";
// The empty device list and the zero interval do no harm here: the body is read, then the
// permission check refuses the caller, so the handler never judges the values.
constexpr const char* kSchedule =
    R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","device_ids":[],"interval_secs":0,"enabled":true,"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"})";
constexpr const char* kSchedulerConfig =
    R"({"id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","updated_at":"2026-03-01T00:00:00Z"})";
// The spreadsheet upload reads a multipart body, not JSON (see kMultipartType).
constexpr const char* kMultipart = "--b--";
// The boundary must agree with kMultipart. With boundary b, "--b--" is the closing delimiter, so
// the body is a multipart message without parts, which is enough to get past the reading and on to
// the permission.
constexpr const char* kMultipartType = "multipart/form-data; boundary=b";

// The route table, in its order.
const Row table[] = {
    {Method::post, "/api/auth/login", open, nullptr},
    {Method::post, "/api/auth/register", open, nullptr},
    {Method::get, "/api/status", open, ""},
    {Method::get, "/api/auth/me", token, ""},
    {Method::get, "/api/devices", need(P::devices_read), ""},
    {Method::post, "/api/devices", need(P::devices_create), kDevice},
    {Method::post, "/api/devices/import", need(P::devices_import), "[]"},
    {Method::post, "/api/devices/import-xls", need_text(P::devices_import), kMultipart},
    {Method::get, "/api/devices/{id}", need(P::devices_read), ""},
    {Method::put, "/api/devices/{id}", need(P::devices_update), kDevice},
    {Method::del, "/api/devices/{id}", need(P::devices_delete), ""},
    {Method::get, "/api/facilities", need(P::facilities_read), ""},
    {Method::post, "/api/facilities", need(P::facilities_create), kFacility},
    {Method::post, "/api/facilities/import", need(P::facilities_create), "[]"},
    {Method::get, "/api/facilities/{id}", need(P::facilities_read), ""},
    {Method::put, "/api/facilities/{id}", need(P::facilities_update), kFacility},
    {Method::del, "/api/facilities/{id}", need(P::facilities_delete), ""},
    {Method::get, "/api/scheduler/config", need(P::server_config_read), ""},
    {Method::put, "/api/scheduler/config", need(P::server_config_update), kSchedulerConfig},
    {Method::get, "/api/scheduler/status", need(P::schedules_read), ""},
    {Method::get, "/api/scheduler/journal", need(P::schedules_read), ""},
    {Method::post, "/api/scheduler/control", need(P::scheduler_control), R"({"action":"start"})"},
    {Method::post, "/api/scheduler/run/{id}", need(P::schedules_run), ""},
    {Method::get, "/api/schedules", need(P::schedules_read), ""},
    {Method::post, "/api/schedules", need(P::schedules_create), kSchedule},
    {Method::get, "/api/schedules/{id}", need(P::schedules_read), ""},
    {Method::put, "/api/schedules/{id}", need(P::schedules_update), kSchedule},
    {Method::del, "/api/schedules/{id}", need(P::schedules_delete), ""},
    {Method::post, "/api/devices/{id}/poll", need_text(P::schedules_run), R"({"data_types":[]})"},
    {Method::del, "/api/devices/{id}/poll", need_text(P::schedules_run), ""},
    {Method::get, "/api/devices/{id}/protocol-logs", need_text(P::schedules_read), ""},
    {Method::get, "/api/devices/traffic-stats", need(P::schedules_read), ""},
    {Method::get, "/api/server/config", need(P::server_config_read), ""},
    {Method::put, "/api/server/config", need(P::server_config_update), "{}"},
    {Method::get, "/api/server/drivers", need(P::server_config_read), ""},
    {Method::put, "/api/server/drivers/{device_type}/enabled", need_text(P::server_config_update),
     R"({"enabled":false})"},
    {Method::get, "/api/server/murvo-config", need(P::server_config_read), ""},
    {Method::put, "/api/server/murvo-config", need_text(P::server_config_update), "{}"},
    {Method::get, "/api/event-logs", need(P::journal_read), ""},
    {Method::get, "/api/users", need(P::users_read), ""},
    {Method::post, "/api/users", need_text(P::users_manage), R"({"username":"walker","password":"secret1"})"},
    {Method::get, "/api/users/{id}", need(P::users_read), ""},
    {Method::patch, "/api/users/{id}", need_text(P::users_manage), "{}"},
    {Method::del, "/api/users/{id}", need_text(P::users_manage), ""},
    {Method::put, "/api/users/{id}/role", need_text(P::users_manage), "{}"},
    {Method::get, "/api/roles", need(P::roles_read), ""},
    {Method::post, "/api/roles", need_text(P::roles_manage), R"({"name":"Walkers"})"},
    {Method::get, "/api/roles/{id}", need(P::roles_read), ""},
    {Method::patch, "/api/roles/{id}", need_text(P::roles_manage), "{}"},
    {Method::del, "/api/roles/{id}", need_text(P::roles_manage), ""},
    {Method::get, "/api/permissions", token, ""},
    {Method::get, "/api/readings", need(P::readings_read), "", "?device_id=3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b"},
    {Method::get, "/api/readings/recent", need(P::readings_read), ""},
    {Method::put, "/api/readings/override", need(P::readings_export),
     R"({"device_id":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","timestamp":"2024-03-10T01:00:00Z",)"
     R"("data_type":"hourly","param_name":"Q","override_value":1.5})"},
    {Method::get, "/api/readings/overrides", need(P::readings_read), "",
     "?device_id=3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b&from=2024-03-01T00:00:00Z&to=2024-04-01T00:00:00Z"},
    {Method::del, "/api/readings/override/{id}", need(P::readings_export), ""},
    {Method::get, "/api/archive-status", need(P::archives_read), "",
     "?device_id=3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b&year=2024"},
    {Method::post, "/api/archive-status/rebuild", need(P::archives_delete), ""},
    {Method::del, "/api/archive", need(P::archives_delete), "",
     "?device_id=3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b&scope=all"},
    {Method::get, "/api/devices/reading-status", need(P::readings_read), ""},
    {Method::get, "/ws", open, ""},
};

// Compares pattern text, not a concrete path, so "{id}" has to be spelled as it was registered.
// Returns nullptr when no row fits; callers assert on that before they use the row.
const Row* find_row(Method method, std::string_view path) {
    for (const auto& row : table) {
        if (row.method == method && row.path == path) return &row;
    }
    return nullptr;
}

// The pattern with its parameters filled in.
std::string concrete(std::string pattern) {
    // Each parameter is replaced at its first occurrence, which suffices while no pattern repeats
    // one. "/api/server/drivers/{device_type}/enabled" becomes
    // "/api/server/drivers/karat307/enabled"; a pattern without parameters comes back unchanged.
    for (auto [param, value] :
         {std::pair{"{id}", "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b"}, std::pair{"{device_type}", "karat307"}}) {
        if (auto at = pattern.find(param); at != std::string::npos) pattern.replace(at, std::strlen(param), value);
    }
    return pattern;
}

// Starts from the routes that the router really holds and looks for the row of each, so a newly
// registered route fails here until the table gets a row with its access rule and body.
TEST(RouteTable, EveryRegisteredRouteCarriesTheRuleOfItsRow) {
    ApiHarness api("routes");
    const auto routes = api.router().routes();
    // Without this check an empty route list would skip the loop and the test would pass with
    // nothing compared.
    ASSERT_FALSE(routes.empty());
    for (const auto& route : routes) {
        SCOPED_TRACE(std::string(method_name(route.method)) + " " + route.pattern);
        const auto* row = find_row(route.method, route.pattern);
        // An assertion rather than an expectation, since the row is dereferenced right below.
        ASSERT_NE(row, nullptr) << "a route that the table does not have";
        EXPECT_EQ(route.access, row->access);
        // The larger limit is expected by the ending of the pattern. Both endings are needed:
        // "/api/devices/import-xls" does not end with "/import".
        const bool import = route.pattern.ends_with("/import") || route.pattern.ends_with("/import-xls");
        EXPECT_EQ(route.body_limit, import ? import_body_limit : default_body_limit);
        // A route whose handler reads no body drops what is sent it as it arrives.
        EXPECT_EQ(route.reads_body, row->body == nullptr || *row->body != '\0');
    }
}

// Walks the guarded routes with one harness, first without a token, then with a token that lacks
// just the permission of the route. The event log is shared by the whole walk, so its expected
// length is carried from route to route.
TEST(RouteTable, GuardAnswersInEachRoutesForms) {
    ApiHarness api("walk");
    const std::string missing = R"({"error":"Missing Authorization header","code":"invalid_token"})";
    // Number of log entries expected so far. It grows by one for each route with a permission, at
    // its 403, and must stay the same through the 401 answers and the refused bodies.
    std::size_t entries = 0;
    for (const auto& route : api.router().routes()) {
        // An open route has no guard to answer for it, so a call would run its handler.
        if (route.access.kind == Access::Kind::open) continue;
        const auto* row = find_row(route.method, route.pattern);
        ASSERT_NE(row, nullptr);
        const auto target = concrete(route.pattern);
        SCOPED_TRACE(std::string(method_name(route.method)) + " " + target);

        // No token: 401 before anything else, also with a body over the route's limit.
        for (bool too_large : {false, true}) {
            // The fallback "{}" matters for a row whose body is nullptr, because the assertion
            // that a body is given comes later and covers permission routes alone.
            auto request = ApiHarness::make_request(route.method, target, {}, row->body ? row->body : "{}", {});
            // The flag is set by hand, so no large body has to be sent. The router looks at it
            // after the token, which is why both rounds expect the same 401 and not the answer for
            // an oversized body.
            request.body_too_large = too_large;
            const auto response = api.run(api.router().handle(request));
            EXPECT_EQ(response.status, 401u);
            EXPECT_EQ(response.body, missing);
            EXPECT_EQ(response.content_type, "application/json");
            // The refusal needs this header as much as a success does: without it a browser hides
            // the answer from a page of another origin.
            EXPECT_EQ(response.header("Access-Control-Allow-Origin").value_or(""), "*");
        }
        EXPECT_EQ(api.event_logs().size(), entries) << "a 401 writes no entry";
        // A token route is done at this point, as it has no permission that a caller could lack.
        if (route.access.kind != Access::Kind::permission) continue;

        // Every permission but the route's own.
        std::vector<Permission> others;
        // Holding the rest of the permissions makes the test strict: if the route asked for a
        // different one than it declares, this caller would get through and the 403 below would
        // fail.
        for (auto p : auth::all_permissions()) {
            if (p != route.access.permission) others.push_back(p);
        }
        const auto caller = api.token(others, "Почти всё");
        // Stops the test before the body is dereferenced in the lines below.
        ASSERT_NE(row->body, nullptr) << "the table gives no readable body for this route";
        // The string_view makes this a comparison of text, not of two pointers.
        const bool multipart = row->body == std::string_view(kMultipart);
        // True for JSON bodies alone: the empty string marks a route that reads no body, and the
        // multipart upload has its own check.
        const bool reads_body = *row->body != '\0' && !multipart;
        if (multipart) {
            // A body that is not multipart is refused as such, not with 403.
            EXPECT_EQ(api.call(route.method, target, caller, "{}").status, 400u);
        }
        if (reads_body) {
            // A body that cannot be read is refused as such, not with 403.
            for (auto [body, type, status] :
                 {std::tuple{"{", "application/json", 400u}, std::tuple{row->body, "text/plain", 415u},
                  std::tuple{"[1]", "application/json", 422u}}) {
                // Each body fails for one reason. "{" is broken JSON, 400. The row's own body is
                // readable, so the 415 can come from its type alone. "[1]" is valid JSON of the
                // wrong shape, 422: a record route gets an array, and an import route, which
                // accepts "[]", gets an element that is not a record.
                const auto response = api.call(route.method, target, caller, body, {{"Content-Type", type}});
                EXPECT_EQ(response.status, status) << body << " " << response.body;
            }
            // A refused body ends the request before the permission check, so no access_denied
            // entry may have been added.
            EXPECT_EQ(api.event_logs().size(), entries);
        }
        Headers headers;
        if (multipart) headers.emplace_back("Content-Type", kMultipartType);
        // Now the inputs are readable, with the row's query added to the target and the multipart
        // type sent where needed. The permission is then the one thing left to refuse the call.
        const auto response = api.call(route.method, target + row->query, caller, row->body, headers);
        EXPECT_EQ(response.status, 403u) << response.body;
        EXPECT_EQ(response.header("Access-Control-Allow-Origin").value_or(""), "*");
        // The form is taken from the registered route; the test above ties it to the table.
        if (route.access.refusal == Refusal::text) {
            EXPECT_EQ(response.body, "Недостаточно прав");
            // size() counts bytes: 16 Cyrillic letters of two bytes each and one space make 33.
            // This fails if the text is not UTF-8.
            EXPECT_EQ(response.body.size(), 33u);
            EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(response.body, "");
            EXPECT_EQ(response.content_type, "");
        }
        const auto logged = api.event_logs();
        // The increment comes before the comparison: the first permission route expects one entry,
        // the next one two. It has to be an assertion, because back() on an empty list is
        // undefined.
        ASSERT_EQ(logged.size(), ++entries) << "exactly one access_denied entry";
        const auto& entry = logged.back();
        EXPECT_EQ(entry.action, records::EventAction::AccessDenied);
        EXPECT_EQ(entry.entity_type, records::EntityType::Auth);
        // The entry names the permission that was missing, by its code as the id and by its
        // description as the name, not the route that was called.
        EXPECT_EQ(entry.entity_id, auth::code(route.access.permission));
        EXPECT_EQ(entry.entity_name, std::string(auth::description(route.access.permission)));
        EXPECT_EQ(entry.username, "tester");
        // The role name is the one given to the token above, so the entry describes the caller as
        // the token does.
        EXPECT_EQ(entry.details, json::Value(json::Object{{"missing_permission", auth::code(route.access.permission)},
                                                          {"role_name", "Почти всё"}}));
    }
}

// Separates the two kinds of guarded route: a token route asks for a valid token and nothing more,
// while a permission route looks into the permission set.
TEST(RouteTable, ATokenWithoutAnyPermissionStillReadsTheTokenOnlyRoutes) {
    ApiHarness api("token_only");
    const auto admin = api.seed_admin();
    // The token bears the id and name of the seeded admin but an empty permission set. The 403
    // below thus also shows that rights come from the token and not from the stored account.
    const auto nothing = api.token({}, std::nullopt, admin.user.id, admin.user.username);
    EXPECT_EQ(api.call(Method::get, "/api/permissions", nothing).status, 200u);
    EXPECT_EQ(api.call(Method::get, "/api/auth/me", nothing).status, 200u);
    EXPECT_EQ(api.call(Method::get, "/api/users", nothing).status, 403u);
}

}  // namespace
}  // namespace zav::api
