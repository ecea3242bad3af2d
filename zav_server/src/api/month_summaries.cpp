/*
 * Keeps the built text of each month for a limited time and lets callers asking for the same month
 * share one build. A call to `text` joins the month's entry if it is still building or fresh;
 * otherwise it puts in a new entry and spawns its build. The callers wait on the entry until
 * `run_build` fills it in. A failure reaches those waiting and is then forgotten, so the next call
 * builds again. One mutex guards the map and the entries, and is not held while a build runs.
 */
#include "api/month_summaries.hpp"

#include "async/wait_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace zav::api {

// Shared between the map and the callers, so that an entry erased or replaced in the map still
// delivers its result to those waiting on it.
struct MonthSummaries::Entry {
    bool done = false;
    std::shared_ptr<const std::string> text;  // when done and built
    std::exception_ptr failed;                // when done and failed
    std::chrono::steady_clock::time_point built;
    async::detail::WaitList waiters;  // the callers waiting for its build
};

namespace {
// Numbers the months without gaps: March 2024 gives 2024 * 12 + 3 - 1 = 24290. The month must be 1
// to 12; a 0 would share its key with the December before.
std::int64_t month_key(std::int32_t year, std::uint32_t month) { return std::int64_t{year} * 12 + month - 1; }
}  // namespace

std::shared_ptr<MonthSummaries> MonthSummaries::make(Settings settings, Build build) {
    return std::shared_ptr<MonthSummaries>(new MonthSummaries(settings, std::move(build)));
}

MonthSummaries::MonthSummaries(Settings settings, Build build) : settings_(settings), build_(std::move(build)) {}

boost::asio::awaitable<std::shared_ptr<const std::string>> MonthSummaries::text(std::int32_t year,
                                                                                std::uint32_t month) {
    const auto key = month_key(year, month);
    std::shared_ptr<Entry> entry;
    bool start = false;
    {
        const std::lock_guard lock(mutex_);
        const auto found = months_.find(key);
        // An unfinished build is joined whatever its age, as `built` means nothing before `done`.
        if (found != months_.end() &&
            (!found->second->done || std::chrono::steady_clock::now() - found->second->built < settings_.keep)) {
            entry = found->second;
        } else {
            entry = std::make_shared<Entry>();
            months_[key] = entry;
            ++builds_;
            start = true;
        }
    }
    if (start) {
        // Spawned rather than awaited, so the build is not part of the first caller's own
        // coroutine and the others do not depend on that caller staying.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run_build(entry, year, month),
                              boost::asio::detached);
    }
    co_await entry->waiters.wait(mutex_, [&entry] { return entry->done; });
    const std::lock_guard lock(mutex_);
    if (entry->failed) std::rethrow_exception(entry->failed);
    co_return entry->text;
}

boost::asio::awaitable<void> MonthSummaries::run_build(std::shared_ptr<Entry> entry, std::int32_t year,
                                                       std::uint32_t month) {
    const auto self = shared_from_this();  // kept while the build runs
    std::shared_ptr<const std::string> text;
    std::exception_ptr failed;
    try {
        auto task = build_(year, month);
        text = std::make_shared<const std::string>(co_await std::move(task));
    } catch (...) {
        // Held for the callers to rethrow; the entry must become done on failure too, or they
        // would wait on.
        failed = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    entry->done = true;
    entry->text = std::move(text);
    entry->failed = failed;
    // Set before `finished`, whose trimming compares build times.
    entry->built = std::chrono::steady_clock::now();
    finished(entry, month_key(year, month));
    entry->waiters.notify_all();
}

// Under the mutex: a failure is not kept; a text is, within the bound of months kept.
void MonthSummaries::finished(const std::shared_ptr<Entry>& entry, std::int64_t key) {
    if (entry->failed) {
        const auto found = months_.find(key);
        if (found != months_.end() && found->second == entry) months_.erase(found);
        return;
    }
    trim();
}

// Under the mutex: drops the texts past their time, then the oldest built past `months`.
void MonthSummaries::trim() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(months_,
                  [&](const auto& item) { return item.second->done && now - item.second->built >= settings_.keep; });
    // Only finished entries count, so a running build is never dropped, and a count above the
    // bound means an oldest one exists. With a bound of 2, a third text pushes out the one built
    // first.
    while (kept_locked() > settings_.months) {
        auto oldest = months_.end();
        for (auto it = months_.begin(); it != months_.end(); ++it) {
            if (it->second->done && (oldest == months_.end() || it->second->built < oldest->second->built)) oldest = it;
        }
        months_.erase(oldest);
    }
}

std::size_t MonthSummaries::kept_locked() const {
    return static_cast<std::size_t>(
        std::count_if(months_.begin(), months_.end(), [](const auto& item) { return item.second->done; }));
}

std::uint64_t MonthSummaries::builds() const {
    const std::lock_guard lock(mutex_);
    return builds_;
}

std::size_t MonthSummaries::kept() const {
    const std::lock_guard lock(mutex_);
    return kept_locked();
}

}  // namespace zav::api
