#pragma once
// The SPT941 heat calculator over Modbus RTU: three blocks of input registers (the
// measurement block, the direct measurements, the system information) make one current
// reading. Register data are taken in wire order and every field is read least
// significant byte first. Its archives cannot be read over Modbus.

#include "tcp_poller/driver/driver.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zav::driver {

namespace spt941 {

// The three blocks: first input register and register count.
inline constexpr std::uint16_t measurement_start = 0x0000, measurement_count = 91;
inline constexpr std::uint16_t direct_start = 0x005A, direct_count = 16;
inline constexpr std::uint16_t system_start = 0x006A, system_count = 41;
// Bytes of the measurement block that the values need.
inline constexpr std::size_t measurement_needed = 180;

// Texts of the set bits 0-10 of the fault word, in bit order.
std::vector<std::string> spt941_fault_texts(std::uint64_t word);
// Texts of the set bits 0-15 of the diagnostic word, in bit order.
std::vector<std::string> spt941_diag_texts(std::uint64_t word);

ReadCurrent spt941_read_current;

// Any archive read: fails at once with Io (unsupported), sending nothing.
ReadArchive spt941_archive_refused;

}  // namespace spt941

class Spt941Driver final : public FunctionDriver {
public:
    Spt941Driver();
};

}  // namespace zav::driver
