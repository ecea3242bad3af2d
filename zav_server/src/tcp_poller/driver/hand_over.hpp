#pragma once
// What an archive walk holds between its records: the lines and the record it read and has
// not handed over yet, handed over in one go before it reads on.

#include "tcp_poller/driver/driver.hpp"

namespace zav::driver {

// A walk's pending lines, then its pending records, each through hand_line or hand_reading
// (session.hpp), in order; `pending` is empty after. False when the receiving side is gone
// (the rest of `pending` is dropped): the walk then ends.
boost::asio::awaitable<bool> hand_pending(RangeOutput output, DriverPollResult& result, DriverPollResult& pending);

}  // namespace zav::driver
