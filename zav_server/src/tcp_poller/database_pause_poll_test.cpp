// A database that pauses during a poll loses no reading the poll read: the test server is
// frozen (SIGSTOP: connections stay open, nothing answers) or stopped and started again
// (its data kept in a file) for 5 to 30 s, early, midway or late in regular and interactive
// polls of a Karat-307, a TV7, an SKS-3 and a TSRV-024 simulator, and the readings stored
// are compared one by one with those of the same poll against a database that stays up;
// so are the archive-status marks and the poll's own count of what it stored.
// The pause starts when the meter has seen a given number of requests, so it falls at the
// same point of the poll however slow the machine is. Every length, point and way for
// every model and poll kind is run by the load program zav_database_pause_load (bench/).

#include "tcp_poller/database_pause_test_support.hpp"

#include "db/test_wire_proxy.hpp"

#include <gtest/gtest.h>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using namespace database_pause;

struct Case {
    const char* model;
    PollKind kind;
    Pause pause;
    const char* point;              // the pause's place in the poll, for the name
    std::size_t expected_readings;  // what the poll stores with the database up
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.model << " " << kind_name(c.kind) << " " << way_name(c.pause.way) << " " << c.point;
}

// Requests of the polls with the database up: Karat-307 211 (interactive 213), TV7 155,
// SKS-3 125, TSRV-024 174 (on a loaded machine a TSRV-024 poll made 161: a late pause keeps
// a margin before the end).
const Case cases[] = {
    {"karat307", PollKind::regular, {Way::stop, 105, 15s}, "middle", 201},
    {"karat307", PollKind::interactive, {Way::freeze, 105, 30s}, "middle", 201},
    {"tv7", PollKind::interactive, {Way::freeze, 15, 20s}, "early", 76},
    {"tv7", PollKind::regular, {Way::stop, 130, 5s}, "late", 76},
    {"sks3", PollKind::regular, {Way::freeze, 105, 20s}, "late", 121},
    {"sks3", PollKind::interactive, {Way::stop, 10, 30s}, "early", 121},
    {"tsrv024", PollKind::regular, {Way::freeze, 140, 20s}, "late", 37},
    {"tsrv024", PollKind::interactive, {Way::stop, 90, 20s}, "middle", 37},
};

class DatabasePause : public ::testing::TestWithParam<Case> {};

// At most the first `n` lines of `lines`, one a line.
std::string first_lines(const std::vector<std::string>& lines, std::size_t n = 10) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < n; ++i) out += "\n  " + lines[i];
    if (lines.size() > n) out += "\n  ...";
    return out;
}

TEST_P(DatabasePause, EveryReadingOfThePollIsStored) {
    const auto& c = GetParam();
    const auto [ref, run] = reference_and_pause(model(c.model), c.kind, c.pause);
    ASSERT_EQ(ref.readings.size(), c.expected_readings) << "the poll without the pause" << first_lines(ref.readings);
    ASSERT_TRUE(run.paused) << "the poll ended before the database paused (request " << c.pause.at_request << " of "
                            << ref.requests << ")";
    const auto diff = difference(ref.readings, run.stored);
    EXPECT_TRUE(diff.lost.empty()) << "lost " << diff.lost.size() << " of " << ref.readings.size() << " after a "
                                   << run.outage_seconds << "-s " << way_name(c.pause.way) << " at request "
                                   << run.paused_at << " of " << ref.requests << ":" << first_lines(diff.lost);
    EXPECT_TRUE(diff.unexpected.empty()) << "stored beside the poll without the pause:" << first_lines(diff.unexpected);
    const auto marks = difference(ref.marks, run.marks);
    EXPECT_TRUE(marks.lost.empty()) << "archive-status marks lost: " << marks.lost.size() << " of " << ref.marks.size()
                                    << first_lines(marks.lost);
    EXPECT_TRUE(marks.unexpected.empty())
        << "archive-status marks beside the poll without the pause:" << first_lines(marks.unexpected);
    // The poll counts what it stored as the poll without the pause does.
    EXPECT_FALSE(ref.outcome.empty());
    EXPECT_EQ(run.outcome, ref.outcome);
}

INSTANTIATE_TEST_SUITE_P(Polls, DatabasePause, ::testing::ValuesIn(cases), [](const auto& info) {
    const Case& c = info.param;
    return std::string(c.model) + "_" + kind_name(c.kind) + "_" + way_name(c.pause.way) + "_" + c.point + "_" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.pause.length).count()) + "s";
});

// The database answers as a replica set does during a failover or an election, or a server
// while it shuts down (a MongoDB-wire proxy in front of the test server gives the answers),
// once and twice in a row to the save of the current reading of an interactive poll, and
// twice (a shutdown's answer, a write concern's time-out) to its archive-status mark. Each is tried again under the retry: the reading is
// stored once and marked, and the poll counts it as the poll without the answers does.
// Where the answer is a write concern's error, the write is also applied before it is
// answered.
TEST(DatabasePassingAnswers, TheCurrentReadingOfAnInteractivePollIsStoredOnce) {
    const driver::FixedDriverNow now(fixed_now());
    auto current = model("karat307");
    current.types = {PollDataType::Current};
    db::testing::WireProxy proxy(db::testing::test_server_uri());
    db::testing::TestDatabase t("poll_passing", proxy.uri());
    // What one device's poll leaves: its readings and marks without the device, and its outcome.
    const auto left_by = [&](const Uuid& device, const PollRun& run) {
        const auto id = device.to_string();
        std::vector<std::string> out;
        for (auto line : stored_readings(t)) {
            if (line.starts_with(id)) out.push_back(line.substr(id.size()));
        }
        for (auto line : stored_marks(t)) {
            if (line.starts_with(id)) out.push_back("mark" + line.substr(id.size()));
        }
        out.push_back(run.outcome);
        return out;
    };
    const auto first = Uuid::new_v4();
    const auto expected = left_by(first, poll_once(current, PollKind::interactive, t, first));
    ASSERT_EQ(expected.size(), 3u) << ::testing::PrintToString(expected);
    EXPECT_EQ(expected.back(), "получено показаний: 1");
    for (const auto& answer : db::testing::passing_answers()) {
        const bool write_concern = answer.reply.find("writeConcernError") != std::string::npos;
        for (const char* collection : {"readings", "archive_status"}) {
            for (const bool applied : {false, true}) {
                if (applied && !write_concern) continue;
                for (const int times : {1, 2}) {
                    // The mark's retry is the reading's: twice, for an answer of each kind.
                    const std::string_view name = answer.name;
                    if (std::string_view(collection) == "archive_status" &&
                        (times == 1 || (name != "ShutdownInProgress" && name != "WriteConcernFailed")))
                        continue;
                    SCOPED_TRACE(
                        fmt::format("{} {} {} time(s){}", collection, answer.name, times, applied ? ", applied" : ""));
                    proxy.clear();
                    const auto given = proxy.given();
                    proxy.answer({answer.reply, times, "", collection, applied});
                    const auto device = Uuid::new_v4();
                    const auto run = poll_once(current, PollKind::interactive, t, device);
                    EXPECT_EQ(proxy.given(), given + times) << "the answers were not all given";
                    EXPECT_EQ(left_by(device, run), expected);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zav::tcp_poller
