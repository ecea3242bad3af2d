#include "api/front/upkeep.hpp"

namespace zav::api::front {

Upkeep::Upkeep(std::chrono::milliseconds log_interval)
    : lines_(log_interval,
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
    auto next_count = Clock::time_point::max();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto woken = [&] { return stopping_ || counting_; };
        if (next_count == Clock::time_point::max()) {
            wake_.wait(lock, woken);
        } else {
            wake_.wait_until(lock, next_count, woken);
        }
        if (stopping_) break;
        counting_ = false;
        lock.unlock();
        next_count = lines_.flush();
        lock.lock();
    }
}

}  // namespace zav::api::front
