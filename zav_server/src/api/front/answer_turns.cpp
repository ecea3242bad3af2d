// The answers' share of the clients' cap taken in turn by owner: whose each answer is, and the
// answer closed for a newcomer when answers hold more than their share.

#include "api/front/connection.hpp"

#include <algorithm>

namespace zav::api::front {

namespace {

bool is_answer(Phase phase) { return phase == Phase::answer || phase == Phase::surplus_answer; }

// Whether `a` reads its answer more slowly than `b`, as of `now`: of those writing, the fewest
// bytes taken for the time since it entered its phase; one not yet writing (its handler still
// at work, or its head not yet out) after every one writing, the oldest first.
bool slower_reader(Connection& a, Connection& b, Clock::time_point now) {
    const auto taken_a = a.socket().written() - a.written_at;
    const auto taken_b = b.socket().written() - b.written_at;
    if ((taken_a == 0) != (taken_b == 0)) return taken_b == 0;
    if (taken_a == 0) return a.since < b.since;
    const auto seconds = [now](const Connection& c) {
        return std::max(std::chrono::duration<double>(now - c.since).count(), 1e-3);
    };
    return static_cast<double>(taken_a) * seconds(b) < static_cast<double>(taken_b) * seconds(a);
}

}  // namespace

void Registry::own(Connection& c, const std::string& owner) {
    std::lock_guard lock(c.shard.mutex);
    if (c.owner == owner) return;
    count_answer_locked(c, -1);
    c.owner = owner;
    count_answer_locked(c, 1);
}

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
    if (--held->second == 0) answer_owners_.erase(held);
}

Connection* Registry::answer_victim(const std::function<bool(Connection&)>& within_grace) {
    std::lock_guard kept(kept_mutex_);
    if (answers_ == 0) return nullptr;
    const auto share = share_of(limits_.shares.answers_percent);
    // An owner's turn: the share over the owners holding answers. While one holds more, the
    // others' answers stay, and its own go: those past the share, and its kept ones too once
    // an owner within its turn has one past the share.
    const auto turn = std::max<std::size_t>(1, share / answer_owners_.size());
    std::size_t most = 0;
    for (const auto& [owner, held] : answer_owners_) most = std::max(most, held);
    const bool past_turn = most > turn;
    const auto holds_of = [&](const Connection& c) {
        const auto found = answer_owners_.find(c.owner);
        return found == answer_owners_.end() ? std::size_t{0} : found->second;
    };
    // A kept answer of an owner past its turn goes only for an owner within its turn whose
    // answer came past the share: one owner's answers alone keep their places as before.
    bool within_turn_waits = false;
    for (auto& shard : shards_)
        for (auto& c : shard->sending)
            within_turn_waits = within_turn_waits || (c.phase == Phase::surplus_answer && holds_of(c) <= turn);
    const bool kept_go = past_turn && within_turn_waits && answers_ > share;
    const auto now = Clock::now();
    Connection* victim = nullptr;
    std::size_t victim_holds = 0;
    for (auto& shard : shards_) {
        for (auto& c : shard->sending) {
            if (!is_answer(c.phase)) continue;
            const auto holds = holds_of(c);
            const bool closable =
                c.phase == Phase::surplus_answer ? !past_turn || holds > turn : kept_go && holds > turn;
            if (!closable || holds < victim_holds) continue;
            if (victim != nullptr && holds == victim_holds && !slower_reader(c, *victim, now)) continue;
            if (within_grace(c)) continue;
            victim = &c;
            victim_holds = holds;
        }
    }
    return victim;
}

}  // namespace zav::api::front
