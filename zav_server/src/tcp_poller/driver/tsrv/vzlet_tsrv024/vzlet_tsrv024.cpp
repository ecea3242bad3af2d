/*
 * Reads a heat meter over Modbus in two ways, a poll of current values and a walk of stored
 * archives, which the driver class at the end registers with its base. Both start with read_units,
 * because the unit codes it returns choose the unit texts of what follows. The poll goes through a
 * static table of register blocks and decodes each answer by byte offset. The archive walk gives
 * four lanes to MergedWalk, which steps them in turn over the one connection, joins records of
 * equal time and hands lines and readings to the output as it goes. The lanes share one buffer of
 * pending lines and their hooks refer back to them, so steps must not overlap and the walk object
 * must stay where it was built.
 */
#include "tcp_poller/driver/tsrv/vzlet_tsrv024/vzlet_tsrv024.hpp"

#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/tsrv/records.hpp"
#include "tcp_poller/modbus/registers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace zav::driver::tsrv024 {

namespace {

namespace asio = boost::asio;
using modbus::ExchangeRecord;
using modbus::ModbusError;
using records::PollDataType;
using records::Reading;
using records::RegisterValue;

// The static reference is bound on the first call, so the logger is looked up once and not during
// program start-up.
spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::vzlet_tsrv024");
    return logger;
}

// ---- Current values ----

enum class Unit : std::uint8_t {
    Ohm,
    MilliAmp,
    Hertz,
    Pressure,
    Celsius,
    Energy,
    Tonne,
    Volume,
    Power,
    TonnePerHour,
    Hours,
    None,
    McalPerTonne,
    VolumeFlow,
};
// How the four bytes of a value are taken: Float as a 32-bit float, Counter as an unsigned 32-bit
// number, NsWord as an unsigned 32-bit word of flags that also gets texts.
enum class Encoding : std::uint8_t { Float, Counter, NsWord };

struct BlockValue {
    std::string name;
    // Byte offset within the block's answer, not a register number: a register is two bytes, so
    // offset 8 is the fifth register of the block.
    std::uint8_t offset;
    Unit unit;
};

// One read request and the way to decode its answer. The encoding holds for the whole block, so
// neighbouring ranges that are encoded differently, such as 0x8064 and 0x806A, need separate
// entries.
struct Block {
    std::uint16_t start;
    // Counted in 16-bit registers, so the answer is expected to hold twice as many bytes; the last
    // value's offset plus 4 must fit in that.
    std::uint16_t count;
    Encoding encoding;
    std::vector<BlockValue> values;
};

// Names count from 1 while offsets count from 0 in steps of four bytes: with n = 6 the offsets run
// 0 to 20 and fill 24 bytes, or 12 registers. The offset is a single byte, so n must not exceed
// 64. The pattern is checked by fmt only when this runs, and a malformed one throws.
std::vector<BlockValue> numbered(std::string_view pattern, int n, Unit unit) {
    std::vector<BlockValue> out;
    for (int i = 1; i <= n; ++i)
        out.push_back({fmt::format(fmt::runtime(pattern), i), static_cast<std::uint8_t>(4 * (i - 1)), unit});
    return out;
}

// Lays out four pipes of 24 bytes each, with values at 0, 8 and 16 inside a pipe; the four bytes
// after each value are not used. For pipe 4 the base is 72 and the volume sits at 88, so it ends
// at byte 92 of the 96 that 48 registers give.
std::vector<BlockValue> pipes(std::string_view system) {
    std::vector<BlockValue> out;
    for (int p = 1; p <= 4; ++p) {
        const auto b = static_cast<std::uint8_t>(24 * (p - 1));
        out.push_back({fmt::format("{}_heat_pipe{}", system, p), b, Unit::Energy});
        out.push_back({fmt::format("{}_mass_pipe{}", system, p), static_cast<std::uint8_t>(b + 8), Unit::Tonne});
        out.push_back({fmt::format("{}_volume_pipe{}", system, p), static_cast<std::uint8_t>(b + 16), Unit::Volume});
    }
    return out;
}

