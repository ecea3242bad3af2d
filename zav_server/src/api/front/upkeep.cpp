#include "api/front/upkeep.hpp"

#include "log/log.hpp"

#include <malloc.h>

#include <algorithm>

namespace zav::api::front {

namespace {

auto& log = zav::log::target("zav_server::api::server");

// How often the upkeep looks at the memory freed and the connections.
constexpr std::chrono::seconds look_every{1};
// Freed by the front since the last return, while less than this was freed in the last
// second: the freeing has slowed, and what is free is not about to be taken again, as it is
// while uploads go on one after the other (a return then would only make the next ones
// fault their pages in afresh). More than the 16 MiB of one large upload and its copies,
// and little beside what a storm of uploads reset midway leaves with the allocator.
constexpr std::size_t return_after_bytes = 32 * 1024 * 1024;
// Connections fallen to this fraction of their peak since the last return, the peak at least
// this many: a storm of connections has ended, and the memory its connections held (their
// coroutines, buffers and partly read bodies) is free.
constexpr std::size_t fallen_to_one_in = 2;
constexpr std::size_t storm_connections = 256;

}  // namespace

Upkeep::Upkeep(std::chrono::milliseconds log_interval, const std::atomic<std::size_t>& connections,
               ClientBudget& budget, std::function<void()> look)
    : connections_(connections),
      budget_(budget),
      look_(std::move(look)),
      lines_(log_interval,
             [this] {
                 {
                     std::lock_guard lock(mutex_);
                     counting_ = true;
                 }
                 wake_.notify_one();
             }),
      thread_([this] { run(); }) {}

Upkeep::~Upkeep() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Upkeep::run() {
    auto next_look = Clock::now() + look_every;
    auto next_count = Clock::time_point::max();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_until(lock, std::min(next_look, next_count), [&] { return stopping_ || counting_; });
        if (stopping_) break;
        counting_ = false;
        lock.unlock();
        const auto now = Clock::now();
        next_count = lines_.flush(now);
        if (now >= next_look) {
            budget_.ask_lagging(now);
            look_();
            return_memory();
            next_look = now + look_every;
        }
        lock.lock();
    }
}

void Upkeep::return_memory() {
    const auto now = Clock::now();
    const auto released = released_.load(std::memory_order_relaxed);
    const auto freed = released - released_at_return_;
    const auto lately = released - released_at_look_;
    released_at_look_ = released;
    const auto open = connections_.load(std::memory_order_relaxed);
    const auto peak = peak_.load(std::memory_order_relaxed);
    const bool settled = freed >= return_after_bytes && lately < return_after_bytes;
    const bool fallen = peak >= storm_connections && open <= peak / fallen_to_one_in;
    if (!settled && !fallen) return;
    released_at_return_ = released;
    peak_.store(open, std::memory_order_relaxed);
    const bool returned = ::malloc_trim(0) != 0;
    const auto took = Clock::now() - now;
    log.debug(
        "Свободная память возвращена системе: {} (буферы освободили {} МиБ, подключений {}, было до {}), {:.1f} мс",
        returned ? "да" : "нечего", freed >> 20, open, peak, std::chrono::duration<double, std::milli>(took).count());
}

}  // namespace zav::api::front
