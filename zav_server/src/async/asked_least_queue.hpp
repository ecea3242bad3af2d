#pragma once
// The waiting work of many clients, their places bounded per client and in sum, taken by how
// little each client holds and has asked lately; past the sum a client holding no place still
// gets one.
//
// A client holds a place from reserve() until done(): first reserved (the caller may still be
// reading what the work needs), then waiting (push), then running (taken by pop). No locking:
// the owner serialises the calls.
//
// Asks. Each reserve() is an ask of its client, whether it gets a place or not. The last
// `remembered` asks are remembered; a client's asks are its among them.
//
// The turn. The next job taken is the first waiting job of the client holding the fewest places
// (reserved, waiting and running); of clients holding as many, the one with the fewest asks; of
// those, the one whose first waiting job was queued first. A client's own jobs go first in, first
// out. So a client with one login waiting goes before a flood's addresses holding many, and
// before those of a flood of many addresses each holding one that ask again as soon as they are
// answered or refused; clients alike are served in their order.
//
// Past the sum. reserve() of a client holding a place, with all `in_sum` places held, is
// refused (Refusal::sum). A client holding none takes the place of a waiting job, which gives
// way: of the clients with a job waiting, the one whose turn comes last (so the one holding the
// most places; of those holding as many, the one with the most asks, then the one whose first
// job was queued last); its job queued last. The newcomer counts as holding one place: where its
// own turn would come after that client's (every client with a job waiting holds one, with
// fewer asks, or as many and queued before), the newcomer is refused. A place reserved and not yet used, and a job running, never give way; with no job
// waiting the newcomer is refused.
//
// Memory: a record for each client holding a place, its waiting jobs, and the last `remembered`
// asks with a count for each client among them.
//
//     AskedLeastQueue<Job> queue({.per_client = 16, .in_sum = 128});
//     auto got = queue.reserve("10.0.0.7", [](const Job&) { return true; });
//     if (!got.held) refuse(got.refused);
//     if (got.gave_way) tell_it_gave_way(*got.gave_way);
//     queue.push("10.0.0.7", job);                 // uses the place reserved
//     auto [client, next] = *queue.pop();          // the next in turn
//     run(next); queue.done(client);               // the place is free again

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zav::async {

// Why a place was refused: the client holds `per_client` places, or all clients `in_sum`.
enum class PlaceRefusal { client, sum };

struct AskedLeastBounds {
    std::size_t per_client = 1;
    std::size_t in_sum = std::numeric_limits<std::size_t>::max();
    // The asks remembered (4,096 addresses of about 100 bytes at most).
    std::size_t remembered = 4096;
};

template <class Job>
class AskedLeastQueue {
public:
    explicit AskedLeastQueue(AskedLeastBounds bounds) : bounds_(bounds) {}

    const AskedLeastBounds& bounds() const noexcept { return bounds_; }

    struct Reserved {
        bool held = false;
        PlaceRefusal refused = PlaceRefusal::sum;  // when not held
        std::optional<Job> gave_way;               // the job whose place the client took
    };

    // An ask of `client`, and a place of it, taking a waiting job's past the sum as the top of this
    // file says. `claim(job)` is asked of the job that is to give way: false when it is leaving
    // already (its owner gives its place back itself), and then it is left out of its line and
    // the next looked for.
    template <class Claim>
    Reserved reserve(const std::string& client, Claim claim) {
        ask(client);
        Reserved out;
        if (held_ >= bounds_.in_sum) {
            if (places(client) != 0 || bounds_.per_client == 0) return out;
            out.gave_way = give_way(client, claim);
            if (!out.gave_way) return out;
        }
        if (bounds_.per_client == 0 || places(client) >= bounds_.per_client) {
            out.refused = PlaceRefusal::client;
            return out;
        }
        rekeyed(client, [](Client& held) { ++held.places; });
        ++held_;
        out.held = true;
        return out;
    }

    // Gives back a place reserved or taken (after its job ran, or when none came, or when its
    // job left before its turn).
    void done(const std::string& client) {
        const auto found = clients_.find(client);
        if (found == clients_.end() || found->second.places == 0) return;
        --held_;
        rekeyed(client, [](Client& held) { --held.places; });
        if (found->second.places == 0 && found->second.waiting.empty()) clients_.erase(found);
    }

    // Puts `job` in `client`'s line, on a place reserved before.
    void push(const std::string& client, Job job) {
        auto& held = clients_[client];
        held.waiting.emplace_back(++pushed_, std::move(job));
        if (held.waiting.size() == 1) turns_.emplace(key(client, held), client);
    }

    // The next job in turn and its client, whose place it keeps; none when nothing waits.
    std::optional<std::pair<std::string, Job>> pop() {
        if (turns_.empty()) return std::nullopt;
        auto client = turns_.begin()->second;
        turns_.erase(turns_.begin());
        auto found = clients_.find(client);
        auto& held = found->second;
        auto job = std::move(held.waiting.front().second);
        held.waiting.pop_front();
        if (!held.waiting.empty()) {
            turns_.emplace(key(client, held), client);
        } else if (held.places == 0) {
            clients_.erase(found);
        }
        return std::pair{std::move(client), std::move(job)};
    }

    // Takes `job` out of `client`'s line before its turn; its place stays held until done().
    // False when it is not waiting (taken by pop() already).
    bool remove(const std::string& client, const Job& job) {
        const auto found = clients_.find(client);
        if (found == clients_.end()) return false;
        auto& waiting = found->second.waiting;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->second != job) continue;
            leave_line(found, it);
            return true;
        }
        return false;
    }

    // The places `client` holds (reserved, waiting and running), and all clients together.
    std::size_t places(const std::string& client) const {
        const auto found = clients_.find(client);
        return found == clients_.end() ? 0 : found->second.places;
    }
    std::size_t held() const noexcept { return held_; }
    // The clients holding a place or a job waiting, and those with asks remembered.
    std::size_t clients() const noexcept { return clients_.size(); }
    std::size_t remembered() const noexcept { return asked_.size(); }
    bool empty() const noexcept { return turns_.empty(); }

