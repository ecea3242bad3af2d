// An operator's stop that comes while an interactive poll identifies the meter, for every
// meter model: the exchange under way ends by its own response time, no exchange starts
// after the stop, the poll ends, its session leaves the active polls and nothing it read
// after the stop is stored. The first request the meter sees belongs to the
// identification: the engine's own (Karat-307, TSRV-042) or the driver's reads of the
// meter's identity and settings that open its current read (the other models).

#include "simulator.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using records::DeviceType;
using Clock = std::chrono::steady_clock;

struct Model {
    DeviceType type;
    const char* simulator;  // nullptr: a meter that answers nothing
    std::uint8_t address = 1;
    std::optional<std::string> serial;
    bool exchanges = true;  // false: the model's poll makes no exchange at all
};

void PrintTo(const Model& m, std::ostream* os) { *os << records::device_type_debug_name(m.type); }

const Model models[] = {
    {DeviceType::Karat307, "karat307", 1, std::nullopt, true},
    {DeviceType::Sks3, "sks3", 5, std::nullopt, true},
    {DeviceType::VzletTsrv03x, "vzlet_tsrv03x", 1, std::nullopt, true},
    {DeviceType::VzletTsrv024, "vzlet_tsrv024", 1, std::nullopt, true},
    {DeviceType::VzletTsrv026, "vzlet_tsrv042", 1, std::nullopt, true},  // one driver and one meter protocol
    {DeviceType::VzletTsrv042, "vzlet_tsrv042", 1, std::nullopt, true},
    {DeviceType::VzletTsrv043, "vzlet_tsrv043", 1, std::nullopt, true},
    {DeviceType::Aswega, "aswega", 1, std::nullopt, true},
    {DeviceType::Vkt7, "vkt7", 1, std::nullopt, true},
    {DeviceType::Ergomera125, nullptr, 1, std::nullopt, false},
    {DeviceType::Km5, "km5", 1, std::string("12345678"), true},
    {DeviceType::Magika, "magika", 1, std::nullopt, true},
    {DeviceType::Spt941, nullptr, 1, std::nullopt, true},
    {DeviceType::Tv7, "tv7", 1, std::nullopt, true},
    {DeviceType::UvrTM2, nullptr, 1, std::nullopt, false},
    {DeviceType::MurvoAutomatic, nullptr, 1, std::nullopt, false},
    {DeviceType::custom("Счётчик котельной"), nullptr, 1, std::nullopt, false},
};

TEST(StopAtIdentificationModels, TheTableHoldsEveryModel) {
    std::set<std::size_t> covered;
    for (const auto& m : models) covered.insert(m.type.index());
    for (std::size_t i = 0; i <= DeviceType::Custom; ++i) {
        EXPECT_TRUE(covered.contains(i)) << records::device_type_debug_name(static_cast<DeviceType::Model>(i));
    }
}

// Longer than the bench's response time (300 ms) with its 3 tries, and than every model's
// whole poll of a prompt simulator; far shorter than a poll that goes on for tens of
// exchanges after the stop against a meter that answers nothing.
constexpr auto settle_bound = 3s;
constexpr auto budget = 60s;

class StopAtIdentification : public ::testing::TestWithParam<Model> {
protected:
    StopAtIdentification() {
        const auto& m = GetParam();
        if (m.simulator) {
            meter_sim::Options options;
            options.address = m.address;
            sim = meter_sim::make_simulator(m.simulator, options);
        }
        auto framer = [s = sim.get()](std::span<const std::uint8_t> b) -> std::optional<std::size_t> {
            if (s) return s->request_length(b);
            if (b.empty()) return std::nullopt;
            return b.size();  // one request at a time: whatever came is the request
        };
        // The operator stops the poll the moment its first request reaches the meter; the
        // meter then answers it as it would have (a silent meter: not at all).
        auto handler = [this, s = sim.get()](const fake_meter::Request& r) {
            if (r.index == 0) stop();
            return s ? s->handle(r.bytes) : fake_meter::Answer::silence();
        };
        meter = fake_meter::FakeMeter::with_handler(handler, framer);

        device.id = Uuid::new_v4();
        device.name = "Узел учёта";
        device.device_type = m.type;
        device.modbus_address = m.address;
        device.serial_number = m.serial;
        device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
        // A model whose poll sends nothing is stopped as its identification begins.
        bench.handles.driver_lookup = [this, exchanges = m.exchanges](const DeviceType& type) -> const driver::Driver& {
            if (!exchanges) stop();
            return driver::get_driver(type);
        };

        command.device_id = device.id;
        command.session_id = Uuid::new_v4();
        command.data_types = {PollDataType::Current, PollDataType::Hourly, PollDataType::Daily};
        command.from = naive(2024, 3, 1, 2);
        command.to = naive(2024, 3, 1, 6);
    }

    void stop() {
        if (stopped_at.load() != Clock::time_point{}) return;
        stopped_at = Clock::now();
        command.cancel.cancel();  // as the stop route does, from another thread
    }

    EngineBench bench;
    records::Device device;
    PollDeviceInteractive command;
    std::atomic<Clock::time_point> stopped_at{};
    std::unique_ptr<meter_sim::Simulator> sim;
    std::unique_ptr<fake_meter::FakeMeter> meter;  // first to go: its handler uses the rest
};

TEST_P(StopAtIdentification, EndsThePollsExchangesWithinOneResponseTime) {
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

    // The request under way when the stop came, and nothing after it.
    const auto requests = meter->requests();
    EXPECT_EQ(requests.size(), GetParam().exchanges ? 1u : 0u);

    // Nothing read is stored: what the stopped read brought is partial.
    EXPECT_THAT(bench.stored_readings(), ::testing::IsEmpty());
    std::vector<std::string> lines;
    for (const auto& p : bench.live_of<live::PollProgress>()) {
        if (const auto* l = std::get_if<live::LogLine>(&p.event)) lines.push_back(l->text);
        if (const auto* f = std::get_if<live::PollFailed>(&p.event)) lines.push_back(f->error);
    }
    EXPECT_THAT(lines, ::testing::Contains("Опрос отменён")) << ::testing::PrintToString(bench.progress_events());
    std::lock_guard lock(bench.handles.active_polls->mutex);
    EXPECT_FALSE(bench.handles.active_polls->polls.contains(command.session_id));
}

INSTANTIATE_TEST_SUITE_P(Models, StopAtIdentification, ::testing::ValuesIn(models), [](const auto& info) {
    return info.param.type.is_custom() ? std::string("Custom") : records::device_type_debug_name(info.param.type);
});

}  // namespace
}  // namespace zav::tcp_poller