// Three values per heat system at 0, 4, 8 (and 12, 16, 20 for the second system).
std::vector<BlockValue> per_system(std::initializer_list<std::pair<std::string_view, Unit>> names,
                                   std::initializer_list<int> systems) {
    std::vector<BlockValue> out;
    // Runs on across the systems and is relative to the block, not to the system number: one name
    // with systems 1, 2, 3 gives 0, 4, 8, while a block for system 3 alone starts at 0 again.
    std::uint8_t offset = 0;
    for (const int s : systems) {
        for (const auto& [name, unit] : names) {
            out.push_back({fmt::format("{}_ts{}", name, s), offset, unit});
            offset = static_cast<std::uint8_t>(offset + 4);
        }
    }
    return out;
}

const std::vector<Block>& current_blocks() {
    using U = Unit;
    using E = Encoding;
    // Built once, on the first call, and constant from then on. When adding an entry, keep each
    // offset plus 4 within twice the register count, or read_current leaves the value out without
    // a message. Gaps are allowed: the 0x8016 block covers 40 bytes and has no value at bytes 24
    // to 27 or 36 to 39.
    static const std::vector<Block> blocks{
        {0xC012, 12, E::Float, numbered("resistance_r{}", 6, U::Ohm)},
        {0xC01E, 12, E::Float, numbered("current_i{}", 6, U::MilliAmp)},
        {0xC02A, 18, E::Float, numbered("iki_freq_{}", 9, U::Hertz)},
        {0xC03C, 12, E::Float, numbered("pressure_{}", 6, U::Pressure)},
        {0xC048,
         16,
         E::Float,
         {{"temp_pt1", 0, U::Celsius},
          {"temp_pt2", 4, U::Celsius},
          {"temp_pt3", 8, U::Celsius},
          {"temp_pt4", 12, U::Celsius},
          {"temp_pt5", 16, U::Celsius},
          {"temp_pt6", 20, U::Celsius},
          {"temp_t6", 24, U::Celsius},
          {"temp_t7", 28, U::Celsius}}},
        {0xC240, 48, E::Float, pipes("ts1")},
        {0xC324, 48, E::Float, pipes("ts2")},
        {0xC414, 48, E::Float, pipes("ts3")},
        {0xC4F6, 6, E::Float, per_system({{"cold_water_temp", U::Celsius}}, {1, 2, 3})},
        {0xC4FC, 6, E::Float, per_system({{"cold_water_pressure", U::Pressure}}, {1, 2, 3})},
        {0xC69A, 12, E::Float,
         per_system({{"hourly_heat", U::Energy}, {"hourly_heat_gvs", U::Energy}, {"hourly_mass", U::Tonne}}, {1, 2})},
        {0xC6A6, 6, E::Float,
         per_system({{"hourly_heat", U::Energy}, {"hourly_heat_gvs", U::Energy}, {"hourly_mass", U::Tonne}}, {3})},
        {0xC6AC, 12, E::Float,
         per_system({{"energy_rate", U::Power}, {"energy_rate_gvs", U::Power}, {"mass_flow", U::TonnePerHour}},
                    {1, 2})},
        {0xC6B8, 6, E::Float,
         per_system({{"energy_rate", U::Power}, {"energy_rate_gvs", U::Power}, {"mass_flow", U::TonnePerHour}}, {3})},
        {0xC6BE, 2, E::Float, {{"outside_temp", 0, U::Celsius}}},
        {0x8016,
         20,
         E::Counter,
         {{"ts1_uptime_normal", 0, U::Hours},
          {"ts1_downtime_total", 4, U::Hours},
          {"ts1_downtime_power", 8, U::Hours},
          {"ts1_downtime_sensor", 12, U::Hours},
          {"ts1_downtime_ns", 16, U::Hours},
          {"ts1_downtime_mode", 20, U::Hours},
          {"ts2_uptime_normal", 28, U::Hours},
          {"ts2_downtime_total", 32, U::Hours}}},
        {0x8032,
         6,
         E::Counter,
         {{"ts3_uptime_normal", 0, U::Hours},
          {"ts3_downtime_total", 4, U::Hours},
          {"ts3_downtime_power", 8, U::Hours}}},
        {0x806A,
         6,
         E::NsWord,
         {{"ts1_ns_current", 0, U::None}, {"ts2_ns_current", 4, U::None}, {"ts3_ns_current", 8, U::None}}},
        {0x8064, 6, E::Counter, per_system({{"enthalpy_cw", U::McalPerTonne}}, {1, 2, 3})},
        {0xC51A,
         6,
         E::Float,
         {{"ns_volume_flow_ts1_pipe1", 0, U::VolumeFlow},
          {"ns_mass_flow_ts1_pipe1", 4, U::TonnePerHour},
          {"ns_energy_ts1_pipe1", 8, U::Power}}},
    };
    return blocks;
}

