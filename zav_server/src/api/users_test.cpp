// User management against the test database: answers, refusals, stored documents and
// audit entries.

#include "api/test_support.hpp"
#include "api/users.hpp"

#include <gtest/gtest.h>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

// A field of a stored document, read from its extended JSON text ("key" : "value").
bool has_field(const zav::bson::Document& document, std::string_view key) {
    // Matches the key at any depth, and a field stored as null matches too, so a false result
    // means the field is absent altogether.
    return document.to_json().find("\"" + std::string(key) + "\" : ") != std::string::npos;
}
std::string string_field(const zav::bson::Document& document, std::string_view key) {
    const auto text = document.to_json();
    const std::string marker = "\"" + std::string(key) + "\" : \"";
    const auto at = text.find(marker);
    if (at == std::string::npos) return "<none>";
    const auto start = at + marker.size();
    return text.substr(start, text.find('"', start) - start);
}

// Each test starts with the seeded admin account and one ordinary role. Both are put in place
// without the endpoints under test, so the event log is still empty when a test begins and entries
// can be counted from zero.
class Users : public ::testing::Test {
protected:
    void SetUp() override {
        admin_ = api_.seed_admin();
        operators_ = auth::Role{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                "Операторы",
                                std::nullopt,
                                {Permission::devices_read},
                                false,
                                DateTime::now(),
                                DateTime::now()};
        api_.run(db::insert_role(api_.db(), operators_));
    }
    // Sends the request with the admin's token. A test that needs a request without a token calls
    // api_.call() directly.
    Response call(Method method, const std::string& target, std::string body = {}) {
        return api_.call(method, target, admin_.token, std::move(body));
    }
    // Returns the raw document instead of a decoded user, so a test can see fields the server does
    // not know and tell an absent field from one set to null.
    std::optional<zav::bson::Document> stored(const std::string& id) {
        return api_.run(api_.db().users_collection().find_one(db::Doc{{"id", id}}));
    }
    ApiHarness api_{"users"};
    testing::SeededUser admin_;
    auth::Role operators_;
};

// The cases share one database and run in order. That works because each is refused and so leaves
// nothing behind for the next one.
TEST_F(Users, CreateRefusalsAndTheirOrder) {
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        const char* text;
    };
    // The first case breaks two rules at once, a five-character password and an empty name, and
    // the expected text shows that the password is checked first. The later cases break one rule
    // each, so their texts do not depend on the order of checks.
    const Case cases[] = {
        {"short password before a blank name", R"({"username":"","password":"abcde"})", 400,
         "Пароль должен быть не менее 6 символов"},
        {"zero byte", R"({"username":"z","password":"abcdef\u0000"})", 400, "Пароль не должен содержать символ U+0000"},
        {"spaces only", R"({"username":"   ","password":"secret"})", 400, "Username не может быть пустым"},
        {"no-break space only", R"({"username":"\u00a0","password":"secret"})", 400, "Username не может быть пустым"},
        {"ideographic space and tab", R"({"username":"\u3000\t","password":"secret"})", 400,
         "Username не может быть пустым"},
        {"taken", R"({"username":"admin","password":"secret"})", 409, "Пользователь с таким именем уже существует"},
        {"role that does not exist", R"({"username":"new","password":"secret","role_id":"nope"})", 404,
         "Роль не найдена"},
        {"password as a number", R"({"username":"new","password":123456})", 422, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = call(Method::post, "/api/users", c.body);
        EXPECT_EQ(response.status, c.status);
        // A body that does not fit the request type has no text to compare; its status and content
        // type are still checked.
        if (c.text) {
            EXPECT_EQ(response.body, c.text);
        }
        EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    }
    // The one account is the seeded admin: no refusal, not even the one for the missing role, left
    // a new account or an audit entry.
    EXPECT_EQ(api_.run(db::find_all_users(api_.db())).size(), 1u);
    EXPECT_TRUE(api_.event_logs().empty());
}

