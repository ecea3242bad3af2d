// The blocking threads of the database layer and the turns in which queued calls take them.

#include "db/driver.hpp"

#include "async/fair_queue.hpp"
#include "async/fewest_running_queue.hpp"
#include "system/cpus.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zav::db::detail {

boost::asio::thread_pool& blocking_threads() {
    // Never destroyed: handles may be released at any time up to the process's end.
    static auto* threads = new boost::asio::thread_pool(blocking_thread_count);
    return *threads;
}

namespace {

// A cursor batch queued, with the number of its answer.
struct Batch {
    std::uint64_t answer = 0;
    BlockingJob job;
};

// One owner's batches of one kind, by the number of their answers: `Order` says which first.
template <class Order>
class ByAnswer {
public:
    void push(Batch batch) { batches_.emplace(batch.answer, std::move(batch.job)); }
    Batch take() {
        auto node = batches_.extract(batches_.begin());
        return {node.key(), std::move(node.mapped())};
    }
    bool empty() const noexcept { return batches_.empty(); }

private:
    std::multimap<std::uint64_t, BlockingJob, Order> batches_;
};

// The jobs of one kind, one of each owner with jobs waiting in turn, of one owner in the order
// of `Line`; no bound of places: what an owner may have waiting at once is bounded where its
// answers begin, and by the requests it may have at once.
template <class Job, class Line>
class OwnersInTurn {
public:
    void push(const std::string& owner, Job job) {
        line_.reserve(owner);
        line_.push(owner, std::move(job));
    }
    Job take() {
        auto [owner, job] = *line_.pop();
        line_.done(owner);
        return std::move(job);
    }
    bool empty() const noexcept { return line_.empty(); }

private:
    async::FairQueue<Job, Line> line_{std::numeric_limits<std::size_t>::max()};
};

// The queued calls, each in the line of its turn. Every job queued posts one taker to the
// threads, which runs the job whose turn it is then: so the threads' own queue holds no
// order, and a job queued late may run before one queued early. A taker that finds only
// cursor batches, with cursor_turn_limit() of them running, leaves its place to be taken up
// (`owed`) by the next one that ends.
struct BlockingQueue {
    enum class Taken { none, single, waited_for, read_ahead, background };

    std::mutex mutex;
    // The owner running the fewest first, then the one waiting longest; of one owner the
    // operation asked first first (db/driver.hpp).
    async::FewestRunningQueue<BlockingJob> single;
    std::deque<BlockingJob> background;  // the polls' and the runs' operations
    // The answer begun last first, whoever its owner: an owner's answers at once are bounded
    // where they begin (api/answer_places.hpp), and a new answer's head goes before the
    // others'.
    std::multimap<std::uint64_t, BlockingJob, std::greater<>> waited_for;
    // The owners in turn; of one owner, the answer begun first first.
    OwnersInTurn<Batch, ByAnswer<std::less<>>> read_ahead;
    int cursors_running = 0;
    int read_ahead_running = 0;
    int waited_for_running = 0;
    int background_running = 0;
    int owed = 0;

    // The job whose turn it is, and its owner where it is a single operation; none when none may
    // run now.
    struct Taking {
        Taken taken = Taken::none;
        std::optional<BlockingJob> job;
        std::string owner;  // a single operation's
    };
    Taking take() {
        std::lock_guard lock(mutex);
        const auto newest = [this] {
            auto job = std::move(waited_for.begin()->second);
            waited_for.erase(waited_for.begin());
            return job;
        };
        const bool cursor_room = cursors_running < cursor_turn_limit();
        if (cursor_room && !read_ahead.empty() &&
            (read_ahead_running < batch_share() || (single.empty() && waited_for.empty() && background.empty()))) {
            ++cursors_running;
            ++read_ahead_running;
            return {Taken::read_ahead, read_ahead.take().job, {}};
        }
        if (cursor_room && !waited_for.empty() && waited_for_running < batch_share()) {
            ++cursors_running;
            ++waited_for_running;
            return {Taken::waited_for, newest(), {}};
        }
        if (!background.empty() && (background_running < background_share() || single.empty())) {
            auto job = std::move(background.front());
            background.pop_front();
            ++background_running;
            return {Taken::background, std::move(job), {}};
        }
        if (auto next = single.pop()) return {Taken::single, std::move(next->second), std::move(next->first)};
        if (cursor_room && !waited_for.empty()) {
            ++cursors_running;
            ++waited_for_running;
            return {Taken::waited_for, newest(), {}};
        }
        if (!waited_for.empty() || !read_ahead.empty()) ++owed;
        return {Taken::none, std::nullopt, {}};
    }

    // A job taken has ended (a single operation of `owner`): true when a taker is owed.
    bool ended(Taken taken, const std::string& owner) {
        std::lock_guard lock(mutex);
        if (taken == Taken::single) {
            // A single operation never leaves a taker owed: a taker finding one waiting takes it.
            single.done(owner);
            return false;
        }
        if (taken == Taken::background) {
            // No taker is ever owed to background work: a taker that finds any takes it.
            --background_running;
            return false;
        }
        --cursors_running;
        if (taken == Taken::read_ahead) --read_ahead_running;
        if (taken == Taken::waited_for) --waited_for_running;
        if (owed == 0) return false;
        --owed;
        return true;
    }
};

BlockingQueue& blocking_queue() {
    static auto* queue = new BlockingQueue;  // never destroyed, as the threads
    return *queue;
}

void run_turn() {
    auto& queue = blocking_queue();
    auto [taken, job, owner] = queue.take();
    if (!job) return;
    (*job)();
    job.reset();  // what it holds goes before its place is given up
    if (queue.ended(taken, owner)) boost::asio::post(blocking_threads(), run_turn);
}

}  // namespace

int cursor_turn_limit() noexcept {
    static const int limit = std::clamp(static_cast<int>(zav::system::usable_cpus()), 2, blocking_thread_count - 4);
    return limit;
}

int batch_share() noexcept { return std::max(1, cursor_turn_limit() / 4); }

int background_share() noexcept { return blocking_thread_count / 4; }

std::uint64_t answer_number() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void queue_blocking(Turn turn, BlockingJob job) {
    auto& queue = blocking_queue();
    {
        std::lock_guard lock(queue.mutex);
        switch (turn.kind) {
            case Turn::Kind::single: queue.single.push(turn.owner, std::move(job)); break;
            case Turn::Kind::waited_for: queue.waited_for.emplace(turn.answer, std::move(job)); break;
            case Turn::Kind::read_ahead: queue.read_ahead.push(turn.owner, {turn.answer, std::move(job)}); break;
            case Turn::Kind::background: queue.background.push_back(std::move(job)); break;
        }
    }
    boost::asio::post(blocking_threads(), run_turn);
}

}  // namespace zav::db::detail
