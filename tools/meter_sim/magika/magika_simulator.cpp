/*
 * Answers Modbus reads and writes as a heat meter whose archives are reached through one command
 * register and a data window. A command write either moves an archive's position or refills the
 * window, and later reads return slices of that window, so a client writes first and reads after.
 * Each archive's template text drives both the encoding of its records and the date lookup of a
 * search. The registration builds a standalone meter from text settings and, when it follows a
 * clock, refills the archives as time passes.
 */
#include "magika/magika_simulator.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sstream>
#include <tuple>

namespace zav::meter_sim {

namespace {

constexpr std::uint16_t command_register = 0x03E9;
constexpr std::uint16_t window_start = 0x03EA;
// Two bytes a register, so the window spans 1024 registers, 0x03EA to 0x07E9.
constexpr std::size_t window_bytes = 2048;

// One template token: `type` picks the encoding, `name` is what the date lookup and the pM/uM
// exchange match on.
struct Field {
    char type;
    std::string name;
};

// Tokens are split at spaces; the first character is the type and the name ends before '@'. "8t@1"
// gives type '8' and name "t", so "8t@2" has the same name. Without '@', npos − 1 is still huge
// and substr takes the rest: "0Day" gives "Day".
std::vector<Field> template_fields(const std::string& text) {
    std::vector<Field> fields;
    std::istringstream in(text);
    for (std::string token; in >> token;) fields.push_back({token[0], token.substr(1, token.find('@') - 1)});
    return fields;
}

// Appends the low `size` bytes, highest first: 0x1505 in two bytes becomes 15 05. A negative
// number cast to unsigned keeps its two's complement form.
void put(Bytes& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Text types differ in how they mark their end: 'h' puts a length byte first, 'i' a zero byte
// last. A number held in a text field is encoded as empty text.
void encode_field(Bytes& out, char type, const MagikaSimulator::FieldValue& value) {
    if (type == 'h' || type == 'i') {
        const auto* text = std::get_if<std::string>(&value);
        const std::string s = text ? *text : std::string();
        if (type == 'h') out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
        if (type == 'i') out.push_back(0);
        return;
    }
    // Text in a numeric field counts as 0, so the field keeps its width and the fields after it
    // keep their offsets. An unknown type adds no bytes.
    const double v = std::holds_alternative<double>(value) ? std::get<double>(value) : 0.0;
    const auto whole = static_cast<std::int64_t>(std::llround(v));
    switch (type) {
        case '0':
        case '4': put(out, static_cast<std::uint64_t>(whole), 1); break;
        case '1':
        case '5': put(out, static_cast<std::uint64_t>(whole), 2); break;
        case '2':
        case '6': put(out, static_cast<std::uint64_t>(whole), 3); break;
        case '3':
        case '7': put(out, static_cast<std::uint64_t>(whole), 4); break;
        case '8': put(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4); break;
        case '9': put(out, std::bit_cast<std::uint64_t>(v), 8); break;
        // Packed decimal, one digit per half byte: 24 becomes 0x24. This holds for 0 to 99.
        case 'a': out.push_back(static_cast<std::uint8_t>(whole / 10 << 4 | whole % 10)); break;
        // Two zero bytes, whatever the value.
        case 'c': put(out, 0, 2); break;
        // Sent in hundredths: 12.34 becomes 1234, bytes 04 D2.
        case 'd':
        case 'e': put(out, static_cast<std::uint64_t>(std::llround(v * 100)), 2); break;
        // 'f' drops the fraction where 'g' rounds: 2.7 gives 2 here and 3 there.
        case 'f': put(out, static_cast<std::uint64_t>(v), 8); break;
        case 'g': put(out, static_cast<std::uint64_t>(whole), 8); break;
        default: break;
    }
}

// The record's hour as (year, month, day, hour) for the search.
std::tuple<int, int, int, int> record_hour(const std::vector<Field>& fields, const MagikaSimulator::Record& record) {
    // A part the template lacks stays 0, so daily records, with no "Hour" field, count as
    // midnight. The year comes back as stored, without the 2000.
    int parts[4] = {0, 0, 0, 0};
    static constexpr const char* names[4] = {"Year", "Month", "Day", "Hour"};
    for (std::size_t i = 0; i < fields.size() && i < record.size(); ++i)
        for (int p = 0; p < 4; ++p)
            if (fields[i].name == names[p] && std::holds_alternative<double>(record[i]))
                parts[p] = static_cast<int>(std::get<double>(record[i]));
    return {parts[0], parts[1], parts[2], parts[3]};
}

// Records one `step` apart from `start`: day, month, year − 2000, hour, then `values(i)`.
template <class Values>
std::vector<MagikaSimulator::Record> dated_records(std::chrono::sys_seconds start, std::chrono::hours step, int count,
                                                   bool with_hour, Values values) {
    std::vector<MagikaSimulator::Record> records;
    for (int i = 0; i < count; ++i) {
        const auto at = start + step * i;
        const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(at));
        const auto hour =
            std::chrono::floor<std::chrono::hours>(at - std::chrono::floor<std::chrono::days>(at)).count();
        // The order must match the template text, because encoding pairs fields and values by
        // position alone.
        MagikaSimulator::Record r{double(unsigned(date.day())), double(unsigned(date.month())),
                                  double(int(date.year()) - 2000)};
        // Must agree with the template having an "Hour" field; otherwise each later value would be
        // encoded under its neighbour's type.
        if (with_hour) r.push_back(double(hour));
        for (const double v : values(i)) r.push_back(v);
        records.push_back(std::move(r));
    }
    return records;
}

const Settings magika_settings{
    {"version", "0x1505", "firmware version"},
    {"systems", "0x1055", "system descriptor words (0x1055,0x2004)"},
    {"model", "MAGIKA", "the model text"},
    {"start", "2024-03-01", "day of the first records, 00:00 (present, unless given: the records end at the present)"},
    {"hourly", "24", "hourly records"},
    {"daily", "7", "daily records"},
};

// The archives' records from their first ones: `hourly` and `daily` of them.
void fill_archives(MagikaSimulator& sim, std::chrono::sys_seconds hourly_start, int hourly,
                   std::chrono::sys_seconds daily_start, int daily) {
    // The lists are replaced whole, so this can be called again with larger counts. Values depend
    // only on the index, so with an unchanged start a record stays the same as the archive grows:
    // hourly record 13 always holds 71.5, 40 and 113.
    sim.hourly.records = dated_records(hourly_start, std::chrono::hours(1), hourly, true, [](int i) {
        return std::vector{70.0 + 0.5 * (i % 10), 40.0, 100.0 + i};
    });
    sim.daily.records = dated_records(daily_start, std::chrono::hours(24), daily, false, [](int i) {
        return std::vector{65.0 + i, 2000.0 + 24 * i};
    });
}

// The standalone meter from its settings; with `Options::clock` and no start, the last
// records are of its hour and day, and each hour and day that begins adds one.
const Registration magika_registration("magika", magika_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    auto sim = std::make_unique<MagikaSimulator>(o.address);
    // Base 0 lets the setting be written in hex or decimal; the casts below split 0x1505 into 0x15
    // and 0x05.
    const auto version = std::stoul(magika_settings.get(o, "version"), nullptr, 0);
    sim->set_version(static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version));
    std::vector<std::uint16_t> systems;
    std::istringstream list(magika_settings.get(o, "systems"));
    // Empty items are skipped, so an empty setting gives no descriptors and a count of 0.
    for (std::string word; std::getline(list, word, ',');)
        if (!word.empty()) systems.push_back(static_cast<std::uint16_t>(std::stoul(word, nullptr, 0)));
    sim->set_systems(static_cast<std::uint16_t>(systems.size()), systems);
    sim->set_model(magika_settings.get(o, "model"));
    sim->set_float(0x0013, 8.5F);
    sim->holding[0x001C] = 0x1509;
    sim->set_float(0x001D, 5.0F);
    sim->holding[0x001F] = 0x1504;
    sim->set_float(0x0020, 15.0F);
    sim->set_float(0x01BB, 1234.5F);
    sim->channels.assign(10, MagikaSimulator::Channel{5, "SN1234", 50, 12.5F, 0.25F});
    // Seven fields here and five in the daily template, matching the date parts plus the values
    // that fill_archives supplies; change both together.
    sim->hourly.template_text = "0Day 0Month 0Year 0Hour 8t@1 8t@2 8V@1";
    sim->daily.template_text = "0Day 0Month 0Year 8t@1 8V@1";
    const int hourly = std::stoi(magika_settings.get(o, "hourly"));
    const int daily = std::stoi(magika_settings.get(o, "daily"));
    if (o.clock && !magika_settings.given(o, "start")) {
        const auto start = o.clock();
        const std::chrono::sys_seconds hourly_start =
            first_record(std::chrono::floor<std::chrono::hours>(start), hourly, std::chrono::hours(1));
        const std::chrono::sys_seconds daily_start =
            first_record(std::chrono::floor<std::chrono::days>(start), daily, std::chrono::days(1));
        // The callback outlives the local `sim`, whose ownership moves to the caller on return;
        // the object itself stays put, so the plain pointer remains valid.
        auto* raw = sim.get();
        // The first dates are captured by value and stay fixed; only the counts are worked out
        // anew from `hour`, so existing indexes keep their records.
        sim->follow(o.clock, {}, [=](std::chrono::sys_seconds hour) {
            const auto grown = [&](int count, std::chrono::sys_seconds first, auto step) {
                return static_cast<int>(records_up_to(count, first, hour, step));
            };
            fill_archives(*raw, hourly_start, grown(hourly, hourly_start, std::chrono::hours(1)), daily_start,
                          grown(daily, daily_start, std::chrono::days(1)));
        });
        return sim;
    }
    int y = 0;
    unsigned m = 0, d = 0;
    // All three numbers must be read, or the setting is refused with an exception.
    if (std::sscanf(magika_settings.get(o, "start").c_str(), "%d-%u-%u", &y, &m, &d) != 3)
        throw std::invalid_argument("start=YYYY-MM-DD");
    const std::chrono::sys_seconds first{std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch()};
    fill_archives(*sim, first, hourly, first, daily);
    return sim;
});

}  // namespace

