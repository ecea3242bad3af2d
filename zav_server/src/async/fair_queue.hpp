#pragma once
// The waiting work of many clients, taken in turn: each client has a queue of its own, bounded,
// and the next job taken is the first of the client whose turn it is, the turns going round the
// clients that have work waiting. A client that floods delays its own work only: any other
// client's first job waits for at most one job of each client ahead of it in the round.
//
// A client holds a place from reserve() until done(): first reserved (the caller may still be
// reading what the work needs), then waiting (push), then running (taken by pop). Past
// `per_client` places a client's reserve() is refused. No locking: the owner serialises the calls.
//
// A client's own jobs are taken in the order of its `Line`: first in, first out by default; a
// line of another order (by a number the jobs carry, say) has push(Job), take() -> Job, empty().
//
//     FairQueue<Job> queue(16);
//     if (!queue.reserve("10.0.0.7")) refuse();
//     queue.push("10.0.0.7", job);                 // uses the place reserved
//     auto [client, job] = *queue.pop();           // the next in turn
//     run(job); queue.done(client);                // the place is free again

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zav::async {

// One client's waiting jobs, the first pushed taken first.
template <class Job>
class FirstInFirstOut {
public:
    void push(Job job) { jobs_.push_back(std::move(job)); }
    Job take() {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }
    bool empty() const noexcept { return jobs_.empty(); }

private:
    std::deque<Job> jobs_;
};

template <class Job, class Line = FirstInFirstOut<Job>>
class FairQueue {
public:
    explicit FairQueue(std::size_t per_client) : per_client_(per_client) {}

    std::size_t per_client() const noexcept { return per_client_; }

    // Holds a place of `client`; false when it holds `per_client` places already.
    bool reserve(const std::string& client) {
        auto& held = clients_[client];
        if (held.places >= per_client_) {
            if (held.places == 0) clients_.erase(client);  // a bound of 0 refuses all
            return false;
        }
        ++held.places;
        return true;
    }

    // Gives back a place reserved or taken (after its job ran, or when none came).
    void done(const std::string& client) {
        const auto found = clients_.find(client);
        if (found == clients_.end() || found->second.places == 0) return;
        if (--found->second.places == 0 && found->second.waiting.empty()) clients_.erase(found);
    }

    // Puts `job` in `client`'s queue, on a place reserved before.
    void push(const std::string& client, Job job) {
        auto& held = clients_[client];
        if (held.waiting.empty()) round_.push_back(client);
        held.waiting.push(std::move(job));
    }

    // The next job in turn and its client, whose place it keeps; none when nothing waits.
    std::optional<std::pair<std::string, Job>> pop() {
        if (round_.empty()) return std::nullopt;
        auto client = std::move(round_.front());
        round_.pop_front();
        auto& held = clients_.at(client);
        auto job = held.waiting.take();
        if (!held.waiting.empty()) {
            round_.push_back(client);
        } else if (held.places == 0) {
            // Its place went back before its job's turn (a job dropped unrun): nothing is left of it.
            clients_.erase(client);
        }
        return std::pair{std::move(client), std::move(job)};
    }

    // The places `client` holds (reserved, waiting and running).
    std::size_t places(const std::string& client) const {
        const auto found = clients_.find(client);
        return found == clients_.end() ? 0 : found->second.places;
    }
    // The clients holding a place.
    std::size_t clients() const noexcept { return clients_.size(); }
    bool empty() const noexcept { return round_.empty(); }

private:
    struct Client {
        std::size_t places = 0;
        Line waiting;
    };
    std::size_t per_client_;
    std::unordered_map<std::string, Client> clients_;
    std::deque<std::string> round_;  // the clients with work waiting, each once, the next first
};

}  // namespace zav::async
