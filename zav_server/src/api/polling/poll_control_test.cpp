// Starting and stopping interactive polls over the route table: every refusal in its
// form and order, the command the engine receives, and which sessions a stop cancels.

#include "api/test_support.hpp"
#include "api/ws/messages.hpp"
#include "db/records.hpp"
#include "fake_meter.hpp"
#include "json/value.hpp"
#include "log/log_capture.hpp"
#include "records/device.hpp"
#include "tcp_poller/modbus/transport.hpp"
#include "tcp_poller/poll_command.hpp"
#include "tcp_poller/poller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

const Uuid kBoiler = Uuid::parse("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
const Uuid kPump = Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid kIdle = Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kCustom = Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kKm5 = Uuid::parse("33333333-3333-4333-8333-333333333333");
// Never inserted by SetUp: it stands for a device the database does not know.
const Uuid kAbsent = Uuid::parse("44444444-4444-4444-8444-444444444444");

std::string poll_path(const Uuid& id) { return "/api/devices/" + id.to_string() + "/poll"; }

// A server with one device for each answer of the door: two that may be polled, one switched off,
// one of a custom type and one whose driver is off. No engine runs here, so a queued command stays
// on the channel until a test takes it, and a session stays registered until something stops or
// forgets it.
class PollControl : public ::testing::Test {
protected:
    void SetUp() override {
        const auto add = [&](Uuid id, std::string name, records::DeviceType type, bool enabled) {
            records::Device d;
            d.id = id;
            d.name = std::move(name);
            d.device_type = std::move(type);
            d.enabled = enabled;
            api.run(db::insert_device(api.db(), d));
        };
        add(kBoiler, "Котельная", records::DeviceType::Karat307, true);
        add(kPump, "Насосная", records::DeviceType::Karat307, true);
        add(kIdle, "Склад", records::DeviceType::Karat307, false);
        add(kCustom, "Своя карта", records::DeviceType::custom("Карта"), true);
        add(kKm5, "КМ-5 на вводе", records::DeviceType::Km5, true);
        // The guard holds the write lock until SetUp returns. The custom type gets no entry of its
        // own here, and its start must be admitted all the same.
        auto switches = api.run(api.state().driver_enabled->write());
        (*switches)["km5"] = false;
        (*switches)["karat307"] = true;
    }

    // The command the last start queued, or nullptr when none is queued.
    std::shared_ptr<tcp_poller::PollCommand> queued() {
        auto got = api.poll_rx().try_recv();
        return got ? *got : nullptr;
    }
    // Starts a poll as the runner and returns its session. The command is taken off the channel
    // and dropped, which gives back the account's place, while the session stays in active_polls
    // for a stop to find.
    Uuid start(const Uuid& device) {
        const auto reply = api.call(Method::post, poll_path(device), runner, R"({"data_types":["current"]})");
        EXPECT_EQ(reply.status, 201u) << reply.body;
        auto session = json::parse_value(reply.body).find("session_id")->as_string();
        queued();
        return Uuid::parse(session);
    }
    std::size_t active() {
        // The server's handlers change the same map, so its size is read under its mutex.
        std::lock_guard lock(api.state().active_polls->mutex);
        return api.state().active_polls->polls.size();
    }

    // Declared before the token below, whose initialiser already calls the harness; members are
    // built in the order of declaration.
    ApiHarness api{"poll_control"};
    std::string runner = api.token({Permission::schedules_run});
};

// Several rows break two rules at once, so that the status shows which check comes first. Together
// they fix the order: token, id in the path, body, permission, then the device, its own switch and
// its driver's switch.
TEST_F(PollControl, RefusalsInTheirOrderAndForms) {
    // A valid login that lacks schedules_run: it passes the token check and fails only at the
    // permission.
    const auto reader = api.token({Permission::schedules_read});
    const auto boiler = poll_path(kBoiler);
    struct Case {
        const char* name;
        Method method;
        std::string path;
        std::string token;
        std::string body;
        unsigned status;
        std::string text;  // the body, or its beginning when it ends in "..."
    };
    const Case cases[] = {
        {"no token beats a bad id", Method::post, "/api/devices/nope/poll", "", "{", 401, "{\"error\":..."},
        {"no token on stop", Method::del, "/api/devices/nope/poll", "", "", 401, "{\"error\":..."},
        {"bad id before the permission", Method::post, "/api/devices/nope/poll", reader, "{}", 400, "Invalid URL: ..."},
        {"bad id on stop", Method::del, "/api/devices/nope/poll", reader, "", 400, "Invalid URL: ..."},
        {"no data_types", Method::post, boiler, reader, R"({"hex_data":true})", 422, "Failed to deserialize..."},
        {"null hex_data", Method::post, boiler, runner, R"({"data_types":[],"hex_data":null})", 422,
         "Failed to deserialize..."},
        {"unknown data type", Method::post, boiler, runner, R"({"data_types":["Current"]})", 422,
         "Failed to deserialize..."},
        {"from without an offset", Method::post, boiler, runner, R"({"data_types":[],"from":"2026-03-01T10:00:00"})",
         422, "Failed to deserialize..."},
        {"malformed JSON", Method::post, boiler, runner, "{", 400, "..."},
        {"a readable body, then the permission", Method::post, boiler, reader, R"({"data_types":[]})", 403,
         "Недостаточно прав"},
        {"stop without the permission", Method::del, boiler, reader, "", 403, "Недостаточно прав"},
        {"no such device", Method::post, poll_path(kAbsent), runner, R"({"data_types":[]})", 404,
         "Прибор 44444444-4444-4444-8444-444444444444 не найден"},
        {"device switched off", Method::post, poll_path(kIdle), runner, R"({"data_types":[]})", 400,
         "Прибор Склад отключён"},
        {"driver switched off", Method::post, poll_path(kKm5), runner, R"({"data_types":[]})", 400,
         "Драйвер km5 не активен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = api.call(c.method, c.path, c.token, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A text ending in "..." loses those three characters and the rest is compared as a
        // beginning. A bare "..." leaves an empty beginning, which each body matches, so the
        // malformed JSON row checks the status alone.
        if (c.text.ends_with("...")) {
            EXPECT_TRUE(reply.body.starts_with(c.text.substr(0, c.text.size() - 3))) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.text);
            // The content type is compared only for rows with a full text.
            EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
        }
    }
    EXPECT_EQ(active(), 0u) << "a refused start leaves nothing behind";
    EXPECT_EQ(queued(), nullptr);
    // The two rows are the reader's start and the reader's stop; the 401 rows must write no such
    // entry.
    EXPECT_EQ(api.event_logs().size(), 2u) << "one access-denied entry per 403";
}

// The body is deliberately untidy: keys out of order, a space or a small "t" between date and
// time, a fraction of a second, an offset, a repeated data type and an unknown key. All of it must
// be accepted. 65535 is the largest value max_records can hold, so it shows that the top of the
// range gets through uncut.
TEST_F(PollControl, StartQueuesTheCommandAsTheBodyAsks) {
    log::testing::LogCapture capture("zav_server::api::polling");
    const auto reply =
        api.call(Method::post, poll_path(kBoiler),
                 api.token({Permission::schedules_run}, "r", kPump.to_string(), "оператор"),
                 R"({"to":"2026-03-01 06:00:00Z","data_types":["daily","current","daily"],)"
                 R"("from":"2026-03-01t10:00:00.5+03:00","from_index":7,"max_records":65535,"extra":[1]})");
    ASSERT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    const auto session = Uuid::parse(json::parse_value(reply.body).find("session_id")->as_string());
    // Compared as a whole string, so a second member in the answer or other spacing would fail
    // here.
    EXPECT_EQ(reply.body, R"({"session_id":")" + session.to_string() + "\"}");
    EXPECT_EQ(session.version(), 4);

    const auto command = queued();
    ASSERT_NE(command, nullptr);
    const auto& poll = std::get<tcp_poller::PollDeviceInteractive>(command->value);
    EXPECT_EQ(poll.device_id, kBoiler);
    EXPECT_EQ(poll.session_id, session);
    using records::PollDataType;
    // The list reaches the engine as it was sent: neither sorted nor freed of the repeated daily.
    EXPECT_EQ(poll.data_types, (std::vector{PollDataType::Daily, PollDataType::Current, PollDataType::Daily}));
    // 10:00 at +03:00 is 07:00 UTC; a `from` after `to` is the engine's business.
    ASSERT_TRUE(poll.from && poll.to);
    EXPECT_EQ(std::tuple(poll.from->day, poll.from->hour, poll.from->minute), std::tuple(1u, 7u, 0u));
    EXPECT_EQ(std::tuple(poll.to->day, poll.to->hour), std::tuple(1u, 6u));
    EXPECT_EQ(poll.from_index, std::optional<std::uint16_t>(7));
    EXPECT_EQ(poll.max_records, std::optional<std::uint16_t>(65535));
    EXPECT_TRUE(poll.hex_data) << "absent hex_data means true";

    {
        // The engine's side and the handlers share this map, so it is read and its token cancelled
        // under the lock.
        std::lock_guard lock(api.state().active_polls->mutex);
        const auto& polls = api.state().active_polls->polls;
        ASSERT_EQ(polls.size(), 1u);
        EXPECT_EQ(polls.at(session).device_id, kBoiler);
        // The map's handle and the command's share one flag.
        polls.at(session).cancel.cancel();
    }
    EXPECT_TRUE(poll.cancel.is_cancelled());
    const auto tag = session.to_string().substr(0, 8);
    // The whole capture is compared, so a start must write exactly one line to this log target.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "INFO Пользователь оператор запустил опрос прибора Котельная (сессия " + tag + ")"});
    // Eight hex digits followed by the dash show that the tag is exactly the first group of the
    // session's UUID.
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(session.to_string()[8], '-');
}