// These four helpers turn the meter's codes into texts through the TSRV-042 functions, so the
// labels of both drivers change together.
std::string_view energy_text(const Tsrv024Units& u) { return tsrv042::heat_unit_text(u.heat_unit); }
std::string_view volume_text(const Tsrv024Units& u) { return tsrv042::volume_unit_text(u.volume_in_litres); }
// The shared function takes a numeric code here, so the flag is turned into 1 for litres and 0 for
// cubic metres.
std::string_view flow_text(const Tsrv024Units& u) { return tsrv042::flow_unit_text(u.flow_in_litres ? 1 : 0); }
std::string_view pressure_text(const Tsrv024Units& u) { return tsrv042::pressure_unit_text(u.pressure_unit); }

// Units that are fixed return a literal; the others depend on what read_units found. The switch
// has no default, which lets a compiler warn when a new Unit is not handled; the final return
// serves only values outside the enumeration.
std::string_view unit_text(Unit unit, const Tsrv024Units& u) {
    switch (unit) {
        case Unit::Ohm: return "Ом";
        case Unit::MilliAmp: return "мА";
        case Unit::Hertz: return "Гц";
        case Unit::Pressure: return pressure_text(u);
        case Unit::Celsius: return "°C";
        case Unit::Energy: return energy_text(u);
        case Unit::Tonne: return "т";
        case Unit::Volume: return volume_text(u);
        case Unit::Power: return power_unit_text(u.power_unit);
        case Unit::TonnePerHour: return "т/ч";
        case Unit::Hours: return "ч";
        case Unit::None: return "";
        case Unit::McalPerTonne: return "Мкал/т";
        case Unit::VolumeFlow: return flow_text(u);
    }
    return "";
}

// ---- Archives ----

constexpr std::array<std::string_view, 12> archive_names{
    "Часовой ТС1", "Суточный ТС1", "Месячный ТС1", "Часовой ТС2",       "Суточный ТС2",       "Месячный ТС2",
    "Часовой ТС3", "Суточный ТС3", "Месячный ТС3", "Часовой суммарный", "Суточный суммарный", "Месячный суммарный"};
// Indexed by the kind of archive, 0 to 2, in the same order as each group of three in
// archive_names.
constexpr std::array<std::uint16_t, 3> capacities{4320, 1800, 192};  // hourly, daily, monthly

// Archives 0 to 8 belong to single heat systems and 9 to 11 are the summaries. The size is also
// what record_of uses to tell the two layouts apart, so the two values must stay different.
std::size_t record_size(std::uint16_t archive) { return archive < 9 ? 172 : 188; }

// The record layouts are those of the TSRV-042's heat-system and sensor archives; its
// unit context carries ours (mass is always in tonnes here).
tsrv042::TsrvDeviceContext record_units(const Tsrv024Units& u) {
    tsrv042::TsrvDeviceContext c;
    c.heat_unit = u.heat_unit;
    c.volume_in_litres = u.volume_in_litres;
    c.pressure_unit = u.pressure_unit;
    return c;
}

