#pragma once
// A companion task: started at once on an executor, awaited later.
//
//     async::Companion<Counts> saver(executor, save_task(std::move(rx)));
//     ...                                   // both run on
//     const auto counts = co_await saver.join();   // nullopt: it ended by an exception

#include "async/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace zav::async {

// join() gives the task's value, or nullopt when it ended by an exception (which the
// caller tolerates).
template <typename T>
class Companion {
public:
    Companion(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
        auto [tx, rx] = make_channel<std::optional<T>>(1);
        done_ = std::move(rx);
        boost::asio::co_spawn(executor, std::move(task),
                              [tx = std::move(tx)](std::exception_ptr failure, T value) mutable {
                                  std::optional<T> result;
                                  if (!failure) result.emplace(std::move(value));
                                  tx.try_send(result);
                              });
    }

    boost::asio::awaitable<std::optional<T>> join() {
        auto got = co_await done_.recv();
        if (!got) co_return std::nullopt;
        co_return std::move(*got);
    }

private:
    Receiver<std::optional<T>> done_;
};

}  // namespace zav::async
