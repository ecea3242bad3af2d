// An operator's stop of an interactive poll, for every meter model, at three points: while
// the poll identifies the meter, while it reads the meter's current values, and in the
// pause after a request of the current read that the meter left unanswered, before the
// next request (a retry or the read's next step). Every way the exchange under way ends at
// the stop, without waiting out its response time, no request is sent after the stop, the
// poll ends, its session leaves the active polls and nothing read after the stop is stored.
//
// The identification reads the meter only for Karat-307 and TSRV-042 (the engine's own
// reads); for the other models it sends nothing, and the reads of the meter's identity and
// settings that some drivers make (Magika, TSRV-03x, ...) open their current read. A stop
// during the identification leaves nothing stored; a stop during the current read stores
// the poll's protocol log, which records the read cut short as a failed read (not "ok")
// and ends with "Опрос отменён"; so does a stop in the pause.

#include "json/writer.hpp"
#include "simulator.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using records::DeviceType;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

struct Model {
    DeviceType type;
    const char* simulator;  // nullptr: a meter that answers nothing
    std::uint8_t address = 1;
    std::optional<std::string> serial;
    bool identifies = false;  // the identification reads the meter
    bool exchanges = true;    // false: the model's current read sends nothing
};

const Model models[] = {
    {DeviceType::Karat307, "karat307", 1, std::nullopt, true, true},
    {DeviceType::Sks3, "sks3", 5, std::nullopt, false, true},
    {DeviceType::VzletTsrv03x, "vzlet_tsrv03x", 1, std::nullopt, false, true},
    {DeviceType::VzletTsrv024, "vzlet_tsrv024", 1, std::nullopt, false, true},
    {DeviceType::VzletTsrv026, "vzlet_tsrv042", 1, std::nullopt, false, true},  // one driver and one meter protocol
    {DeviceType::VzletTsrv042, "vzlet_tsrv042", 1, std::nullopt, true, true},
    {DeviceType::VzletTsrv043, "vzlet_tsrv043", 1, std::nullopt, false, true},
    {DeviceType::Aswega, "aswega", 1, std::nullopt, false, true},
    {DeviceType::Vkt7, "vkt7", 1, std::nullopt, false, true},
    {DeviceType::Ergomera125, nullptr, 1, std::nullopt, false, false},
    {DeviceType::Km5, "km5", 1, std::string("12345678"), false, true},
    {DeviceType::Magika, "magika", 1, std::nullopt, false, true},
    {DeviceType::Spt941, nullptr, 1, std::nullopt, false, true},
    {DeviceType::Tv7, "tv7", 1, std::nullopt, false, true},
    {DeviceType::UvrTM2, nullptr, 1, std::nullopt, false, false},
    {DeviceType::MurvoAutomatic, nullptr, 1, std::nullopt, false, false},
    {DeviceType::custom("Счётчик котельной"), nullptr, 1, std::nullopt, false, false},
};

enum class StopAt { identification, current_read, retry_pause };

const char* stop_name(StopAt at) {
    switch (at) {
        case StopAt::identification: return "Identification";
        case StopAt::current_read: return "CurrentRead";
        case StopAt::retry_pause: return "RetryPause";
    }
    return "?";
}

using Case = std::tuple<Model, StopAt>;

void PrintTo(const Case& c, std::ostream* os) {
    *os << records::device_type_debug_name(std::get<0>(c).type) << " " << stop_name(std::get<1>(c));
}

TEST(StoppedPollModels, TheTableHoldsEveryModel) {
    std::set<std::size_t> covered;
    for (const auto& m : models) covered.insert(m.type.index());
    for (std::size_t i = 0; i <= DeviceType::Custom; ++i) {
        EXPECT_TRUE(covered.contains(i)) << records::device_type_debug_name(static_cast<DeviceType::Model>(i));
    }
}

// Called when the current read begins, with the poll's connection.
using CurrentBegins = std::function<void(modbus::DeviceConnection&)>;