// The record's line and reading: the heat-system record's values under the archive's prefix, or
// the summary record's.
std::pair<std::string, Reading> record_of(std::span<const std::uint8_t> record, std::uint16_t archive, std::uint32_t n,
                                          const Tsrv024Units& units, const records::Device& device, PollDataType type) {
    const auto time_text = naive_format(vzlet::naive_from_unix(vzlet::record_time(record)), "%d.%m.%Y %H:%M");
    const auto context = record_units(units);
    std::vector<RegisterValue> values;
    // The layout is chosen by the archive number, not by the length of the bytes received: an
    // answer of another size only causes the warning line in hooks and is still parsed here.
    if (record_size(archive) == 188) {
        const auto r = tsrv042::parse_sensor_record(record);
        values.reserve(32);
        tsrv042::summary_record_values(r, context, values);
        return {fmt::format("#{}: {} | M1={} | V1={} | T1={}°C | P1={}", n, time_text, fixed_number(r.v.mass[0], 4),
                            fixed_number(r.v.volume[0], 4), fixed_number(r.v.avg_temp[0], 2),
                            fixed_number(r.v.pressure[0], 3)),
                tsrv042::record_reading(device, type, r.time, std::move(values))};
    }
    const auto r = tsrv042::parse_ts_record(record);
    values.reserve(21);
    // Integer division gives the heat system: daily archive 4 is 4 / 3 + 1 = 2, hence the prefix
    // "ts2". The prefix keeps the value names of the systems apart once their records are merged
    // into one reading.
    tsrv042::ts_record_values(r, context, fmt::format("ts{}", archive / 3 + 1), values);
    return {fmt::format("#{}: {} | Q={} {} | M={} т | V={} {}", n, time_text, fixed_number(r.q_ot(), 4),
                        energy_text(units), fixed_number(r.m_ot(), 4), fixed_number(r.v_ot(), 4), volume_text(units)),
            tsrv042::record_reading(device, type, r.time, std::move(values))};
}

// One archive's walk within the merged walk: the record it read and has not yet given to a
// reading, the records it read, and whether the walk's cancellation ended it.
struct Lane {
    std::uint16_t archive = 0;
    std::optional<vzlet::WalkCursor> cursor;  // from its first request
    // Filled by the on_record hook and emptied by take_earliest or by a cancellation; while it is
    // set, run does not step this lane.
    std::optional<Reading> head;
    // Counts records for the line that closes the archive, including any that are later dropped
    // because of a cancellation.
    std::size_t read = 0;
    // Stays false once cleared, whether the archive ended, was skipped after a Modbus error or was
    // cut short.
    bool walking = true;
    bool cut = false;
};

// What a merged walk reads: the meter's device and units, the range asked for and the kind of
// archive (0 hourly, 1 daily, 2 monthly: the first of its four archives).
struct MergedWalkSettings {
    // The members are references, so the objects behind them must outlive the walk; the settings
    // object itself is needed only during construction.
    const records::Device& device;
    const Tsrv024Units& units;
    const ArchiveRequest& request;
    std::uint16_t kind = 0;
};

// The four archives of a data type walked side by side, each with the requests of its own walk.
// They share their record times, and readings are kept one per device, time and data type: the
// records of one time become one reading. Every archive still walking holds the next record it
// read; the earliest time among them is complete once each has read up to it, and is handed over
// as one reading. A walk thus holds at most one record of each archive beside the reading it
// hands over. Lines are handed over as their answers come. Once cancellation has ended an
// archive's walk (before its first request, that archive is not walked at all), the records
// held are dropped: a reading is handed over whole or not at all.
class MergedWalk {
public:
    // Keeps references to the device, units and request, not to the settings object, so a
    // temporary may be passed for the settings.
    MergedWalk(modbus::DeviceConnection& c, const MergedWalkSettings& settings, RangeOutput output,
               DriverPollResult& result)
        : c_(c),
          device_(settings.device),
          units_(settings.units),
          request_(settings.request),
          output_(output),
          result_(result) {
        count_ = vzlet::record_count(capacities[settings.kind], request_.max_records);
        // Archive numbers go by system first and kind second, so one kind recurs every three: kind
        // 1 (daily) gives archives 1, 4, 7 and 10, the last being the summary.
        for (std::uint16_t i = 0; i < lanes_.size(); ++i)
            lanes_[i].archive = static_cast<std::uint16_t>(settings.kind + 3 * i);
    }

    // Walks the archives to their ends, or until the receiver is gone.
    asio::awaitable<void> run(const async::CancellationToken& cancel);

private:
    vzlet::WalkHooks hooks(Lane& lane);
    // The lane's next request and the lines it gives; false when the receiver is gone.
    asio::awaitable<bool> step(Lane& lane, const async::CancellationToken& cancel);
    // The reading of the earliest time the lanes hold, taken from them; none when they hold none.
    std::optional<Reading> take_earliest();

