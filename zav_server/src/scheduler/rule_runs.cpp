#include "scheduler/rule_runs.hpp"

#include <vector>

namespace zav::scheduler {

void RunStop::end(std::string_view why) {
    {
        std::lock_guard lock(mutex_);
        if (token_.is_cancelled()) return;
        why_ = why;
    }
    token_.cancel();
}

std::string RunStop::why() const {
    std::lock_guard lock(mutex_);
    return why_;
}

struct RuleRuns::State {
    struct Run {
        Uuid rule;
        bool by_loop = false;
        std::shared_ptr<RunStop> stop;
    };
    mutable std::mutex mutex;
    std::uint64_t next_serial = 1;
    std::unordered_map<std::uint64_t, Run> runs;  // a handful at once: looked through whole

    // Ends the runs `pick` chooses, outside the lock.
    template <class Pick>
    std::size_t end(Pick pick, std::string_view why) {
        std::vector<std::shared_ptr<RunStop>> ending;
        {
            std::lock_guard lock(mutex);
            for (const auto& [serial, run] : runs) {
                if (pick(run)) ending.push_back(run.stop);
            }
        }
        for (const auto& stop : ending) stop->end(why);
        return ending.size();
    }
};

RuleRuns::RuleRuns() : state_(std::make_shared<State>()) {}

RuleRuns::Entry::~Entry() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->runs.erase(serial_);
}

RuleRuns::Entry& RuleRuns::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        Entry gone(std::move(*this));  // unregisters the run this entry held
        state_ = std::move(other.state_);
        serial_ = other.serial_;
        stop_ = std::move(other.stop_);
    }
    return *this;
}

RuleRuns::Entry RuleRuns::enter(const Uuid& rule, bool by_loop) {
    Entry entry;
    entry.state_ = state_;
    entry.stop_ = std::make_shared<RunStop>();
    std::lock_guard lock(state_->mutex);
    entry.serial_ = state_->next_serial++;
    state_->runs.emplace(entry.serial_, State::Run{rule, by_loop, entry.stop_});
    return entry;
}

bool RuleRuns::loop_run_under_way(const Uuid& rule) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [serial, run] : state_->runs) {
        if (run.by_loop && run.rule == rule) return true;
    }
    return false;
}

std::size_t RuleRuns::end_rule(const Uuid& rule, std::string_view why) {
    return state_->end([&](const State::Run& run) { return run.rule == rule; }, why);
}

std::size_t RuleRuns::end_loop_runs(std::string_view why) {
    return state_->end([](const State::Run& run) { return run.by_loop; }, why);
}

std::size_t RuleRuns::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->runs.size();
}

}  // namespace zav::scheduler
