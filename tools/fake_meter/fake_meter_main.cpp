// A command-line front of the fake meter for load runs that keep the meters out of the
// measured process: starts S fake Modbus slaves on 127.0.0.1 (each on a thread of its
// own, each serving any number of connections), prints their ports, one a line, and
// serves until its standard input closes.
//
//     zav_fake_meter_cli [slaves]      (default 8)
//
// Every slave holds the same 125 holding and input registers (register i holds 3 * i).
#include "fake_meter.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    const int slaves = argc > 1 ? std::atoi(argv[1]) : 8;
    if (slaves < 1 || slaves > 256) {
        std::fprintf(stderr, "usage: %s [slaves 1..256]\n", argv[0]);
        return 2;
    }
    zav::fake_meter::RegisterBank bank;
    for (std::uint16_t i = 0; i < 125; ++i) {
        bank.holding[i] = static_cast<std::uint16_t>(i * 3);
        bank.input[i] = static_cast<std::uint16_t>(i * 3);
    }
    std::vector<std::unique_ptr<zav::fake_meter::FakeMeter>> meters;
    for (int i = 0; i < slaves; ++i) {
        meters.push_back(zav::fake_meter::FakeMeter::modbus_slave(bank));
        std::printf("%u\n", static_cast<unsigned>(meters.back()->port()));
    }
    std::fflush(stdout);
    // Serve until the parent closes our input (or ends).
    while (std::getchar() != EOF) {
    }
    return 0;
}
