/*
 * Answers block requests from a 384-byte memory image, which setters fill with numbers, text and
 * clock digits. Incoming bytes are first cut into two-byte, three-byte or one-byte pieces; a piece
 * of a known form then picks 128 bytes of the image, a filler block or silence. The factory
 * applies the settings in order, built-in values before the user's own offsets. With a running
 * clock a callback keeps rewriting the clock bytes, so later answers show the new hour.
 */
#include "aswega_sim.hpp"

#include "time/datetime.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <cstring>

namespace zav::meter_sim {

std::optional<std::size_t> AswegaSimulator::request_length(std::span<const std::uint8_t> buffered) const {
    if (buffered.empty()) return std::nullopt;
    if (buffered[0] == 0xB7) {
        if (buffered.size() < 3) return std::nullopt;
        return 3;
    }
    // The low half of the first byte is not compared, here or in answer(), so A0 and A5 both start
    // a two-byte request.
    if ((buffered[0] & 0xF0) == 0xA0) {
        if (buffered.size() < 2) return std::nullopt;
        return 2;
    }
    return 1;  // noise: taken byte by byte and ignored
}

std::array<std::uint8_t, 4> AswegaSimulator::encode(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // 1234.5 has the bits 449A5000: exponent 0x89 and fraction 0x1A5000, which become 8B 1A 50 00.
    const std::uint32_t exponent = bits >> 23 & 0xFF;
    const std::uint32_t fraction = bits & 0x7FFFFF;
    const std::uint32_t sign = bits >> 31;
    // Zero needs its own case, as adding 2 to its exponent would turn it into a nonzero number.
    // Negative zero keeps its sign bit.
    if (exponent == 0 && fraction == 0) return {0, static_cast<std::uint8_t>(sign << 7), 0, 0};
    return {static_cast<std::uint8_t>((exponent + 2) & 0xFF), static_cast<std::uint8_t>(sign << 7 | fraction >> 16),
            static_cast<std::uint8_t>(fraction >> 8 & 0xFF), static_cast<std::uint8_t>(fraction & 0xFF)};
}

// The four bytes must lie within the image, so the largest offset is 380.
void AswegaSimulator::put(std::size_t offset, float value) {
    const auto b = encode(value);
    std::copy(b.begin(), b.end(), memory.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AswegaSimulator::put_bytes(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), memory.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AswegaSimulator::identify_as(std::string_view text) {
    // Clearing first keeps the tail of a longer earlier text from showing behind a shorter one.
    std::fill(memory.begin() + 257, memory.begin() + 269, 0);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 12), memory.begin() + 257);
}

void AswegaSimulator::set_clock(unsigned day, unsigned month, unsigned year, unsigned hour) {
    // One decimal digit per half byte: 31 becomes 0x31. Hundreds are dropped and nothing is
    // checked against a calendar.
    const auto digits = [](unsigned v) { return static_cast<std::uint8_t>((v / 10 % 10) << 4 | v % 10); };
    memory[1] = digits(day);
    memory[2] = digits(month);
    memory[3] = digits(year);
    memory[5] = digits(hour);
}

Answer AswegaSimulator::answer(const Bytes& r) {
    // A block number is set as soon as the form is recognised, even if that form is switched off;
    // this separates noise, which gets silence, from a form not understood, which gets the
    // configured reply.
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
    // The image holds blocks 0 to 2. Block 1, for example, is bytes 128 to 255.
    if (*block > 2) return Answer::bytes(Bytes(128, 0xFF));
    const auto begin = memory.begin() + static_cast<std::ptrdiff_t>(*block * 128);
    return Answer::bytes(Bytes(begin, begin + 128));
}

namespace {

const Settings aswega_settings{
    {"forms", "both", "the request forms answered: two, three or both"},
    {"unknown", "ff", "a form not understood gets: ff (a block of 0xFF) or silence"},
    {"id", "M451 - m7", "the identification text"},
    {"clock", "31.12.25 14", "the clock's day and hour (present: the present, or a given clock running on)"},
    {"<offset>", "", "a number at a byte offset of the memory image (56=1234.5)"},
};

void show_clock(AswegaSimulator& sim, std::chrono::sys_seconds at) {
    const auto c = DateTime::from_sys(at).civil();
    sim.set_clock(c.day, c.month, static_cast<unsigned>(c.year % 100), c.hour);
}

}  // namespace

std::unique_ptr<AswegaSimulator> make_aswega_simulator(const Options& o) {
    auto sim = std::make_unique<AswegaSimulator>();
    const auto forms = aswega_settings.get(o, "forms");
    // Each form is switched off by naming the other, so "both" leaves the two on.
    sim->two_byte = forms != "three";
    sim->three_byte = forms != "two";
    sim->unknown = aswega_settings.get(o, "unknown") == "silence" ? AswegaSimulator::Unknown::silence
                                                                  : AswegaSimulator::Unknown::ff_block;
    sim->identify_as(aswega_settings.get(o, "id"));
    unsigned day = 31, month = 12, year = 25, hour = 14;
    const auto clock_text = aswega_settings.get(o, "clock");
    if (std::sscanf(clock_text.c_str(), "%u.%u.%u %u", &day, &month, &year, &hour) != 4)
        throw std::invalid_argument("clock=dd.mm.yy hh");
    sim->set_clock(day, month, year, hour);  // any digits: an undecodable clock too
    sim->put(56, 1234.5f);
    sim->put(28, 567.25f);
    // Runs after the built-in values, so 56=10 replaces the 1234.5 above. Keys that start with a
    // digit are taken as offsets.
    for (const auto& [key, value] : o.settings) {
        if (!key.empty() && key[0] >= '0' && key[0] <= '9') sim->put(std::stoul(key), std::stof(value));
    }
    if (o.clock) {
        // The clock shows the present, or a given clock running on from it.
        const std::chrono::year_month_day date(std::chrono::year(2000 + static_cast<int>(year)) / month / day);
        // A running clock needs a real date to count from, unlike the fixed digits accepted above.
        if (!date.ok() || year > 99 || hour > 23) throw std::invalid_argument("a running clock=dd.mm.yy hh");
        const std::chrono::sys_seconds clock_at = std::chrono::sys_days(date) + std::chrono::hours(hour);
        // The distance is taken once. If the source says 10:00 and the given clock 14:00 on the
        // same day, 11:00 is later shown as 14:00 plus one hour.
        const auto offset = aswega_settings.given(o, "clock") ? clock_at - o.clock() : std::chrono::seconds(0);
        // The callback gets a plain pointer because the owning one is moved to the caller on
        // return.
        auto* raw = sim.get();
        sim->follow(o.clock, [raw, offset](std::chrono::sys_seconds now) { show_clock(*raw, now + offset); }, {});
    }
    return sim;
}

namespace {
const Registration aswega_registration("aswega", aswega_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_aswega_simulator(o);
});
}  // namespace

}  // namespace zav::meter_sim
