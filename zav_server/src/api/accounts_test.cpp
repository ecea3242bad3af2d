// Login, registration, the current user and the permission catalogue, against the test
// database; tokens checked with PyJWT.

#include "api/accounts.hpp"
#include "api/test_support.hpp"
#include "auth/password.hpp"
#include "log/log_capture.hpp"

#include "testing/run_python.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

// A failing script is recorded as a non-fatal failure with its output, and the output is still
// returned, so the caller's comparison then fails too and shows what Python printed.
std::string python(const std::string& script) {
    const auto run = zav::shell::run_python_script(script);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

// The value of a top-level string key of a compact JSON object (test texts only).
std::string string_at(const std::string& json, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":\"";
    const auto at = json.find(marker);
    if (at == std::string::npos) return "<none>";
    const auto start = at + marker.size();
    return json.substr(start, json.find('"', start) - start);
}

// The texts are pasted in without JSON escaping, so they must hold no quote, backslash or control
// character; cases that need those write their body out as raw JSON.
std::string register_body(std::string_view username, std::string_view password) {
    return R"({"username":")" + std::string(username) + R"(","password":")" + std::string(password) + R"("})";
}

// GoogleTest builds a new fixture for each test, and so a new harness. The tests count users and
// log entries exactly and rely on starting with none.
class Accounts : public ::testing::Test {
protected:
    ApiHarness api_{"accounts"};
};

// Follows one registration through everything it leaves behind: the answer, the token, the stored
// user, the event entry, the log line and the token's first use.
TEST_F(Accounts, RegistrationAnswersATokenAndAnAccountWithoutRole) {
    log::testing::LogCapture capture("zav_server::api::auth");
    const auto before = DateTime::now();
    // The password is three Cyrillic letters, six bytes in UTF-8, and is accepted, while the five
    // Latin letters in RegistrationRefusals are not: the minimum of six counts bytes. The unknown
    // key "extra" is ignored.
    const auto response =
        api_.call(Method::post, "/api/auth/register", {}, R"({"username":"ivan","password":"жжж","extra":[1,2]})",
                  {{"User-Agent", "curl/8.0"}});
    const auto after = DateTime::now();
    ASSERT_EQ(response.status, 201u) << response.body;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_TRUE(response.body.starts_with(R"({"token":")")) << response.body;
    const auto user_at = response.body.find(R"(","user":{"id":")");
    const auto expires_at = response.body.find(R"(},"expires_at":")");
    ASSERT_NE(user_at, std::string::npos);
    ASSERT_NE(expires_at, std::string::npos);
    // Cuts out the user object with both braces. Its opening brace is the tenth character of the
    // marker, hence + 9, and expires_at points at its closing brace, so the length is expires_at -
    // (user_at + 9) + 1, which is the - 8 here.
    const auto user_json = response.body.substr(user_at + 9, expires_at - user_at - 8);
    EXPECT_NE(user_json.find(R"("username":"ivan","display_name":null,"created_at":")"), std::string::npos)
        << user_json;
    // With no role the permissions are an empty array that is still written, whereas the role keys
    // checked next are left out altogether rather than set to null.
    EXPECT_TRUE(user_json.ends_with(R"(","permissions":[]})")) << user_json;
    EXPECT_EQ(user_json.find("role_id"), std::string::npos);
    EXPECT_EQ(user_json.find("role_name"), std::string::npos);

    const auto token = string_at(response.body, "token");
    const auto expiry = DateTime::parse(string_at(response.body, "expires_at"));
    // Seven days from the moment the token was made, somewhere between the asking and the answer
    // (a busy machine's hashing may take seconds), each read to the second.
    EXPECT_GE(DateTime::seconds_between(before, expiry), 604800);
    EXPECT_LE(DateTime::seconds_between(after, expiry), 604801);
    // PyJWT reads the token with the harness's secret.
    EXPECT_EQ(python("import jwt\nc = jwt.decode('" + token + "', '" + std::string(testing::test_jwt_secret) +
                     "', algorithms=['HS256'])\nprint(c['exp'] - c['iat'], c['username'], c['permissions'], "
                     "'role_id' in c, c['display_name'])\n"),
              "604800 ivan [] False None");

    const auto stored = api_.run(db::find_user_by_username(api_.db(), "ivan"));
    ASSERT_TRUE(stored);
    // The prefix marks a bcrypt hash of cost 12, the cost a real registration must use.
    EXPECT_TRUE(stored->password_hash.starts_with("$2b$12$"));
    // One instant serves the whole registration: both times of the user are equal, and the event
    // entry below carries the same one.
    EXPECT_EQ(stored->created_at, stored->updated_at);
    const auto entries = api_.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, records::EventAction::Create);
    EXPECT_EQ(entries[0].entity_type, records::EntityType::User);
    EXPECT_EQ(entries[0].user_id, stored->id);
    EXPECT_EQ(entries[0].entity_name, "ivan");
    EXPECT_EQ(entries[0].timestamp, stored->created_at);
    EXPECT_EQ(entries[0].details, json::Value(json::Object{{"user_agent", "curl/8.0"}, {"self_register", true}}));
    EXPECT_TRUE(capture.contains("Зарегистрирован пользователь: ivan"));

    // The token works at once for the token-only routes.
    const auto me = api_.call(Method::get, "/api/auth/me", token);
    EXPECT_EQ(me.status, 200u);
    // Compared byte for byte, so /me and registration must write the user with the same keys in
    // the same order.
    EXPECT_EQ(me.body, user_json);
}

// The cases run in order against one database, and the 409 for the second empty name depends on
// the 201 just before it. Reordering them changes the expected answers.
TEST_F(Accounts, RegistrationRefusals) {
    const std::string weak = R"({"error":"Пароль должен быть не менее 6 символов","code":"weak_password"})";
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        // Left empty where only the status is checked.
        std::string answer;
    };
    const Case cases[] = {
        {"five Latin letters", register_body("a", "abcde"), 400, weak},
        {"zero byte", R"({"username":"a","password":"abcdef\u0000xyz"})", 400,
         R"({"error":"Пароль не должен содержать символ U+0000","code":"weak_password"})"},
        {"empty name is accepted", register_body("", "secret"), 201, ""},
        {"empty name again", register_body("", "secret"), 409,
         R"({"error":"Пользователь уже существует","code":"user_already_exists"})"},
        {"name as an object", R"({"username":{"$ne":null},"password":"secret"})", 422, ""},
        {"password missing", R"({"username":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 16"},
        {"display_name of the wrong type", R"({"username":"x","password":"secret","display_name":5})", 422,
         "Failed to deserialize the JSON body into the target type: display_name: invalid type: integer `5`, "
         "expected a string at line 1 column 52"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = api_.call(Method::post, "/api/auth/register", {}, c.body);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(response.body, c.answer);
        }
    }
    // Only the first empty-name registration was stored; the refused ones left no user behind.
    EXPECT_EQ(api_.run(db::find_all_users(api_.db())).size(), 1u);
}

// The client gets the same status, body and content type for all three failures; only the event
// entries tell the reasons apart.
TEST_F(Accounts, UnknownNameAndWrongPasswordLookAlike) {
    const auto admin = api_.seed_admin();
    const auto unknown = api_.call(Method::post, "/api/auth/login", {}, R"({"username":"nobody","password":"x"})");
    // Differs from the right password only in the case of its last letter.
    const auto wrong =
        api_.call(Method::post, "/api/auth/login", {}, R"({"username":"admin","password":"admin-passworD"})",
                  {{"User-Agent", "Mozilla/5.0 ж"}});
    // The right password followed by a zero byte and more text. A check that stopped at the zero
    // byte, as C string functions do, would let it in.
    const auto zero =
        api_.call(Method::post, "/api/auth/login", {}, R"({"username":"admin","password":"admin-password\u0000tail"})",
                  {{"User-Agent", "t\tx"}});
    const std::string expected = R"({"error":"Неверные учётные данные","code":"invalid_credentials"})";
    for (const auto* r : {&unknown, &wrong, &zero}) {
        EXPECT_EQ(r->status, 401u);
        EXPECT_EQ(r->body, expected);
        EXPECT_EQ(r->content_type, "application/json");
    }
    const auto entries = api_.event_logs();
    ASSERT_EQ(entries.size(), 3u);
    // The second request did send a User-Agent, but one with a non-ASCII letter, and it is
    // recorded as null just like the first request's absent header. The tab in the third is kept.
    const json::Value details[] = {
        json::Object{{"reason", "user_not_found"}, {"user_agent", json::Value()}},
        json::Object{{"reason", "bad_password"}, {"user_agent", json::Value()}},
        json::Object{{"reason", "bad_password"}, {"user_agent", "t\tx"}},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].action, records::EventAction::LoginFailed);
        EXPECT_EQ(entries[i].entity_type, records::EntityType::Auth);
        // Empty even for the two attempts on the existing admin account: a failed login is not put
        // down to a user id, only to the name that was typed.
        EXPECT_EQ(entries[i].user_id, "");
        EXPECT_EQ(entries[i].entity_name, std::nullopt);
        EXPECT_EQ(entries[i].details, details[i]);
    }
    EXPECT_EQ(entries[0].username, "nobody");
    // With no account to point at, the typed name also serves as the entity id; a successful login
    // records the user's id there instead.
    EXPECT_EQ(entries[0].entity_id, "nobody");
    EXPECT_EQ(entries[1].username, "admin");
}

