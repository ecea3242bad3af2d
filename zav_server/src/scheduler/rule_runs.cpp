#include "scheduler/rule_runs.hpp"

#include <unordered_map>
#include <vector>

namespace zav::scheduler {

void RunStop::end(std::string_view why, bool polls_too) {
    {
        std::lock_guard lock(mutex_);
        if (token_.is_cancelled()) return;
        why_ = why;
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

    // Ends the runs `pick` chooses (outside the lock) and takes them off the list at once: the
    // rule may run again while the ended run's polls under way finish.
    template <class Pick>
    std::size_t end(Pick pick, std::string_view why, bool polls_too) {
        std::vector<std::shared_ptr<RunStop>> ending;
        {
            std::lock_guard lock(mutex);
            std::erase_if(runs, [&](const auto& entry) {
                if (!pick(entry.first, entry.second)) return false;
                ending.push_back(entry.second.stop);
                return true;
            });
        }
        for (const auto& stop : ending) stop->end(why, polls_too);
        return ending.size();
    }
};

RuleRuns::RuleRuns() : state_(std::make_shared<State>()) {}

// The run's place in the list, taken out when its last share goes.
struct RuleRuns::Entry::Registration {
    Registration(std::shared_ptr<State> state, const Uuid& rule, std::uint64_t serial)
        : state(std::move(state)), rule(rule), serial(serial) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    std::shared_ptr<State> state;
    Uuid rule;
    std::uint64_t serial;
    ~Registration() {
        std::lock_guard lock(state->mutex);
        // An ended run is off the list already, and the rule may have a newer one.
        const auto found = state->runs.find(rule);
        if (found != state->runs.end() && found->second.serial == serial) state->runs.erase(found);
    }
};

RuleRuns::Entry RuleRuns::enter(const Uuid& rule, bool by_loop) {
    Entry entry;
    auto stop = std::make_shared<RunStop>();
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(state_->mutex);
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
    return state_->end([&](const Uuid& id, const State::Run&) { return id == rule; }, why, true);
}

std::size_t RuleRuns::end_loop_runs(std::string_view why) {
    return state_->end([](const Uuid&, const State::Run& run) { return run.by_loop; }, why, false);
}

std::size_t RuleRuns::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->runs.size();
}

}  // namespace zav::scheduler
