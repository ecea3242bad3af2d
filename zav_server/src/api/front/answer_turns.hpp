#pragma once
// The choice of the answer closed for a newcomer at the clients' cap, in turn by owner, apart
// from the connections it is made over (Registry::answer_victim gathers them): which of the
// answers under way gives way, by their owners' holdings and their readers' pace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zav::api::front {

// One answer under way, as the choice sees it.
struct AnswerSeat {
    using Clock = std::chrono::steady_clock;
    std::size_t holds = 1;  // the answers its owner holds, this one among them
    bool surplus = false;   // begun while answers held their share
    // It may be closed: past its start grace, and no request whose work has begun.
    bool closable = true;
    // Not closable only until its start grace ends (no request whose work has begun).
    bool in_grace = false;
    // Its work waits for its turn in a shared queue (a password's hash), nothing of it stored.
    bool queued = false;
    std::uint64_t taken = 0;  // bytes the client has taken of it so far (0: not yet writing)
    // A write of it waits for its client: the socket is full of what the client has not taken.
    bool full = false;
    Clock::time_point since{};    // when it began
    Clock::time_point took_at{};  // when the client last took bytes of it
};

// The answers' share now and who holds it.
struct AnswerHoldings {
    std::size_t share = 0;    // places of the answers' share
    std::size_t owners = 0;   // owners holding answers
    std::size_t answers = 0;  // answers under way
    // A writer whose socket is full and whose client has taken nothing for this long has stopped
    // reading. One whose socket is not full waits for its own bytes (its handler's next page):
    // its client reads.
    std::chrono::milliseconds stalled_after{300};
};

// The answer of `seats` to close, as of `now`; none when none may go.
//
// An owner's turn is the share over the owners holding answers, at least one place. While an
// owner holds more than its turn, only the answers of owners past their turn go: one begun past
// the share, or a kept one while an owner within its turn has one past the share (one owner's
// answers alone keep their places); none of an owner within its turn. With every owner within
// its turn, which happens past the share only when the owners outnumber its places and each
// holds one, any answer may go while answers hold more than the share: the newcomer of an owner
// holding none keeps its place, and the one that gives way has held its own longer. Of those
// that may go, one of the owners holding the most, in this order:
//   1. a client that has stopped reading its answer, its socket full (the fewest bytes for its
//      time first);
//   2. a request whose work still waits for its turn in a shared queue (a login or a
//      registration waiting for its hash): closing it loses nothing, as it has stored nothing and
//      its place in the queue goes back unused, so it goes before any whose work is under way,
//      however young;
//   3. an answer not yet written, its handler at work (a list being read from the database);
//   4. an answer being read, or waiting for its handler's next bytes with its socket not full
//      (the fewest bytes for its time first).
// Ties within a kind: the one that has held its place longest, then the first seat. An answer of
// the last two kinds is not closed while a request of the second kind that may go, of an owner
// holding as many, is still within its start grace: none goes now, and the newcomer waits for
// that grace to end (at most the start grace), so that logins coming again and again, each
// closed as its grace ends, never leave an operator's list the only one to close.
std::optional<std::size_t> answer_to_close(std::span<const AnswerSeat> seats, const AnswerHoldings& holdings,
                                           AnswerSeat::Clock::time_point now);

}  // namespace zav::api::front
