#pragma once
// The waiting work of many clients, their places bounded per client and in sum, taken by how long
// each client has gone unserved; past the sum a client holding no place still gets one.
//
// A client holds a place from reserve() until done(): first reserved (the caller may still be
// reading what the work needs), then waiting (push), then running (taken by pop). No locking:
// the owner serialises the calls.
//
// The turn. The next job taken is the first waiting job of the client that has gone unserved
// longest (a client is served when a job of its is taken):
//   1. a client never served, or not among the clients of the last `remembered` jobs taken,
//      goes before every client served;
//   2. of clients served, the one whose last job was taken first goes first;
//   3. of clients never served (ties of 1), the one whose first waiting job was queued first.
// A client's own jobs go first in, first out. A client just served goes behind every client
// with work waiting, so a flood of a few clients delays another client by at most one job of
// each; and a client that comes after a pause goes before the clients served meanwhile, however
// many they are.
//
// Past the sum. reserve() of a client holding a place, with all `in_sum` places held, is
// refused (Refusal::sum). A client holding none takes the place of a waiting job, which gives
// way: of the clients with a job waiting, the one holding the most places (reserved, waiting and
// running); of those holding as many, the one whose turn comes last; its job queued last. Where
// that client holds one place, the newcomer is counted as holding one too and, of the two, the
// one whose turn would come last gives way: a newcomer never served, behind a waiting client
// never served, is refused (Refusal::sum). A place reserved and not yet used, and a job running,
// never give way; with no job waiting the newcomer is refused.
//
// Memory: a record for each client holding a place, its waiting jobs, and the clients of the
// last `remembered` jobs taken.
//
//     UnservedFirstQueue<Job> queue({.per_client = 16, .in_sum = 128});
//     auto got = queue.reserve("10.0.0.7", [](const Job&) { return true; });
//     if (!got.held) refuse(got.refused);
//     if (got.gave_way) tell_it_gave_way(*got.gave_way);
//     queue.push("10.0.0.7", job);                 // uses the place reserved
//     auto [client, next] = *queue.pop();          // the next in turn
//     run(next); queue.done(client);               // the place is free again

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zav::async {

// Why a place was refused: the client holds `per_client` places, or all clients `in_sum`.
enum class PlaceRefusal { client, sum };

struct UnservedFirstBounds {
    std::size_t per_client = 1;
    std::size_t in_sum = std::numeric_limits<std::size_t>::max();
    // The jobs taken whose clients are remembered as served (4096 addresses of about 100 bytes).
    std::size_t remembered = 4096;
};

template <class Job>
class UnservedFirstQueue {
public:
    explicit UnservedFirstQueue(UnservedFirstBounds bounds) : bounds_(bounds) {}

    const UnservedFirstBounds& bounds() const noexcept { return bounds_; }

    struct Reserved {
        bool held = false;
        PlaceRefusal refused = PlaceRefusal::sum;  // when not held
        std::optional<Job> gave_way;               // the job whose place the client took
    };

    // A place of `client`, taking a waiting job's past the sum as the top of this file says.
    // `claim(job)` is asked of the job that is to give way: false when it is leaving already (its
    // owner gives its place back itself), and then it is left out of its line and the next looked for.
    template <class Claim>
    Reserved reserve(const std::string& client, Claim claim) {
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
        ++record(client).places;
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
        if (--found->second.places == 0 && found->second.waiting.empty()) clients_.erase(found);
    }

    // Puts `job` in `client`'s line, on a place reserved before.
    void push(const std::string& client, Job job) {
        auto& held = record(client);
        held.waiting.emplace_back(++pushed_, std::move(job));
        if (held.waiting.size() == 1) turns_.emplace(key(held), client);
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
        held.served = ++taken_;
        remember(client, held.served);
        if (!held.waiting.empty()) {
            turns_.emplace(key(held), client);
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
    // The clients holding a place or a job waiting, and those remembered as served.
    std::size_t clients() const noexcept { return clients_.size(); }
    std::size_t remembered() const noexcept { return served_.size(); }
    bool empty() const noexcept { return turns_.empty(); }

private:
    struct Client {
        std::size_t places = 0;
        std::uint64_t served = 0;                           // the number of its last job taken; 0: never served
        std::deque<std::pair<std::uint64_t, Job>> waiting;  // by the number each was pushed as
    };
    using Clients = std::unordered_map<std::string, Client>;
    // A client's place in the turn: the sooner served, then its first waiting job, the sooner.
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    static Key key(const Client& held) { return {held.served, held.waiting.front().first}; }

    Client& record(const std::string& client) {
        auto [found, fresh] = clients_.try_emplace(client);
        if (fresh) {
            const auto remembered = served_.find(client);
            found->second.served = remembered == served_.end() ? 0 : remembered->second;
        }
        return found->second;
    }

    // The number of the last job of `client` taken; 0: never, or not remembered.
    std::uint64_t served(const std::string& client) const {
        if (const auto held = clients_.find(client); held != clients_.end()) return held->second.served;
        const auto found = served_.find(client);  // not holding a place
        return found == served_.end() ? 0 : found->second;
    }

    void remember(const std::string& client, std::uint64_t number) {
        served_[client] = number;
        memory_.emplace_back(client, number);
        if (memory_.size() <= bounds_.remembered) return;
        const auto& [oldest, when] = memory_.front();
        if (const auto found = served_.find(oldest); found != served_.end() && found->second == when) {
            served_.erase(found);
        }
        memory_.pop_front();
    }

    // Takes the waiting job at `it` out of its client's line, its place still held.
    void leave_line(typename Clients::iterator found, typename std::deque<std::pair<std::uint64_t, Job>>::iterator it) {
        auto& held = found->second;
        if (it == held.waiting.begin()) turns_.erase(key(held));
        held.waiting.erase(it);
        if (!held.waiting.empty()) {
            turns_.try_emplace(key(held), found->first);
        } else if (held.places == 0) {
            clients_.erase(found);
        }
    }

    // The job that gives way to `newcomer`, holding none, out of its line and its place given
    // back; none when the newcomer's turn would come last, or nothing waits.
    template <class Claim>
    std::optional<Job> give_way(const std::string& newcomer, Claim& claim) {
        for (;;) {
            const std::pair<const Key, std::string>* last = nullptr;
            std::size_t most = 0;
            for (const auto& entry : turns_) {
                const auto holds = clients_.at(entry.second).places;
                if (holds >= most) last = &entry, most = holds;  // later in turn wins ties
            }
            if (last == nullptr) return std::nullopt;
            const Key newcomers{served(newcomer), pushed_ + 1};
            if (most <= 1 && newcomers > last->first) return std::nullopt;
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

    UnservedFirstBounds bounds_;
    Clients clients_;
    std::map<Key, std::string> turns_;                          // the clients with a job waiting, the next first
    std::unordered_map<std::string, std::uint64_t> served_;     // the clients remembered as served
    std::deque<std::pair<std::string, std::uint64_t>> memory_;  // the last `remembered` jobs taken
    std::size_t held_ = 0;
    std::uint64_t pushed_ = 0, taken_ = 0;
};

}  // namespace zav::async
