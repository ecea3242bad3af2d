// A meter that drops its link mid-poll, for every model with a simulator: the meter itself
// closes or resets its link after a few requests, or a proxy in front of it drops the
// link after a few answers. The regular and the interactive poll through the engine end
// within their time limits as a failed poll ends: the protocol log with the exchanges up
// to the loss, the journal line of a regular poll, the live "finished" of an interactive
// one, and its session gone from the active polls.

#include "link_proxy.hpp"
#include "simulator.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using fake_meter::Answer;
using link_proxy::DroppingProxy;
using records::DeviceType;

struct Model {
    const char* name;  // the simulator's model name
    DeviceType type;
    std::uint8_t address = 1;
    std::optional<std::string> serial;
    NaiveDateTime from, to;  // an archive period the simulator holds records of
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

const Model models[] = {
    {"karat307", DeviceType::Karat307, 1, std::nullopt, naive(2024, 3, 1, 2), naive(2024, 3, 1, 6)},
    {"vzlet_tsrv024", DeviceType::VzletTsrv024, 1, std::nullopt, naive(2024, 3, 1, 2), naive(2024, 3, 1, 6)},
    {"vzlet_tsrv03x", DeviceType::VzletTsrv03x, 1, std::nullopt, naive(2024, 3, 1, 2), naive(2024, 3, 1, 6)},
    {"vzlet_tsrv042", DeviceType::VzletTsrv042, 1, std::nullopt, naive(2024, 3, 1, 2), naive(2024, 3, 1, 6)},
    {"vzlet_tsrv043", DeviceType::VzletTsrv043, 1, std::nullopt, naive(2024, 3, 1, 2), naive(2024, 3, 1, 6)},
    {"vkt7", DeviceType::Vkt7, 1, std::nullopt, naive(2024, 2, 1, 0), naive(2024, 2, 3, 0)},
    {"km5", DeviceType::Km5, 1, std::string("12345678"), naive(2024, 1, 1, 2), naive(2024, 1, 1, 6)},
    {"magika", DeviceType::Magika, 1, std::nullopt, naive(2024, 3, 1, 2), naive(2024, 3, 1, 6)},
    {"tv7", DeviceType::Tv7, 1, std::nullopt, naive(2024, 3, 1, 2), naive(2024, 3, 1, 6)},
    {"sks3", DeviceType::Sks3, 5, std::nullopt, naive(2024, 3, 5, 18), naive(2024, 3, 5, 23)},
    {"aswega", DeviceType::Aswega, 1, std::nullopt, naive(2025, 12, 1), naive(2025, 12, 31)},
};

// Who drops the link, and how.
enum class Loss { meter_closes, meter_resets, proxy_closes, proxy_resets };

const char* loss_name(Loss l) {
    switch (l) {
        case Loss::meter_closes: return "MeterCloses";
        case Loss::meter_resets: return "MeterResets";
        case Loss::proxy_closes: return "ProxyCloses";
        case Loss::proxy_resets: return "ProxyResets";
    }
    return "";
}

// Requests the meter answers, or answers the proxy lets through, before the link goes.
constexpr std::size_t kept = 2;
// Far more than a poll over a dropped link takes, and far less than for ever.
constexpr auto budget = 20s;

// The model's simulator served on loopback, the link dropped as `loss` says.
class LosingMeter {
public:
    LosingMeter(const Model& m, Loss loss) {
        meter_sim::Options options;
        options.address = m.address;
        sim_ = meter_sim::make_simulator(m.name, options);
        auto framer = [sim = sim_.get()](std::span<const std::uint8_t> b) { return sim->request_length(b); };
        auto handler = [sim = sim_.get()](const fake_meter::Request& r) { return sim->handle(r.bytes); };
        if (loss == Loss::meter_closes || loss == Loss::meter_resets) {
            const auto end = loss == Loss::meter_closes ? Answer::End::close : Answer::End::reset;
            meter_ = fake_meter::FakeMeter::with_handler(fake_meter::ends_after(kept, end, handler), framer);
            port_ = meter_->port();
        } else {
            meter_ = fake_meter::FakeMeter::with_handler(handler, framer);
            proxy_.emplace(meter_->port(), kept,
                           loss == Loss::proxy_closes ? DroppingProxy::Drop::close : DroppingProxy::Drop::reset,
                           framer);
            port_ = proxy_->port();
        }
    }
    std::uint16_t port() const { return port_; }
    // The link went away in the middle of the poll.
    bool dropped() const {
        if (proxy_) return proxy_->dropped() == 1;
        const auto events = meter_->events();
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.kind == fake_meter::FakeMeter::Event::Kind::closed; });
    }

