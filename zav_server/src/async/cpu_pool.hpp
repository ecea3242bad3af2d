#pragma once
// The threads for CPU-bound work of request handlers (the spreadsheet conversion, the JSON list
// imports' batches, a device update's change set), so that such work never holds an I/O thread
// or a database thread: as many threads as the machine has cores, at most 16. Password hashing
// has a pool of its own, shared fairly among the clients' addresses (auth/password.hpp).
//
//     auto task = zav::async::run_on_cpu_pool([bytes] { return convert(bytes); });
//     auto result = co_await std::move(task);   // resumes on the caller's executor
//
// The work's result, or its exception, reaches the awaiting caller. Whatever the work
// refers to must outlive the await.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace zav::async {

boost::asio::thread_pool& cpu_pool();

// Not a coroutine itself: the work starts when the returned task is awaited.
template <typename Work>
auto run_on_cpu_pool(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    return boost::asio::co_spawn(
        cpu_pool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

// Hands the heaps' free memory back to the system (malloc_trim), on the CPU pool: the trim
// walks every heap, and the caller does not wait for it. For the end of a request whose work
// freed much memory in the heaps of the threads that made it, where it would stay resident
// until used again.
void return_free_memory();

// Calls return_free_memory as it ends: made first in a request's work that frees much memory,
// so that it ends after what that work held, on success and failure alike.
class FreeMemoryAtEnd {
public:
    FreeMemoryAtEnd() = default;
    FreeMemoryAtEnd(const FreeMemoryAtEnd&) = delete;
    FreeMemoryAtEnd& operator=(const FreeMemoryAtEnd&) = delete;
    ~FreeMemoryAtEnd() { return_free_memory(); }
};

}  // namespace zav::async