// An address that holds all its places in the hashing pool (here the address of the harness's
// requests, which come through no connection) is refused at once, with no entry and nothing
// stored; a place given back serves the next login as specified, with its entry.
TEST_F(Accounts, AnAddressPastItsHashingPlacesIsRefused429AndThenServed) {
    const std::string address;  // the harness's requests come through no connection
    // Owns the places taken: each goes back to the pool when its element is destroyed, so the
    // vector must live as long as the address is to stay full.
    std::vector<auth::HashingPlace> held;
    // This is the pool of the harness's own state, so places taken here count against the requests
    // made below.
    auto& pool = *api_.state().bounds.hashing;
    while (auto place = auth::hashing_place(pool, address)) held.push_back(std::move(*place));
    // Shows that the loop ended at the bound for one client, and so that the address is really
    // full before the refusals are tried.
    ASSERT_EQ(held.size(), auth::hashing_places_per_client);
    // Login and registration draw on the same places, so both are refused. The login names an
    // unknown user, which shows that the place is needed before the name makes any difference.
    const Response refusals[] = {
        api_.call(Method::post, "/api/auth/login", {}, R"({"username":"nobody","password":"x"})"),
        api_.call(Method::post, "/api/auth/register", {}, register_body("ivan", "password-1")),
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(r.status, 429u);
        EXPECT_EQ(r.body, "Слишком много проверок паролей с этого адреса, повторите запрос позже");
        const auto retry = std::find_if(r.headers.begin(), r.headers.end(),
                                        [](const auto& field) { return field.first == "Retry-After"; });
        // Stops the test before the next line would dereference the end iterator.
        ASSERT_NE(retry, r.headers.end());
        EXPECT_EQ(retry->second, "1");
    }
    // The refusal comes before any lookup is recorded: without it the unknown login would have
    // left a LoginFailed entry and the registration a user.
    EXPECT_TRUE(api_.event_logs().empty());
    EXPECT_FALSE(api_.run(db::find_user_by_username(api_.db(), "ivan")));

    // Destroying the last element gives back exactly one place, enough for the one login that
    // follows.
    held.pop_back();
    const auto unknown = api_.call(Method::post, "/api/auth/login", {}, R"({"username":"nobody","password":"x"})");
    EXPECT_EQ(unknown.status, 401u);
    EXPECT_EQ(unknown.body, R"({"error":"Неверные учётные данные","code":"invalid_credentials"})");
    const auto entries = api_.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, records::EventAction::LoginFailed);
    EXPECT_EQ(entries[0].username, "nobody");
    // Its place went back with its answer.
    EXPECT_EQ(pool.places(auth::hashing_client(address)), auth::hashing_places_per_client - 1);
}

