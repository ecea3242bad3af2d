#pragma once
// The rule runs under way, by rule, and what ends them at once. Each run of a rule goes in a
// task of its own (the loop never waits out a run, its pauses included) and is under way from
// its start until its last poll has ended: the run's task and each poll command it sent hold
// a share of its entry, and the run leaves the list when the last share goes. A rule has one
// run under way at most: the loop starts no second one and a run by hand is refused. The
// loop's runs end when the scheduler stops, and every run of a rule (the loop's and the one by
// hand) when the rule is changed or deleted. An ended run sends nothing more; its pause and its
// waits (for a place in the meters' share, for room on the poll-command channel) end at once and
// the poller drops its commands that have not begun. When the rule was changed or deleted its
// polls under way end too (their connections close, what they read stays stored) and it leaves
// the list at once. After a stop its polls under way run to their end and it stays on the list
// until the last of them has: the list belongs to the scheduler object, not to a loop, so a loop
// started after the stop starts no second run of the rule beside them.
//
// A run is entered from a rule as read from the database, and the rule may change or go between
// that read and the entry: the loop's tick reads the rules in the rules' database line, behind
// thousands of polls' calls, and a deletion meanwhile ended the old run and took it off the
// list, so the tick found the rule not under way and started it again from its stale copy, a run
// nothing would ever end (200 rules over the same meters deleted: 1,643 connections still open
// 90 s later, new ones opening). So a change is marked, and an entry made from a read taken
// before the mark is refused.

#include "async/cancellation.hpp"
#include "tcp_poller/poll_command.hpp"
#include "uuid/uuid.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zav::scheduler {

// What ends one run: a token cancelled once, and the reason given first. A run ended by its
// rule's change or deletion ends its polls under way too (their token, a parent of the run's);
// one ended by the scheduler's stop lets them run to their end.
class RunStop {
public:
    void end(std::string_view why, bool polls_too = false);
    bool ended() const { return token_.is_cancelled(); }
    std::string why() const;
    const async::CancellationToken& token() const { return token_; }
    const async::CancellationToken& polls_token() const { return polls_; }

private:
    mutable std::mutex mutex_;
    std::string why_;
    async::CancellationToken polls_;
    async::CancellationToken token_ = polls_.child();
};

// `wait`'s result, or none when `stop` ends the run first (or had ended it before).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> wait,
                                                        const std::shared_ptr<RunStop>& stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!stop) co_return co_await std::move(wait);
    if (stop->ended()) co_return std::nullopt;
    auto ended = stop->token().cancelled();
    auto either = std::move(wait) || std::move(ended);
    auto first = co_await std::move(either);
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

class RuleRuns {
    struct State;

public:
    RuleRuns();

    // A run registered for as long as the entry or a copy of it lives (the run's task and
    // each of its poll commands hold one).
    class Entry {
    public:
        Entry() = default;
        explicit operator bool() const noexcept { return registration_ != nullptr; }
        const std::shared_ptr<RunStop>& stop() const { return stop_; }
        // A share that keeps the run registered, for a poll command to hold.
        std::shared_ptr<const tcp_poller::RunUnderWay> hold() const;

    private:
        friend class RuleRuns;
        struct Registration;
        std::shared_ptr<const Registration> registration_;
        std::shared_ptr<RunStop> stop_;
    };

    // The changes and deletions marked so far: taken before the rules are read.
    std::uint64_t mark() const;
    // Registers a run of `rule`, the loop's or one by hand, unless one of that rule is under
    // way, or the rule was changed or deleted after `read_at` (a mark taken before the rule was
    // read): then an empty entry.
    Entry enter(const Uuid& rule, bool by_loop, std::optional<std::uint64_t> read_at = std::nullopt);
    // Whether a run of `rule` is under way, the loop's or one by hand.
    bool under_way(const Uuid& rule) const;
    // Ends the run of `rule` under way, its polls under way with it; how many there were (0 or 1).
    std::size_t end_rule(const Uuid& rule, std::string_view why);
    // Ends every run of the loop not yet ended, each staying listed until its last poll has
    // ended; how many there were.
    std::size_t end_loop_runs(std::string_view why);
    // The runs under way.
    std::size_t size() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zav::scheduler