// The password has three letters but takes six bytes in UTF-8, so its acceptance shows that the
// minimum of 6 counts bytes. The name keeps its outer spaces in the answer, the database and the
// log: blank names are refused, but others are not trimmed.
TEST_F(Users, CreateStoresTheAccountAndAuditsIt) {
    const auto response =
        call(Method::post, "/api/users",
             R"({"username":" Пётр ","password":"жжж","display_name":"Пётр И.","role_id":")" + operators_.id + R"("})");
    ASSERT_EQ(response.status, 201u) << response.body;
    // Comparing one unbroken piece of text also fixes the order of the keys, which a check of
    // single fields would not.
    EXPECT_NE(response.body.find(R"("username":" Пётр ","display_name":"Пётр И.","created_at":")"), std::string::npos);
    EXPECT_TRUE(response.body.ends_with(R"(","role_id":")" + operators_.id + R"(","role_name":"Операторы"})"));
    const auto user = api_.run(db::find_user_by_username(api_.db(), " Пётр "));
    ASSERT_TRUE(user);
    // Creation uses one instant for both fields, and the audit entry below must carry the same
    // one.
    EXPECT_EQ(user->created_at, user->updated_at);
    const auto entries = api_.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].user_id, admin_.user.id);
    EXPECT_EQ(entries[0].username, "admin");
    EXPECT_EQ(entries[0].action, records::EventAction::Create);
    EXPECT_EQ(entries[0].entity_id, user->id);
    EXPECT_EQ(entries[0].entity_name, " Пётр ");
    EXPECT_EQ(entries[0].timestamp, user->created_at);
    EXPECT_EQ(entries[0].details, json::Value(json::Object{{"role_id", operators_.id}}));

    // Without a role the keys are still written, as null, both in the answer and in the details of
    // the audit entry.
    const auto plain = call(Method::post, "/api/users", R"({"username":"plain","password":"secret"})");
    ASSERT_EQ(plain.status, 201u);
    EXPECT_TRUE(plain.body.ends_with(R"("role_id":null,"role_name":null})"));
    EXPECT_EQ(api_.event_logs().back().details, json::Value(json::Object{{"role_id", json::Value()}}));
}

// The cases form a chain on one account, each starting from what the previous one left. The last
// case expects "Цель" as the old display name, which also proves that the refused case before it
// did not write "Другое".
TEST_F(Users, UpdateWritesOnlyWhatChanged) {
    auto target = api_.seed_user("target", "secret-1", std::nullopt);
    // A field this server does not know stays: the update sets fields, it never replaces the document.
    api_.run(api_.db().users_collection().update_one(db::Doc{{"id", target.user.id}},
                                                     db::Doc{{"$set", db::Doc{{"kept", "yes"}}}}));
    const auto url = "/api/users/" + target.user.id;
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        // Expected content of "changes" in the audit entry; not looked at for a refused case.
        json::Value changes;
    };
    // A password change is logged with both sides masked, so neither the password nor its hash
    // reaches the log.
    const json::Value stars = json::Object{{"old", "***"}, {"new", "***"}};
    // A null password counts as not given, and a display name equal to the stored one is no
    // change; both leave "changes" empty.
    const Case cases[] = {
        {"empty body", "{}", 200, json::Object{}},
        {"new display name", R"({"display_name":"Цель"})", 200,
         json::Object{{"display_name", json::Object{{"old", json::Value()}, {"new", "Цель"}}}}},
        {"same display name", R"({"display_name":"Цель","password":null})", 200, json::Object{}},
        {"display name and a short password", R"({"display_name":"Другое","password":"abcde"})", 400, {}},
        {"password", R"({"password":"secret-2"})", 200, json::Object{{"password", stars}}},
        {"both", R"({"display_name":"Ещё","password":"жжж"})", 200,
         json::Object{{"display_name", json::Object{{"old", "Цель"}, {"new", "Ещё"}}}, {"password", stars}}},
    };
    // Number of audit entries expected so far. Five of the six cases succeed, so it ends at 5, and
    // the 404 at the end of the test must not raise it.
    std::size_t entries = 0;
    auto previous = target.user.updated_at;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = call(Method::patch, url, c.body);
        ASSERT_EQ(response.status, c.status) << response.body;
        const auto logged = api_.event_logs();
        if (c.status != 200) {
            EXPECT_EQ(logged.size(), entries);
            continue;
        }
        ASSERT_EQ(logged.size(), ++entries);
        EXPECT_EQ(logged.back().action, records::EventAction::Update);
        EXPECT_EQ(logged.back().details, json::Value(json::Object{{"changes", c.changes}}));
        const auto user = api_.run(db::find_user_by_id(api_.db(), target.user.id));
        // Strictly later for the empty body as well: a request that changes nothing still moves
        // updated_at and is logged.
        EXPECT_GT(user->updated_at, previous);
        EXPECT_EQ(logged.back().timestamp, user->updated_at);
        previous = user->updated_at;
    }
    // Read again after the loop to check the final state: the last display name, and a hash that
    // matches the last password, not "secret-2".
    const auto user = api_.run(db::find_user_by_id(api_.db(), target.user.id));
    EXPECT_EQ(user->display_name, "Ещё");
    EXPECT_TRUE(auth::verify_password("жжж", user->password_hash));
    EXPECT_TRUE(has_field(*stored(target.user.id), "kept"));
    const auto missing = call(Method::patch, "/api/users/no-such-id", "{}");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "Пользователь не найден");
    EXPECT_EQ(api_.event_logs().size(), entries);
}