// The connection a registration came by, there throughout, or closed for a newcomer while the
// password was hashed (its work may then no longer begin); what it was told, in order.
struct Presence final : ClientPresence {
    explicit Presence(bool open) : open(open) {}
    // The callback is dropped, so a departure is never announced through it; the handler can learn
    // of the closed connection only from begin_work.
    bool on_gone(std::function<void()>) override { return true; }
    bool begin_work() override {
        ++asked;
        told += "begin;";
        // The answer decides whether the registration may go on to store anything.
        return open;
    }
    void queued(bool waiting) override { told += waiting ? "queued;" : "hashed;"; }
    bool open;
    int asked = 0;
    // Every call appends a word, which lets the test check the order of the calls and not just
    // their number.
    std::string told;
};

// A registration is stored only once its work has begun, so that it is answered: one whose
// connection was closed while its password was hashed stores nothing and writes no entry.
TEST_F(Accounts, ARegistrationWhoseConnectionClosedWhileHashedIsNotStored) {
    // The closed connection goes first, while there are no log entries yet. The other way round,
    // the stored registration's entry would still be there and the expected count of 0 would fail.
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "there throughout" : "closed while hashed");
        Presence presence(open);
        const std::string name = open ? "ivan" : "pyotr";
        auto request =
            ApiHarness::make_request(Method::post, "/api/auth/register", {}, register_body(name, "password-1"), {});
        // The request holds only a pointer, so presence must outlive the run below; both belong to
        // the same pass of the loop. The request is built by hand to attach it.
        request.presence = &presence;
        const auto response = api_.run(ApiHarness::answer_whole(api_.router_ptr(), std::move(request)));
        EXPECT_EQ(presence.asked, 1);
        // Queued until hashed (it may then go first at the cap), and only then begun.
        EXPECT_EQ(presence.told, "queued;hashed;begin;");
        // A refused start answers 503 and asks for the connection to be closed, while the hashing
        // already done is simply discarded.
        EXPECT_EQ(response.status, open ? 201u : 503u);
        EXPECT_EQ(response.close, !open);
        EXPECT_EQ(api_.run(db::find_user_by_username(api_.db(), name)).has_value(), open);
        EXPECT_EQ(api_.event_logs().size(), open ? 1u : 0u);
    }
}