    modbus::DeviceConnection& c_;
    const records::Device& device_;
    const Tsrv024Units& units_;
    const ArchiveRequest& request_;
    RangeOutput output_;
    DriverPollResult& result_;
    std::uint32_t count_ = 0;
    // A fixed array, so the lanes keep their addresses as long as the walk itself is not moved or
    // copied; the hooks hold references to them.
    std::array<Lane, 4> lanes_;
    DriverPollResult pending_;  // the lines of the request under way
};

// Builds the callbacks for one lane's cursor. They write lines to pending_, which step hands over
// afterwards, and they capture this and the lane by reference, so neither may move while the
// cursor exists.
vzlet::WalkHooks MergedWalk::hooks(Lane& lane) {
    const auto size = record_size(lane.archive);
    vzlet::WalkHooks hooks;
    hooks.on_answer = [this, size](std::span<const std::uint8_t> record, std::uint32_t n) {
        // Checked on the first record only, so a meter with another record size gives one warning
        // per archive and not one per record.
        if (n == 1 && record.size() != size) {
            pending_.log_lines.push_back(
                fmt::format("Внимание: реальный размер записи {} байт (ожидалось {})", record.size(), size));
        }
    };
    hooks.on_empty = vzlet::empty_record_line({}, pending_);
    hooks.on_stall = vzlet::stall_line({}, pending_);
    // This lambda is a coroutine, and its captures live in the lambda object, not in the coroutine
    // frame: the hooks must stay alive until the returned awaitable has finished.
    hooks.on_record = [this, &lane](std::span<const std::uint8_t> record, std::uint32_t n) -> asio::awaitable<bool> {
        auto [line, reading] = record_of(record, lane.archive, n, units_, device_, request_.data_type);
        pending_.log_lines.push_back(std::move(line));
        // The record is parked here until run hands it over. An unclaimed reading would be
        // overwritten, which is why run steps only lanes with an empty head.
        lane.head = std::move(reading);
        ++lane.read;
        co_return true;
    };
    return hooks;
}

asio::awaitable<bool> MergedWalk::step(Lane& lane, const async::CancellationToken& cancel) {
    const auto name = archive_names[lane.archive];
    // A lane that has not started is closed without a heading line or a request. It still counts
    // as cut, since its share of the held times was not read.
    if (!lane.cursor && cancel.is_cancelled()) {
        lane.walking = false;
        lane.cut = true;
        co_return true;
    }
    // Done on the lane's first step only: the heading line is written and the cursor is created.
    // Later steps go on with the same cursor.
    if (!lane.cursor) {
        pending_.log_lines.push_back(fmt::format("── {} (индекс {}, до {} записей) ──", name, lane.archive, count_));
        std::optional<vzlet::ArchiveKey> by_time;
        // A start time becomes a search key; without one the key stays empty and the walk has only
        // the start index to begin from.
        if (request_.from) by_time = vzlet::unix_key(*request_.from);
        lane.cursor.emplace(vzlet::make_walk(lane.archive, by_time, request_.start_index, count_,
                                             record_size(lane.archive), request_.to),
                            hooks(lane));
    }
    try {
        auto task = lane.cursor->step(c_, cancel);
        // A false result means that this archive's walk is over, by reaching its end or by
        // cancellation; the token tells which. An archive that ends by itself while the token is
        // already set is treated as cut too, which drops records and does not risk an incomplete
        // reading.
        if (!co_await std::move(task)) {
            lane.walking = false;
            lane.cut = cancel.is_cancelled();
            pending_.log_lines.push_back(fmt::format("{}: {} записей", name, lane.read));
        }
    } catch (const ModbusError& e) {
        // The ТС2 and ТС3 archives may be missing on a meter set up for one system.
        if (lane.archive < 3 || lane.archive > 8) throw;
        lane.walking = false;
        pending_.log_lines.push_back(fmt::format("{}: пропущен ({})", name, e.what()));
        log().debug("ТСРВ-024: {} пропущен: {}", name, e.what());
    }
    // Placed after the try block because C++ does not allow co_await inside a catch handler; in
    // this way the line about a skipped archive goes out as well.
    auto hand = hand_pending(output_, result_, pending_);
    co_return co_await std::move(hand);
}