// For the four optional fields null means the same as absent. hex_data differs: null is refused
// with 422 in the table of refusals, absent means true, and only an explicit false, as here, turns
// it off. An empty data_types list is accepted and passed on empty.
TEST_F(PollControl, OptionalFieldsAndTheCustomType) {
    const auto reply =
        api.call(Method::post, poll_path(kCustom), runner,
                 R"({"data_types":[],"hex_data":false,"from":null,"to":null,"from_index":null,"max_records":null})");
    ASSERT_EQ(reply.status, 201u) << reply.body << " (the custom type is never switched off)";
    const auto command = queued();
    ASSERT_NE(command, nullptr);
    const auto& poll = std::get<tcp_poller::PollDeviceInteractive>(command->value);
    EXPECT_TRUE(poll.data_types.empty());
    EXPECT_FALSE(poll.hex_data);
    EXPECT_FALSE(poll.from || poll.to || poll.from_index || poll.max_records);
}

TEST_F(PollControl, StopCancelsOnlyTheNamedDevicesSessions) {
    log::testing::LogCapture capture("zav_server::api::polling");
    const auto first = start(kBoiler);
    const auto second = start(kBoiler);
    const auto other = start(kPump);
    EXPECT_NE(first, second) << "two starts, two sessions";
    // The tokens are copied out before the stop, because the stop removes the sessions from the
    // map. A copy shares its flag with the original, so it still shows the cancellation
    // afterwards.
    std::map<Uuid, async::CancellationToken> tokens;
    {
        std::lock_guard lock(api.state().active_polls->mutex);
        for (const auto& [session, poll] : api.state().active_polls->polls) tokens.emplace(session, poll.cancel);
    }
    ASSERT_EQ(tokens.size(), 3u);

    auto reply = api.call(Method::del, poll_path(kBoiler), runner);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"stopped":true})");
    EXPECT_TRUE(tokens.at(first).is_cancelled());
    EXPECT_TRUE(tokens.at(second).is_cancelled());
    EXPECT_FALSE(tokens.at(other).is_cancelled()) << "another device's poll goes on";
    EXPECT_EQ(active(), 1u);

    // Three starts and two stopped sessions give five lines. The first three belong to the starts
    // and are skipped; the last two go into a set, because the order in which one device's
    // sessions are stopped is not promised.
    const auto stops = capture.lines("INFO");
    ASSERT_EQ(stops.size(), 5u);
    std::set<std::string> stopped(stops.begin() + 3, stops.end());
    EXPECT_EQ(stopped, (std::set<std::string>{
                           "Пользователь tester остановил опрос (сессия " + first.to_string().substr(0, 8) + ")",
                           "Пользователь tester остановил опрос (сессия " + second.to_string().substr(0, 8) + ")"}));

    // Stopping again is no error, and neither is stopping a device that does not exist: both
    // answer with false.
    reply = api.call(Method::del, poll_path(kBoiler), runner);
    EXPECT_EQ(reply.body, R"({"stopped":false})") << "nothing left of that device";
    reply = api.call(Method::del, poll_path(kAbsent), runner);
    EXPECT_EQ(reply.body, R"({"stopped":false})");
    reply = api.call(Method::del, poll_path(kPump), runner);
    EXPECT_EQ(reply.body, R"({"stopped":true})");
    EXPECT_TRUE(tokens.at(other).is_cancelled());
    EXPECT_EQ(active(), 0u);
}

