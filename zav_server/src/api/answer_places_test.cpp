// The places of list answers: an owner's answers past its bound wait in its own line, first come
// first served, or are refused, and never another owner's; and over a real socket, one account
// whose long list is not read is refused its next list (429 with Retry-After) while another
// account's list is answered whole, until the first goes away.

#include "api/answer_places.hpp"
#include "api/array_answer.hpp"
#include "api/front/server_limits.hpp"
#include "api/http_clients.hpp"
#include "api/test_support.hpp"
#include "json/writer.hpp"
#include "log/log_capture.hpp"
#include "records/reading.hpp"
#include "testing/eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zav::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ApiHarness;
using zav::log::testing::LogCapture;

const AnswerOwner kFirst{"first", "первый", true};
const AnswerOwner kSecond{"second", "второй", true};

// Places taken by coroutines on one io_context, stepped by poll(): each taker's outcome, in the
// order they came.
struct Takers {
    explicit Takers(AnswerPlaces& places) : places(places) {}

    // Starts a take of `owner`'s; its outcome lands in `taken[name]` or `refused` once it ends.
    void take(const AnswerOwner& owner, char name) {
        asio::co_spawn(
            io,
            [this, owner, name]() -> asio::awaitable<void> {
                auto task = places.take(owner);
                auto place = co_await std::move(task);
                if (!place) {
                    refused += name;
                    co_return;
                }
                order += name;
                held.emplace_back(name, std::move(*place));
            },
            asio::detached);
        step();
    }
    // Gives back the place taken by `name`.
    void give_back(char name) {
        std::erase_if(held, [name](const auto& h) { return h.first == name; });
        step();
    }
    // Runs what is ready (the context stops whenever it runs out of work).
    void step() {
        io.restart();
        io.poll();
    }

    AnswerPlaces& places;
    asio::io_context io;
    std::string order;    // who got a place, in order
    std::string refused;  // who was refused, in order
    std::vector<std::pair<char, AnswerPlaces::Place>> held;
};

TEST(AnswerPlaces, PastItsBoundAnOwnersAnswersWaitInItsLineInTurnOrAreRefused) {
    const auto shared = std::make_shared<AnswerPlaces>(
        AnswerPlaces::Settings{.running = 2, .waiting = 2, .patience = 1h, .files = 1000});
    AnswerPlaces& places = *shared;
    LogCapture log("zav_server::api::answer_places");
    Takers t(places);
    for (char name : std::string("abcde")) t.take(kFirst, name);
    EXPECT_EQ(t.order, "ab");   // at once
    EXPECT_EQ(t.refused, "e");  // its line was full
    EXPECT_EQ(places.running("first"), 2u);
    EXPECT_EQ(places.waiting("first"), 2u);
    t.take(kSecond, 'X');  // another owner's never waits for them
    EXPECT_EQ(t.order, "abX");
    // A place given back goes to the first in the line; a newcomer queues behind the line.
    t.give_back('b');
    EXPECT_EQ(t.order, "abXc");
    t.take(kFirst, 'f');
    t.give_back('a');
    t.give_back('c');
    EXPECT_EQ(t.order, "abXcdf");
    EXPECT_EQ(places.running("first"), 2u);
    EXPECT_EQ(places.waiting("first"), 0u);
    // Places of one owner share its file bound; another owner's is its own.
    ASSERT_EQ(t.held.size(), 3u);  // X, d, f
    EXPECT_EQ(t.held[1].second.files(), t.held[2].second.files());
    EXPECT_NE(t.held[0].second.files(), t.held[1].second.files());
    EXPECT_EQ(t.held[1].second.files()->most(), 1000u);
    t.give_back('d');
    t.give_back('f');
    t.give_back('X');
    EXPECT_EQ(places.running("first"), 0u);
    // One line for the first refusal, one with the count of the others once the owner is idle:
    // here none.
    EXPECT_EQ(log.lines("WARN"),
              std::vector<std::string>{"Списки для первый: выдаётся 2 одновременно и 2 ждут очереди; следующий "
                                       "отклонён (429)"});
}

TEST(AnswerPlaces, AWaitPastThePatienceIsRefusedAndCounted) {
    // A patience the three takes below outlast on no busy machine: at 50 ms the first wait ran
    // out before the third take began, at load 42.
    const auto shared = std::make_shared<AnswerPlaces>(
        AnswerPlaces::Settings{.running = 1, .waiting = 3, .patience = 2s, .files = 1000});
    AnswerPlaces& places = *shared;
    LogCapture log("zav_server::api::answer_places");
    Takers t(places);
    t.take(kFirst, 'a');
    t.take(kFirst, 'b');
    t.take(kFirst, 'c');
    EXPECT_EQ(places.waiting("first"), 2u);
    t.io.restart();
    t.io.run_for(10s);  // until both waits have run out; the place held keeps nothing waiting
    EXPECT_EQ(t.refused, "bc");
    EXPECT_EQ(places.waiting("first"), 0u);
    t.give_back('a');
    EXPECT_EQ(places.running("first"), 0u);
    t.take(kFirst, 'd');  // the owner is idle again: at once
    EXPECT_EQ(t.order, "ad");
    t.give_back('d');
    const auto lines = log.lines("WARN");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "Списки для первый: отклонено (429) ещё 1, пока выдавались предыдущие");

    // The refusal: 429, plain text, Retry-After the patience in whole seconds, at least one.
    const auto refusal = answer_places_refusal(places, kFirst);
    EXPECT_EQ(refusal.status, 429u);
    EXPECT_EQ(refusal.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refusal.header("Retry-After"), "2");
    const AnswerPlaces brief(AnswerPlaces::Settings{.running = 1, .waiting = 3, .patience = 50ms, .files = 1000});
    EXPECT_EQ(answer_places_refusal(brief, kFirst).header("Retry-After"), "1");
    EXPECT_EQ(refusal.body, "Этой учётной записи уже выдаётся много списков, повторите запрос позже");
}

