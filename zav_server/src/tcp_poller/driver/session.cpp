#include "tcp_poller/driver/session.hpp"

namespace zav::driver {

std::unique_ptr<DriverSession> Driver::open_session(modbus::DeviceConnection& connection,
                                                    const records::Device& device) const {
    return std::make_unique<DriverSession>(*this, connection, device);
}

boost::asio::awaitable<IdentifyOutcome> DriverSession::identify(OperatorLines, const async::CancellationToken&) {
    co_return IdentifyOutcome::generic;
}

boost::asio::awaitable<DriverPollResult> DriverSession::read_current() {
    return driver_.poll_current(connection_, device_);
}

boost::asio::awaitable<std::uint64_t> DriverSession::read_archive_range(ArchiveRequest request,
                                                                        const async::CancellationToken& cancel, bool,
                                                                        ArchiveHandOver& out) {
    auto task = driver_.read_archive(connection_, device_, request, cancel);
    auto result = co_await std::move(task);
    for (auto& line : result.log_lines) {
        auto send = out.text(std::move(line));
        co_await std::move(send);
    }
    for (auto& reading : result.readings) {
        auto send = out.reading(std::move(reading));
        co_await std::move(send);
    }
    co_return result.readings.size();
}

boost::asio::awaitable<bool> DriverSession::prepare_regular_archives() { co_return false; }

boost::asio::awaitable<DriverPollResult> DriverSession::read_archive_handing_records(
    ArchiveRequest request, const async::CancellationToken& cancel, ArchiveHandOver& records) {
    auto task = driver_.read_archive(connection_, device_, std::move(request), cancel);
    auto result = co_await std::move(task);
    for (auto& reading : result.readings) {
        auto send = records.reading(std::move(reading));
        co_await std::move(send);
    }
    result.readings.clear();
    co_return result;
}

}  // namespace zav::driver
