// The request guard and the JSON body step: the token from the request head, the permission
// with its refusal form and audit entry, and the refusals of a body that cannot be read.

#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "api/test_support.hpp"
#include "json/writer.hpp"
#include "log/log_capture.hpp"

#include <gtest/gtest.h>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

// ---------------------------------------------------------------- extract_auth_user

struct HeaderCase {
    const char* name;
    Headers headers;    // "<token>" stands for a valid token, "<expired>" for an expired one
    // The form of this text picks the comparison: one with a space is the whole message, one
    // without, such as "ExpiredSignature", need only occur somewhere in it.
    const char* error;  // nullptr: accepted
    ErrorCode code = ErrorCode::invalid_token;
};

// Signs fixed claims with the key "k", the one the tests verify with, so the tokens made here
// differ only in their expiry.
std::string claims_token(std::uint64_t exp) {
    auth::TokenClaims claims;
    claims.sub = "u-1";
    claims.username = "operator";
    claims.display_name = "Оператор";
    claims.created_at = 1700000000;
    claims.iat = 1700000000;
    claims.exp = exp;
    claims.role_id = "r-1";
    claims.role_name = "Операторы";
    // Out of order and with devices_read twice, so that the claims test can show that neither
    // matters to the set the caller ends up with.
    claims.permissions = {Permission::devices_read, Permission::users_read, Permission::devices_read};
    return auth::sign_token(auth::SigningKey("k"), claims);
}

TEST(ExtractAuthUser, HeaderForms) {
    // The clock stands 100 s after the tokens were issued: `good` has 3500 s left to run,
    // `expired` ended 100 s ago.
    const auto now = DateTime::from_unix(1700000100);
    const auto good = claims_token(1700003600);
    const auto expired = claims_token(1700000000);
    // The rows mark the edges of the accepted form: the header name may be in any case, but the
    // scheme must be exactly "Bearer" and a space. With two spaces the format check still passes
    // and the token then begins with a space, so the failure comes from decoding the token. A
    // value with a Cyrillic letter or a control byte counts as no header at all.
    const HeaderCase cases[] = {
        {"none", {}, "Missing Authorization header"},
        {"lowercase name", {{"authorization", "Bearer <token>"}}, nullptr},
        {"upper-case name", {{"AUTHORIZATION", "Bearer <token>"}}, nullptr},
        {"scheme in lower case",
         {{"Authorization", "bearer <token>"}},
         "Invalid Authorization format, expected: Bearer <token>"},
        {"scheme alone", {{"Authorization", "Bearer"}}, "Invalid Authorization format, expected: Bearer <token>"},
        {"empty value", {{"Authorization", ""}}, "Invalid Authorization format, expected: Bearer <token>"},
        {"tab for the space",
         {{"Authorization", "Bearer\t<token>"}},
         "Invalid Authorization format, expected: Bearer <token>"},
        {"Cyrillic in the value", {{"Authorization", "Bearer <token>ж"}}, "Missing Authorization header"},
        {"control byte", {{"Authorization", "Bearer \x01<token>"}}, "Missing Authorization header"},
        {"second space becomes part of the token", {{"Authorization", "Bearer  <token>"}}, "Base64(header)"},
        {"not a token", {{"Authorization", "Bearer abc.def"}}, "InvalidToken"},
        {"first of two headers is read (bad first)",
         {{"Authorization", "Basic x"}, {"Authorization", "Bearer <token>"}},
         "Invalid Authorization format, expected: Bearer <token>"},
        {"first of two headers is read (good first)",
         {{"Authorization", "Bearer <token>"}, {"Authorization", "junk"}},
         nullptr},
        {"expired", {{"Authorization", "Bearer <expired>"}}, "ExpiredSignature", ErrorCode::token_expired},
    };
    const auth::VerificationKey key("k");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the table is const and the marks are replaced in place.
        Headers headers = c.headers;
        for (auto& [name, value] : headers) {
            // Puts the real token where a mark stands; a value without a mark is left as it is.
            // std::pair turns both literals into const char*, which gives the two pairs the one
            // type that the braced list needs.
            for (auto [mark, token] : {std::pair{"<token>", &good}, std::pair{"<expired>", &expired}}) {
                if (auto at = value.find(mark); at != std::string::npos) value.replace(at, std::strlen(mark), *token);
            }
        }
        auto result = extract_auth_user(key, headers, now);
        if (c.error == nullptr) {
            ASSERT_TRUE(std::holds_alternative<auth::AuthUser>(result));
            continue;
        }
        // ASSERT leaves the whole test, not just this case; going on would make std::get throw on
        // the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<ApiError>(result));
        const auto& error = std::get<ApiError>(result);
        EXPECT_EQ(error.status, 401u);
        EXPECT_EQ(error.code, c.code);
        // Messages that carry a cause from the token check are matched by that cause alone, so
        // their other wording may change without breaking the table.
        if (std::string_view(c.error).find(' ') != std::string_view::npos) {
            EXPECT_EQ(error.error, c.error);
        } else {
            EXPECT_NE(error.error.find(c.error), std::string::npos) << error.error;
        }
    }
}