MagikaSimulator::MagikaSimulator(std::uint8_t address) : ModbusSimulator(address) {
    set_version(0x15, 0x05);
    set_systems(0, {});
    set_model("");
}

void MagikaSimulator::set_version(std::uint8_t major, std::uint8_t minor) {
    holding[0x0033] = static_cast<std::uint16_t>(major << 8 | minor);
}

// Descriptor i goes to 0x000B + i, so two words fill 0x000B and 0x000C.
void MagikaSimulator::set_systems(std::uint16_t count, const std::vector<std::uint16_t>& descriptors) {
    holding[0x0034] = count;
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        holding[static_cast<std::uint16_t>(0x000B + i)] = descriptors[i];
}

// "MAGIKA" gives the byte 6, six characters and nine zeros.
void MagikaSimulator::set_model(const std::string& text) {
    Bytes b(16, 0);
    b[0] = static_cast<std::uint8_t>(text.size());
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 15), b.begin() + 1);
    set_holding_bytes(0x0322, b);
}

// The high word goes to the lower address: 8.5 is 0x41080000, so 0x4108 is stored first and 0x0000
// after it.
void MagikaSimulator::set_float(std::uint16_t address, float value) {
    const auto u = std::bit_cast<std::uint32_t>(value);
    holding[address] = static_cast<std::uint16_t>(u >> 16);
    holding[static_cast<std::uint16_t>(address + 1)] = static_cast<std::uint16_t>(u);
}