// An account's polls waiting or running are bounded: the one past the bound is refused 429 and
// costs nothing more, another account's poll is taken, and a poll that ends frees its place.
TEST_F(PollControl, AnAccountPastItsBoundIsRefused) {
    // Read from the server's own limits, so the test follows the bound when it changes.
    const std::size_t most = api.state().active_polls->limits().per_account;
    // Holding a command holds its share, and the share is what counts for the account. Dropping
    // the commands at once, as start() does, would free each place again and the bound would never
    // be reached.
    std::vector<std::shared_ptr<tcp_poller::PollCommand>> held;  // the engine has not ended them
    // Unlike start(), this leaves the command on the channel, so that the caller decides whether
    // to hold it or drop it.
    const auto ask = [&](const std::string& token) {
        return api.call(Method::post, poll_path(kBoiler), token, R"({"data_types":["current"]})");
    };
    // Fills the account exactly to its bound; each of these starts must still be admitted.
    for (std::size_t i = 0; i < most; ++i) {
        ASSERT_EQ(ask(runner).status, 201u);
        held.push_back(queued());
    }
    const auto refused = ask(runner);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, "Слишком много опросов: у пользователя уже " + std::to_string(most) +
                                " опросов в работе или в очереди, дождитесь их окончания");
    // A refused start must leave the channel empty. The loop has already taken each earlier
    // command off it, so anything found here would come from the refusal.
    EXPECT_EQ(queued(), nullptr);
    EXPECT_EQ(active(), most) << "the refused start registered nothing";
    const auto other = api.token({Permission::schedules_run}, "r", kPump.to_string(), "другой");
    EXPECT_EQ(ask(other).status, 201u) << "another account's poll is taken";
    queued();
    // Destroying the last held command destroys its share, and the count falls from the bound to
    // one below it. The session of that poll is still in active_polls, so the next start is
    // admitted by the count of shares, not by the size of the map.
    held.pop_back();
    EXPECT_EQ(ask(runner).status, 201u) << "an ended poll frees its place";
}

