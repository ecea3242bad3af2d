// The answer closed for a newcomer at the clients' cap, in turn by owner: of owners past their
// turn while one is, else (each owner holding one) any; of the owners holding the most, a reader
// that stopped, then a request still waiting for its turn in a queue (a login waiting for its
// hash), then one whose handler is at work, then the slowest reader; never one whose work has
// begun or within its start grace.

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

// How a seat's client takes its answer: not yet written to (its handler at work, or its work
// waiting for its turn in a queue), taking it (bytes taken 10 ms ago), stopped (its socket full,
// nothing taken for 5 s), or waiting for its handler's next bytes (nothing taken for 5 s, its
// socket not full: the server's own pause).
enum class Reader { not_written, queued, taking, stopped, paused };

// One answer of a row: its owner (a letter), begun past the share or kept, its reader, when it
// began (ms after the row's start; the row looks 10 s after it), and whether it may be closed:
// yes, not until its start grace ends, or never (its work has begun).
enum class Hold { closable, grace, begun };

struct Seat {
    char owner;
    bool surplus;
    Reader reader;
    int began_ms;
    Hold hold = Hold::closable;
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
                          .closable = seat.hold == Hold::closable,
                          .in_grace = seat.hold == Hold::grace,
                          .queued = seat.reader == Reader::queued,
                          .since = since};
        if (seat.reader == Reader::taking || seat.reader == Reader::stopped || seat.reader == Reader::paused) {
            answer.taken = 1024 * 1024;
            answer.took_at = now - (seat.reader == Reader::taking ? milliseconds(10) : std::chrono::seconds(5));
            answer.full = seat.reader == Reader::stopped;
        }
        answers.push_back(answer);
    }
    return answer_to_close(answers, {.share = share, .owners = holds.size(), .answers = seats.size()}, now);
}

constexpr auto kept = false, surplus = true;
constexpr auto works = Reader::not_written, queued = Reader::queued, reads = Reader::taking, stopped = Reader::stopped,
               paused = Reader::paused;

// Rows of owners and turns: who may go, of owners past their turn or (each holding one) any.
const std::vector<Case> turn_rows{
    {"every owner holds one: the oldest goes, not the newcomer past the share",
     2,
     {{'a', kept, works, 0}, {'b', kept, works, 1000}, {'c', surplus, works, 9000}},
     0},
    {"every owner holds one: an operator's list being read stays, one not yet written goes",
     2,
     {{'o', kept, reads, 0}, {'a', kept, works, 2000}, {'b', surplus, works, 3000}},
     1},
    {"every owner holds one: a reader that stopped goes before one not yet written",
     2,
     {{'a', kept, works, 0}, {'b', kept, reads, 1000}, {'c', surplus, stopped, 5000}},
     2},
    {"more owners than places: five owners holding one each at two places, the oldest",
     2,
     {{'a', kept, works, 3000},
      {'b', kept, works, 1000},
      {'c', surplus, works, 4000},
      {'d', surplus, works, 500},
      {'e', surplus, works, 2000}},
     3},
    {"ties: readers alike, begun together, the first seat",
     1,
     {{'a', kept, works, 1000}, {'b', surplus, works, 1000}},
     0},
    {"ties between owners holding the most: the older of either, never the within-turn owner's",
     4,
     {{'c', surplus, works, 500},
      {'a', kept, works, 2000},
      {'a', kept, works, 2100},
      {'b', kept, works, 1500},
      {'b', kept, works, 1600},
      {'a', surplus, works, 5000},
      {'b', surplus, works, 4000}},
     3},
    {"an owner past its turn: its stopped reader, not the older answer of an owner within its turn",
     4,
     {{'b', surplus, works, 0},
      {'a', kept, works, 100},
      {'a', kept, reads, 200},
      {'a', kept, stopped, 300},
      {'a', kept, works, 400},
      {'a', surplus, works, 500}},
     3},
    {"one owner alone past the share: its surplus goes, its kept stay however slow",
     2,
     {{'a', kept, stopped, 0}, {'a', kept, works, 100}, {'a', surplus, reads, 200}},
     2},
    {"within the share, each owner holding one: none goes", 4, {{'a', kept, stopped, 0}, {'b', kept, works, 0}}, {}},
    {"every owner holds one: one whose work began and one within its grace stay",
     1,
     {{'a', kept, works, 0, Hold::begun}, {'b', surplus, stopped, 100, Hold::grace}, {'c', surplus, works, 9000}},
     2},
    {"only answers whose work began: none goes",
     1,
     {{'a', kept, stopped, 0, Hold::begun}, {'b', surplus, works, 100, Hold::begun}},
     {}},
};

