#include "tcp_poller/model_steps.hpp"

namespace zav::tcp_poller {

// Karat-307: its identification, context reads and archive reader are wired here.
// Vzlet TSRV-042: its context read and context reads are wired here.
// Until then both take the generic path.

boost::asio::awaitable<IdentifyOutcome> identify_model(InteractiveModelView&) { co_return IdentifyOutcome::generic; }

boost::asio::awaitable<std::optional<driver::DriverPollResult>> read_current_with_context(InteractiveModelView&) {
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>> read_archive_range_with_context(InteractiveModelView&,
                                                                                     records::PollDataType,
                                                                                     const ArchiveGap&,
                                                                                     std::optional<std::uint16_t>, bool,
                                                                                     ArchiveHandOver&) {
    co_return std::nullopt;
}

boost::asio::awaitable<std::any> read_regular_units(modbus::DeviceConnection&, const records::Device&) {
    co_return std::any{};
}

boost::asio::awaitable<std::optional<driver::DriverPollResult>> read_regular_archive_range(
    const std::any& units, modbus::DeviceConnection&, const records::Device&, records::PollDataType, const ArchiveGap&,
    const async::CancellationToken&, ArchiveHandOver&) {
    if (!units.has_value()) co_return std::nullopt;
    co_return std::nullopt;
}

}  // namespace zav::tcp_poller