// Works in two passes: the first finds the smallest timestamp held, the second takes each record
// with exactly that time. With 10:00, 10:00, 11:00 and 10:00 held, lanes 0, 1 and 3 are merged and
// lane 2 keeps its record for a later call. If a lane later gave a time already handed over, that
// would become a second reading.
std::optional<Reading> MergedWalk::take_earliest() {
    std::optional<DateTime> earliest;
    for (const auto& lane : lanes_) {
        if (lane.head && (!earliest || lane.head->timestamp < *earliest)) earliest = lane.head->timestamp;
    }
    std::optional<Reading> merged;
    for (auto& lane : lanes_) {
        if (!lane.head || lane.head->timestamp != earliest) continue;
        // The first matching lane supplies the reading itself, and later ones add only their
        // values, so values stand in lane order: systems 1, 2, 3, then the summary.
        if (!merged) {
            merged = std::move(*lane.head);
        } else {
            auto& values = lane.head->values;
            std::move(values.begin(), values.end(), std::back_inserter(merged->values));
        }
        // Emptying the head is what lets run step this lane again on its next pass.
        lane.head.reset();
    }
    return merged;
}

// Each pass steps the lanes that hold nothing, one after another, since they share the connection
// and pending_; then it hands over one merged reading. It returns early as soon as a line or
// reading can no longer be delivered.
asio::awaitable<void> MergedWalk::run(const async::CancellationToken& cancel) {
    for (;;) {
        for (auto& lane : lanes_) {
            if (!lane.walking || lane.head) continue;
            auto task = step(lane, cancel);
            if (!co_await std::move(task)) co_return;
        }
        // If system 2 was cut before its 10:00 record while system 1 holds one, handing that over
        // would give a 10:00 reading without system 2's values. So all the held records go.
        if (std::ranges::any_of(lanes_, &Lane::cut)) {
            // An archive cut short may have had a part of any time held: each other archive
            // ends at its next step.
            for (auto& lane : lanes_) lane.head.reset();
            // With the heads just cleared, every lane still walking is stepped again on the next
            // pass and can end and write its closing line before the loop is left.
            if (std::ranges::any_of(lanes_, &Lane::walking)) continue;
        }
        auto earliest = take_earliest();
        if (!earliest) break;
        auto hand = hand_reading(output_, result_, std::move(*earliest));
        if (!co_await std::move(hand)) co_return;
    }
    // Asked after the loop, so the line is also written when the cancellation arrives after the
    // last record. The result of handing it over is ignored because nothing follows.
    if (cancel.is_cancelled()) {
        auto line = hand_line(output_, result_, "Опрос прерван");
        co_await std::move(line);
    }
}

}  // namespace

// Codes other than 1 and 2, including the default 0, give Гкал/ч.
std::string_view power_unit_text(std::uint8_t code) noexcept {
    return code == 1 ? "ГДж/ч" : code == 2 ? "МВт" : "Гкал/ч";
}

std::optional<std::string> ns_flag_texts(std::uint32_t bits) { return tsrv042::ns_flags_text(bits); }

// The driver only supplies functions to its base. Its read_current slot takes poll_current, which
// returns a whole poll result; the free function read_current returns just the values.
VzletTsrv024Driver::VzletTsrv024Driver()
    : FunctionDriver({.capabilities = vzlet::capabilities(),
                      .read_current = tsrv024::poll_current,
                      .walk_archive = tsrv024::walk_archive}) {}

asio::awaitable<Tsrv024Units> read_units(modbus::DeviceConnection& c) {
    Tsrv024Units u;
    u.identity = co_await vzlet::read_identity(c);
    {
        // Outside the try block, unlike the units below: without identity and serial the call
        // fails, while unit codes have usable defaults.
        auto serial = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Input, 0x8002, 2);
        u.serial = serial.data.size() >= 4 ? std::to_string(vzlet::be_u32(serial.data, 0)) : "?";
    }
    try {
        // One request brings all five unit words, so when it fails none of the fields below has
        // been set and the defaults stay together, never mixed with codes from the meter.
        auto answer = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Holding, 0x00F2, 5);
        const auto& d = answer.data;
        u.heat_unit = vzlet::unit_code(vzlet::word_or_zero(d, 0));
        u.power_unit = vzlet::unit_code(vzlet::word_or_zero(d, 1));
        u.volume_in_litres = vzlet::switch_on(vzlet::word_or_zero(d, 2));
        u.pressure_unit = vzlet::unit_code(vzlet::word_or_zero(d, 3));
        u.flow_in_litres = vzlet::switch_on(vzlet::word_or_zero(d, 4));
    } catch (const ModbusError& e) {
        log().warn("ТСРВ-024: ошибка чтения единиц, дефолт: {}", e.what());
    }
    co_return u;
}

