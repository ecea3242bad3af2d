#pragma once
// Stand-in for a meter model whose protocol driver has not been built yet: it reports
// the model's capabilities, but every poll fails with a clear error naming the model
// (never a made-up reading). Each such entry of the driver table is replaced by the
// model's own driver when that lands.

#include "tcp_poller/driver/driver.hpp"

#include <initializer_list>

namespace zav::driver {

class PendingDriver final : public Driver {
public:
    // `archives`: whether the model's driver reads archives; when not, read_archive
    // is the default refusal already now.
    PendingDriver(records::DeviceType::Model model, std::initializer_list<std::uint8_t> capability_codes,
                  bool archives = true);

    std::vector<DriverCapability> capabilities() const override { return capabilities_; }
    // Both fail with Io (unsupported): "Драйвер прибора <type> ещё не реализован".
    boost::asio::awaitable<DriverPollResult> poll_current(modbus::DeviceConnection& connection,
                                                          const records::Device& device) const override;
    boost::asio::awaitable<DriverPollResult> read_archive(
        modbus::DeviceConnection& connection, const records::Device& device, records::PollDataType data_type,
        std::optional<NaiveDateTime> from, std::optional<NaiveDateTime> to, std::optional<std::uint16_t> start_index,
        std::optional<std::uint16_t> max_records, const async::CancellationToken& cancel) const override;

private:
    boost::asio::awaitable<DriverPollResult> refuse() const;

    records::DeviceType::Model model_;
    bool archives_;
    std::vector<DriverCapability> capabilities_;
};

}  // namespace zav::driver
