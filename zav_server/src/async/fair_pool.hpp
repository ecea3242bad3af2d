#pragma once
// Threads for CPU-bound work of many clients, shared fairly among them (async/asked_least_queue.hpp):
// each client's jobs wait in a bounded queue of their own and the threads take the first job of
// the client holding fewest places, then of the one that asked least, so that a flood delays a
// client that asks now and then by the jobs running only.
//
//     auto place = pool.reserve(client);          // none: the client's queue, or the sum, is full
//     if (!place) co_return busy();
//     auto task = pool.run(std::move(*place), [password] { return check(password); }, watch);
//     auto result = co_await std::move(task);      // resumes on the caller's executor
//
// A place is held from reserve() until its job has run, or until it goes unused, or until its
// job is dropped unrun. The places are bounded per client and in sum (FairPoolBounds). A job
// waits for its turn at most `wait_most`, and no longer than its caller is there (`watch`): past
// either it is dropped unrun, its place given back at once, and its caller gets
// FairPool::Dropped. A job already running runs to its end. The work's result, or its
// exception, reaches the awaiting caller; the work starts to wait when the task is awaited.
// Whatever the work refers to must outlive the await.
//
// The turns and the places are those of async/asked_least_queue.hpp: the next job run is the
// first waiting job of the client holding the fewest places; of those holding as many, the one
// with the fewest asks (reserve() calls, granted or refused) among the last `remembered`; ties:
// the job queued first. With the sum held a client holding no
// place still gets one, a waiting job giving way to it (dropped unrun, Drop::displaced, its place
// handed over): of the client holding the most places, of those holding as many the one whose
// turn comes last, its job queued last; where every client with a job waiting holds one place,
// the newcomer goes before the one whose turn comes last or is refused (Refusal::sum). So a
// flood that asks again as soon as it is answered, from however many clients, neither refuses
// nor delays past the jobs running a client that asks now and then. A place reserved and not yet
// used, and a job running, keep theirs; a client holding a place already is refused past the
// sum: it waits behind its own.

#include "async/asked_least_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace zav::async {

// The bounds of a FairPool.
struct FairPoolBounds {
    unsigned threads = 1;
    // The places one client holds at most (reserved, waiting and running).
    std::size_t per_client = 1;
    // The places of all clients together.
    std::size_t in_sum = std::numeric_limits<std::size_t>::max();
    // How long a job waits for its turn at most before it is dropped unrun.
    std::chrono::milliseconds wait_most = std::chrono::milliseconds::max();
    // The asks remembered for the turn (AskedLeastBounds::remembered).
    std::size_t remembered = AskedLeastBounds{}.remembered;
};

// Tells that a job's caller has gone: `watch(drop)` arranges for `drop` to run, on the caller's
// executor, once it has, and gives false when it has gone already; `watch(nullptr)` ends that.
// Empty: a caller that never goes.
using GoneWatch = std::function<bool(std::function<void()>)>;

class FairPool {
public:
    // `threads` threads; each client holds at most `per_client` places, with no bound in sum.
    FairPool(unsigned threads, std::size_t per_client);
    explicit FairPool(FairPoolBounds bounds);
    ~FairPool();
    FairPool(const FairPool&) = delete;
    FairPool& operator=(const FairPool&) = delete;

    // A client's place in the pool, given back when it goes unless a job took it.
    class Place {
    public:
        Place(Place&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), client_(std::move(other.client_)) {}
        Place& operator=(Place&& other) noexcept;
        ~Place();
        const std::string& client() const noexcept { return client_; }

    private:
        friend class FairPool;
        Place(FairPool& pool, std::string client) : pool_(&pool), client_(std::move(client)) {}
        FairPool* pool_;
        std::string client_;
    };

    // Why reserve() gave no place: the client holds `per_client` places, or all clients `in_sum`.
    using Refusal = PlaceRefusal;
    // Why a job was dropped unrun: its caller went, its wait passed `wait_most`, or it gave way to
    // a client holding no place.
    enum class Drop { gone, deadline, displaced };
    class Dropped : public std::runtime_error {
    public:
        explicit Dropped(Drop why) : std::runtime_error(text(why)), why(why) {}
        Drop why;

