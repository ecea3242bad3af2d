#include "async/fair_pool.hpp"

namespace zav::async {

FairPool::FairPool(unsigned threads, std::size_t per_client)
    : FairPool(FairPoolBounds{.threads = threads, .per_client = per_client}) {}

FairPool::FairPool(FairPoolBounds bounds)
    : bounds_(bounds),
      threads_(bounds.threads == 0 ? 1 : bounds.threads),
      queue_({.per_client = bounds.per_client, .in_sum = bounds.in_sum, .remembered = bounds.remembered}),
      pool_(threads_) {}

FairPool::~FairPool() { pool_.join(); }

FairPool::Place& FairPool::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        if (pool_ != nullptr) pool_->give_back(client_);
        pool_ = std::exchange(other.pool_, nullptr);
        client_ = std::move(other.client_);
    }
    return *this;
}

FairPool::Place::~Place() {
    if (pool_ != nullptr) pool_->give_back(client_);
}

std::optional<FairPool::Place> FairPool::reserve(std::string client, Refusal* refused) {
    std::optional<std::shared_ptr<Job>> displaced;
    {
        std::lock_guard lock(mutex_);
        // One its caller's end drops meanwhile gives its place back itself: the next is looked for.
        auto got = queue_.reserve(client, [](const std::shared_ptr<Job>& job) { return !job->taken.exchange(true); });
        if (!got.held) {
            if (refused != nullptr) *refused = got.refused;
            return std::nullopt;
        }
        displaced = std::move(got.gave_way);
    }
    if (displaced) finish_dropped(*displaced, Drop::displaced);
    return Place(*this, std::move(client));
}

std::size_t FairPool::places(const std::string& client) {
    std::lock_guard lock(mutex_);
    return queue_.places(client);
}

std::size_t FairPool::places() {
    std::lock_guard lock(mutex_);
    return queue_.held();
}

void FairPool::give_back(const std::string& client) {
    std::lock_guard lock(mutex_);
    give_back_locked(client);
}

void FairPool::give_back_locked(const std::string& client) { queue_.done(client); }

void FairPool::start(Place place, std::shared_ptr<Job> job, GoneWatch watch) {
    job->client = place.client_;
    {
        std::lock_guard lock(mutex_);
        queue_.push(place.client_, job);
    }
    place.pool_ = nullptr;  // the job holds the place now
    // One run for each job: whichever thread takes it runs the job whose turn it is then.
    boost::asio::post(pool_, [this] { run_next(); });
    // Its wait's ends, armed on the caller's executor, where its outcome is handed over too.
    const std::weak_ptr<Job> weak = job;
    if (watch) {
        if (!watch([this, weak] {
                if (auto held = weak.lock()) drop(held, Drop::gone);
            })) {
            drop(job, Drop::gone);
            return;
        }
        job->watch = std::move(watch);
    }
    if (bounds_.wait_most != std::chrono::milliseconds::max()) {
        auto& timer = job->timer.emplace(job->executor());
        timer.expires_after(bounds_.wait_most);
        timer.async_wait([this, weak](const boost::system::error_code& ec) {
            auto held = weak.lock();
            if (!ec && held) drop(held, Drop::deadline);
        });
    }
}

void FairPool::drop(const std::shared_ptr<Job>& job, Drop why) {
    if (job->taken.exchange(true)) return;
    {
        // Its place goes back now, and it leaves the queue (unless a thread popped it meanwhile:
        // then the thread passes over it).
        std::lock_guard lock(mutex_);
        queue_.remove(job->client, job);
        give_back_locked(job->client);
    }
    finish_dropped(job, why);
}

void FairPool::finish_dropped(const std::shared_ptr<Job>& job, Drop why) {
    ++dropped_[static_cast<int>(why)];
    // Not inside the timer's or the watch's own call: the caller resumes from the executor.
    boost::asio::post(job->executor(), [job, why] { job->finish(std::make_exception_ptr(Dropped(why))); });
}

void FairPool::run_next() {
    std::shared_ptr<Job> job;
    for (;;) {
        std::optional<std::pair<std::string, std::shared_ptr<Job>>> next;
        {
            std::lock_guard lock(mutex_);
            next = queue_.pop();
        }
        if (!next) return;
        // A job dropped meanwhile is passed over: the next in turn runs in its stead.
        if (!next->second->taken.exchange(true)) {
            job = std::move(next->second);
            break;
        }
    }
    job->work();
    ++run_;
    // Free before the caller resumes, so that its next reserve() finds the place.
    give_back(job->client);
    boost::asio::post(job->executor(), [job] { job->finish(nullptr); });
}

}  // namespace zav::async
