#pragma once
// The waiting jobs of many owners for a fixed number of runners (threads), taken in the turn of
// the other shared places (async/owner_turn.hpp): the next job taken is the first waiting job of
// the owner with the fewest jobs running; of owners with as few, the one that has waited longest
// (from its oldest waiting job's push, or from its last job's taking when that came later); of
// one owner, the job pushed first first. So a newcomer's first job goes before the further jobs
// of every owner already running some, however many those pushed, and however few runners there
// are; and an owner whose jobs run for long takes no more runners while others wait.
//
// A job runs from pop() until done(). No bound of places: what an owner may have waiting is
// bounded where its work is admitted. No locking: the owner serialises the calls. Memory: a
// record for each owner with a job waiting or running, and its waiting jobs.
//
//     FewestRunningQueue<Job> queue;
//     queue.push("account-7", job);
//     auto [owner, next] = *queue.pop();   // the next in turn, counted as running
//     run(next); queue.done(owner);

#include "async/owner_turn.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zav::async {

template <class Job>
class FewestRunningQueue {
public:
    // Puts `job` behind `owner`'s waiting jobs.
    void push(const std::string& owner, Job job) {
        auto& record = owners_[owner];
        record.waiting.emplace_back(++count_, std::move(job));
        if (record.waiting.size() == 1) turns_.emplace(turn(record), owner);
    }

    // The next job in turn and its owner, counted as running until done(); none when none waits.
    std::optional<std::pair<std::string, Job>> pop() {
        if (turns_.empty()) return std::nullopt;
        auto owner = turns_.begin()->second;
        turns_.erase(turns_.begin());
        auto& record = owners_.at(owner);
        auto job = std::move(record.waiting.front().second);
        record.waiting.pop_front();
        ++record.running;
        record.taken = ++count_;
        if (!record.waiting.empty()) turns_.emplace(turn(record), owner);
        return std::pair{std::move(owner), std::move(job)};
    }

    // One of `owner`'s jobs taken by pop() has ended.
    void done(const std::string& owner) {
        const auto found = owners_.find(owner);
        if (found == owners_.end() || found->second.running == 0) return;
        auto& record = found->second;
        if (record.waiting.empty()) {
            if (--record.running == 0) owners_.erase(found);
            return;
        }
        turns_.erase(turn(record));
        --record.running;
        turns_.emplace(turn(record), owner);
    }

    bool empty() const noexcept { return turns_.empty(); }

private:
    struct Owner {
        std::size_t running = 0;
        std::uint64_t taken = 0;                            // its last taking's number
        std::deque<std::pair<std::uint64_t, Job>> waiting;  // by the number each was pushed as
    };
    static OwnerTurn turn(const Owner& record) {
        return OwnerTurn::of(record.running, record.waiting.front().first, record.taken);
    }

    std::unordered_map<std::string, Owner> owners_;
    std::map<OwnerTurn, std::string> turns_;  // the owners with a job waiting, the next first
    std::uint64_t count_ = 0;                 // the pushes and takings, numbered
};

}  // namespace zav::async