private:
    std::unique_ptr<meter_sim::Simulator> sim_;
    std::unique_ptr<fake_meter::FakeMeter> meter_;
    std::optional<DroppingProxy> proxy_;
    std::uint16_t port_ = 0;
};

class LinkLoss : public ::testing::TestWithParam<std::tuple<Model, Loss>> {
protected:
    LinkLoss() : losing(model(), std::get<1>(GetParam())) {
        bench.handles.driver_lookup = [](const DeviceType& type) -> const driver::Driver& {
            return driver::get_driver(type);
        };
        device.id = Uuid::new_v4();
        device.name = std::string("Прибор ") + model().name;
        device.device_type = model().type;
        device.modbus_address = model().address;
        device.serial_number = model().serial;
        device.connection = records::ClientConnection{"127.0.0.1", losing.port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
    }
    static const Model& model() { return std::get<0>(GetParam()); }
    std::vector<PollDataType> types() const {
        return {PollDataType::Current, PollDataType::Hourly, PollDataType::Daily};
    }

    // The meter answers every request before the loss: under the bench's limits of meters that
    // answer, no late answer's time-out ends a poll before the link goes.
    EngineBench bench;
    LosingMeter losing;
    records::Device device;
};

TEST_P(LinkLoss, ARegularPollEndsWithItsProtocolLogAndJournalLine) {
    PollDevice command{device.id, types(), std::nullopt, model().from, model().to};
    auto poll = handle_poll_command(std::make_shared<PollCommand>(PollCommand{command}), bench.handles);
    ASSERT_TRUE(run_within(bench.io, std::move(poll), budget)) << "the poll never ended";
    EXPECT_TRUE(losing.dropped()) << "the link went only after the poll";

    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].device_id, device.id);
    // The exchanges up to the loss; a write into the lost link is not one (nothing went out).
    EXPECT_FALSE(logs[0].exchanges.empty());

    const auto journal = bench.journal_documents();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].device_id, device.id);
    EXPECT_THAT(journal[0].message, ::testing::StartsWith(device.name + ": "));
}

TEST_P(LinkLoss, AnInteractivePollEndsWithItsProtocolLogAndFinishedAndLeavesTheActivePolls) {
    PollDeviceInteractive command;
    command.device_id = device.id;
    command.session_id = Uuid::new_v4();
    command.data_types = types();
    command.from = model().from;
    command.to = model().to;
    {
        std::lock_guard lock(bench.handles.active_polls->mutex);
        bench.handles.active_polls->polls.emplace(command.session_id,
                                                  tcp_poller::ActivePoll{device.id, command.cancel});
    }
    auto poll = handle_poll_command(std::make_shared<PollCommand>(PollCommand{command}), bench.handles);
    ASSERT_TRUE(run_within(bench.io, std::move(poll), budget)) << "the poll never ended";
    EXPECT_TRUE(losing.dropped()) << "the link went only after the poll";

    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].session_id, command.session_id);
    // The exchanges up to the loss; a write into the lost link is not one (nothing went out).
    EXPECT_FALSE(logs[0].exchanges.empty());

    const auto progress = bench.live_of<live::PollProgress>();
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::holds_alternative<live::PollFinished>(progress.back().event))
        << ::testing::PrintToString(bench.progress_events());
    std::lock_guard lock(bench.handles.active_polls->mutex);
    EXPECT_FALSE(bench.handles.active_polls->polls.contains(command.session_id));
}

INSTANTIATE_TEST_SUITE_P(Models, LinkLoss,
                         ::testing::Combine(::testing::ValuesIn(models),
                                            ::testing::Values(Loss::meter_closes, Loss::meter_resets,
                                                              Loss::proxy_closes, Loss::proxy_resets)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    loss_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zav::tcp_poller
