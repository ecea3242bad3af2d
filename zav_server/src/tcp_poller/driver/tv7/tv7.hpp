#pragma once
// TV7 heat meter: identification, instantaneous values and totals with their fault
// flags; hourly, daily and monthly archives by date and the totals archive by index,
// selected through the request written at 0x0062.
//
// The meter sends numbers low word first: a float's wire bytes b0 b1 b2 b3 hold the
// bit pattern b2 b3 b0 b1; a double's four words come lowest first.

#include "tcp_poller/driver/driver.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zav::driver {

class Tv7Driver final : public FunctionDriver {
public:
    Tv7Driver();
};

ReadCurrent tv7_read_current;

// The hourly, daily, monthly and totals archives, each record and its lines handed over
// as it is read.
WalkArchive tv7_walk_archive;

namespace tv7 {

// Texts of the set bits of a pipe byte, a heat-system word and the event word.
std::vector<std::string> pipe_flag_texts(std::uint16_t flags);
std::vector<std::string> system_flag_texts(std::uint16_t flags);
std::vector<std::string> event_flag_texts(std::uint16_t flags);

// The 14 bytes of the archive request: by date (kinds 0..2) and by totals index.
std::vector<std::uint8_t> dated_request(std::uint8_t kind, const DateTime& at);
std::vector<std::uint8_t> totals_request(std::uint16_t index);

}  // namespace tv7

}  // namespace zav::driver
