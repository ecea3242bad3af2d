#pragma once
// Threads for CPU-bound work of many clients, shared fairly among them (async/fair_queue.hpp):
// each client's jobs wait in a bounded queue of their own and the threads take one job of each
// waiting client in turn, so that one client's flood delays that client's work only.
//
//     auto place = pool.reserve(client);          // none: the client's queue is full
//     if (!place) co_return busy();
//     auto task = pool.run(std::move(*place), [password] { return check(password); });
//     auto result = co_await std::move(task);      // resumes on the caller's executor
//
// A place is held from reserve() until its job has run, or until it goes unused. The work's
// result, or its exception, reaches the awaiting caller; the work starts to wait when the task
// is awaited. Whatever the work refers to must outlive the await.

#include "async/fair_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zav::async {

class FairPool {
public:
    // `threads` threads; each client holds at most `per_client` places.
    FairPool(unsigned threads, std::size_t per_client);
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

    // A place of `client`, or none when it holds `per_client` places already.
    std::optional<Place> reserve(std::string client);

    // Runs `work` on the pool in `place`'s turn.
    template <class Work>
    auto run(Place place, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
        using Result = std::invoke_result_t<Work&>;
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
            [this](auto handler, Place place, Work work) {
                using Handler = decltype(handler);
                push(std::move(place), std::make_unique<Task<Handler, Work>>(std::move(handler), std::move(work)));
            },
            boost::asio::use_awaitable, std::move(place), std::move(work));
    }

    unsigned threads() const noexcept { return threads_; }
    std::size_t per_client() const noexcept { return queue_.per_client(); }
    // The places `client` holds now.
    std::size_t places(const std::string& client);

private:
    // A job: its work on a pool thread, then its completion, once its place is free again.
    struct Job {
        virtual ~Job() = default;
        virtual void work() = 0;
        virtual void complete() = 0;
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
        void complete() override {
            auto executor = boost::asio::get_associated_executor(handler);
            // Everything of the outcome goes with it: nothing of it is let go on this thread.
            boost::asio::post(executor, boost::asio::append(std::move(handler), std::move(failure), std::move(result)));
        }
        Handler handler;
        Work job;
        Result result{};
        std::exception_ptr failure;
    };

    void push(Place place, std::unique_ptr<Job> job);
    void give_back(const std::string& client);
    void run_next();

    const unsigned threads_;
    std::mutex mutex_;
    FairQueue<std::unique_ptr<Job>> queue_;  // under mutex_
    boost::asio::thread_pool pool_;
};

}  // namespace zav::async
