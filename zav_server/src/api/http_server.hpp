#pragma once
// The HTTP/1.1 server: binds the listening socket and serves a Router on it, keep-alive,
// per-path body limits, deadlines on every wait for the client and a bound on the open
// connections.
//
// Threads: the accept loop hands each new connection to one of the front's I/O threads
// (IoThreads: one io_context per thread), the one with the fewest connections; the
// connection, its handlers and everything they await stay on that thread, so a connection
// needs no strand and connections on different threads share no lock per request.

#include "api/front/server_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zav::api {

class Router;
namespace front {
class ClientBudget;
}

// A listening socket on `host`:`port`. A literal IP address is used as it is; a name is
// resolved (on the resolver's own thread, never blocking the I/O threads) and its
// addresses are tried in order, the first that binds winning. Throws zav::Error with the
// resolver's text, "could not resolve to any address", or the operating system's text of
// the last failed attempt.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener(std::string host, std::uint16_t port);

// The front's I/O threads: one io_context per thread, run by that thread alone. A context
// keeps running while it has nothing to do; the destructor stops every context and joins
// the threads.
class IoThreads {
public:
    explicit IoThreads(std::size_t count);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    std::size_t size() const;
    boost::asio::io_context& context(std::size_t index);
    std::vector<boost::asio::any_io_executor> executors();

    // Lets each thread end once its context has run out of work, and waits for that at most
    // `grace`; true when every thread has ended. The destructor then drops what is left.
    bool finish(std::chrono::milliseconds grace);

private:
    struct Thread;
    std::vector<std::unique_ptr<Thread>> threads_;
};

// The socket send buffer of an HTTP connection (SO_SNDBUF, which the kernel doubles for its own
// bookkeeping): what the kernel keeps of a client that does not read stays at 256 KiB, where the
// system's own buffer grows to 4 MiB on a fast link (2.7 MB over loopback to a client that reads
// nothing). A list answer is read at the database's pace for its client only until the socket
// and the spool's memory are full: so a crowd of such clients takes little of the database
// before a newcomer's list is read. 256 KiB in flight keeps a link of 20 ms at 100 Mbit/s full.
inline constexpr std::size_t http_send_buffer = 128 * 1024;

// Accepts connections on `acceptor` for ever and serves each on one of `workers`, each an
// executor that one thread alone runs (IoThreads::executors). A transient accept failure
// (out of descriptors or memory, a connection aborted before it was taken) is logged and
// the loop goes on; any other ends serving with a zav::Error. What the clients hold is
// bounded by `budget`, one made from `limits` when none is given (tests give one to look at).
// The connection bound and the descriptors' cap follow the process's descriptor limit that
// start-up read once (ProcessBounds::descriptor_limit, in the router's state).
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   std::vector<boost::asio::any_io_executor> workers, ServerLimits limits = {},
                                   std::shared_ptr<front::ClientBudget> budget = nullptr);

// The parts of the client budget that `limits` ask for, where the largest request takes
// `largest_request` bytes of room (Router::largest_request_room): the open part, the operators'
// part, and an account's share of the latter.
struct ClientParts {
    std::size_t open = 0;
    std::size_t operators = 0;
    std::size_t account = 0;
};
ClientParts client_parts(const ServerLimits& limits, std::size_t largest_request);

// The client budget that `limits` ask for, its accounts' least share `largest_request` (the
// whole operators' part where none is named: a test's budget).
std::shared_ptr<front::ClientBudget> make_client_budget(
    const ServerLimits& limits, std::size_t largest_request = std::numeric_limits<std::size_t>::max());

// Why the client budget of `limits` cannot serve the largest request of the route table (its
// body and parsed form, `largest_request` bytes of room), in Russian for the start-up's error:
// its operators' part, or an account's share set smaller than that. Empty when it can.
std::string client_memory_fault(const ServerLimits& limits, std::size_t largest_request);

// Whether an accept failure is one to log and retry; `pause` tells whether to wait a
// moment first (resources exhausted).
bool is_transient_accept_error(const boost::system::error_code& error, bool* pause = nullptr);

}  // namespace zav::api