    private:
        static const char* text(Drop why) {
            if (why == Drop::gone) return "caller gone";
            return why == Drop::deadline ? "wait too long" : "gave way";
        }
    };

    // A place of `client`, or none (with the reason in `refused` when given); with the sum held,
    // a client holding none takes the place of a waiting job, as the top of this file says.
    std::optional<Place> reserve(std::string client, Refusal* refused = nullptr);

    // Runs `work` on the pool in `place`'s turn, unless it is dropped first (Dropped).
    template <class Work>
    auto run(Place place, Work work, GoneWatch watch = {}) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
        using Result = std::invoke_result_t<Work&>;
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
            [this](auto handler, Place place, Work work, GoneWatch watch) {
                using Handler = decltype(handler);
                auto task = std::make_shared<Task<Handler, Work>>(std::move(handler), std::move(work));
                start(std::move(place), std::move(task), std::move(watch));
            },
            boost::asio::use_awaitable, std::move(place), std::move(work), std::move(watch));
    }

    unsigned threads() const noexcept { return threads_; }
    std::size_t per_client() const noexcept { return bounds_.per_client; }
    const FairPoolBounds& bounds() const noexcept { return bounds_; }
    // The places `client` holds now, and all clients together.
    std::size_t places(const std::string& client);
    std::size_t places();
    // The jobs whose work has run, and those dropped unrun (for either reason, or for `why`),
    // since the pool was made.
    std::uint64_t jobs_run() const noexcept { return run_.load(); }
    std::uint64_t jobs_dropped() const noexcept { return dropped_[0].load() + dropped_[1].load() + dropped_[2].load(); }
    std::uint64_t jobs_dropped(Drop why) const noexcept { return dropped_[static_cast<int>(why)].load(); }

private:
    // A job: its work on a pool thread, then its outcome on its caller's executor; or, dropped
    // before a thread took it, its Dropped there. Taken by one of the two, whichever is first.
    struct Job {
        virtual ~Job() = default;
        virtual void work() = 0;
        // Hands the outcome (`dropped`, else the work's) to the caller; on its executor.
        virtual void finish(std::exception_ptr dropped) = 0;
        virtual boost::asio::any_io_executor executor() = 0;
        std::atomic<bool> taken{false};
        std::string client;
        std::optional<boost::asio::steady_timer> timer;  // the wait's deadline; the caller's executor
        GoneWatch watch;                                 // on the caller's executor
    };
    template <class Handler, class Work>
    struct Task final : Job {
        using Result = std::invoke_result_t<Work&>;
        Task(Handler handler, Work work) : handler(std::move(handler)), job(std::move(work)) {}
        void work() override {
            try {
                result = job();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        boost::asio::any_io_executor executor() override { return boost::asio::get_associated_executor(handler); }
        void finish(std::exception_ptr dropped) override {
            if (timer) timer->cancel();
            timer.reset();
            if (watch) watch(nullptr);
            watch = nullptr;
            auto outcome = dropped ? std::move(dropped) : std::move(failure);
            std::move(handler)(std::move(outcome), std::move(result));
        }
        Handler handler;
        Work job;
        Result result{};
        std::exception_ptr failure;
    };

    void start(Place place, std::shared_ptr<Job> job, GoneWatch watch);
    // Ends `job`'s wait unrun, unless a thread took it first; on its caller's executor.
    void drop(const std::shared_ptr<Job>& job, Drop why);
    // Counts `job` dropped and hands its caller Dropped(why); its place given back already.
    void finish_dropped(const std::shared_ptr<Job>& job, Drop why);
    void give_back(const std::string& client);
    void give_back_locked(const std::string& client);
    void run_next();

    const FairPoolBounds bounds_;
    const unsigned threads_;
    std::mutex mutex_;
    AskedLeastQueue<std::shared_ptr<Job>> queue_;  // under mutex_
    std::atomic<std::uint64_t> run_{0};
    std::atomic<std::uint64_t> dropped_[3]{};  // by Drop
    boost::asio::thread_pool pool_;
};

}  // namespace zav::async
