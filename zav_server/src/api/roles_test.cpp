// Role management against the test database: names, permission lists, the system role,
// deletion with its users, and the audit entries byte for byte.

#include "api/roles.hpp"
#include "api/test_support.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

// Gives an empty string when the entry has no details, which keeps that case apart from "{}".
std::string details_json(const records::EventLog& entry) {
    std::string out;
    json::Writer w(out);
    if (entry.details) w.value(*entry.details);
    return out;
}

// Skips the 6 characters of the searched key and takes the 36 of a UUID's text. The leading quote
// in the search keeps a key such as "role_id" from matching. The answer must hold an id.
std::string id_of(const std::string& role_json) {
    const auto start = role_json.find(R"("id":")") + 6;
    return role_json.substr(start, 36);
}

class Roles : public ::testing::Test {
protected:
    Response call(Method method, const std::string& target, std::string body = {}) {
        return api_.call(method, target, token_, std::move(body));
    }
    // Uses EXPECT because a fatal ASSERT works only in functions returning void; after a failure
    // the test goes on with whatever id_of cuts out.
    std::string create(const std::string& body) {
        const auto response = call(Method::post, "/api/roles", body);
        EXPECT_EQ(response.status, 201u) << response.body;
        return id_of(response.body);
    }
    // Must stay declared before token_, whose initializer calls it: members are initialized in
    // declaration order.
    ApiHarness api_{"roles"};
    std::string token_ = api_.admin_token();
};

TEST(ReservedRoleName, OnlyFiveBytesOfAdminInAnyAsciiCase) {
    for (std::string_view name : {"admin", "Admin", "ADMIN", "aDmIn"}) EXPECT_TRUE(is_reserved_role_name(name)) << name;
    // " admin" passes as free because the function does not trim; the handlers do that before they
    // call it.
    for (std::string_view name : {"administrator", "admin2", " admin", "аdmin" /* Cyrillic а */, ""}) {
        EXPECT_FALSE(is_reserved_role_name(name)) << name;
    }
}

// The rows share one database and run in order: "same name" is refused only because the first row
// stored "Operators" without its blanks. That row also shows that a no-break space is trimmed.
TEST_F(Roles, CreateNames) {
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        const char* text;
    };
    // A null text means that only the status is checked. In the last row, column 54 is the closing
    // quote of "devices:Read": the part up to the opening bracket takes 27 characters,
    // "roles:read" with its quotes and comma 13, and the bad code with its quotes 14.
    const Case cases[] = {
        {"blanks around", R"({"name":" \u00a0Operators\t"})", 201, nullptr},
        {"same name", R"({"name":"Operators"})", 409, "Роль с таким именем уже существует"},
        {"other letter case", R"({"name":"operators"})", 201, nullptr},
        {"admin", R"({"name":"admin"})", 409, "Имя 'admin' зарезервировано системой"},
        {"Admin", R"({"name":"Admin"})", 409, "Имя 'admin' зарезервировано системой"},
        {"ADMIN with blanks", R"({"name":"  ADMIN "})", 409, "Имя 'admin' зарезервировано системой"},
        {"administrator", R"({"name":"administrator"})", 201, nullptr},
        {"admin2", R"({"name":"admin2"})", 201, nullptr},
        {"spaces only", R"({"name":"   "})", 400, "Имя роли не может быть пустым"},
        {"name null", R"({"name":null})", 422, nullptr},
        {"permissions null", R"({"name":"X","permissions":null})", 422, nullptr},
        {"unknown code", R"({"name":"X","permissions":["roles:read","devices:Read"]})", 422,
         "Failed to deserialize the JSON body into the target type: permissions[1]: unknown permission: devices:Read "
         "at line 1 column 54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = call(Method::post, "/api/roles", c.body);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (c.text) {
            EXPECT_EQ(response.body, c.text);
        }
    }
    const auto roles = api_.run(db::find_all_roles(api_.db()));
    std::vector<std::string> names;
    for (const auto& r : roles) names.push_back(r.name);
    // Four roles created above plus the "admin" that was there from the start. The order is by
    // bytes: capitals precede small letters, and '2' precedes 'i', which puts "admin2" before
    // "administrator".
    EXPECT_EQ(names, (std::vector<std::string>{"Operators", "admin", "admin2", "administrator", "operators"}));
    const auto entries = api_.event_logs();
    // One entry for each 201 row; the refused rows leave none.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].entity_name, "Operators");
}

