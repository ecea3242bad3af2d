// The HTTP front's threads and accept loop. Its other jobs, each in a file of its own under
// api/front/: the connections, their count against the bound and the choice of the one to
// close there (connection.hpp, registry.cpp); the limits, the connection bound and the
// descriptors' cap (server_limits); the framing, heads and bodies read under their
// deadlines and the least rate and answers written (framing); long answers streamed
// (streaming); and one connection's requests served in turn (session).

#include "api/http_server.hpp"

#include "api/front/connection.hpp"
#include "api/front/session.hpp"
#include "api/front/socket.hpp"
#include "api/http.hpp"
#include "api/router.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace zav::api {

using namespace front;

namespace {

auto& log = zav::log::target("zav_server::api::server");

// The line of the accepts failed after the first of an interval, with one cause.
void log_accept_failures(std::uint64_t count, std::chrono::milliseconds interval, std::string_view cause,
                         std::string_view) {
    log.error("Ошибки приёма подключений: ещё {} за {} с ({})", count, std::chrono::duration<double>(interval).count(),
              cause);
}

// The clients' descriptors' cap as serving begins, with the figures it rests on.
void log_descriptor_cap(const ClientDescriptorCap& cap) {
    if (cap.fixed != 0) {
        log.info("Подключений клиентов не больше {} (задано)", cap.fixed);
    } else if (!cap.limit) {
        log.info("Подключений клиентов: без предела (у процесса нет предела дескрипторов)");
    } else {
        log.info(
            "Подключений клиентов не больше {}: предел дескрипторов {}, занято к началу работы {}, оставлено базе "
            "данных, файлам ответов и подключениям к счётчикам {}, запас {}, и меньше на подключение к серверу "
            "устройств",
            cap.now(), *cap.limit, cap.held_at_start, cap.own, cap.reserve);
    }
}

// Whether a client waits in `acceptor`'s listening queue now.
bool client_waiting(tcp::acceptor& acceptor) {
    pollfd ready{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

}  // namespace

// ---------------------------------------------------------------- the front's threads

struct IoThreads::Thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;
};

IoThreads::IoThreads(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads_.push_back(std::make_unique<Thread>());
    for (auto& t : threads_) t->thread = std::thread([&context = t->context] { context.run(); });
}

IoThreads::~IoThreads() {
    for (auto& t : threads_) t->context.stop();
    for (auto& t : threads_) t->thread.join();
}

std::size_t IoThreads::size() const { return threads_.size(); }

asio::io_context& IoThreads::context(std::size_t index) { return threads_.at(index)->context; }

std::vector<asio::any_io_executor> IoThreads::executors() {
    std::vector<asio::any_io_executor> out;
    for (auto& t : threads_) out.emplace_back(t->context.get_executor());
    return out;
}

bool IoThreads::finish(std::chrono::milliseconds grace) {
    for (auto& t : threads_) t->work.reset();
    const auto end = Clock::now() + grace;
    for (auto& t : threads_) {
        while (!t->context.stopped()) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// ---------------------------------------------------------------- accepting

bool is_transient_accept_error(const error_code& error, bool* pause) {
    bool resources = false, transient = false;
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory || error.value() == ENFILE) {
        resources = transient = true;
    } else if (error == asio::error::connection_aborted || error == asio::error::connection_reset ||
               error == asio::error::interrupted || error == asio::error::try_again || error.value() == EPROTO ||
               error.value() == EPERM) {
        transient = true;
    }
    if (pause != nullptr) *pause = resources;
    return transient && error.category() == boost::system::system_category();
}

asio::awaitable<tcp::acceptor> bind_listener(std::string host, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec && host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // "[::1]" with its port is an IPv6 socket address written out; the brackets hold only IPv6.
        address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    }
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
        if (resolve_error) throw zav::Error(resolve_error.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) throw zav::Error("could not resolve to any address");
    }
    error_code last;
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        acceptor.open(endpoint.protocol(), last);
        if (last) continue;
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor.bind(endpoint, last);
        if (last) continue;
        acceptor.listen(asio::socket_base::max_listen_connections, last);
        if (last) continue;
        co_return acceptor;
    }
    throw zav::Error(last.message());
}

ClientParts client_parts(const ServerLimits& limits, std::size_t largest_request) {
    ClientParts parts;
    parts.open = std::min(limits.open_client_memory != 0 ? limits.open_client_memory : limits.client_memory / 4,
                          limits.client_memory);
    parts.operators = limits.client_memory - parts.open;
    parts.account = limits.account_client_memory != 0
                        ? limits.account_client_memory
                        : std::max(parts.operators / 3, std::min(parts.operators, largest_request));
    return parts;
}

std::shared_ptr<ClientBudget> make_client_budget(const ServerLimits& limits, std::size_t largest_request) {
    const auto parts = client_parts(limits, largest_request);
    return std::make_shared<ClientBudget>(ClientBudget::Settings{.capacity = limits.client_memory,
                                                                 .open = parts.open,
                                                                 .account = parts.account,
                                                                 .allowance = limits.client_allowance,
                                                                 .least_rate = limits.min_body_rate,
                                                                 .window = limits.rate_grace,
                                                                 .longest_wait = limits.room_wait});
}