// The account begins without a role, gets one, then loses it twice; the audit entries checked
// below follow that sequence.
TEST_F(Users, RoleAssignmentAndRemoval) {
    auto target = api_.seed_user("target", "secret-1", std::nullopt);
    const auto url = "/api/users/" + target.user.id + "/role";
    auto response = call(Method::put, url, R"({"role_id":")" + operators_.id + R"("})");
    ASSERT_EQ(response.status, 200u) << response.body;
    EXPECT_TRUE(response.body.ends_with(R"("role_name":"Операторы"})"));
    auto document = stored(target.user.id);
    // The stored text and the answer write the same instant in different forms, so the stored one
    // is parsed and printed again before the comparison.
    const auto updated_at = string_field(*document, "updated_at");
    EXPECT_TRUE(updated_at.ends_with("+00:00")) << updated_at;
    EXPECT_NE(response.body.find(R"("updated_at":")" + DateTime::parse(updated_at).to_rfc3339() + "\""),
              std::string::npos);
    // The entry holds role names, not ids, so it stays readable after a role is deleted.
    EXPECT_EQ(api_.event_logs().back().details,
              json::Value(json::Object{{"old_role", json::Value()}, {"new_role", "Операторы"}}));

    // A missing role_id and a null one both take the role away. The second round finds no role
    // left and still succeeds. The field must be gone from the document, since has_field() would
    // also find a stored null.
    for (const char* removal : {"{}", R"({"role_id":null})"}) {
        SCOPED_TRACE(removal);
        response = call(Method::put, url, removal);
        ASSERT_EQ(response.status, 200u);
        EXPECT_TRUE(response.body.ends_with(R"("role_id":null,"role_name":null})"));
        EXPECT_FALSE(has_field(*stored(target.user.id), "role_id"));
    }
    // There are three entries: the assignment, the first removal at size() - 2 and the second
    // removal at the back. The second has null on both sides, so a removal with no effect is
    // logged too.
    const auto entries = api_.event_logs();
    EXPECT_EQ(entries[entries.size() - 2].details,
              json::Value(json::Object{{"old_role", "Операторы"}, {"new_role", json::Value()}}));
    EXPECT_EQ(entries.back().details,
              json::Value(json::Object{{"old_role", json::Value()}, {"new_role", json::Value()}}));
    EXPECT_EQ(entries.back().action, records::EventAction::RoleAssign);

    // The account is looked for before the role.
    response = call(Method::put, "/api/users/nobody/role", R"({"role_id":"no-role"})");
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "Пользователь не найден");
    // The same unknown role with an existing account now reaches the role check.
    response = call(Method::put, url, R"({"role_id":"no-role"})");
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "Роль не найдена");
}