// Checks that the role reaches all three places a login writes to: the token's claims, the
// answer's user object and the event entry.
TEST_F(Accounts, LoginIssuesTheRolesPermissions) {
    log::testing::LogCapture capture("zav_server::api::auth");
    const auto admin = api_.seed_admin();
    const auto before = DateTime::now();
    const auto response =
        api_.call(Method::post, "/api/auth/login", {}, R"({"username":"admin","password":"admin-password"})",
                  {{"User-Agent", "zav-ui/1"}});
    ASSERT_EQ(response.status, 200u) << response.body;
    const auto token = string_at(response.body, "token");
    // The user id is compared inside the script, so the expected text can stay fixed. Python dicts
    // keep insertion order, so list(c) also pins the order of the claims in the token. The 26
    // permissions equal the total counted in PermissionCatalogue.
    EXPECT_EQ(python("import jwt\nc = jwt.decode('" + token + "', '" + std::string(testing::test_jwt_secret) +
                     "', algorithms=['HS256'])\nprint(c['exp'] - c['iat'], c['sub'] == '" + admin.user.id +
                     "', c['role_name'], len(c['permissions']), list(c))\n"),
              "604800 True admin 26 ['sub', 'username', 'display_name', 'created_at', 'exp', 'iat', 'role_id', "
              "'role_name', 'permissions']");
    // One search across the joined keys proves that role id, role name and permissions stand next
    // to each other in this order.
    EXPECT_NE(response.body.find(R"(","role_id":")" + admin.role->id +
                                 R"(","role_name":"admin","permissions":["devices:read",)"),
              std::string::npos);
    const auto entries = api_.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, records::EventAction::Login);
    EXPECT_EQ(entries[0].user_id, admin.user.id);
    EXPECT_EQ(entries[0].entity_id, admin.user.id);
    EXPECT_EQ(entries[0].entity_name, "admin");
    EXPECT_EQ(entries[0].details, json::Value(json::Object{{"user_agent", "zav-ui/1"}, {"role_name", "admin"}}));
    EXPECT_GE(entries[0].timestamp, before);
    EXPECT_LE(entries[0].timestamp, DateTime::now());
    EXPECT_TRUE(capture.contains("Вход: admin"));
    // A name with a blank around it is another name.
    EXPECT_EQ(
        api_.call(Method::post, "/api/auth/login", {}, R"({"username":" admin","password":"admin-password"})").status,
        401u);
}

