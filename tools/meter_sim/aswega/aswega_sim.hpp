#pragma once
// An Aswega SA-94 heat calculator: a 384-byte memory image answered 128 bytes at a
// time to block requests of the two-byte form (A0 00, A0 01, A0 02), the three-byte
// form (B7 40 00, ...) or both. A form it does not understand gets 128 bytes of 0xFF,
// or no answer. Its number encoder is its own.

#include "simulator.hpp"

#include <array>
#include <string_view>

namespace zav::meter_sim {

class AswegaSimulator : public Simulator {
public:
    enum class Unknown { ff_block, silence };

    std::optional<std::size_t> request_length(std::span<const std::uint8_t> buffered) const override;

    // The meter's four bytes of a single-precision number (exponent + 2, sign in the
    // second byte); 0 gives four zero bytes.
    static std::array<std::uint8_t, 4> encode(float value);

    // State.
    std::array<std::uint8_t, 384> memory{};
    bool two_byte = true;
    bool three_byte = true;
    Unknown unknown = Unknown::ff_block;

    void put(std::size_t offset, float value);
    void put_bytes(std::size_t offset, std::initializer_list<std::uint8_t> bytes);
    // The identification text at 257..268, padded with NUL.
    void identify_as(std::string_view text);
    // Clock bytes as two decimal digits each: day, month, year − 2000 at 1..3, hour at 5.
    void set_clock(unsigned day, unsigned month, unsigned year, unsigned hour);

protected:
    Answer answer(const Bytes& request) override;
};

// The standalone Aswega (model "aswega"), from its settings (`aswega_settings` in
// aswega_sim.cpp; `meter_sim --help` lists them). With `Options::clock` its clock shows it.
std::unique_ptr<AswegaSimulator> make_aswega_simulator(const Options& options);

}  // namespace zav::meter_sim