asio::awaitable<std::vector<RegisterValue>> read_current(modbus::DeviceConnection& c, const Tsrv024Units& units) {
    std::vector<RegisterValue> values;
    values.reserve(110);
    for (const auto& block : current_blocks()) {
        // Declared outside the try block so that the answer is still there for decoding after it;
        // continue in the handler means it is set whenever the loop goes on.
        std::optional<modbus::Answer> answer;
        try {
            answer = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Input, block.start, block.count);
        } catch (const ModbusError& e) {
            log().debug("ТСРВ-024: блок {} не прочитан: {}", hex_word(block.start), e.what());
            continue;
        }
        const auto& d = answer->data;
        for (const auto& v : block.values) {
            // An answer shorter than asked for loses only the values it does not fully contain:
            // with 20 bytes, offsets 0 to 16 are kept and offset 20 is left out.
            if (d.size() < std::size_t{v.offset} + 4) continue;
            const auto unit = unit_text(v.unit, units);
            switch (block.encoding) {
                case Encoding::Float: values.push_back(number_value(v.name, vzlet::be_f32(d, v.offset), unit)); break;
                case Encoding::Counter: values.push_back(number_value(v.name, vzlet::be_u32(d, v.offset), unit)); break;
                case Encoding::NsWord: {
                    const auto word = vzlet::be_u32(d, v.offset);
                    auto value = code_value(v.name, word, ns_flag_texts(word));
                    // The texts are made from all 32 bits, but the number stored is the low 16: a
                    // word of 0x00030005 is stored as 5.
                    value.value = static_cast<double>(word & 0xFFFF);
                    values.push_back(std::move(value));
                    break;
                }
            }
        }
    }
    co_return values;
}

asio::awaitable<DriverPollResult> poll_current(modbus::DeviceConnection& c, const records::Device& device) {
    DriverPollResult result;
    const auto units = co_await read_units(c);
    auto values = co_await read_current(c, units);
    // The lines are built before the values are moved into the reading below, as the last one
    // needs their count; that count covers only the values actually read.
    result.log_lines = {
        fmt::format("Модель: {}", units.identity),
        fmt::format("С/Н: {}", units.serial),
        fmt::format("Единицы: тепло={}, мощность={}, расход={}, объём={}, давление={}", energy_text(units),
                    power_unit_text(units.power_unit), flow_text(units), volume_text(units), pressure_text(units)),
        fmt::format("Параметров: {}", values.size()),
    };
    result.readings.push_back(vzlet::current_reading(device, std::move(values)));
    co_return result;
}

// The request is taken by value, so it lives in this coroutine's frame and the walk can refer to
// it. The connection, device and token are references and must outlive the whole call.
asio::awaitable<DriverPollResult> walk_archive(modbus::DeviceConnection& c, const records::Device& device,
                                               ArchiveRequest request, const async::CancellationToken& cancel,
                                               RangeOutput output) {
    std::uint16_t kind = 0;
    // The data type is checked before the first request to the meter; kind is then the first of
    // its four archive numbers.
    switch (request.data_type) {
        case PollDataType::Hourly: kind = 0; break;
        case PollDataType::Daily: kind = 1; break;
        case PollDataType::Monthly: kind = 2; break;
        default: vzlet::refuse_data_type(request.data_type, "ТСРВ-024");
    }
    DriverPollResult result;
    const auto units = co_await read_units(c);
    auto header = hand_line(output, result, fmt::format("ТСРВ-024 {} (С/Н {})", units.identity, units.serial));
    // When the header line can't be delivered, the call ends here and no archive is requested.
    if (!co_await std::move(header)) co_return result;
    MergedWalk walk(c, MergedWalkSettings{device, units, request, kind}, output, result);
    auto task = walk.run(cancel);
    co_await std::move(task);
    co_return result;
}

}  // namespace zav::driver::tsrv024
