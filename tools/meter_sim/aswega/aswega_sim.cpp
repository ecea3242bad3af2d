#include "aswega_sim.hpp"

#include "time/datetime.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

namespace zav::meter_sim {

std::optional<std::size_t> AswegaSimulator::request_length(std::span<const std::uint8_t> buffered) const {
    if (buffered.empty()) return std::nullopt;
    if (buffered[0] == 0xB7) {
        if (buffered.size() < 3) return std::nullopt;
        return 3;
    }
    if ((buffered[0] & 0xF0) == 0xA0) {
        if (buffered.size() < 2) return std::nullopt;
        return 2;
    }
    return 1;  // noise: taken byte by byte and ignored
}

std::array<std::uint8_t, 4> AswegaSimulator::encode(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t exponent = bits >> 23 & 0xFF;
    const std::uint32_t fraction = bits & 0x7FFFFF;
    const std::uint32_t sign = bits >> 31;
    if (exponent == 0 && fraction == 0) return {0, static_cast<std::uint8_t>(sign << 7), 0, 0};
    return {static_cast<std::uint8_t>((exponent + 2) & 0xFF), static_cast<std::uint8_t>(sign << 7 | fraction >> 16),
            static_cast<std::uint8_t>(fraction >> 8 & 0xFF), static_cast<std::uint8_t>(fraction & 0xFF)};
}

void AswegaSimulator::put(std::size_t offset, float value) {
    const auto b = encode(value);
    std::copy(b.begin(), b.end(), memory.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AswegaSimulator::put_bytes(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), memory.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AswegaSimulator::identify_as(std::string_view text) {
    std::fill(memory.begin() + 257, memory.begin() + 269, 0);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 12), memory.begin() + 257);
}

void AswegaSimulator::set_clock(unsigned day, unsigned month, unsigned year, unsigned hour) {
    const auto digits = [](unsigned v) { return static_cast<std::uint8_t>((v / 10 % 10) << 4 | v % 10); };
    memory[1] = digits(day);
    memory[2] = digits(month);
    memory[3] = digits(year);
    memory[5] = digits(hour);
}

Answer AswegaSimulator::answer(const Bytes& r) {
    std::optional<unsigned> block;
    bool understood = false;
    if (r.size() == 2 && (r[0] & 0xF0) == 0xA0) {
        block = r[1];
        understood = two_byte;
    } else if (r.size() == 3 && r[0] == 0xB7 && (r[1] & 0xF0) == 0x40) {
        block = r[2];
        understood = three_byte;
    }
    if (!block) return Answer::silence();
    if (!understood) return unknown == Unknown::silence ? Answer::silence() : Answer::bytes(Bytes(128, 0xFF));
    if (*block > 2) return Answer::bytes(Bytes(128, 0xFF));
    const auto begin = memory.begin() + static_cast<std::ptrdiff_t>(*block * 128);
    return Answer::bytes(Bytes(begin, begin + 128));
}

std::unique_ptr<AswegaSimulator> make_aswega_simulator(const Options& o) {
    auto sim = std::make_unique<AswegaSimulator>();
    const auto forms = o.get("forms", "both");
    sim->two_byte = forms != "three";
    sim->three_byte = forms != "two";
    sim->unknown =
        o.get("unknown", "ff") == "silence" ? AswegaSimulator::Unknown::silence : AswegaSimulator::Unknown::ff_block;
    sim->identify_as(o.get("id", "M451 - m7"));
    unsigned day = 31, month = 12, year = 25, hour = 14;
    std::string present = "31.12.25 14";  // with `Options::now`: its day and hour
    if (o.now) {
        const auto c = DateTime::from_sys(*o.now).civil();
        present = fmt::format("{:02}.{:02}.{:02} {:02}", c.day, c.month, c.year % 100, c.hour);
    }
    std::sscanf(o.get("clock", present).c_str(), "%u.%u.%u %u", &day, &month, &year, &hour);
    sim->set_clock(day, month, year, hour);
    sim->put(56, 1234.5f);
    sim->put(28, 567.25f);
    for (const auto& [key, value] : o.settings) {
        if (!key.empty() && key[0] >= '0' && key[0] <= '9') sim->put(std::stoul(key), std::stof(value));
    }
    return sim;
}

namespace {
const Registration aswega_registration("aswega", [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_aswega_simulator(o);
});
}  // namespace

}  // namespace zav::meter_sim
