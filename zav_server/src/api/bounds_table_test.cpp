// Every row of the table of bounds in docs/architecture.md names the tests that check it, and
// every test it names is one of the sources': a test renamed or removed, or a name mistyped in
// the table, fails here, as a door without its row fails Doors.*.

#include "testing/source_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zav::api {
namespace {

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "Suite.Name": two identifiers and a dot.
bool test_name(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != dot && !identifier_char(text[i])) return false;
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows of the table of bounds: the lines beginning "| " between its heading and the next
// heading, less its head.
std::vector<std::string> bounds_rows() {
    std::istringstream in(read_file(std::filesystem::path(ZAV_SOURCE_DIR) / "docs" / "architecture.md"));
    std::vector<std::string> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) inside = line == "## The table of bounds";
        if (inside && line.starts_with("| ")) rows.push_back(line);
    }
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

// The texts in backquotes of the row's last cell ("checked by") that name a test: "Suite.Name".
std::vector<std::string> named_tests(std::string_view row) {
    const auto end = row.find_last_of('|');
    const auto start = row.find_last_of('|', end - 1);
    const auto cell = row.substr(start + 1, end - start - 1);
    std::vector<std::string> names;
    for (auto open = cell.find('`'); open != std::string_view::npos; open = cell.find('`', open)) {
        const auto close = cell.find('`', open + 1);
        if (close == std::string_view::npos) break;
        const auto name = cell.substr(open + 1, close - open - 1);
        if (test_name(name)) names.emplace_back(name);
        open = close + 1;
    }
    return names;
}

// "Suite.Name" of every TEST, TEST_F and TEST_P in `text`, their arguments on one line or several.
void collect_tests(std::string_view text, std::set<std::string>& tests) {
    for (auto at = text.find("TEST"); at != std::string_view::npos; at = text.find("TEST", at + 4)) {
        if (at > 0 && identifier_char(text[at - 1])) continue;
        auto i = at + 4;
        if (text.substr(i, 2) == "_F" || text.substr(i, 2) == "_P") i += 2;
        if (i >= text.size() || text[i] != '(') continue;
        const auto word = [&]() {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            const auto begin = i;
            while (i < text.size() && identifier_char(text[i])) ++i;
            return std::string(text.substr(begin, i - begin));
        };
        ++i;
        const auto suite = word();
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (suite.empty() || i >= text.size() || text[i] != ',') continue;
        ++i;
        const auto name = word();
        if (!name.empty()) tests.insert(suite + "." + name);
    }
}

// Every test of the sources: the .cpp files under the root, less the build trees.
std::set<std::string> source_tests() {
    std::set<std::string> tests;
    const std::filesystem::path root(ZAV_SOURCE_DIR);
    for (const char* top : {"zav_server", "zav_common", "tools", "bench"}) {
        if (!std::filesystem::exists(root / top)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top)) {
            if (entry.is_regular_file() && entry.path().extension() == ".cpp")
                collect_tests(read_file(entry.path()), tests);
        }
    }
    return tests;
}

TEST(BoundsTable, EveryRowNamesTestsThatAreInTheSources) {
    const auto rows = bounds_rows();
    ASSERT_GT(rows.size(), 20u) << "the table of bounds not found in docs/architecture.md";
    const auto tests = source_tests();
    ASSERT_TRUE(tests.contains("BoundsTable.EveryRowNamesTestsThatAreInTheSources")) << "the sources not found";
    std::string unnamed;
    std::string missing;
    for (const auto& row : rows) {
        const auto names = named_tests(row);
        if (names.empty()) unnamed += row + "\n";
        for (const auto& name : names) {
            if (!tests.contains(name)) missing += name + "\n";
        }
    }
    EXPECT_EQ(unnamed, "") << "rows of the table of bounds that name no test";
    EXPECT_EQ(missing, "") << "tests the table of bounds names that the sources do not hold";
}

// The reading of the sources' tests, on the forms the sources write them in.
TEST(BoundsTable, TestsAreFoundInEachFormTheSourcesWriteThem) {
    std::set<std::string> tests;
    collect_tests(
        "TEST(A, B) {}\nTEST_F(Fixture,\n       LongName) {}\nTEST_P( P ,Q)\n"
        "MY_TEST(X, Y)\nTESTS(Z, W)\nTEST_X(V, U)\n// TEST(Doc, Line) counts too\nTEST(",
        tests);
    EXPECT_EQ(tests, (std::set<std::string>{"A.B", "Fixture.LongName", "P.Q", "Doc.Line"}));
    EXPECT_EQ(named_tests("| a | `B.C` | `X.Y`, `ServerLimits::max`, `api/a_test.cpp` and `Z.W` |"),
              (std::vector<std::string>{"X.Y", "Z.W"}));
}

}  // namespace
}  // namespace zav::api
