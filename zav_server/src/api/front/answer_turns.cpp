// The answers' share of the clients' cap taken in turn by owner: whose each answer is, and the
// answer closed for a newcomer when answers hold more than their share.

#include "api/front/answer_turns.hpp"
#include "api/front/connection.hpp"

#include <algorithm>
#include <vector>

namespace zav::api::front {

namespace {

// Both phases count as answers; the counting in count_answer_locked and the gathering in
// answer_victim use this one test, so they agree on what an answer is.
bool is_answer(Phase phase) { return phase == Phase::answer || phase == Phase::surplus_answer; }

// How a reader takes its answer, the first to give way first (answer_to_close's order).
enum class Reading { stopped, queued, not_written, taking };

Reading reading_of(const AnswerSeat& seat, const AnswerHoldings& holdings, AnswerSeat::Clock::time_point now) {
    // Tested before the bytes taken: a full socket idle for `stalled_after` counts as stopped even
    // when `taken` is 0.
    if (seat.full && now - seat.took_at >= holdings.stalled_after) return Reading::stopped;
    if (seat.taken == 0) return seat.queued ? Reading::queued : Reading::not_written;
    return Reading::taking;
}

// Whether `a` gives way before `b`, as of `now` (answer_to_close's order).
bool slower_reader(const AnswerSeat& a, const AnswerSeat& b, const AnswerHoldings& holdings,
                   AnswerSeat::Clock::time_point now) {
    const auto reading_a = reading_of(a, holdings, now), reading_b = reading_of(b, holdings, now);
    if (reading_a != reading_b) return reading_a < reading_b;
    // The other two kinds have taken nothing, so only age tells them apart.
    if (reading_a == Reading::stopped || reading_a == Reading::taking) {
        const auto seconds = [now](const AnswerSeat& s) {
            // The floor of 1 ms keeps an answer begun just now from making the other's product
            // zero.
            return std::max(std::chrono::duration<double>(now - s.since).count(), 1e-3);
        };
        // The paces are compared by cross-multiplying, without a division: 1000 bytes in 10 s
        // against 300 in 2 s gives 2000 < 3000, so the first is slower.
        const auto pace_a = static_cast<double>(a.taken) * seconds(b);
        const auto pace_b = static_cast<double>(b.taken) * seconds(a);
        if (pace_a != pace_b) return pace_a < pace_b;
    }
    return a.since < b.since;
}

}  // namespace

std::optional<std::size_t> answer_to_close(std::span<const AnswerSeat> seats, const AnswerHoldings& holdings,
                                           AnswerSeat::Clock::time_point now) {
    if (holdings.answers == 0 || holdings.owners == 0) return std::nullopt;
    // Whole places only: a share of 4 over 3 owners gives 1, and 2 over 5 gives 0, raised to 1.
    // The return above keeps the divisor from being zero.
    const auto turn = std::max<std::size_t>(1, holdings.share / holdings.owners);
    std::size_t most = 0;
    bool within_turn_waits = false;
    for (const auto& seat : seats) {
        // Seats that may not be closed count here too, so their owner can still set `past_turn`.
        most = std::max(most, seat.holds);
        within_turn_waits = within_turn_waits || (seat.surplus && seat.holds <= turn);
    }
    const bool past_turn = most > turn;
    const bool over_share = holdings.answers > holdings.share;
    // With a share of 4, one owner holding 5 and another holding 1 begun past the share, the turn
    // is 2 and 6 answers exceed 4: the first owner's kept answers may go too.
    const bool kept_go = past_turn && within_turn_waits && over_share;
    const auto may_go = [&](const AnswerSeat& seat) {
        return past_turn ? seat.holds > turn && (seat.surplus || kept_go) : seat.surplus || over_share;
    };
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < seats.size(); ++i) {
        const auto& seat = seats[i];
        if (!may_go(seat) || !seat.closable) continue;
        if (victim) {
            const auto& chosen = seats[*victim];
            if (seat.holds < chosen.holds) continue;
            // An equal seat does not replace the chosen one, so the first seat wins a full tie.
            if (seat.holds == chosen.holds && !slower_reader(seat, chosen, holdings, now)) continue;
        }
        victim = i;
    }
    // Relies on the order of Reading: stopped and queued come before not_written and go without
    // waiting for any grace.
    if (!victim || reading_of(seats[*victim], holdings, now) < Reading::not_written) return victim;
    const auto& chosen = seats[*victim];
    for (const auto& seat : seats) {
        if (seat.in_grace && seat.queued && seat.holds >= chosen.holds && may_go(seat)) return std::nullopt;
    }
    return victim;
}

void Registry::own(Connection& c, const std::string& owner) {
    std::lock_guard lock(c.shard.mutex);
    if (c.owner == owner) return;
    // Counted out under the old owner before the name changes, then in under the new one;
    // otherwise the wrong owner's count would drop.
    count_answer_locked(c, -1);
    c.owner = owner;
    count_answer_locked(c, 1);
}

// Only the sign of `change` matters. The phase is read as it stands, so an answer must be counted
// out before it leaves its answer phase, and in after it enters one.
void Registry::count_answer_locked(const Connection& c, int change) {
    if (!is_answer(c.phase)) return;
    std::lock_guard kept(kept_mutex_);
    if (change > 0) {
        ++answer_owners_[c.owner];
        ++answers_;
        return;
    }
    const auto held = answer_owners_.find(c.owner);
    if (held == answer_owners_.end()) return;
    --answers_;
    // An owner at zero must go, as the map's size is the number of owners that divides the share
    // into turns.
    if (--held->second == 0) answer_owners_.erase(held);
}

Connection* Registry::answer_victim(const std::function<bool(Connection&)>& within_grace) {
    // Held to the end, so that the owners' counts and the total stay the same throughout the
    // choice.
    std::lock_guard kept(kept_mutex_);
    if (answers_ == 0) return nullptr;
    const auto holds_of = [&](const Connection& c) {
        const auto found = answer_owners_.find(c.owner);
        return found == answer_owners_.end() ? std::size_t{0} : found->second;
    };
    std::vector<AnswerSeat> seats;
    // Filled in step with `seats`, so the index chosen there finds its connection here.
    std::vector<Connection*> answers;
    seats.reserve(answers_);
    answers.reserve(answers_);
    for (auto& shard : shards_) {
        for (auto& c : shard->sending) {
            if (!is_answer(c.phase)) continue;
            const auto taken = c.socket().written() - c.written_at;
            const bool graced = within_grace(c);
            // A request whose work has begun is neither closable nor in grace, so it is never
            // closed nor waited for.
            seats.push_back({.holds = holds_of(c),
                             .surplus = c.phase == Phase::surplus_answer,
                             .closable = !c.begun && !graced,
                             .in_grace = !c.begun && graced,
                             .queued = c.waits_turn,
                             .taken = taken,
                             .full = c.socket().full(),
                             .since = c.since,
                             .took_at = taken == 0 ? c.since : c.socket().wrote_at()});
            answers.push_back(&c);
        }
    }
    // The start grace also serves as the time after which a full socket's reader counts as
    // stopped.
    const AnswerHoldings holdings{.share = share_of(limits_.shares.answers_percent),
                                  .owners = answer_owners_.size(),
                                  .answers = answers_,
                                  .stalled_after = limits_.start_grace};
    const auto victim = answer_to_close(seats, holdings, Clock::now());
    return victim ? answers[*victim] : nullptr;
}

}  // namespace zav::api::front