// The model's own session, told to the test when the current read begins.
class WatchedSession final : public driver::DriverSession {
public:
    WatchedSession(const driver::Driver& driver, modbus::DeviceConnection& connection, const records::Device& device,
                   std::unique_ptr<driver::DriverSession> inner, CurrentBegins current_begins)
        : DriverSession(driver, connection, device),
          inner_(std::move(inner)),
          current_begins_(std::move(current_begins)) {}

    boost::asio::awaitable<driver::IdentifyOutcome> identify(driver::OperatorLines lines,
                                                             const async::CancellationToken& cancel) override {
        return inner_->identify(std::move(lines), cancel);
    }
    boost::asio::awaitable<driver::DriverPollResult> read_current() override {
        current_begins_(connection_);
        return inner_->read_current();
    }
    boost::asio::awaitable<std::uint64_t> read_archive_range(driver::ArchiveRequest request,
                                                             const async::CancellationToken& cancel, bool first_range,
                                                             driver::ArchiveHandOver& out) override {
        return inner_->read_archive_range(std::move(request), cancel, first_range, out);
    }
    boost::asio::awaitable<bool> prepare_regular_archives() override { return inner_->prepare_regular_archives(); }
    boost::asio::awaitable<driver::DriverPollResult> read_archive_handing_records(
        driver::ArchiveRequest request, const async::CancellationToken& cancel,
        driver::ArchiveHandOver& records) override {
        return inner_->read_archive_handing_records(std::move(request), cancel, records);
    }

private:
    std::unique_ptr<driver::DriverSession> inner_;
    CurrentBegins current_begins_;
};

// The model's driver from the driver table, its sessions watched.
class WatchedDriver final : public driver::Driver {
public:
    WatchedDriver(const driver::Driver& inner, CurrentBegins current_begins)
        : inner_(inner), current_begins_(std::move(current_begins)) {}

    std::vector<driver::DriverCapability> capabilities() const override { return inner_.capabilities(); }
    boost::asio::awaitable<driver::DriverPollResult> poll_current(modbus::DeviceConnection& connection,
                                                                  const records::Device& device) const override {
        return inner_.poll_current(connection, device);
    }
    boost::asio::awaitable<driver::DriverPollResult> read_archive(
        modbus::DeviceConnection& connection, const records::Device& device, driver::ArchiveRequest request,
        const async::CancellationToken& cancel) const override {
        return inner_.read_archive(connection, device, std::move(request), cancel);
    }
    std::unique_ptr<driver::DriverSession> open_session(modbus::DeviceConnection& connection,
                                                        const records::Device& device) const override {
        return std::make_unique<WatchedSession>(*this, connection, device, inner_.open_session(connection, device),
                                                current_begins_);
    }

private:
    const driver::Driver& inner_;
    CurrentBegins current_begins_;
};

// The answer limit of the silent meter's exchanges in the pause case, the one wait that case
// must sit out before its stop: the exchanges the meter answers keep the bench's limits.
constexpr std::chrono::milliseconds silent_meter_limit = 300ms;
// Longer than every model's whole poll of a prompt simulator; shorter than the bench's answer
// limit, so that an exchange that waits out its limit after the stop is seen, and far shorter
// than a poll that goes on for tens of exchanges after the stop.
constexpr auto settle_bound = 3s;
static_assert(settle_bound < std::chrono::milliseconds(answered_response_ms));
constexpr auto budget = 60s;