std::string client_memory_fault(const ServerLimits& limits, std::size_t largest_request) {
    const auto parts = client_parts(limits, largest_request);
    constexpr std::size_t mib = 1024 * 1024;
    const auto whole_mib = [](std::size_t bytes) { return (bytes + mib - 1) / mib; };
    if (parts.operators < largest_request) {
        // The least total: the open part as set and the request, or, with the open part a quarter
        // of the total, four thirds of the request.
        const auto least =
            limits.open_client_memory != 0 ? parts.open + largest_request : largest_request + (largest_request + 2) / 3;
        return fmt::format(
            "Память для запросов с правами на маршрут ({} МиБ: ZAV_CLIENT_MEMORY_MIB {} МиБ без {} МиБ для "
            "запросов без прав) меньше самого большого запроса с его разобранной формой ({} МиБ): такой запрос "
            "никогда не был бы принят. Задайте ZAV_CLIENT_MEMORY_MIB не меньше {} МиБ",
            parts.operators / mib, limits.client_memory / mib, parts.open / mib, whole_mib(largest_request),
            whole_mib(least));
    }
    if (parts.account < largest_request) {
        return fmt::format(
            "Доля памяти одной учётной записи ({} МиБ) меньше самого большого запроса с его разобранной формой "
            "({} МиБ): такой запрос никогда не был бы принят",
            parts.account / mib, whole_mib(largest_request));
    }
    return {};
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            std::vector<asio::any_io_executor> workers, ServerLimits limits,
                            std::shared_ptr<ClientBudget> budget) {
    if (workers.empty()) throw zav::Error("HTTP-сервер: нет потоков ввода-вывода");
    for (const auto& worker : workers) front::prepare_readiness(asio::query(worker, asio::execution::context));
    auto shared_limits = std::make_shared<const ServerLimits>(limits);
    // Held by the connections too, which may outlive this loop. The descriptor limit is the one
    // start-up read once (the process's bounds, which the router's state holds).
    auto registry =
        std::make_shared<Registry>(limits, router->state().bounds.descriptor_limit, sweep_slack(limits), workers,
                                   budget ? std::move(budget)
                                          : make_client_budget(limits, router->largest_request_room()));
    log_descriptor_cap(registry->descriptor_cap());
    // Accepts are made once a client waits, each right after a look at the descriptors' cap
    // as it is then: never one begun under a cap that has fallen since (the server's own work
    // took descriptors while the loop waited).
    acceptor.non_blocking(true);
    bool client_waits = false;
    int turns_for_close = 0;
    for (;;) {
        if (!client_waits) {
            auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
            if (ec && !is_transient_accept_error(ec)) throw zav::Error(ec.message());
            client_waits = true;
        }
        // A connection is closed at the cap only for a client that is there: the last accept may
        // have taken the last one that waited.
        if (registry->held() >= registry->descriptor_cap().now() && !client_waiting(acceptor)) {
            client_waits = false;
            continue;
        }
        // The clients' descriptors at their cap: the new client waits in the listening queue
        // while a connection that holds least is closed, so that the database, the meters, the
        // device-server link and the answer spool keep theirs.
        if (const auto wait = registry->may_accept(std::chrono::milliseconds(100))) {
            // A connection chosen to close is let go on its own thread within moments: the loop
            // looks again after the thread's other work for a while before it sleeps, so that a
            // queue of clients at the cap is taken at the pace of those closings, not one a
            // timer's tick (a client queued behind hundreds waited close to a second).
            if (*wait <= std::chrono::milliseconds(1) && ++turns_for_close <= 64) {
                auto turn = asio::post(acceptor.get_executor(), use_tuple);
                co_await std::move(turn);
                continue;
            }
            turns_for_close = 0;
            asio::steady_timer timer(acceptor.get_executor(), *wait);
            co_await timer.async_wait(use_tuple);
            continue;
        }
        turns_for_close = 0;
        // The new connection's socket belongs to the thread that will serve it.
        auto& shard = registry->next_shard();
        error_code ec;
        auto socket = acceptor.accept(shard.executor, ec);
        if (ec == asio::error::would_block) {
            client_waits = false;
            continue;
        }
        if (ec) {
            bool pause = false;
            if (!is_transient_accept_error(ec, &pause)) throw zav::Error(ec.message());
            // Out of descriptors under a flood of clients, or a client gone before it was
            // taken: once per connection, so one line per cause per interval.
            if (registry->upkeep().lines().admit(&log_accept_failures, ec.message(), {}))
                log.error("Ошибка приёма подключения: {}", ec.message());
            // Out of descriptors or memory: close a connection that holds least, or when
            // none may be closed yet, give finishing connections a moment, or wait until
            // the first start grace ends.
            if (pause) {
                if (const auto wait = registry->make_room(std::chrono::milliseconds(100))) {
                    asio::steady_timer timer(acceptor.get_executor(), *wait);
                    co_await timer.async_wait(use_tuple);
                }
            }
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(http_send_buffer)), ignored);
        std::shared_ptr<Connection> connection;
        try {
            connection = std::make_shared<Connection>(std::move(socket), registry, shard);
        } catch (const std::exception& e) {
            log.error("Ошибка приёма подключения: {}", e.what());
            continue;
        }
        registry->add(*connection);
        asio::co_spawn(shard.executor, run_connection(std::move(connection), router, shared_limits),
                       [](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& failure) {
                               log.error("Сбой обслуживания подключения: {}", failure.what());
                           }
                       });
        // One accept a turn, as when each accept was awaited: the thread's other work goes on
        // under a storm of clients.
        auto turn = asio::post(acceptor.get_executor(), use_tuple);
        co_await std::move(turn);
    }
}

}  // namespace zav::api
