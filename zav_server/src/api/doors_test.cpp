// Every door a client has (each method of the route table, each live command) names how it is
// admitted and what its cost grows with, and the table of doors in docs/architecture.md says the
// same, row for row: a door added without an admission, without what it grows with, or without
// its row, fails here.

#include "api/http_server.hpp"
#include "api/test_support.hpp"
#include "api/ws/command_doors.hpp"
#include "testing/source_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using testing::ApiHarness;

// The row of a door in the table of doors, as the code declares it.
std::string door_row(std::string_view door_name, const Door& door) {
    std::string kind(door_kind_name(door.kind));
    if (door.kind == DoorKind::body) kind += fmt::format(" ×{}", door.parsed_multiple);
    return fmt::format("| {} | {} | {} | {} |", door_name, kind, growth_name(door.grows), door.why);
}

// The lines of the table of doors: those of docs/architecture.md that begin "| `".
std::set<std::string> documented_rows() {
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/docs/architecture.md");
    EXPECT_TRUE(in) << "docs/architecture.md not found";
    std::set<std::string> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("| `")) rows.insert(line);
    }
    return rows;
}

struct NamedDoor {
    std::string name;  // "`GET /api/devices`", "`live subscribe`"
    Door door;
    bool reads_body = false;
    Method method = Method::get;
    Access::Kind access = Access::Kind::open;
};

std::vector<NamedDoor> every_door(const Router& router) {
    std::vector<NamedDoor> doors;
    for (const auto& route : router.routes()) {
        doors.push_back({fmt::format("`{} {}`", method_name(route.method), route.pattern), route.door, route.reads_body,
                         route.method, route.access.kind});
    }
    for (std::size_t i = 0; i < ws::command_doors.size(); ++i)
        doors.push_back({fmt::format("`live {}`", ws_client_message_names[i]), ws::command_doors[i]});
    return doors;
}

TEST(Doors, EveryDoorNamesItsAdmissionAndItFitsTheDoor) {
    ApiHarness api("doors");
    const auto doors = every_door(api.router());
    ASSERT_GT(doors.size(), ws::command_doors.size());
    for (const auto& d : doors) {
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(d.door.declared()) << "a door without its admission";
        EXPECT_NE(d.door.grows, Growth::undeclared) << "a door that does not name what its cost grows with";
        EXPECT_FALSE(d.door.why.empty());
        // A body's door bounds what its parsed form takes, so it is one that reads a body; the
        // front takes that room where the token grants the route's permission, the only bodies
        // whose handler runs, so such a door needs one.
        if (d.door.kind == DoorKind::body) {
            EXPECT_TRUE(d.reads_body);
            EXPECT_GT(d.door.parsed_multiple, 0u);
            EXPECT_EQ(d.access, Access::Kind::permission);
        }
        // A list answer is what a GET gives.
        if (d.door.kind == DoorKind::list) {
            EXPECT_EQ(d.method, Method::get);
        }
    }
}

TEST(Doors, TheTableOfDoorsHasEveryDoorsRowAndNoOther) {
    ApiHarness api("doors_table");
    const auto documented = documented_rows();
    std::set<std::string> declared;
    std::string missing;
    for (const auto& d : every_door(api.router())) {
        const auto row = door_row(d.name, d.door);
        declared.insert(row);
        if (!documented.contains(row)) missing += row + "\n";
    }
    EXPECT_EQ(missing, "") << "rows the table of doors in docs/architecture.md lacks or words otherwise";
    std::string stale;
    for (const auto& row : documented) {
        if (!declared.contains(row) &&
            (row.starts_with("| `GET ") || row.starts_with("| `POST ") || row.starts_with("| `PUT ") ||
             row.starts_with("| `PATCH ") || row.starts_with("| `DELETE ") || row.starts_with("| `live ")))
            stale += row + "\n";
    }
    EXPECT_EQ(stale, "") << "rows of the table of doors that no door declares";
}

// The largest request of the route table, its body and parsed form, is what the client budget's
// operators' part and an account's least share must hold: an import's 16 MiB and twice that.
// A budget whose part (or a share set) is smaller would never take it: the server does not start,
// and says the least budget that would.
TEST(Doors, TheBudgetHoldsTheLargestDoorsRequestOrTheServerDoesNotStart) {
    ApiHarness api("doors_budget");
    constexpr std::size_t MiB = 1024 * 1024;
    const auto largest = api.router().largest_request_room();
    EXPECT_EQ(largest, import_body_limit * (1 + import_parsed_multiple));
    struct Case {
        const char* what;
        std::size_t total, open, account;
        std::string fault;  // a part of the error, or empty where it starts
        std::size_t share;  // an account's share where it starts
    };
    const std::vector<Case> cases{
        {"the default budget: a third of the operators' part is less than one import", 128 * MiB, 0, 0, "", 48 * MiB},
        {"a budget whose operators' third passes it", 240 * MiB, 0, 0, "", 60 * MiB},
        {"the least budget with the open part a quarter", 64 * MiB, 0, 0, "", 48 * MiB},
        {"one mebibyte less", 63 * MiB, 0, 0, "Задайте ZAV_CLIENT_MEMORY_MIB не меньше 64 МиБ", 0},
        {"an open part set", 53 * MiB, 6 * MiB, 0, "(47 МиБ: ZAV_CLIENT_MEMORY_MIB 53 МиБ без 6 МиБ", 0},
        {"the least budget beside that open part", 54 * MiB, 6 * MiB, 0, "", 48 * MiB},
        {"an account's share set below it", 128 * MiB, 0, 32 * MiB, "Доля памяти одной учётной записи (32 МиБ)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerLimits limits;
        limits.client_memory = c.total;
        limits.open_client_memory = c.open;
        limits.account_client_memory = c.account;
        const auto fault = client_memory_fault(limits, largest);
        if (c.fault.empty()) {
            EXPECT_EQ(fault, "");
            EXPECT_EQ(client_parts(limits, largest).account, c.share);
        } else {
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        }
    }
}

}  // namespace
}  // namespace zav::api