class StoppedPoll : public ::testing::TestWithParam<Case> {
protected:
    StoppedPoll() : model(std::get<0>(GetParam())), at(std::get<1>(GetParam())) {
        if (model.simulator) {
            meter_sim::Options options;
            options.address = model.address;
            sim = meter_sim::make_simulator(model.simulator, options);
        }
        auto framer = [s = sim.get()](std::span<const std::uint8_t> b) -> std::optional<std::size_t> {
            if (s) return s->request_length(b);
            if (b.empty()) return std::nullopt;
            return b.size();  // one request at a time: whatever came is the request
        };
        // The meter answers as the model would until the request at which the operator
        // stops the poll; that one it holds without an answer. For a stop in the pause it
        // answers nothing of the current read.
        auto handler = [this, s = sim.get()](const fake_meter::Request& r) {
            if (at == StopAt::retry_pause && current_began.load()) return fake_meter::Answer::silence();
            if (stop_point_reached(r)) {
                stop(r.index + 1);
                return fake_meter::Answer::silence();
            }
            return s ? s->handle(r.bytes) : fake_meter::Answer::silence();
        };
        meter = fake_meter::FakeMeter::with_handler(handler, framer);

        device.id = Uuid::new_v4();
        device.name = "Узел учёта";
        device.device_type = model.type;
        device.modbus_address = model.address;
        device.serial_number = model.serial;
        device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
        // Where no request of the meter marks the point (a step that sends nothing), the stop
        // comes as the step begins: the driver is taken as the identification begins, and the
        // session tells when the current read begins. The stop in the pause is posted as the
        // first unanswered request of the current read is registered as failed, so that it
        // comes once the poll waits again: in the transport's pause before the next request.
        // Its requests are counted as the poll sends them: the meter's thread, on a busy
        // machine, may not have read the unanswered one yet.
        watched.emplace(driver::get_driver(model.type), [this](modbus::DeviceConnection& connection) {
            current_began = true;
            if (at == StopAt::current_read && !model.exchanges) stop(meter->requests().size());
            if (at == StopAt::retry_pause) {
                connection.response_timeout = silent_meter_limit;  // the meter answers nothing from here
                const auto answered = meter->requests().size();    // the identification's, each answered
                connection.set_exchange_sink([this, sent = answered, poll_sink = std::move(connection.exchange_sink)](
                                                 const modbus::ExchangeRecord& record) mutable {
                    if (poll_sink) poll_sink(record);
                    ++sent;
                    if (record.error) boost::asio::post(bench.io, [this, sent] { stop(sent); });
                });
            }
        });
        bench.handles.driver_lookup = [this](const DeviceType&) -> const driver::Driver& {
            if (at == StopAt::identification && !model.identifies) stop(meter->requests().size());
            return *watched;
        };

        command.device_id = device.id;
        command.session_id = Uuid::new_v4();
        command.data_types = {PollDataType::Current, PollDataType::Hourly, PollDataType::Daily};
        command.from = naive(2024, 3, 1, 2);
        command.to = naive(2024, 3, 1, 6);
    }

    // On the meter's thread: the request under way when the operator stops the poll.
    bool stop_point_reached(const fake_meter::Request& r) const {
        if (stopped_at.load() != Clock::time_point{}) return false;
        if (at == StopAt::identification) return model.identifies && r.index == 0;
        return model.exchanges && current_began.load();
    }

    // `requests`: the requests the meter has seen, the one under way included.
    void stop(std::size_t requests) {
        if (stopped_at.load() != Clock::time_point{}) return;
        requests_at_stop = requests;
        stopped_at = Clock::now();
        command.cancel.cancel();  // as the stop route does, from another thread
    }

    const Model model;
    const StopAt at;
    EngineBench bench;
    records::Device device;
    PollDeviceInteractive command;
    std::optional<WatchedDriver> watched;
    std::atomic<bool> current_began{false};
    std::atomic<std::size_t> requests_at_stop{0};
    std::atomic<Clock::time_point> stopped_at{};
    std::unique_ptr<meter_sim::Simulator> sim;
    std::unique_ptr<fake_meter::FakeMeter> meter;  // first to go: its handler uses the rest
};

