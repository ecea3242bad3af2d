/*
 * Tests the permission table and the role and user records built on it, mostly by writing a value
 * out and reading it back. Permission texts go through parsing, formatting, the grouped catalogue
 * and the JSON and BSON arrays. Roles and users go to BSON and back, and hand-made documents are
 * fed to the readers to pin defaults and exact error messages. The expected strings fix key order,
 * so reordering a record's fields or the permission list shows up here as a failure.
 */
#include "auth/permissions.hpp"
#include "auth/role.hpp"
#include "auth/user.hpp"

#include "db/value.hpp"
#include "error/decode_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bson/bson.h>
#include <fmt/format.h>

namespace zav::auth {
namespace {

using ::testing::ElementsAre;

TEST(Permissions, CodesParseExactlyAndUnknownTextsAreNamed) {
    // The round trip also proves the codes distinct: if two permissions shared a text, one of them
    // would parse to the other.
    for (const auto p : all_permissions()) EXPECT_EQ(parse_permission(code(p)), p);
    EXPECT_EQ(code(all_permissions().front()), "devices:read");
    EXPECT_EQ(code(all_permissions().back()), "server:config:update");
    // Near misses of a real code: changed case, a trailing space, a bare category and no text.
    // Parsing neither trims nor folds case.
    for (const char* text : {"Devices:read", "devices:read ", "devices", ""}) {
        try {
            parse_permission(text);
            FAIL() << text;
        } catch (const zav::DecodeError& e) {
            // The refused text is repeated unchanged, so the second case must keep its trailing
            // space in the message.
            EXPECT_EQ(e.message(), std::string("unknown permission: ") + text);
        }
    }
    EXPECT_EQ(fmt::format("{}", Permission::journal_read), "journal:read");
}

TEST(Permissions, CatalogueGroupsByCategoryInFirstAppearanceOrder) {
    const auto groups = permission_catalogue();
    std::vector<std::string_view> categories;
    std::size_t total = 0;
    for (const auto& g : groups) {
        categories.push_back(g.category);
        total += g.permissions.size();
    }
    EXPECT_THAT(categories, ElementsAre("devices", "facilities", "schedules", "scheduler", "readings", "archives",
                                        "users", "roles", "audit", "server"));
    // Together with the category list above, the total shows that grouping neither drops a
    // permission nor counts one twice.
    EXPECT_EQ(total, 26u);
    // Asserted before indexing, since the next line reads element 0. Group 8 is "audit", whose one
    // permission has a code starting with "journal".
    ASSERT_EQ(groups[8].permissions.size(), 1u);
    EXPECT_EQ(groups[8].permissions[0].key, Permission::journal_read);
    const auto json = write_permission_catalogue();
    // Only the two ends of the text are compared: the first entry fixes the key order inside a
    // group, the last one the closing brackets.
    EXPECT_THAT(
        json,
        ::testing::StartsWith(
            R"({"groups":[{"category":"devices","permissions":[{"key":"devices:read","category":"devices","description":"Просмотр приборов"},)"));
    EXPECT_THAT(
        json,
        ::testing::EndsWith(
            R"({"key":"server:config:update","category":"server","description":"Изменение конфигурации сервера"}]}]})"));
}

TEST(Permissions, BsonAndJsonArraysKeepOrderAndRepetitions) {
    // users_read appears twice and out of catalogue order, so sorting or removing duplicates would
    // fail the test.
    const std::vector<Permission> list{Permission::users_read, Permission::devices_read, Permission::users_read};
    EXPECT_EQ(permissions_to_json(list), R"(["users:read","devices:read","users:read"])");
    const auto array = permissions_to_bson(all_permissions());
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init(&it, array.get()));
    std::vector<std::string> codes;
    while (bson_iter_next(&it)) codes.emplace_back(bson_iter_utf8(&it, nullptr));
    // Must stop the test when it fails, because front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(codes.size(), 26u);
    EXPECT_EQ(codes.front(), "devices:read");
    EXPECT_EQ(codes.back(), "server:config:update");
}

// One date has no fraction and the other has 250 ms, so the JSON test covers both ways of writing
// a time. is_system keeps its default of false.
Role sample_role() {
    Role role;
    role.id = "5c1f4a38-6f0e-4d39-9b7e-2f4b8a9d0c11";
    role.name = "Оператор";
    role.description = "Чтение";
    role.permissions = {Permission::devices_read, Permission::readings_read};
    role.created_at = DateTime::parse("2025-01-02T03:04:05Z");
    role.updated_at = DateTime::parse("2025-01-02T03:04:05.250Z");
    return role;
}

TEST(RoleRecord, RoundTripsAndWritesJsonKeysInOrder) {
    const auto role = sample_role();
    EXPECT_EQ(role_from_bson(role_to_bson(role)), role);
    EXPECT_EQ(role_to_json(role),
              R"({"id":"5c1f4a38-6f0e-4d39-9b7e-2f4b8a9d0c11","name":"Оператор","description":"Чтение",)"
              R"("permissions":["devices:read","readings:read"],"is_system":false,)"
              R"("created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05.250Z"})");
    EXPECT_EQ(roles_to_json({}), "[]");
    // An absent description must leave the key out altogether, not write it as null.
    auto bare = role;
    bare.description.reset();
    EXPECT_EQ(role_to_json(bare).find("description"), std::string::npos);
}

TEST(RoleRecord, ReaderDefaultsAndRefusals) {
    using zav::db::Array;
    using zav::db::Doc;
    using zav::db::Null;
    const auto read = [](Doc doc) { return role_from_bson(zav::db::to_bson(doc)); };
    // Defaults: no permissions, not a system role; _id and unknown keys skipped; +00:00 read.
    const auto minimal = read(Doc{{"_id", 1},
                                  {"id", "r"},
                                  {"name", "n"},
                                  {"description", Null{}},
                                  {"x", true},
                                  {"created_at", "2025-01-02T03:04:05+00:00"},
                                  {"updated_at", "2025-01-02T03:04:05Z"}});
    EXPECT_TRUE(minimal.permissions.empty());
    EXPECT_FALSE(minimal.is_system);
    EXPECT_FALSE(minimal.description.has_value());

    // Most rows break more than one rule, which pins the order of reporting. The second row also
    // lacks its dates, yet the repeated name is what gets reported. A null permission list is
    // refused here, while token_claims_from_json reads null as an empty list.
    const std::pair<Doc, const char*> refused[] = {
        {Doc{{"id", "r"}, {"created_at", "2025-01-02T03:04:05Z"}}, "missing field `name`"},
        {Doc{{"id", "r"}, {"name", "a"}, {"name", "b"}}, "duplicate field `name`"},
        {Doc{{"id", "r"}, {"name", "n"}, {"permissions", Null{}}}, "invalid type: unit value, expected a sequence"},
        {Doc{{"id", "r"}, {"name", "n"}, {"permissions", Array{"devices:read", "Devices:read"}}},
         "unknown permission: Devices:read"},
        {Doc{{"id", "r"}, {"name", "n"}, {"created_at", zav::db::Date{0}}},
         "invalid type: map, expected an RFC 3339 formatted date and time string"},
    };
    for (const auto& [doc, message] : refused) {
        try {
            read(doc);
            FAIL() << message;
        } catch (const zav::DecodeError& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

TEST(UserRecord, RoundTripsWithNullDisplayNameAndNoRoleKey) {
    User user{"u1",
              "ivan",
              "$2b$12$hash",
              std::nullopt,
              DateTime::parse("2025-03-01T09:30:00Z"),
              DateTime::parse("2025-03-01T09:30:00.123456Z"),
              std::nullopt};
    // The two absent optionals are stored differently: display_name as an explicit null, role_id
    // as no key at all.
    const auto doc = user_to_bson(user);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "display_name"));
    EXPECT_TRUE(BSON_ITER_HOLDS_NULL(&it));
    EXPECT_FALSE(bson_iter_init_find(&it, doc.get(), "role_id"));
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "updated_at"));
    // The time is stored as text with its microseconds; a BSON date, which counts milliseconds,
    // would lose the last three digits.
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "2025-03-01T09:30:00.123456Z");
    EXPECT_EQ(user_from_bson(doc), user);
    // The second round trip sets both optionals, covering the branches that the first one left
    // empty.
    user.display_name = "Иван";
    user.role_id = "r1";
    EXPECT_EQ(user_from_bson(user_to_bson(user)), user);

    using zav::db::Doc;
    try {
        // Several fields are missing besides the username, so this also fixes which one is named
        // first.
        user_from_bson(zav::db::to_bson(Doc{{"id", "u"}}));
        FAIL();
    } catch (const zav::DecodeError& e) {
        EXPECT_EQ(e.message(), "missing field `username`");
    }
}

}  // namespace
}  // namespace zav::auth