// The accounts are seeded as admin, zeta, alpha, so a list in order of insertion would fail the
// check for sorting by username.
TEST_F(Users, ListGetAndDelete) {
    auto zeta = api_.seed_user("zeta", "secret-1", operators_);
    auto alpha = api_.seed_user("alpha", "secret-1", std::nullopt);
    // Written straight to the database because the endpoint answers 404 for a role that does not
    // exist. The list must then show the stored id with a null name.
    api_.run(db::set_user_role(api_.db(), alpha.user.id, "deleted-role", DateTime::now().to_rfc3339_offset()));
    const auto list = call(Method::get, "/api/users");
    ASSERT_EQ(list.status, 200u);
    const auto a = list.body.find(R"("username":"admin")"), b = list.body.find(R"("username":"alpha")"),
               z = list.body.find(R"("username":"zeta")");
    EXPECT_TRUE(a < b && b < z) << list.body;
    EXPECT_NE(list.body.find(R"("role_id":"deleted-role","role_name":null})"), std::string::npos);
    EXPECT_NE(list.body.find(R"("role_name":"Операторы"})"), std::string::npos);
    // The admin counts too, hence 3.
    EXPECT_TRUE(list.body.ends_with(R"(],"total":3})"));

    EXPECT_EQ(call(Method::get, "/api/users/" + zeta.user.id).status, 200u);
    const auto none = call(Method::get, "/api/users/nobody");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.body, "");

    // The path names the caller's own account, which is refused with 400 before anything is
    // deleted.
    auto response = call(Method::del, "/api/users/" + admin_.user.id);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, "Нельзя удалить самого себя");
    response = call(Method::del, "/api/users/" + zeta.user.id);
    EXPECT_EQ(response.status, 204u);
    EXPECT_EQ(response.body, "");
    // The account no longer exists, so the entry itself has to carry its name; a deletion has no
    // details.
    const auto entry = api_.event_logs().back();
    EXPECT_EQ(entry.action, records::EventAction::Delete);
    EXPECT_EQ(entry.entity_name, "zeta");
    EXPECT_EQ(entry.details, std::nullopt);
    response = call(Method::del, "/api/users/" + zeta.user.id);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "Пользователь не найден");
}

// The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that is cut short here.
// Without a token the same path gives 401, so a caller who is not signed in learns nothing about
// the id.
TEST_F(Users, AnIdThatIsNotUtf8IsRefusedAfterTheToken) {
    EXPECT_EQ(api_.call(Method::get, "/api/users/%FF").status, 401u);
    const auto response = call(Method::get, "/api/users/%FF");
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, "Invalid URL: Invalid UTF-8 in `id`");
    EXPECT_EQ(call(Method::del, "/api/roles/%C3").status, 400u);
}

TEST_F(Users, EmptyListAndUnreadableRoles) {
    // A second harness with its own name, because the fixture's database already holds the admin.
    // Its admin_token() works without adding an account, as the total of 0 shows.
    ApiHarness empty("users_empty");
    const auto list = empty.call(Method::get, "/api/users", empty.admin_token());
    EXPECT_EQ(list.body, R"({"users":[],"total":0})");
    // A role document that cannot be read: the list still answers, without role names.
    api_.run(api_.db().collection("roles").insert_one(
        db::to_bson(db::Doc{{"id", "odd"}, {"name", "Odd"}, {"is_system", 5}})));
    // The odd role has a number where is_system should be a boolean. No account refers to it, yet
    // the names of all roles are dropped from the answer: one unreadable document costs the names,
    // not the list.
    const auto names = call(Method::get, "/api/users");
    EXPECT_EQ(names.status, 200u);
    EXPECT_NE(names.body.find(R"("role_name":null})"), std::string::npos);
    EXPECT_EQ(names.body.find(R"("role_name":"admin")"), std::string::npos);
}

}  // namespace
}  // namespace zav::api