// A device's deletion ends its operators' polls, waiting or running, and leaves another's alone.
TEST_F(PollControl, ADeviceDeletionEndsItsPolls) {
    ASSERT_EQ(api.call(Method::post, poll_path(kPump), runner, R"({"data_types":[]})").status, 201u);
    // Both commands are kept, because their tokens are the only way to see the cancellation once
    // the deletion has taken a session out of the map.
    const auto pump = queued();
    ASSERT_EQ(api.call(Method::post, poll_path(kBoiler), runner, R"({"data_types":[]})").status, 201u);
    const auto boiler = queued();
    ASSERT_TRUE(pump && boiler);
    // The deletion goes to the device's own route, not to its poll route, so this checks that the
    // two are tied together.
    const auto reply = api.call(Method::del, "/api/devices/" + kPump.to_string(), api.admin_token());
    EXPECT_LT(reply.status, 300u) << reply.body;
    EXPECT_TRUE(std::get<tcp_poller::PollDeviceInteractive>(pump->value).cancel.is_cancelled());
    EXPECT_FALSE(std::get<tcp_poller::PollDeviceInteractive>(boiler->value).cancel.is_cancelled());
    EXPECT_EQ(active(), 1u);
}

// A driver whose current-value read sends a request far larger than the buffers between
// it and a meter that reads nothing: the poll stays in that write.
class FloodingDriver : public zav::driver::Driver {
public:
    std::vector<zav::driver::DriverCapability> capabilities() const override { return {}; }
    boost::asio::awaitable<zav::driver::DriverPollResult> poll_current(modbus::DeviceConnection& connection,
                                                                       const records::Device&) const override {
        // Raised just before the write, so that the test can wait until the poll has really
        // reached it.
        writing = true;
        // 16 shifted left by 20 is 16,777,216 bytes. A smaller block might fit into the socket
        // buffers, and then the write would end without a stop.
        const modbus::Bytes flood(16u << 20, 0x55);
        auto task = modbus::raw_exchange(connection, flood, 1, "flood");
        co_await std::move(task);
        co_return zav::driver::DriverPollResult{};
    }
    // Atomic because the engine's thread sets it while the test's thread reads it, and mutable
    // because poll_current is const.
    mutable std::atomic<bool> writing{false};
};

