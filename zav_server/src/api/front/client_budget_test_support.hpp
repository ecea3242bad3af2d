#pragma once
// Tests only: the client budget's shares on one io_context, run by the test between its steps
// (Shares), each connection's share looking at a socket of its own for bytes that wait unread.

#include "api/front/client_budget.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zav::api::front::testing {

namespace asio = boost::asio;
using Clock = ClientBudget::Clock;

constexpr std::size_t KiB = 1024;

inline std::string text(Admission a) {
    switch (a) {
        case Admission::granted: return "granted";
        case Admission::refused: return "refused";
        case Admission::expired: return "expired";
        case Admission::peer_gone: return "peer_gone";
        case Admission::closing: return "closing";
    }
    return "?";
}

// A connected pair of sockets: the share looks at `server` for bytes that wait unread, and the
// test writes them from `client`.
struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = fds[0];
        client = fds[1];
    }
    ~SocketPair() {
        ::close(server);
        ::close(client);
    }
    int server = -1, client = -1;
};

// Shares on one io_context, each with rooms named by the test, admitted by coroutines whose
// outcomes are kept; the context is run by the test between its steps, so that what is waiting
// and what has ended is plain.
class Shares : public ::testing::Test {
protected:
    explicit Shares(ClientBudget::Settings settings = {.capacity = 100 * KiB,
                                                       .open = 100 * KiB,
                                                       .allowance = 10 * KiB,
                                                       .least_rate = 1000,
                                                       .window = std::chrono::seconds(5),
                                                       .longest_wait = std::chrono::milliseconds(0)})
        : budget(settings) {}
    ClientBudget budget;
    asio::io_context io;
    struct Held {
        SocketPair socket;
        std::unique_ptr<ClientShare> share;
        std::map<std::string, Room> rooms;  // destroyed before the share
        std::unique_ptr<Receiving> receiving;
    };
    std::map<std::size_t, Held> held;
    std::vector<std::string> outcomes;  // "i: granted" in the order the admissions ended

    ClientShare& share(std::size_t i) {
        auto& h = held[i];
        if (!h.share) h.share = std::make_unique<ClientShare>(budget, io.get_executor(), h.socket.server);
        return *h.share;
    }
    Room& room(std::size_t i, const std::string& name = "") {
        share(i);
        return held[i].rooms[name];
    }
    void admit(std::size_t i, std::size_t total, const std::string& name = "", Part part = Part::open,
               std::string account = "") {
        asio::co_spawn(
            io,
            [](ClientShare& s, Room& room, std::size_t total, Part part, std::string account,
               std::vector<std::string>& out, std::size_t i) -> asio::awaitable<void> {
                const auto result = co_await s.admit(room, total, part, account);
                out.push_back(std::to_string(i) + ": " + text(result));
            }(share(i), room(i, name), total, part, std::move(account), outcomes, i),
            asio::detached);
        settle();
    }
    void receiving(std::size_t i, bool on) { held[i].receiving = on ? std::make_unique<Receiving>(share(i)) : nullptr; }
    // The connection ends: its rooms go, then its share.
    void drop(std::size_t i) {
        held[i].rooms.clear();
        held[i].receiving.reset();
        held[i].share.reset();
        settle();
    }
    void settle() {
        io.restart();
        io.poll();
    }
    void TearDown() override {
        for (auto& [i, h] : held) h.rooms.clear();
        held.clear();
        EXPECT_EQ(budget.taken(), 0u);
    }
};

// The operators' part of 100 KiB alone, shared among accounts of `account` bytes each at most,
// with no allowance.
class OperatorsPart : public Shares {
protected:
    explicit OperatorsPart(std::size_t account)
        : Shares({.capacity = 100 * KiB,
                  .open = 0,
                  .account = account,
                  .allowance = 0,
                  .least_rate = 1000,
                  .window = std::chrono::seconds(5),
                  .longest_wait = std::chrono::milliseconds(0)}) {}
    void take(std::size_t i, std::size_t total, const std::string& account, const std::string& name = "") {
        admit(i, total, name, Part::operators, account);
    }
};

}  // namespace zav::api::front::testing
