/*
 * Runs the account and role lookups against a test database, then checks the joining of role names
 * on plain values without one. The first test must run prepare_database before its inserts, as it
 * creates neither a unique index nor the admin role itself.
 */
#include "db/accounts.hpp"

#include "db/prepare.hpp"
#include "db/test_database.hpp"

#include <gtest/gtest.h>

namespace zav::db {
namespace {

using testing::TestDatabase;

// Creation and update share one fixed time, so accounts differ only in the arguments.
auth::User user(std::string id, std::string name, std::optional<std::string> role = std::nullopt) {
    const auto now = DateTime::parse("2025-03-01T09:30:00Z");
    return auth::User{std::move(id), std::move(name), "$2b$12$x", std::nullopt, now, now, std::move(role)};
}

TEST(Accounts, LookupsMatchExactlyAndNamesAreUnique) {
    TestDatabase t("accounts");
    t.run(prepare_database(t.config()));
    t.run(insert_user(t.db(), user("u1", "Ivan")));
    EXPECT_EQ(t.run(find_user_by_username(t.db(), "Ivan"))->id, "u1");
    EXPECT_FALSE(t.run(find_user_by_username(t.db(), "ivan")).has_value());
    EXPECT_FALSE(t.run(find_user_by_username(t.db(), "Ivan ")).has_value());
    EXPECT_EQ(t.run(find_user_by_id(t.db(), "u1"))->username, "Ivan");
    try {
        t.run(insert_user(t.db(), user("u2", "Ivan")));
        // FAIL returns from the test, so the lines below run only after the duplicate was refused.
        FAIL() << "second Ivan stored";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_duplicate_key()) << e.what();
    }
    // Anna is stored after Ivan yet must come first, which shows the sorting; the count of two
    // shows that the refused account left nothing behind.
    t.run(insert_user(t.db(), user("u0", "Anna")));
    const auto users = t.run(find_all_users(t.db()));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].username, "Anna");

    const auto admin = t.run(find_role_by_name(t.db(), "admin"));
    ASSERT_TRUE(admin.has_value());
    EXPECT_EQ(t.run(find_role_by_id(t.db(), admin->id))->name, "admin");
    EXPECT_FALSE(t.run(find_role_by_name(t.db(), "Admin")).has_value());
}

TEST(Accounts, UserInfosCarryTheRoleNameWhereTheRoleExists) {
    auth::Role a;
    a.id = "r1";
    a.name = "first";
    auth::Role b = a;
    b.name = "second";  // same id: the later one wins
    const auto roles = roles_by_id({a, b});
    EXPECT_EQ(roles.at("r1"), "second");
    EXPECT_TRUE(roles_by_id({}).empty());
    // Three cases in turn: a known role, an id without a role, and no role at all. The second
    // keeps its id but gets no name.
    const auto infos = build_user_infos({user("u1", "a", "r1"), user("u2", "b", "gone"), user("u3", "c")}, roles);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].role_name, "second");
    EXPECT_EQ(infos[1].role_id, "gone");
    EXPECT_FALSE(infos[1].role_name.has_value());
    EXPECT_FALSE(infos[2].role_id.has_value());
    EXPECT_FALSE(infos[2].role_name.has_value());
}

}  // namespace
}  // namespace zav::db