TEST_F(Roles, CreateKeepsThePermissionListAsSent) {
    const auto response = call(Method::post, "/api/roles",
                               R"({"name":"Читатели","description":"","permissions":["roles:read","roles:read"]})");
    ASSERT_EQ(response.status, 201u);
    const auto role = api_.run(db::find_role_by_name(api_.db(), "Читатели"));
    ASSERT_TRUE(role);
    // The answer is built from the role in memory, so this shows that the stored one reads back
    // the same.
    EXPECT_EQ(response.body, auth::role_to_json(*role));
    // The repeated code is kept, neither merged nor refused.
    EXPECT_EQ(role->permissions, (std::vector{Permission::roles_read, Permission::roles_read}));
    // An empty description stays an empty string and does not turn into none.
    EXPECT_EQ(role->description, "");
    EXPECT_FALSE(role->is_system);
    EXPECT_EQ(role->created_at, role->updated_at);
    const auto entry = api_.event_logs().back();
    EXPECT_EQ(details_json(entry), R"({"permissions":["roles:read","roles:read"]})");
    // Holds because create_role reads the clock once for both.
    EXPECT_EQ(entry.timestamp, role->created_at);
    EXPECT_EQ(entry.entity_type, records::EntityType::Role);

    // Permissions left out of the body are logged as an empty list, not left out of the entry.
    call(Method::post, "/api/roles", R"({"name":"Пустая"})");
    EXPECT_EQ(details_json(api_.event_logs().back()), R"({"permissions":[]})");
}

TEST_F(Roles, UpdateRecordsOnlyRealChanges) {
    // The codes are deliberately not in sorted order, so the rows below can tell the stored order
    // from the sorted one in the entries.
    const auto id = create(R"({"name":"Operators","permissions":["users:read","devices:read"]})");
    // Exists only so that a rename below has a name to collide with.
    create(R"({"name":"Others"})");
    const auto url = "/api/roles/" + id;
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        const char* details;  // the entry's details; nullptr: no entry
    };
    // Each row starts from the role the earlier ones left, so their order matters: "all three"
    // expects the old description to be "" because an earlier row set it. The rename onto "Others"
    // also carries a description and a list, to show that a refused name drops the whole request.
    const Case cases[] = {
        {"nothing", "{}", 200, R"({"changes":{}})"},
        {"same permissions in another order", R"({"permissions":["devices:read","users:read"]})", 200,
         R"({"changes":{}})"},
        {"same name after trimming", R"({"name":" Operators "})", 200, R"({"changes":{}})"},
        {"nulls change nothing", R"({"name":null,"description":null,"permissions":null})", 200, R"({"changes":{}})"},
        {"description from none to empty", R"({"description":""})", 200,
         R"({"changes":{"description":{"old":null,"new":""}}})"},
        {"rename onto another role", R"({"name":"Others","description":"x","permissions":[]})", 409, nullptr},
        {"reserved", R"({"name":"ADMIN"})", 409, nullptr},
        {"blank", R"({"name":" "})", 400, nullptr},
        {"all three",
         R"({"name":"Операторы","description":"Смена","permissions":["users:read","roles:read","devices:read"]})", 200,
         R"({"changes":{"name":{"old":"Operators","new":"Операторы"},"description":{"old":"","new":"Смена"},)"
         R"("permissions":{"old":["devices:read","users:read"],"new":["devices:read","users:read","roles:read"]}}})"},
        {"empty list empties", R"({"permissions":[]})", 200,
         R"({"changes":{"permissions":{"old":["devices:read","users:read","roles:read"],"new":[]}}})"},
    };
    // Starts at 2, from the two roles created above, and grows by one for each accepted row, those
    // with empty changes included.
    std::size_t entries = api_.event_logs().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = api_.run(db::find_role_by_id(api_.db(), id));
        const auto response = call(Method::patch, url, c.body);
        ASSERT_EQ(response.status, c.status) << response.body;
        const auto after = api_.run(db::find_role_by_id(api_.db(), id));
        const auto logged = api_.event_logs();
        if (!c.details) {
            // Compares the whole role, updated_at included, so a refusal that still touched the
            // document would show.
            EXPECT_EQ(after, before) << "a refused update writes nothing";
            EXPECT_EQ(logged.size(), entries);
            continue;
        }
        ASSERT_EQ(logged.size(), ++entries);
        EXPECT_EQ(details_json(logged.back()), c.details);
        EXPECT_EQ(logged.back().timestamp, after->updated_at);
        // After a rename the entry carries the new name; the old one is found only in its details.
        EXPECT_EQ(logged.back().entity_name, after->name);
        EXPECT_EQ(response.body, auth::role_to_json(*after));
        // Strictly later even for rows that change no field, since an accepted update renews the
        // time regardless.
        EXPECT_GT(after->updated_at, before->updated_at);
        EXPECT_EQ(after->created_at, before->created_at);
    }
    // The requested order is what is stored.
    call(Method::patch, url, R"({"permissions":["users:read","devices:read"]})");
    // The last row left the list empty, so this request is a real change. Sent against the same
    // two codes in another order, it would have kept the stored order.
    EXPECT_EQ(api_.run(db::find_role_by_id(api_.db(), id))->permissions,
              (std::vector{Permission::users_read, Permission::devices_read}));
}