TEST(ExtractAuthUser, KeepsTheClaimsOfTheCallerAndTheExpiry) {
    const auth::VerificationKey key("k");
    auto result = extract_auth_user(key, {{"Authorization", "Bearer " + claims_token(1700003600)}},
                                    DateTime::from_unix(1700000100));
    ASSERT_TRUE(std::holds_alternative<auth::AuthUser>(result));
    const auto& user = std::get<auth::AuthUser>(result);
    EXPECT_EQ(user.id, "u-1");
    EXPECT_EQ(user.username, "operator");
    EXPECT_EQ(user.role_id, "r-1");
    EXPECT_EQ(user.role_name, "Операторы");
    EXPECT_EQ(user.exp, 1700003600u);
    // Equal although the claims list three permissions in another order: the comparison sees the
    // set {users_read, devices_read}.
    EXPECT_EQ(user.permissions, auth::PermissionSet(std::vector{Permission::users_read, Permission::devices_read}));
    EXPECT_FALSE(user.permissions.contains(Permission::devices_delete));
}

// Builds the audit entry without a router or database and checks its written JSON, first for a
// caller with no role name, then for one with a role.
TEST(AccessDenied, EntryNamesThePermissionAndTheRole) {
    auth::AuthUser caller{"u-1", "operator", std::nullopt, std::nullopt, {}, 0};
    const auto entry = access_denied_entry(caller, Permission::devices_delete, DateTime::from_unix(1700000000));
    std::string out;
    json::Writer w(out);
    records::write_event_log(w, entry);
    // Only the end of the record is compared, from user_id on; whatever is written before it is
    // left open. The missing role name must appear as null and not be dropped, and 1700000000 must
    // come out as 2023-11-14T22:13:20Z.
    const std::string tail = R"("user_id":"u-1","username":"operator","action":"access_denied","entity_type":"auth",)"
                             R"("entity_id":"devices:delete","entity_name":"Удаление приборов",)"
                             R"("details":{"missing_permission":"devices:delete","role_name":null},)"
                             R"("timestamp":"2023-11-14T22:13:20Z"})";
    EXPECT_TRUE(out.ends_with(tail)) << out;
    caller.role_name = "Операторы";
    const auto named = access_denied_entry(caller, Permission::users_manage, DateTime::from_unix(1700000000));
    // Compared as a JSON value this time, since only the details change with the role name and the
    // permission.
    EXPECT_EQ(named.details,
              json::Value(json::Object{{"missing_permission", "users:manage"}, {"role_name", "Операторы"}}));
}

// ---------------------------------------------------------------- JSON body step

struct Probe {
    std::string name;
    // Stays empty when the body has no such key, because the spec marks it as defaulted.
    std::vector<Permission> permissions;
};

// The order matters: read_probe gets a field as its index in this array, 0 for name and 1 for
// permissions. A field added or moved here has to be matched there.
constexpr json::Field probe_fields[] = {{"name", json::Need::required}, {"permissions", json::Need::defaulted}};
constexpr json::RecordSpec probe_spec{"struct Probe", probe_fields};