TEST_P(StoppedPoll, EndsTheExchangesAndStoresWhatTheStopLeaves) {
    if (at == StopAt::retry_pause && !model.exchanges) GTEST_SKIP() << "the model's current read sends nothing";
    {
        std::lock_guard lock(bench.handles.active_polls->mutex);
        bench.handles.active_polls->polls.emplace(command.session_id,
                                                  tcp_poller::ActivePoll{device.id, command.cancel});
    }
    auto poll = handle_poll_command(std::make_shared<PollCommand>(PollCommand{command}), bench.handles);
    ASSERT_TRUE(run_within(bench.io, std::move(poll), budget)) << "the poll never ended";
    const auto ended = Clock::now();
    ASSERT_NE(stopped_at.load(), Clock::time_point{}) << "the poll was never stopped";
    EXPECT_LT(ended - stopped_at.load(), settle_bound) << "the poll went on after the stop";

    // The request under way when the stop came was the last one. The meter's thread reads the
    // requests sent some time after they went: it is given time to have read them all.
    for (const auto until = Clock::now() + 10s; meter->requests().size() < requests_at_stop && Clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(meter->requests().size(), requests_at_stop.load());
    if (at != StopAt::identification) {
        EXPECT_EQ(requests_at_stop.load() > 0, model.exchanges);
    }

    // What the stopped read brought is partial: no reading is stored.
    EXPECT_THAT(bench.stored_readings(), IsEmpty());
    const auto events = bench.live_of<live::PollProgress>();
    ASSERT_FALSE(events.empty());
    const auto logs = bench.protocol_logs();
    if (at == StopAt::identification) {
        const auto* failed = std::get_if<live::PollFailed>(&events.back().event);
        ASSERT_NE(failed, nullptr) << ::testing::PrintToString(bench.progress_events());
        EXPECT_EQ(failed->error, "Опрос отменён");
        EXPECT_THAT(logs, IsEmpty());
        EXPECT_THAT(bench.live_of<live::DeviceStatus>(), IsEmpty());
    } else {
        const auto* finished = std::get_if<live::PollFinished>(&events.back().event);
        ASSERT_NE(finished, nullptr) << ::testing::PrintToString(bench.progress_events());
        EXPECT_EQ(finished->readings_count, 0u);
        ASSERT_EQ(logs.size(), 1u);
        // The read cut short is a failed read, and no reading came: the poll's result.
        EXPECT_EQ(json::to_json(records::reading_status_to_json_value(logs[0].result_status)), R"("connection_error")");
        std::vector<std::string> lines;
        for (const auto& l : logs[0].log_lines) lines.push_back(l.text);
        ASSERT_THAT(lines, Not(IsEmpty()));
        EXPECT_EQ(lines.back(), "Опрос отменён") << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Опрос отменён"), 1);
        EXPECT_THAT(lines, Contains("Чтение текущих значений..."));
        EXPECT_THAT(lines, Not(Contains(StartsWith("Текущие значения:"))));
        // A model whose current read gives up at its first unanswered request (no retry)
        // reports that failure before the stop, which then comes before the archives' first
        // request.
        if (at != StopAt::retry_pause) {
            EXPECT_THAT(lines, Not(Contains(StartsWith("Ошибка текущих значений"))));
        }
        // The last exchange, the one under way at the stop or the one unanswered before the
        // pause, ended without an answer and is kept.
        if (model.exchanges) {
            ASSERT_THAT(logs[0].exchanges, Not(IsEmpty()));
            EXPECT_TRUE(logs[0].exchanges.back().error.has_value());
        }
    }
    std::lock_guard lock(bench.handles.active_polls->mutex);
    EXPECT_FALSE(bench.handles.active_polls->polls.contains(command.session_id));
}

INSTANTIATE_TEST_SUITE_P(Models, StoppedPoll,
                         ::testing::Combine(::testing::ValuesIn(models),
                                            ::testing::Values(StopAt::identification, StopAt::current_read,
                                                              StopAt::retry_pause)),
                         [](const auto& info) {
                             const auto& m = std::get<0>(info.param);
                             const std::string name =
                                 m.type.is_custom() ? std::string("Custom") : records::device_type_debug_name(m.type);
                             return name + "_" + stop_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zav::tcp_poller