// A user pointing at a role that does not exist can still log in, but with no permissions and no
// role keys, unlike the unreadable role further down, which answers 500.
TEST_F(Accounts, LoginOfAUserWhoseRoleIsGone) {
    auth::Role gone{"7b0c9d2e-1f3a-4b5c-8d6e-7f8091a2b3c4",
                    "Ушедшая",
                    std::nullopt,
                    {Permission::devices_read},
                    false,
                    DateTime::now(),
                    DateTime::now()};
    auto seeded = api_.seed_user("orphan", "orphan-password", gone);  // the role was never stored
    const auto response =
        api_.call(Method::post, "/api/auth/login", {}, R"({"username":"orphan","password":"orphan-password"})");
    ASSERT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.find("role_id"), std::string::npos);
    EXPECT_NE(response.body.find(R"("permissions":[]})"), std::string::npos);
    // Only the newest entry matters here. The role name is recorded as null rather than left out,
    // unlike in the answer.
    EXPECT_EQ(api_.event_logs().back().details,
              json::Value(json::Object{{"user_agent", json::Value()}, {"role_name", json::Value()}}));
}

// Uses one token throughout while the stored account changes under it, to separate what is read
// from the database from what is read from the token.
TEST_F(Accounts, CurrentUserReadsTheStoredAccount) {
    const auto admin = api_.seed_admin();
    auto me = api_.call(Method::get, "/api/auth/me", admin.token);
    ASSERT_EQ(me.status, 200u);
    EXPECT_NE(me.body.find(R"("role_name":"admin")"), std::string::npos);
    // The role taken away: /me shows it at once, while the token keeps its permissions.
    api_.run(db::set_user_role(api_.db(), admin.user.id, std::nullopt, DateTime::now().to_rfc3339_offset()));
    me = api_.call(Method::get, "/api/auth/me", admin.token);
    EXPECT_EQ(me.body.find("role_name"), std::string::npos);
    // This route is judged by the permissions inside the token, which were fixed at login, so
    // losing the role does not change its answer.
    EXPECT_EQ(api_.call(Method::get, "/api/users", admin.token).status, 200u);
    // Deleted: 404 with the token code.
    api_.run(db::delete_user_by_id(api_.db(), admin.user.id));
    me = api_.call(Method::get, "/api/auth/me", admin.token);
    // The token is still validly signed and unexpired, so the request gets as far as the lookup,
    // and it is the absent account that gives 404 rather than 401.
    EXPECT_EQ(me.status, 404u);
    EXPECT_EQ(me.body, R"({"error":"Пользователь не найден","code":"invalid_token"})");
}

