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
    std::uint64_t taken = 0;      // bytes the client has taken of it so far (0: not yet writing)
    Clock::time_point since{};    // when it began
    Clock::time_point took_at{};  // when the client last took bytes of it
};

// The answers' share now and who holds it.
struct AnswerHoldings {
    std::size_t share = 0;    // places of the answers' share
    std::size_t owners = 0;   // owners holding answers
    std::size_t answers = 0;  // answers under way
    // A writer whose client has taken nothing for this long has stopped reading.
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
// that may go, one of the owners holding the most, its slowest reader first: a client that
// has stopped reading (the fewest bytes for its time first), then an answer not yet written
// (its handler at work, the oldest first), then one being read (the fewest bytes for its time
// first); of readers alike, the one that has held its place longest, then the first seat.
std::optional<std::size_t> answer_to_close(std::span<const AnswerSeat> seats, const AnswerHoldings& holdings,
                                           AnswerSeat::Clock::time_point now);

}  // namespace zav::api::front