TEST_F(Roles, TheSystemRoleIsShownButNeverChanged) {
    // Found without being created here: the harness starts with this role in place.
    const auto admin = api_.run(db::find_role_by_name(api_.db(), "admin"));
    ASSERT_TRUE(admin);
    // The body asks for no change, which shows that the system check comes before the fields are
    // compared.
    auto response = call(Method::patch, "/api/roles/" + admin->id, "{}");
    EXPECT_EQ(response.status, 403u);
    EXPECT_EQ(response.body, "Системную роль нельзя редактировать");
    response = call(Method::del, "/api/roles/" + admin->id);
    EXPECT_EQ(response.status, 403u);
    EXPECT_EQ(response.body, "Системную роль нельзя удалить");
    response = call(Method::get, "/api/roles/" + admin->id);
    EXPECT_EQ(response.status, 200u);
    EXPECT_NE(response.body.find(R"("is_system":true)"), std::string::npos);
    EXPECT_NE(call(Method::get, "/api/roles").body.find(R"("is_system":true)"), std::string::npos);
    // Neither the refusals nor the reads above leave an audit entry.
    EXPECT_TRUE(api_.event_logs().empty());
    // An id that is no UUID is looked up like another and answers an empty 404, not a 400.
    response = call(Method::get, "/api/roles/not-a-uuid");
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "");
}

TEST_F(Roles, DeletionTakesTheRoleFromItsUsers) {
    const auto id = create(R"({"name":"Уходящая","permissions":["devices:read"]})");
    const auto role = api_.run(db::find_role_by_id(api_.db(), id));
    // Two users, so that clearing only the first match would be noticed.
    auto first = api_.seed_user("first", "secret-1", role);
    auto second = api_.seed_user("second", "secret-1", role);
    // Counted after the setup, so only what the deletions write is measured below.
    const auto entries_before = api_.event_logs().size();
    auto response = call(Method::del, "/api/roles/" + id);
    EXPECT_EQ(response.status, 204u);
    for (const auto* seeded : {&first, &second}) {
        const auto user = api_.run(db::find_user_by_id(api_.db(), seeded->user.id));
        EXPECT_EQ(user->role_id, std::nullopt);
        // Looks at the raw document as well, because a role_id of nullopt does not by itself show
        // whether the key was removed or set to null.
        const auto document = api_.run(api_.db().users_collection().find_one(db::Doc{{"id", seeded->user.id}}));
        EXPECT_EQ(document->to_json().find("\"role_id\""), std::string::npos) << "the key itself is gone";
        EXPECT_EQ(user->updated_at, seeded->user.updated_at) << "the users' updated_at stays";
    }
    const auto logged = api_.event_logs();
    ASSERT_EQ(logged.size(), entries_before + 1);
    EXPECT_EQ(logged.back().action, records::EventAction::Delete);
    EXPECT_EQ(logged.back().entity_name, "Уходящая");
    // A deletion is logged with no details at all; the role's name and id are in the entry itself.
    EXPECT_EQ(logged.back().details, std::nullopt);
    // Gone: 404 and no entry, for the update and the deletion alike.
    response = call(Method::del, "/api/roles/" + id);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, "Роль не найдена");
    EXPECT_EQ(call(Method::patch, "/api/roles/" + id, "{}").status, 404u);
    EXPECT_EQ(api_.event_logs().size(), entries_before + 1);
    // The user's next login has no role.
    const auto login = api_.call(Method::post, "/api/auth/login", {}, R"({"username":"first","password":"secret-1"})");
    EXPECT_EQ(login.status, 200u);
    // The closing brace belongs to the search, so the empty list must end its object.
    EXPECT_NE(login.body.find(R"("permissions":[]})"), std::string::npos);
}

// Pins the order of two checks: a malformed body answers 400 even to a caller who may not create
// roles, and only a readable one gets as far as the 403.
TEST_F(Roles, AReaderWithoutManageGetsTheBodyRefusalFirst) {
    const auto reader = api_.token({Permission::roles_read});
    auto response = api_.call(Method::post, "/api/roles", reader, "not json");
    EXPECT_EQ(response.status, 400u);
    response = api_.call(Method::post, "/api/roles", reader, R"({"name":"Ok"})");
    EXPECT_EQ(response.status, 403u);
    EXPECT_EQ(response.body, "Недостаточно прав");
    // The same token may list, so the 403 above comes from the missing permission and not from the
    // token.
    EXPECT_EQ(api_.call(Method::get, "/api/roles", reader).status, 200u);
}

TEST_F(Roles, AnUnreadableRoleDocumentAnswers500) {
    // Written straight into the collection, since the create route would refuse this permission
    // code.
    api_.run(api_.db().collection("roles").insert_one(db::to_bson(db::Doc{{"id", "r-odd"},
                                                                          {"name", "Странная"},
                                                                          {"permissions", db::Array{"devices:Read"}},
                                                                          {"is_system", false},
                                                                          {"created_at", "2024-01-01T00:00:00Z"},
                                                                          {"updated_at", "2024-01-01T00:00:00Z"}})));
    // One unreadable document fails the whole list, and the reading route keeps the cause out of
    // its body.
    auto response = call(Method::get, "/api/roles");
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "");
    // The failure comes from reading the role, before there is anything to write. The changing
    // routes answer with the error's text, so the cause is visible here.
    response = call(Method::patch, "/api/roles/r-odd", "{}");
    EXPECT_EQ(response.status, 500u);
    EXPECT_NE(response.body.find("unknown permission: devices:Read"), std::string::npos) << response.body;
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zav::api