// The reader handed to read_json_body in these tests. Reading "at paths" is what puts the key or
// index in front of a message, as in "name: ..." or "permissions[0]: ...".
Probe read_probe(json::Reader& r) {
    Probe p;
    json::read_record_at_paths(r, probe_spec, [&](std::size_t field) {
        if (field == 0) p.name = r.read_string();
        if (field == 1) {
            p.permissions = json::read_array_at_paths(r, [&] {
                auto text = r.read_string();
                // parse_permission knows only the text, not where it stood. Passing its error
                // through the reader adds the position: in the last row of the table below,
                // "devices:Read" ends at column 41, and that is the column reported. The lambda
                // has no value to return after fail, so fail must not come back.
                try {
                    return auth::parse_permission(text);
                } catch (const DecodeError& e) {
                    r.fail(e);
                }
            });
        }
    });
    return p;
}

struct BodyCase {
    const char* name;
    const char* content_type;  // nullptr: no header
    std::string body;
    unsigned status;  // 0: read
    // When empty, the body is not compared in full; a 400 or 422 is still checked for its opening
    // words.
    std::string text = {};
};

TEST(JsonBody, RefusalsAndTheirTexts) {
    // The two prefixes tell the stages apart: `parse` opens a 400 for text that is not JSON,
    // `shape` a 422 for JSON that does not fit the record.
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    const std::string media = "Expected request with `Content-Type: application/json`";
    // The row with {"name":5, is wrong in both ways, a number for a string and a cut-off object,
    // and must give 400: the syntax of the whole body is judged before its shape. Columns count
    // from 1 and point at the last character read, so in {"name":5} the 5 is at column 9.
    const BodyCase cases[] = {
        {"plain JSON", "application/json", R"({"name":"a"})", 0},
        {"charset parameter, other case", "Application/JSON; charset=utf-8", R"({"name":"a"})", 0},
        {"+json subtype", "application/vnd.zav+json", R"({"name":"a"})", 0},
        {"no content type", nullptr, R"({"name":"a"})", 415, media},
        {"text/json", "text/json", R"({"name":"a"})", 415, media},
        {"jsonx", "application/jsonx", R"({"name":"a"})", 415, media},
        {"bare +json", "application/+json", R"({"name":"a"})", 415, media},
        {"empty body", "application/json", "", 400, parse + "EOF while parsing a value at line 1 column 0"},
        {"syntax judged before shape", "application/json", R"({"name":5,)", 400},
        {"text after the value", "application/json", R"({"name":"a"} x)", 400},
        {"invalid UTF-8", "application/json", "{\"name\":\"\xff\"}", 400},
        {"not an object", "application/json", R"("start")", 422,
         shape + "invalid type: string \"start\", expected struct Probe at line 1 column 7"},
        {"missing field", "application/json", R"({"permissions":[]})", 422,
         shape + "missing field `name` at line 1 column 18"},
        {"duplicate field", "application/json", R"({"name":"a","name":"b"})", 422},
        {"wrong type carries its key", "application/json", R"({"name":5})", 422,
         shape + "name: invalid type: integer `5`, expected a string at line 1 column 9"},
        {"list element carries its index", "application/json", R"({"name":"x","permissions":["devices:Read"]})", 422,
         shape + "permissions[0]: unknown permission: devices:Read at line 1 column 41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers;
        if (c.content_type != nullptr) headers.emplace_back("Content-Type", c.content_type);
        auto request = testing::request_with_body(Method::post, c.body, std::move(headers));
        auto result = read_json_body(request, read_probe);
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<Probe>(result));
            // Each accepted row sends the name "a", so one comparison serves them all.
            EXPECT_EQ(std::get<Probe>(result).name, "a");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Response>(result));
        const auto& response = std::get<Response>(result);
        EXPECT_EQ(response.status, c.status) << response.body;
        EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
        if (!c.text.empty()) {
            EXPECT_EQ(response.body, c.text);
        }
        if (c.status == 400) {
            EXPECT_TRUE(response.body.starts_with(parse)) << response.body;
        }
        if (c.status == 422) {
            EXPECT_TRUE(response.body.starts_with(shape)) << response.body;
        }
    }
}

