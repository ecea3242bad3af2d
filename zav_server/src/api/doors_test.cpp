// Every door a client has (each method of the route table, each live command) names how it is
// admitted, and the table of doors in docs/architecture.md says the same, row for row: a door
// added without an admission, or without its row, fails here.

#include "api/test_support.hpp"
#include "api/ws/command_doors.hpp"
#include "testing/source_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zav::api {
namespace {

using testing::ApiHarness;

// The row of a door in the table of doors, as the code declares it.
std::string door_row(std::string_view door_name, const Door& door) {
    std::string kind(door_kind_name(door.kind));
    if (door.kind == DoorKind::body) kind += fmt::format(" ×{}", door.parsed_multiple);
    return fmt::format("| {} | {} | {} |", door_name, kind, door.why);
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
};

std::vector<NamedDoor> every_door(const Router& router) {
    std::vector<NamedDoor> doors;
    for (const auto& route : router.routes()) {
        doors.push_back({fmt::format("`{} {}`", method_name(route.method), route.pattern), route.door, route.reads_body,
                         route.method});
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
        EXPECT_FALSE(d.door.why.empty());
        // A body's door bounds what its parsed form takes, so it is one that reads a body.
        if (d.door.kind == DoorKind::body) {
            EXPECT_TRUE(d.reads_body);
            EXPECT_GT(d.door.parsed_multiple, 0u);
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

}  // namespace
}  // namespace zav::api
