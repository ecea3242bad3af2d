// The answer closed for a newcomer at the clients' cap, in turn by owner: of owners past their
// turn while one is, else (each owner holding one) any; of the owners holding the most, the
// slowest reader; never one whose work has begun or within its start grace.

#include "api/front/answer_turns.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zav::api::front {
namespace {

using Clock = AnswerSeat::Clock;
using std::chrono::milliseconds;

// How a seat's client takes its answer: not yet written to (its handler at work), taking it
// (bytes taken 10 ms ago), or stopped (nothing taken for 5 s).
enum class Reader { not_written, taking, stopped };

// One answer of a row: its owner (a letter), begun past the share or kept, its reader, when it
// began (ms after the row's start; the row looks 10 s after it), and whether it may be closed.
struct Seat {
    char owner;
    bool surplus;
    Reader reader;
    int began_ms;
    bool closable = true;
};

struct Case {
    const char* name;
    std::size_t share;
    std::vector<Seat> seats;
    std::optional<std::size_t> closed;  // the seat closed; none: every one stays
};

// The choice over `seats`, the owners' holdings counted from them.
std::optional<std::size_t> choose(std::size_t share, const std::vector<Seat>& seats) {
    const auto start = Clock::time_point(std::chrono::hours(1));
    const auto now = start + std::chrono::seconds(10);
    std::map<char, std::size_t> holds;
    for (const auto& seat : seats) ++holds[seat.owner];
    std::vector<AnswerSeat> answers;
    for (const auto& seat : seats) {
        const auto since = start + milliseconds(seat.began_ms);
        AnswerSeat answer{.holds = holds[seat.owner],
                          .surplus = seat.surplus,
                          .closable = seat.closable,
                          .since = since};
        if (seat.reader != Reader::not_written) {
            answer.taken = 1024 * 1024;
            answer.took_at = now - (seat.reader == Reader::taking ? milliseconds(10) : std::chrono::seconds(5));
        }
        answers.push_back(answer);
    }
    return answer_to_close(answers, {.share = share, .owners = holds.size(), .answers = seats.size()}, now);
}

constexpr auto kept = false, surplus = true;
constexpr auto waits = Reader::not_written, reads = Reader::taking, stopped = Reader::stopped;

TEST(AnswerTurns, TheOwnersHoldingMostGiveWayTheirSlowestReaderFirstAndANewcomerKeepsItsPlace) {
    const std::vector<Case> cases{
        {"every owner holds one: the oldest goes, not the newcomer past the share",
         2,
         {{'a', kept, waits, 0}, {'b', kept, waits, 1000}, {'c', surplus, waits, 9000}},
         0},
        {"every owner holds one: an operator's list being read stays, one not yet written goes",
         2,
         {{'o', kept, reads, 0}, {'a', kept, waits, 2000}, {'b', surplus, waits, 3000}},
         1},
        {"every owner holds one: a reader that stopped goes before one not yet written",
         2,
         {{'a', kept, waits, 0}, {'b', kept, reads, 1000}, {'c', surplus, stopped, 5000}},
         2},
        {"more owners than places: five owners holding one each at two places, the oldest",
         2,
         {{'a', kept, waits, 3000},
          {'b', kept, waits, 1000},
          {'c', surplus, waits, 4000},
          {'d', surplus, waits, 500},
          {'e', surplus, waits, 2000}},
         3},
        {"ties: readers alike, begun together, the first seat",
         1,
         {{'a', kept, waits, 1000}, {'b', surplus, waits, 1000}},
         0},
        {"ties between owners holding the most: the older of either, never the within-turn owner's",
         4,
         {{'c', surplus, waits, 500},
          {'a', kept, waits, 2000},
          {'a', kept, waits, 2100},
          {'b', kept, waits, 1500},
          {'b', kept, waits, 1600},
          {'a', surplus, waits, 5000},
          {'b', surplus, waits, 4000}},
         3},
        {"an owner past its turn: its stopped reader, not the older answer of an owner within its turn",
         4,
         {{'b', surplus, waits, 0},
          {'a', kept, waits, 100},
          {'a', kept, reads, 200},
          {'a', kept, stopped, 300},
          {'a', kept, waits, 400},
          {'a', surplus, waits, 500}},
         3},
        {"one owner alone past the share: its surplus goes, its kept stay however slow",
         2,
         {{'a', kept, stopped, 0}, {'a', kept, waits, 100}, {'a', surplus, reads, 200}},
         2},
        {"within the share, each owner holding one: none goes",
         4,
         {{'a', kept, stopped, 0}, {'b', kept, waits, 0}},
         {}},
        {"every owner holds one: one whose work began and one within its grace stay",
         1,
         {{'a', kept, waits, 0, false}, {'b', surplus, stopped, 100, false}, {'c', surplus, waits, 9000}},
         2},
        {"only answers whose work began: none goes",
         1,
         {{'a', kept, stopped, 0, false}, {'b', surplus, waits, 100, false}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose(c.share, c.seats), c.closed);
    }
}

}  // namespace
}  // namespace zav::api::front