private:
    using Line = std::deque<std::pair<std::uint64_t, Job>>;  // by the number each was pushed as
    struct Client {
        std::size_t places = 0;
        Line waiting;
    };
    using Clients = std::unordered_map<std::string, Client>;
    // A client's place in the turn: the fewer places, then the fewer asks, then its first waiting
    // job, the sooner.
    using Key = std::tuple<std::size_t, std::size_t, std::uint64_t>;
    Key key(const std::string& client, const Client& held) const {
        return {held.places, asks(client), held.waiting.front().first};
    }

    // Runs `change` on `client`'s record, moving it in the turn when a job of its waits.
    template <class Change>
    void rekeyed(const std::string& client, Change change) {
        auto& held = clients_[client];
        const bool waits = !held.waiting.empty();
        if (waits) turns_.erase(key(client, held));
        change(held);
        if (waits) turns_.emplace(key(client, held), client);
    }

    std::size_t asks(const std::string& client) const {
        const auto found = asked_.find(client);
        return found == asked_.end() ? 0 : found->second;
    }

    // Counts an ask of `client`, and forgets the oldest past `remembered`.
    void ask(const std::string& client) {
        recount(client, +1);
        asks_.push_back(client);
        if (asks_.size() <= bounds_.remembered) return;
        const auto oldest = std::move(asks_.front());
        asks_.pop_front();
        recount(oldest, -1);
    }

    // Changes the asks of `client` by one, moving it in the turn when a job of its waits.
    void recount(const std::string& client, int change) {
        const auto found = clients_.find(client);
        const bool waits = found != clients_.end() && !found->second.waiting.empty();
        if (waits) turns_.erase(key(client, found->second));
        auto& count = asked_[client];
        count = change > 0 ? count + 1 : count - 1;
        if (count == 0) asked_.erase(client);
        if (waits) turns_.emplace(key(client, found->second), client);
    }

    // Takes the waiting job at `it` out of its client's line, its place still held.
    void leave_line(typename Clients::iterator found, typename Line::iterator it) {
        auto& held = found->second;
        if (it == held.waiting.begin()) turns_.erase(key(found->first, held));
        held.waiting.erase(it);
        if (!held.waiting.empty()) {
            turns_.try_emplace(key(found->first, held), found->first);
        } else if (held.places == 0) {
            clients_.erase(found);
        }
    }

    // The job that gives way to `newcomer`, holding none, out of its line and its place given
    // back; none when the newcomer's turn would come last, or nothing waits.
    template <class Claim>
    std::optional<Job> give_way(const std::string& newcomer, Claim& claim) {
        for (;;) {
            if (turns_.empty()) return std::nullopt;
            const auto last = std::prev(turns_.end());
            const Key newcomers{1, asks(newcomer), pushed_ + 1};
            if (newcomers > last->first) return std::nullopt;
            const auto found = clients_.find(last->second);
            const auto newest = std::prev(found->second.waiting.end());
            auto job = std::move(newest->second);
            const bool claimed = claim(job);
            const std::string client = found->first;
            leave_line(found, newest);
            if (!claimed) continue;
            done(client);
            return job;
        }
    }

    AskedLeastBounds bounds_;
    Clients clients_;
    std::map<Key, std::string> turns_;                    // the clients with a job waiting, the next first
    std::deque<std::string> asks_;                        // the last `remembered` asks, the oldest first
    std::unordered_map<std::string, std::size_t> asked_;  // each client's among them
    std::size_t held_ = 0;
    std::uint64_t pushed_ = 0;
};

}  // namespace zav::async