// The flag is set by hand and no body is given, so the refusal must come from the flag alone. The
// content type is a valid one, which keeps a 415 out of the picture.
TEST(JsonBody, OversizedBodyIsRefusedWith413) {
    Request request;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body_too_large = true;
    auto result = read_json_body(request, read_probe);
    ASSERT_TRUE(std::holds_alternative<Response>(result));
    EXPECT_EQ(std::get<Response>(result).status, 413u);
    EXPECT_EQ(std::get<Response>(result).body, "Failed to buffer the request body: length limit exceeded");
}

// ---------------------------------------------------------------- the order of the steps

// A body route and a bodiless route with a permission, as endpoint handlers are written.
boost::asio::awaitable<Response> probe_create(server::AppState& state, Request& request) {
    // The body is read before the permission is checked, so a caller without the permission still
    // learns that the body is malformed. Swapping the two steps would turn the 400, 413 and 422
    // rows below into 403.
    auto body = read_json_body(request, read_probe);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    // Reads request.auth without a check, which relies on the router having set the caller before
    // the handler runs. The reply joins both inputs, "a|tester", to show that each arrived.
    co_return Response::text(201, std::get<Probe>(body).name + "|" + request.auth->username);
}

// Serves two routes that differ only in their access, so a different answer can come only from the
// guard.
boost::asio::awaitable<Response> probe_read(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    co_return Response::text(200, request.auth->id);
}

class GuardOrder : public ::testing::Test {
protected:
    // Three kinds of access: a permission refused with a text, a permission refused with the
    // default empty form, and a token with no permission asked.
    void SetUp() override {
        api_.router().post("/api/probes", probe_create,
                           {.body_limit = 64, .access = Access::need(Permission::roles_manage, Refusal::text)});
        api_.router().get("/api/probes", probe_read, {.access = Access::need(Permission::roles_read)});
        api_.router().get("/api/probes/me", probe_read, {.access = Access::token()});
    }
    // GoogleTest makes a new fixture for each test, and both tests count audit entries from zero,
    // so the harness must start with an empty event log.
    ApiHarness api_{"guard"};
};

