#pragma once
// The rule runs under way, by rule, and what ends them at once. Each run of a rule goes in a
// task of its own (the loop never waits out a run, its pauses included): the loop's runs end
// when the scheduler stops, and every run of a rule (the loop's and those by hand) when the
// rule is changed or deleted. An ended run sends nothing more; its pause and its wait for room
// on the poll-command channel end at once.

#include "async/cancellation.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zav::scheduler {

// What ends one run: a token cancelled once, and the reason given first.
class RunStop {
public:
    void end(std::string_view why);
    bool ended() const { return token_.is_cancelled(); }
    std::string why() const;
    const async::CancellationToken& token() const { return token_; }

private:
    mutable std::mutex mutex_;
    std::string why_;
    async::CancellationToken token_;
};

class RuleRuns {
    struct State;

public:
    RuleRuns();

    // A run registered for as long as the entry lives. Move-only.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry&&) noexcept = default;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();
        const std::shared_ptr<RunStop>& stop() const { return stop_; }

    private:
        friend class RuleRuns;
        std::shared_ptr<State> state_;
        std::uint64_t serial_ = 0;
        std::shared_ptr<RunStop> stop_;
    };

    // Registers a run of `rule`, the loop's or one by hand.
    Entry enter(const Uuid& rule, bool by_loop);
    // Whether a run of the loop is under way for `rule`: the loop starts no second one.
    bool loop_run_under_way(const Uuid& rule) const;
    // Ends every run of `rule`; how many there were.
    std::size_t end_rule(const Uuid& rule, std::string_view why);
    // Ends every run of the loop; how many there were.
    std::size_t end_loop_runs(std::string_view why);
    // The runs under way.
    std::size_t size() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zav::scheduler
