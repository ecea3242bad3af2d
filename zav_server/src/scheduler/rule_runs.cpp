#include "scheduler/rule_runs.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

namespace zav::scheduler {

void RunStop::end(std::string_view why, bool polls_too) {
    {
        std::lock_guard lock(mutex_);
        // A run already ended keeps its first reason; its polls may still be ended after it.
        if (!token_.is_cancelled()) {
            why_ = why;
        } else if (!polls_too) {
            return;
        }
    }
    (polls_too ? polls_ : token_).cancel();
}

std::string RunStop::why() const {
    std::lock_guard lock(mutex_);
    return why_;
}

struct RuleRuns::State {
    struct Run {
        std::uint64_t serial = 0;
        bool by_loop = false;
        std::shared_ptr<RunStop> stop;
    };
    mutable std::mutex mutex;
    std::uint64_t next_serial = 1;
    std::unordered_map<Uuid, Run> runs;  // by rule: one run a rule
    // The latest changes and deletions, by mark, oldest first; a read older than those kept
    // (more changes than remembered_changes during one read) enters no run.
    std::uint64_t changes = 0;
    std::deque<std::pair<std::uint64_t, Uuid>> changed;
    std::uint64_t forgotten = 0;  // the mark of the latest change dropped from `changed`
    // 1,024 changes of 24 bytes: more than operators make during one read of the rules.
    static constexpr std::size_t remembered_changes = 1'024;

    void mark_change(const Uuid& rule) {
        changed.emplace_back(++changes, rule);
        if (changed.size() > remembered_changes) {
            forgotten = changed.front().first;
            changed.pop_front();
        }
    }
    bool changed_since(const Uuid& rule, std::uint64_t read_at) const {
        if (read_at < forgotten) return true;
        return std::any_of(changed.begin(), changed.end(),
                           [&](const auto& change) { return change.first > read_at && change.second == rule; });
    }

    // Ends the runs `pick` chooses (outside the lock). Those whose polls end too leave the list
    // at once: the rule may run again while their connections close. The others stay listed
    // until their last poll has ended, so that no second run of the rule begins beside them.
    template <class Pick>
    std::size_t end(Pick pick, std::string_view why, bool polls_too) {
        std::vector<std::shared_ptr<RunStop>> ending;
        {
            std::lock_guard lock(mutex);
            std::erase_if(runs, [&](const auto& entry) {
                if (!pick(entry.first, entry.second)) return false;
                ending.push_back(entry.second.stop);
                return polls_too;
            });
        }
        for (const auto& stop : ending) stop->end(why, polls_too);
        return ending.size();
    }
};

RuleRuns::RuleRuns() : state_(std::make_shared<State>()) {}

// The run's place in the list, taken out when its last share goes.
struct RuleRuns::Entry::Registration : tcp_poller::RunUnderWay {
    Registration(std::shared_ptr<State> state, const Uuid& rule, std::uint64_t serial)
        : state(std::move(state)), rule(rule), serial(serial) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    std::shared_ptr<State> state;
    Uuid rule;
    std::uint64_t serial;
    ~Registration() override {
        std::lock_guard lock(state->mutex);
        // An ended run is off the list already, and the rule may have a newer one.
        const auto found = state->runs.find(rule);
        if (found != state->runs.end() && found->second.serial == serial) state->runs.erase(found);
    }
};

std::shared_ptr<const tcp_poller::RunUnderWay> RuleRuns::Entry::hold() const { return registration_; }

std::uint64_t RuleRuns::mark() const {
    std::lock_guard lock(state_->mutex);
    return state_->changes;
}

RuleRuns::Entry RuleRuns::enter(const Uuid& rule, bool by_loop, std::optional<std::uint64_t> read_at) {
    Entry entry;
    auto stop = std::make_shared<RunStop>();
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (read_at && state_->changed_since(rule, *read_at)) return entry;
        serial = state_->next_serial;
        if (!state_->runs.emplace(rule, State::Run{serial, by_loop, stop}).second) return entry;
        ++state_->next_serial;
    }
    entry.registration_ = std::make_shared<const Entry::Registration>(state_, rule, serial);
    entry.stop_ = std::move(stop);
    return entry;
}

bool RuleRuns::under_way(const Uuid& rule) const {
    std::lock_guard lock(state_->mutex);
    return state_->runs.contains(rule);
}

std::size_t RuleRuns::end_rule(const Uuid& rule, std::string_view why) {
    {
        std::lock_guard lock(state_->mutex);
        state_->mark_change(rule);
    }
    return state_->end([&](const Uuid& id, const State::Run&) { return id == rule; }, why, true);
}

std::size_t RuleRuns::end_loop_runs(std::string_view why) {
    return state_->end([](const Uuid&, const State::Run& run) { return run.by_loop && !run.stop->ended(); }, why,
                       false);
}

std::size_t RuleRuns::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->runs.size();
}

}  // namespace zav::scheduler