// Sends each request through admit and then handle, as two separate steps. The rows for `nobody`
// on the POST route show the order: "{" gives 400, "{}" gives 422, and only the readable
// {"name":"a"} gets as far as the 403.
TEST_F(GuardOrder, TokenComesBeforeTheBodyAndThePermissionAfterIt) {
    // A valid token with no permissions: it passes the token step and fails at any permission.
    const auto nobody = api_.token({});
    const auto manager = api_.token({Permission::roles_manage}, std::nullopt);
    struct Case {
        const char* name;
        Method method;
        const char* target;
        std::string token;
        std::string body;
        // Copied to Request::body_too_large; the body itself stays empty in these rows.
        bool too_large;
        unsigned status;
        std::string text;
    };
    const std::string missing = R"({"error":"Missing Authorization header","code":"invalid_token"})";
    const Case cases[] = {
        {"no token", Method::post, "/api/probes", "", R"({"name":"a"})", false, 401, missing},
        {"no token, body over the limit", Method::post, "/api/probes", "", "", true, 401, missing},
        {"no token on a token-only route", Method::get, "/api/probes/me", "", "", false, 401, missing},
        {"token, body over the limit", Method::post, "/api/probes", nobody, "", true, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"no permission, malformed body", Method::post, "/api/probes", nobody, "{", false, 400, ""},
        {"no permission, wrong shape", Method::post, "/api/probes", nobody, "{}", false, 422, ""},
        {"no permission, readable body: text form", Method::post, "/api/probes", nobody, R"({"name":"a"})", false, 403,
         "Недостаточно прав"},
        {"no permission, bodiless route: empty form", Method::get, "/api/probes", nobody, "", false, 403, ""},
        {"permission held", Method::post, "/api/probes", manager, R"({"name":"a"})", false, 201, "a|tester"},
        {"empty permission list passes a token-only route", Method::get, "/api/probes/me", nobody, "", false, 200,
         "11111111-2222-4333-8444-555555555555"},
    };
    // Grows by one with each 403 and is compared after every case, so an entry written for a 400,
    // 401, 413 or 422 fails at the row that caused it.
    std::size_t expected_entries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = ApiHarness::make_request(c.method, c.target, c.token, c.body, {});
        request.body_too_large = c.too_large;
        // Judges the token alone: a request with a token and an oversized body is admitted and
        // gets its 413 later, in the handler.
        const bool admitted = api_.router().admit(request);
        EXPECT_EQ(admitted, c.status != 401);
        // Drops any caller that admit left behind, so handle has to find the caller by itself; the
        // 200 and 201 rows prove it, as their handlers read request.auth.
        request.auth.reset();
        const auto response = api_.run(api_.router().handle(request));
        EXPECT_EQ(response.status, c.status);
        // An empty text means "not compared" for a 400 or 422, but for a 403 it is the expected
        // body of the empty form.
        if (!c.text.empty() || c.status == 403) {
            EXPECT_EQ(response.body, c.text);
        }
        // Expected on refusals as well as on answers, the 401 included.
        EXPECT_EQ(response.header("Access-Control-Allow-Origin").value_or(""), "*");
        if (c.status == 401) {
            EXPECT_EQ(response.content_type, "application/json");
        }
        if (c.status == 403) {
            ++expected_entries;
            EXPECT_EQ(response.content_type, c.text.empty() ? "" : "text/plain; charset=utf-8");
            if (!c.text.empty()) {
                // The size is in bytes, not letters: 16 Cyrillic letters of two bytes in UTF-8 and
                // one space make 33.
                EXPECT_EQ(response.body.size(), 33u);
            }
        }
        EXPECT_EQ(api_.event_logs().size(), expected_entries);
    }
    const auto entries = api_.event_logs();
    // Stops here on a wrong count, as the lines below index both entries. They come in the order
    // of the refusals, the POST first and the GET second.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].entity_id, "roles:manage");
    EXPECT_EQ(entries[1].entity_id, "roles:read");
    EXPECT_EQ(entries[1].details,
              json::Value(json::Object{{"missing_permission", "roles:read"}, {"role_name", "Тестовая роль"}}));
}

// Ten equal refusals in a row must leave ten entries: repeats are neither merged nor held back.
TEST_F(GuardOrder, EachRefusalWritesItsOwnEntry) {
    const auto nobody = api_.token({});
    for (int i = 0; i < 10; ++i) EXPECT_EQ(api_.call(Method::get, "/api/probes", nobody).status, 403u);
    EXPECT_EQ(api_.event_logs().size(), 10u);
}

// The refusal must not depend on the audit log: the caller still gets the 403 when its entry
// cannot be stored. It has a harness of its own because the unique index would also stop the
// entries the other tests count.
TEST(GuardStorage, AFailedAuditWriteOnlyWarns) {
    ApiHarness api("guard_fail");
    api.router().get("/api/probes", probe_read, {.access = Access::need(Permission::roles_read)});
    // A unique index on the action, already taken by "access_denied", refuses the entry.
    auto event_logs = api.db().collection("event_logs");
    api.run(event_logs.create_index({db::Doc{{"action", std::int32_t{1}}}, "action_unique", true}));
    api.run(event_logs.insert_one(db::to_bson(db::Doc{{"action", "access_denied"}})));
    // Made after the setup, so it holds only what the call below logs under this target.
    log::testing::LogCapture capture("zav_server::auth::middleware");
    const auto response = api.call(Method::get, "/api/probes", api.token({}));
    EXPECT_EQ(response.status, 403u);
    // Still the one document inserted above, which proves that the audit write really failed and
    // the warning is not a stray one.
    EXPECT_EQ(api.run(event_logs.count({})), 1);
    const auto warnings = capture.lines("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    // Only the opening is fixed; the cause after the colon is not compared.
    EXPECT_TRUE(warnings[0].starts_with("Не удалось записать AccessDenied в журнал: ")) << warnings[0];
}

}  // namespace
}  // namespace zav::api