// Rows of what the answers are doing: a reader that stopped, a request still waiting for its
// turn in a queue (a login waiting for its hash), a handler at work, a reader taking its answer;
// and a waiting login within its grace, waited for rather than an answer at work or being read.
const std::vector<Case> kind_rows{
    {"every owner holds one: a login waiting for its hash goes before an older list at work",
     2,
     {{'o', kept, works, 0}, {'a', kept, queued, 2000}, {'b', surplus, queued, 9000}},
     1},
    {"the flood: among an operator's list and logins each of its own address, the oldest still queued",
     3,
     {{'o', surplus, works, 0},
      {'b', kept, works, 1000},
      {'c', kept, reads, 3000},
      {'d', surplus, queued, 6000},
      {'a', kept, queued, 2000},
      {'e', surplus, queued, 4000}},
     4},
    {"a reader that stopped goes before a login still queued",
     1,
     {{'a', kept, queued, 0}, {'b', surplus, stopped, 5000}},
     1},
    {"a list paused for its next page, its socket not full, is read: a login still queued goes first",
     1,
     {{'o', kept, paused, 0}, {'a', surplus, queued, 9000}},
     1},
    {"a reader that stopped, its socket full, goes before a list paused for its next page",
     1,
     {{'o', kept, paused, 0}, {'a', surplus, stopped, 5000}},
     1},
    {"a login still queued goes before an answer being read",
     1,
     {{'o', kept, reads, 0}, {'a', surplus, queued, 9000}},
     1},
    {"ties: queued logins begun together, the first seat",
     1,
     {{'a', kept, queued, 1000}, {'b', surplus, queued, 1000}},
     0},
    {"a queued login within its grace is waited for: none goes, the list at work stays",
     1,
     {{'o', kept, works, 0}, {'a', surplus, queued, 9000, Hold::grace}},
     {}},
    {"a queued login within its grace is waited for: a list being read stays too",
     1,
     {{'o', kept, reads, 0}, {'a', surplus, queued, 9000, Hold::grace}},
     {}},
    {"a reader that stopped goes at once, though a queued login is within its grace",
     1,
     {{'o', kept, stopped, 0}, {'a', surplus, queued, 9000, Hold::grace}},
     0},
    {"a list at work goes when the login in its grace is of an owner holding fewer",
     2,
     {{'o', kept, works, 0}, {'o', kept, works, 100}, {'a', surplus, queued, 9000, Hold::grace}},
     0},
    {"a login waiting for its hash beside a change whose work has begun: the login, never the change",
     1,
     {{'o', kept, works, 0, Hold::begun}, {'a', surplus, queued, 9000}},
     1},
    {"a request whose work has begun is not waited for: the list at work goes",
     1,
     {{'o', kept, works, 0}, {'a', surplus, works, 9000, Hold::begun}},
     0},
    {"the owner holding most first: its list at work goes, not a queued login of an owner holding one",
     2,
     {{'o', kept, works, 0}, {'o', kept, works, 100}, {'a', surplus, queued, 9000}},
     0},
};

void expect_choices(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose(c.share, c.seats), c.closed);
    }
}

TEST(AnswerTurns, TheOwnersHoldingMostGiveWayTheirSlowestReaderFirstAndANewcomerKeepsItsPlace) {
    expect_choices(turn_rows);
}

TEST(AnswerTurns, AWaitingLoginGivesWayBeforeAnAnswerAtWorkOrReadAndIsWaitedForWithinItsGrace) {
    expect_choices(kind_rows);
}

}  // namespace
}  // namespace zav::api::front