std::vector<std::uint16_t> MagikaSimulator::commands() const {
    // The copy is made under the lock, so the caller's list does not change with later commands.
    std::lock_guard lock(mutex_);
    return commands_;
}

Bytes MagikaSimulator::encode(const Archive& archive, const Record& record, std::size_t bytes) const {
    const auto fields = template_fields(archive.template_text);
    // A copy, so that the exchange below leaves the stored record as it was.
    Record shown = record;
    if (workaround) {
        // −1 means not found; the exchange needs both names. Only values trade places, while the
        // types stay with their positions.
        std::ptrdiff_t pm = -1, um = -1;
        for (std::size_t i = 0; i < fields.size() && i < shown.size(); ++i) {
            if (fields[i].name == "pM") pm = static_cast<std::ptrdiff_t>(i);
            if (fields[i].name == "uM") um = static_cast<std::ptrdiff_t>(i);
        }
        if (pm >= 0 && um >= 0) std::swap(shown[static_cast<std::size_t>(pm)], shown[static_cast<std::size_t>(um)]);
    }
    Bytes out;
    for (std::size_t i = 0; i < fields.size() && i < shown.size(); ++i) encode_field(out, fields[i].type, shown[i]);
    // Pads with zeros but never cuts: a record longer than `bytes` keeps its full length.
    out.resize(std::max(out.size(), bytes), 0);
    if (workaround)
        for (std::size_t i = 512; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
}

// Any other command falls to the daily archive, so callers pass only commands they have already
// accepted.
MagikaSimulator::Archive& MagikaSimulator::archive_of(std::uint16_t command) {
    return command == 30 || command == 31 || command == 6 || command == 8 ? hourly : daily;
}

ModbusSimulator::ReadResult MagikaSimulator::read_holding(std::uint16_t start, std::uint16_t count) {
    // Modbus allows 1 to 125 registers in one read; outside that the answer is exception 3.
    if (count == 0 || count > 125) return std::uint8_t{3};
    if (start >= 0x025A && start <= 0x0265) {
        // Nothing is selected at first, so these reads fail until 0x0259 is written with a number
        // from 1 to the channel count.
        if (selected_ == 0 || selected_ > channels.size()) return std::uint8_t{2};
        const auto& c = channels[selected_ - 1];
        // type (2), serial (12, zero-padded), diameter (2), largest and smallest flow (4 each)
        Bytes block;
        block.reserve(24);
        put(block, c.type, 2);
        // Resizing first zero-fills the serial's place; a longer serial is then cut to 12
        // characters and a shorter one keeps trailing zeros.
        block.resize(2 + 12, 0);
        std::copy_n(c.serial.begin(), std::min<std::size_t>(c.serial.size(), 12), block.begin() + 2);
        put(block, c.diameter, 2);
        put(block, std::bit_cast<std::uint32_t>(c.flow_max), 4);
        put(block, std::bit_cast<std::uint32_t>(c.flow_min), 4);
        // Reads may begin inside the block: 0x0261 is seven registers in, byte 14, the diameter.
        // Whatever runs past the block's end is filled with zeros.
        const std::size_t from = std::size_t{start - 0x025Au} * 2;
        Bytes data(block.begin() + static_cast<std::ptrdiff_t>(from), block.end());
        data.resize(std::size_t{count} * 2, 0);
        return data;
    }
    if (start >= window_start && start < window_start + window_bytes / 2) {
        const std::size_t from = static_cast<std::size_t>(start - window_start) * 2;
        Bytes data(std::size_t{count} * 2, 0);
        // The window may be shorter than its address range, being empty before the first command
        // and usually 256 bytes after a template; the rest reads as zeros.
        for (std::size_t i = 0; i < data.size() && from + i < window_.size(); ++i) data[i] = window_[from + i];
        return data;
    }
    return ModbusSimulator::read_holding(start, count);
}

std::optional<std::uint8_t> MagikaSimulator::write_registers(std::uint16_t start, std::uint16_t count,
                                                             std::span<const std::uint8_t> data) {
    // Any number is accepted here; it is checked against the channels when they are read.
    if (start == 0x0259 && count == 1) {
        selected_ = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        return std::nullopt;
    }
    if (start != command_register) return std::uint8_t{2};
    if (count == 3) {
        const std::uint16_t command = data[1];
        // A refused search returns before it is logged and leaves the position alone.
        if (data[0] != 0 || (command != 31 && command != 21)) return std::uint8_t{3};
        commands_.push_back(command);
        auto& archive = archive_of(command);
        const auto fields = template_fields(archive.template_text);
        // Year, month, day, hour order makes the tuple comparison chronological. The bytes 00 1F
        // 01 03 18 05 ask for 1 March 2024, 05:00; hourly records starting that midnight then give
        // position 5.
        const std::tuple<int, int, int, int> wanted{2000 + data[4], data[3], data[2], data[5]};
        std::size_t position = 0;
        // The walk relies on records in ascending date order. A daily search for 05:00 passes that
        // day's midnight record and stops at the next day's. If none is late enough, the position
        // ends at the record count.
        while (position < archive.records.size() && [&] {
            auto [y, m, d, h] = record_hour(fields, archive.records[position]);
            return std::tuple{2000 + y, m, d, h} < wanted;
        }())
            ++position;
        (command == 31 ? hourly_position_ : daily_position_) = position;
        // The window is untouched; command 6 or 2 must follow to show the record found.
        return std::nullopt;
    }
    if (count != 1) return std::uint8_t{3};
    const std::uint16_t command = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    // Logged before the switch, so a single-register command answered with exception 3 is listed
    // too.
    commands_.push_back(command);
    switch (command) {
        case 30:
        case 20: {
            const auto& text = archive_of(command).template_text;
            window_.assign(text.begin(), text.end());
            // Padded to at least 256 bytes; a longer template stays whole.
            window_.resize(std::max<std::size_t>(window_.size(), 256), 0);
            return std::nullopt;
        }
        case 6:
        case 2: {
            auto& archive = archive_of(command);
            auto& position = command == 6 ? hourly_position_ : daily_position_;
            // Each archive has its own position, which moves on after a record is shown. At the
            // end it stays put, so a record added later is the next one shown.
            if (position < archive.records.size()) window_ = encode(archive, archive.records[position++], window_bytes);
            else window_.assign(window_bytes, 0);
            return std::nullopt;
        }
        // Accepted without effect: positions and window stay as they are.
        case 8:
        case 4: return std::nullopt;
        default: return std::uint8_t{3};
    }
}

}  // namespace zav::meter_sim