// Runs the real command handler on a second thread against a listener that does not read, and
// shows that the DELETE alone ends the poll. The start over the route registers the session, a
// command built by hand carries that session and its token to the handler, and the stop then has
// to reach a write already in progress.
TEST_F(PollControl, StopEndsAPollBlockedInAWrite) {
    fake_meter::DeafListener deaf;
    records::Device device;
    device.id = Uuid::new_v4();
    device.name = "Глухой прибор";
    // The custom type passes the door without a driver switch. Which driver it would normally get
    // does not matter, since the lookup is replaced below.
    device.device_type = records::DeviceType::custom("Карта");
    device.connection = records::ClientConnection{"127.0.0.1", deaf.port()};
    api.run(db::insert_device(api.db(), device));
    {
        // Only the stop can end the write soon: its own limit is a minute away.
        auto config = api.run(api.state().poll_config->write());
        config->response_timeout_ms = 60000;
        config->connect_retries = 1;
    }
    // Subscribed before the poll runs, so that its events are waiting here when the loop at the
    // end reads them.
    auto live = api.state().events.subscribe();
    const auto session = start(device.id);
    // start() took the command off the channel; the engine's task runs it on a thread of its own.
    FloodingDriver flooding;
    // The last handle is the driver lookup. It answers with the flooding driver for any device
    // type and holds it by reference, so the driver must outlive the engine's thread.
    tcp_poller::PollerHandles handles{api.db(),
                                      api.state().events,
                                      api.state().poll_config,
                                      api.state().active_polls,
                                      std::make_shared<live::Journal>(),
                                      api.state().scheduler->journal_writer,
                                      [&flooding](const records::DeviceType&) -> const zav::driver::Driver& {
                                          return flooding;
                                      }};
    // start() has dropped the original command, so a new one is built. Session and token must
    // match the registered ones; asked_by stays empty, so this poll takes no place of the account.
    tcp_poller::PollDeviceInteractive interactive;
    interactive.device_id = device.id;
    interactive.session_id = session;
    // Asking for current values leads the handler to poll_current, the one method in which the
    // flooding driver blocks.
    interactive.data_types = {records::PollDataType::Current};
    {
        std::lock_guard lock(api.state().active_polls->mutex);
        // The copy shares the flag that the stop will set; a fresh token would never hear of it.
        interactive.cancel = api.state().active_polls->polls.at(session).cancel;
    }
    auto command = std::make_shared<tcp_poller::PollCommand>(tcp_poller::PollCommand{std::move(interactive)});
    boost::asio::io_context engine;
    std::promise<void> ended;
    // Spawned before the thread calls run(), because run() returns at once when it has no work.
    // The handler ignores the exception it is given: the promise reports only that the poll has
    // ended, however it ended.
    boost::asio::co_spawn(engine, tcp_poller::handle_poll_command(command, handles),
                          [&ended](std::exception_ptr) { ended.set_value(); });
    std::thread engine_thread([&engine] { engine.run(); });
    auto finished = ended.get_future();
    // Looks every 10 ms, for 10 seconds at most, so that a poll that never reaches the driver
    // fails the test and does not hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flooding.writing && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flooding.writing);
    // Give the write time to fill the link.
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

    const auto reply = api.call(Method::del, poll_path(device.id), runner);
    EXPECT_EQ(reply.body, R"({"stopped":true})");
    // Five seconds is far below the 60-second response timeout set above, so an end within them
    // comes from the stop and not from the timeout.
    const bool ended_in_time = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A poll that is still writing would keep run() going and the join below would wait for it, so
    // the context is stopped first. The result is kept in a variable and asserted only after the
    // join, because a failed ASSERT leaves the test at once and destroying a thread that was not
    // joined ends the whole program.
    if (!ended_in_time) engine.stop();
    engine_thread.join();
    ASSERT_TRUE(ended_in_time) << "the stopped poll went on writing";

    // It ended as a cancelled poll ends: its protocol log, "finished", no session left.
    EXPECT_EQ(api.run(api.db().collection("protocol_logs").find({})).size(), 1u);
    std::vector<std::string> lines;
    bool finished_sent = false;
    // The engine's thread has ended, so its events are already in the channel and the loop can
    // read until it is empty without waiting. Other messages are passed over; of the progress
    // events, log lines are collected and the finish is noted.
    while (auto got = live.try_recv()) {
        const auto* message = std::get_if<live::LiveEvent>(&*got);
        if (!message) continue;
        const auto* progress = std::get_if<live::PollProgress>(&(*message)->value);
        if (!progress) continue;
        if (const auto* line = std::get_if<live::LogLine>(&progress->event)) lines.push_back(line->text);
        finished_sent = finished_sent || std::holds_alternative<live::PollFinished>(progress->event);
    }
    EXPECT_TRUE(finished_sent);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Опрос отменён"), lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(active(), 0u);
}

// With the channel closed, the door still admits the poll and registers its session before the
// send fails. The handler must take that session back, or it would stay in the map with no engine
// to end it.
TEST_F(PollControl, AStartTheEngineCannotTakeIsWithdrawn) {
    api.close_poll_channel();
    log::testing::LogCapture capture("zav_server::api::polling");
    const auto reply = api.call(Method::post, poll_path(kBoiler), runner, R"({"data_types":[]})");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "channel closed");
    EXPECT_EQ(active(), 0u) << "no session that nobody will ever end";
    // The answer carries its cause; the route adapter logs it once, with the method and the route.
    EXPECT_EQ(capture.lines("ERROR"),
              std::vector<std::string>{"Ошибка запуска опроса: channel closed (POST /api/devices/{id}/poll)"});
}

}  // namespace
}  // namespace zav::api