TEST(AnswerPlaces, TheOwnerIsTheAccountElseTheClientsNetwork) {
    Request request;
    request.client_address = "2001:db8:0:1::5";
    request.auth.emplace();
    request.auth->id = "11111111-2222-4333-8444-555555555555";
    request.auth->username = "оператор";
    const auto account = answer_owner(request);
    EXPECT_EQ(account.key, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(account.name, "оператор");
    EXPECT_TRUE(account.account);
    request.auth.reset();
    const auto address = answer_owner(request);
    EXPECT_FALSE(address.account);
    request.client_address = "2001:db8:0:1:ffff::9";  // the same /64
    EXPECT_EQ(answer_owner(request).key, address.key);
    request.client_address = "2001:db8:0:2::5";
    EXPECT_NE(answer_owner(request).key, address.key);
    request.client_address = "::ffff:10.0.0.7";
    const auto mapped = answer_owner(request).key;
    request.client_address = "10.0.0.7";
    EXPECT_EQ(answer_owner(request).key, mapped);
}

const Uuid kDevice = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// 6,000 readings of 40 values, about 11 MB: past the 4 MiB an answer holds before its head, and
// past what the sockets' buffers take (up to 4 MiB on the server's side).
std::string store_readings(ApiHarness& api) {
    std::vector<bson::Document> documents;
    std::string want = "[";
    const auto start = DateTime::parse("2024-01-01T00:00:00Z");
    for (int i = 0; i < 6000; ++i) {
        records::Reading r{kDevice, start + std::chrono::hours(i), records::PollDataType::Hourly, {}, {}};
        for (int k = 0; k < 40; ++k) r.values.push_back({fmt::format("V{}", k), 1000.0 + i + k, "м³", {}, {}});
        if (i) want += ',';
        json::Writer w(want);
        records::write_reading(w, r);
        documents.push_back(records::reading_to_bson(r));
    }
    api.run(api.db().collection("readings").insert_many(std::move(documents)));
    return want + "]";
}

// A client that sends a GET and never reads: a small receive buffer, so that the server's
// socket takes little of the answer.
class StalledClient {
public:
    StalledClient(std::uint16_t port, const std::string& target, const std::string& token)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const auto request =
            fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", target, token);
        EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    }
    ~StalledClient() { ::close(fd_); }
    StalledClient(const StalledClient&) = delete;
    StalledClient& operator=(const StalledClient&) = delete;

private:
    int fd_;
};

using shell::eventually;

TEST(AnswerPlacesOverSocket, OneAccountsUnreadListHoldsItsPlaceNotAnothers) {
    ApiHarness api("answer_places",
                   server::BoundsSettings{.answer_places = {.running = 1, .waiting = 1, .patience = 300ms}});
    AnswerPlaces& places = *api.state().bounds.answer_places;
    const auto want = store_readings(api);
    ASSERT_GT(want.size(), 2 * answer_hold_size);
    const auto slow_id = "aaaaaaaa-2222-4333-8444-555555555555";
    const auto slow = api.token({auth::Permission::readings_read}, "Тестовая роль", slow_id, "slow");
    const auto other =
        api.token({auth::Permission::readings_read}, "Тестовая роль", "bbbbbbbb-2222-4333-8444-555555555555", "other");
    // The stalled client keeps its place until the test lets it go: the server's 30 s for a
    // client to take an answer closed it once while another account's read took 36 s at load 36.
    ServerLimits limits;
    limits.write = std::chrono::minutes(5);
    testing::LoopbackServer server{api.router_ptr(), limits};
    const auto target = "/api/readings?device_id=" + kDevice.to_string();
    const auto url = server.url(target);
    {
        const StalledClient stalled(server.port(), target, slow);
        ASSERT_TRUE(eventually([&] { return places.running(slow_id) == 1; }));
        // Its next list waits its patience in its line, then is refused.
        const auto refused = testing::read_with_curl(url, slow);
        EXPECT_NE(refused.head.find(" 429 "), std::string::npos) << refused.head;
        EXPECT_NE(refused.head.find("Retry-After: 1\r\n"), std::string::npos) << refused.head;
        EXPECT_EQ(refused.body, "Этой учётной записи уже выдаётся много списков, повторите запрос позже");
        // Another account's is answered whole.
        const auto answered = testing::read_with_curl(url, other);
        EXPECT_EQ(answered.status, 0) << answered.outcome;
        EXPECT_TRUE(answered.body == want) << answered.body.size() << " bytes of " << want.size();
        EXPECT_EQ(places.running(slow_id), 1u);
    }
    // Gone: its place is free, and its next list is answered whole.
    ASSERT_TRUE(eventually([&] { return places.running(slow_id) == 0; }));
    const auto again = testing::read_with_curl(url, slow);
    EXPECT_EQ(again.status, 0) << again.outcome;
    EXPECT_TRUE(again.body == want) << again.body.size() << " bytes of " << want.size();
}

}  // namespace
}  // namespace zav::api