// Three stored documents fail at three successive steps of login: reading the user, checking the
// hash, loading the role. The client sees a server error each time, and the captured log text
// tells which step it was.
TEST_F(Accounts, UnreadableStoredDocumentsAnswer500) {
    log::testing::LogCapture capture("zav_server::api::auth");
    const auto error = R"({"error":"Ошибка сервера","code":"server_error"})";
    // A user whose creation time is a BSON date, not text.
    api_.run(
        api_.db().users_collection().insert_one(db::to_bson(db::Doc{{"id", "d-1"},
                                                                    {"username", "dated"},
                                                                    {"password_hash", "$2b$04$abcdefghijklmnopqrstuu"},
                                                                    {"display_name", db::Null{}},
                                                                    {"created_at", db::Date{0}},
                                                                    {"updated_at", db::Date{0}}})));
    auto response = api_.call(Method::post, "/api/auth/login", {}, R"({"username":"dated","password":"whatever"})");
    // A 500 and not the 401 of a wrong password: the account could not be read, so there is no
    // verdict on the password.
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, error);
    EXPECT_TRUE(capture.contains("DB error: "));
    // A stored hash that is not a hash.
    auto bad_hash = api_.seed_user("badhash", "password1", std::nullopt);
    // The account is seeded properly and only its hash is then overwritten, so everything before
    // the hash check still succeeds.
    api_.run(db::update_user_fields(api_.db(), bad_hash.user.id, std::nullopt, "plain-text", DateTime::now()));
    response = api_.call(Method::post, "/api/auth/login", {}, R"({"username":"badhash","password":"password1"})");
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, error);
    EXPECT_TRUE(capture.contains("Verify error: "));
    // A role holding a code that is no permission.
    api_.run(api_.db().collection("roles").insert_one(db::to_bson(db::Doc{{"id", "r-odd"},
                                                                          {"name", "Странная"},
                                                                          {"permissions", db::Array{"devices:Read"}},
                                                                          {"is_system", false},
                                                                          {"created_at", "2024-01-01T00:00:00Z"},
                                                                          {"updated_at", "2024-01-01T00:00:00Z"}})));
    // Seeded without a role and then linked to r-odd by id, since auth::Role holds typed
    // permissions and could not carry the code "devices:Read", which differs from a real one only
    // by its capital letter.
    auto odd = api_.seed_user("odd", "password1", std::nullopt);
    api_.run(db::set_user_role(api_.db(), odd.user.id, "r-odd", DateTime::now().to_rfc3339_offset()));
    response = api_.call(Method::post, "/api/auth/login", {}, R"({"username":"odd","password":"password1"})");
    // The password is right, so the login gets past the hash check and fails at the role.
    EXPECT_EQ(response.status, 500u);
    EXPECT_TRUE(capture.contains("Role load error: "));
    // /me of that account leaves the role out with a warning.
    response = api_.call(Method::get, "/api/auth/me", api_.token({}, std::nullopt, odd.user.id, "odd"));
    // The harness made this token directly, as login gives the account none.
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.find("role_id"), std::string::npos);
    EXPECT_TRUE(capture.contains("Не удалось загрузить роль r-odd: "));
}

TEST_F(Accounts, PermissionCatalogue) {
    // A token without a single permission is enough to read the catalogue.
    const auto token = api_.token({});
    const auto first = api_.call(Method::get, "/api/permissions", token);
    const auto second = api_.call(Method::get, "/api/permissions", token);
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(first.content_type, "application/json");
    EXPECT_EQ(first.body, second.body);
    EXPECT_TRUE(first.body.starts_with(
        R"({"groups":[{"category":"devices","permissions":[{"key":"devices:read","category":"devices","description":"Просмотр приборов"})"));
    // The r prefix keeps Python from interpreting backslashes, so JSON escapes reach json.loads
    // unchanged. The script prints 10 groups holding 26 permissions in all.
    EXPECT_EQ(python("import json\ng = json.loads(r\"\"\"" + first.body +
                     "\"\"\")['groups']\nprint(len(g), sum(len(x['permissions']) for x in g))\n"),
              "10 26");
    auth::TokenClaims expired;
    expired.sub = "u";
    expired.username = "u";
    expired.iat = 1000;
    expired.exp = 2000;
    // Signed with the harness's own secret, so the signature holds and only the expiry, 2000
    // seconds after the Unix epoch, can cause the refusal.
    const auto old = auth::sign_token(auth::SigningKey(testing::test_jwt_secret), expired);
    const auto refused = api_.call(Method::get, "/api/permissions", old);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(string_at(refused.body, "code"), "token_expired");
}

}  // namespace
}  // namespace zav::api
