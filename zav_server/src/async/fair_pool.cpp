#include "async/fair_pool.hpp"

namespace zav::async {

FairPool::FairPool(unsigned threads, std::size_t per_client)
    : threads_(threads == 0 ? 1 : threads), queue_(per_client), pool_(threads_) {}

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

std::optional<FairPool::Place> FairPool::reserve(std::string client) {
    std::lock_guard lock(mutex_);
    if (!queue_.reserve(client)) return std::nullopt;
    return Place(*this, std::move(client));
}

std::size_t FairPool::places(const std::string& client) {
    std::lock_guard lock(mutex_);
    return queue_.places(client);
}

void FairPool::give_back(const std::string& client) {
    std::lock_guard lock(mutex_);
    queue_.done(client);
}

void FairPool::push(Place place, std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push(place.client_, std::move(job));
    }
    place.pool_ = nullptr;  // the job holds the place now
    // One run for each job: whichever thread takes it runs the job whose turn it is then.
    boost::asio::post(pool_, [this] { run_next(); });
}

void FairPool::run_next() {
    std::optional<std::pair<std::string, std::unique_ptr<Job>>> next;
    {
        std::lock_guard lock(mutex_);
        next = queue_.pop();
    }
    if (!next) return;
    next->second->work();
    // Free before the caller resumes, so that its next reserve() finds the place.
    give_back(next->first);
    next->second->complete();
}

}  // namespace zav::async
