/*
 * Polls TSRV-026/042 meters over Modbus: current values come from three blocks of input registers,
 * archives and journals come record by record. For an archive read the data type gives a list of
 * kinds, and run_archive then either joins all kinds into one reading per time point or walks one
 * kind after another; both ways decode through decode_record. Readings and log lines leave through
 * a Sink, which is bound to the result's lists for the driver and to a hand-over channel for a
 * session. The session keeps the device context once it has been read, and as long as it has none
 * its reads go to the base session.
 */
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042.hpp"

#include "async/cancellation.hpp"
#include "async/companion.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/kinds.hpp"
#include "tcp_poller/driver/tsrv/records.hpp"
#include "tcp_poller/modbus/registers.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <bitset>
#include <iterator>

namespace zav::driver::tsrv042 {

namespace {

namespace asio = boost::asio;
using modbus::ExchangeRecord;
using modbus::ModbusError;
using records::PollDataType;
using records::Reading;

// The static reference is bound on the first call, so the log target is looked up only once.
spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::vzlet_tsrv042");
    return logger;
}

// ---- Current values ----

enum class CurrentUnit : std::uint8_t { Flow, Heat, MassFlow, Ohm, MilliAmp };

// The offset counts bytes, not registers. A float takes two registers, so offset 28 in the block
// at 0xC034 is register 0xC034 + 14 = 0xC042. The name is only a view and needs text that lives as
// long as the table, such as a literal.
struct CurrentValue {
    std::string_view name;
    std::uint8_t offset;  // first data byte of the float
    CurrentUnit unit;
};

// The count is in registers of two bytes each, so the last offset may be at most 2 * count - 4.
// The offsets must rise because the reader leaves the block at the first value that does not fit.
struct CurrentBlock {
    std::uint16_t start;
    std::uint16_t count;
    std::vector<CurrentValue> values;  // in rising offsets
};

// Built on the first call and shared afterwards. The blocks are 60, 46 and 18 bytes long and their
// last floats end at bytes 60, 44 and 16. Bytes between mapped offsets, such as 16 to 27 of the
// first block, are read but give no value. A new value has to fit its block's count, or the count
// has to grow with it.
const std::array<CurrentBlock, 3>& current_blocks() {
    using U = CurrentUnit;
    static const std::array<CurrentBlock, 3> blocks{{
        {0xC034,
         30,
         {{"volume_flow_1", 0, U::Flow},
          {"volume_flow_2", 4, U::Flow},
          {"volume_flow_3", 8, U::Flow},
          {"volume_flow_4", 12, U::Flow},
          {"mass_flow_1", 28, U::MassFlow},
          {"mass_flow_2", 32, U::MassFlow},
          {"mass_flow_3", 36, U::MassFlow},
          {"mass_flow_4", 40, U::MassFlow},
          {"resistance_t1", 56, U::Ohm}}},
        {0xC05C,
         23,
         {{"current_p1", 0, U::MilliAmp},
          {"current_p2", 4, U::MilliAmp},
          {"current_p3", 8, U::MilliAmp},
          {"current_p4", 12, U::MilliAmp},
          {"energy_so_ts1", 16, U::Heat},
          {"energy_so_ts2", 20, U::Heat},
          {"energy_gvs_ts1", 24, U::Heat},
          {"energy_gvs_ts2", 28, U::Heat},
          {"energy_tc_ts1", 32, U::Heat},
          {"energy_tc_ts2", 36, U::Heat},
          {"mass_flow_so_ts1", 40, U::MassFlow}}},
        {0xC078,
         9,
         {{"vol_flow_so_ts1", 0, U::Flow},
          {"vol_flow_so_ts2", 4, U::Flow},
          {"vol_flow_gvs_ts1", 8, U::Flow},
          {"vol_flow_gvs_ts2", 12, U::Flow}}},
    }};
    return blocks;
}

// Only flow and heat follow the units in the device context; the other units are fixed. The empty
// text after the switch covers a value outside the enumerators.
std::string_view current_unit_text(CurrentUnit u, const TsrvDeviceContext& c) {
    switch (u) {
        case CurrentUnit::Flow: return flow_unit_text(c.flow_unit);
        case CurrentUnit::Heat: return heat_unit_text(c.heat_unit);
        case CurrentUnit::MassFlow: return "т/ч";
        case CurrentUnit::Ohm: return "Ом";
        case CurrentUnit::MilliAmp: return "мА";
    }
    return "";
}

// ---- Archive lines ----

std::string point_text(const NaiveDateTime& t) { return naive_format(t, "%d.%m.%Y %H:%M"); }

// One record decoded: its reading, its walk line after "#n: time | " and, for the
// periodic layouts, its merge line after "name: ok | ".
struct DecodedRecord {
    Reading reading;
    std::string detail;
    // Stays empty for the minute and journal layouts.
    std::string merge_detail;
};

// The kind's layout picks the parser, the parsed record gives the reading its time, and the
// context supplies the units. Callers ask for records with the kind's min_len, so a new layout
// needs a min_len that covers all the bytes its parser reads.
DecodedRecord decode_record(std::span<const std::uint8_t> data, std::uint8_t kind, const TsrvDeviceContext& c,
                            const records::Device& device, PollDataType type) {
    const auto& info = kind_info(kind);
    std::vector<RegisterValue> values;
    switch (info.layout) {
        case Layout::TS: {
            const auto r = parse_ts_record(data);
            ts_record_values(r, c, info.prefix, values);
            auto detail =
                fmt::format("Q={} {} | M={} {} | V={} {}", fixed_number(r.q_ot(), 4), energy_unit(c),
                            fixed_number(r.m_ot(), 4), mass_unit(c), fixed_number(r.v_ot(), 4), volume_unit(c));
            // A copy, because the return below moves both texts out.
            auto merge = detail;
            return {record_reading(device, type, r.time, std::move(values)), std::move(detail), std::move(merge)};
        }
        case Layout::Faults: {
            const auto r = parse_faults_record(data);
            faults_record_values(r, c, info.prefix, values);
            auto detail = fmt::format("Qfco={} {} | Qfgv={} {}", fixed_number(r.heat_faults_co, 4), energy_unit(c),
                                      fixed_number(r.heat_faults_gv, 4), energy_unit(c));
            auto merge =
                fmt::format("Qfco={} | Qfgv={}", fixed_number(r.heat_faults_co, 4), fixed_number(r.heat_faults_gv, 4));
            return {record_reading(device, type, r.time, std::move(values)), std::move(detail), std::move(merge)};
        }
        case Layout::Sensor: {
            const auto r = parse_sensor_record(data);
            sensor_record_values(r, c, values);
            auto detail = fmt::format("M1={} | V1={} | T1={}°C | P1={}", fixed_number(r.v.mass[0], 4),
                                      fixed_number(r.v.volume[0], 4), fixed_number(r.v.avg_temp[0], 2),
                                      fixed_number(r.v.pressure[0], 3));
            auto merge = fmt::format("T1={}°C | P1={} | tнв={}°C", fixed_number(r.v.avg_temp[0], 2),
                                     fixed_number(r.v.pressure[0], 3), fixed_number(r.v.outside_temp, 2));
            return {record_reading(device, type, r.time, std::move(values)), std::move(detail), std::move(merge)};
        }
        case Layout::Minute: {
            const auto r = parse_minute_record(data);
            minute_record_values(r, c, values);
            auto detail = fmt::format("M1={} | V1={}", fixed_number(r.v.mass[0], 4), fixed_number(r.v.volume[0], 4));
            return {record_reading(device, type, r.time, std::move(values)), std::move(detail), {}};
        }
        case Layout::Journal6: {
            const auto r = parse_journal6_record(data);
            // The codes of kind 19 get no description: the reading receives nullopt, and the line
            // shows the bare code padded to four hex digits, so 26 becomes 0x001a.
            if (kind == 19) {
                return {make_archive_reading(r, device, type, info.prefix, std::nullopt),
                        fmt::format("0x{:04x}", r.code),
                        {}};
            }
            // The event text is chosen by the journal's position counted from kind 15, so kind 15
            // passes 0 and kind 16 would pass 1. Renumbering the kinds would shift the texts.
            auto description = journal_event_text(r.code, kind - 15);
            auto detail = description;
            return {make_archive_reading(r, device, type, info.prefix, std::move(description)), std::move(detail), {}};
        }
        case Layout::JournalModes: {
            const auto r = parse_journal_modes_record(data);
            return {journal_modes_reading(r, device, type), fmt::format("Режим: {}", journal_mode_text(r.mode)), {}};
        }
        case Layout::JournalControl: {
            const auto r = parse_journal_control_record(data);
            return {journal_control_reading(r, device, type), fmt::format("param={} value={}", r.param, r.value), {}};
        }
        case Layout::JournalUser: {
            auto r = parse_text_record(data);
            auto detail = r.text;
            return {journal_user_reading(r, device, type), std::move(detail), {}};
        }
    }
    // Reached only with a layout that no case handles. Being a ModbusError, it is treated by the
    // merge like a failed exchange of that kind.
    throw ModbusError::io(modbus::IoKind::other, "ТСРВ: неизвестная раскладка записи");
}

// ---- The archive read ----

// One archive read, for the driver (lists kept, no channels) or for the interactive
// poll (channels, nothing kept once handed over).
struct ArchiveRun {
    // Connection, device, token, context and sink are held by reference, so a run must not outlive
    // the coroutine that created it; both creators await run_archive to its end.
    modbus::DeviceConnection& c;
    const records::Device& device;
    PollDataType type;
    std::span<const std::uint8_t> kinds;
    std::optional<NaiveDateTime> from, to;
    // A start index, even 0, sends periodic types to the walk by index instead of the merge.
    std::optional<std::uint16_t> start_index, max_records;
    const async::CancellationToken& cancel;
    const TsrvDeviceContext& context;
    Sink& sink;
    bool interactive = false;
    std::uint64_t handed = 0;  // readings handed over

    // The text is taken by value so that the coroutine frame owns it while the push is suspended.
    asio::awaitable<void> line(std::string text) {
        auto task = push_log_line(std::move(text), sink);
        co_await std::move(task);
    }
};

// The dereference relies on refuse_data_type not returning. Current, for instance, has no kinds
// and ends there.
std::span<const std::uint8_t> archive_kinds(PollDataType type) {
    const auto kinds = kinds_for_data_type(type);
    if (!kinds) vzlet::refuse_data_type(type, "ТСРВ");
    return *kinds;
}

// Walks the kinds one after another. A failing kind is reported and passed over unless it is
// primary, in which case its error ends the read at once; kinds already finished keep their
// results in the sink.
asio::awaitable<void> read_by_index(ArchiveRun& run) {
    std::optional<ModbusError> last_error;
    std::size_t failed = 0;
    for (const auto kind : run.kinds) {
        const auto& info = kind_info(kind);
        // The request can only lower the limit: with a capacity of 100, max_records 500 gives 100
        // and 20 gives 20. Without max_records the whole archive may be walked.
        const std::uint32_t limit =
            run.max_records ? std::min<std::uint32_t>(info.capacity, *run.max_records) : info.capacity;
        {
            auto task =
                run.line(fmt::format("── {} (индекс {}, до {} записей) ──", info.name, info.archive_number, limit));
            co_await std::move(task);
        }
        // Each kind fills lists of its own, so when the lists are kept, a kind that fails halfway
        // leaves none of its records in the result. The outgoing channel is the run's own.
        std::vector<Reading> readings;
        std::vector<std::string> lines;
        Sink walk_sink{readings, lines, run.sink.out};
        const KindWalk walk{kind, run.type, run.from, run.to, run.start_index, limit};
        std::optional<ModbusError> error;
        try {
            co_await read_kind_by_index(run.c, run.device, run.context, walk, run.cancel, walk_sink);
        } catch (const ModbusError& e) {
            // Kept for later because a handler may not contain co_await, and reporting the failure
            // needs one.
            error = e;
        }
        // Added before the outcome is looked at: with a channel, readings given before a failure
        // have already left and must be counted.
        run.handed += walk_sink.readings_given;
        if (!error) {
            const auto count = walk_sink.readings_given;
            if (!run.interactive) {
                std::move(readings.begin(), readings.end(), std::back_inserter(run.sink.readings));
                // Moved before the summary line is pushed, so the kept log shows the records first
                // and their total after them.
                std::move(lines.begin(), lines.end(), std::back_inserter(run.sink.log_lines));
            }
            auto task = run.line(fmt::format("{}: {} записей", info.name, count));
            co_await std::move(task);
        } else {
            // Hourly, daily, monthly and integral reads start with a primary kind, so its failure
            // ends them before the other kinds are asked. Events and emergency daily reads contain
            // no primary kind and go on.
            if (is_primary_kind(kind)) throw *error;
            ++failed;
            if (!run.interactive) log().debug("ТСРВ: {} пропущен: {}", info.name, error->what());
            auto task = run.line(fmt::format("{}: пропущен ({})", info.name, error->what()));
            co_await std::move(task);
            // Moved only now, since the lines above still read the error's text.
            last_error = std::move(error);
        }
        // Checked after the kind's summary, so whatever was read before the cancellation stays in
        // the result. The return also passes by the throw below: a cancelled read does not end as
        // a failed one.
        if (run.cancel.is_cancelled()) {
            auto task = run.line("Опрос прерван");
            co_await std::move(task);
            co_return;
        }
    }
    // A read in which no kind could be read at all failed, even without a primary kind.
    if (failed == run.kinds.size() && last_error) throw *last_error;
}

// Asks every kind for the same time point and joins the answers into one reading. It needs at
// least one kind, and the first must have a granularity, which then serves for all of them;
// run_archive sends only periodic types here.
asio::awaitable<void> merge_by_time(ArchiveRun& run) {
    // A missing start may reach far back; merge_points then moves the window to the end of the
    // period once it holds more starts than the capacity.
    const NaiveDateTime start = run.from.value_or(NaiveDateTime{});
    const NaiveDateTime end = run.to ? *run.to : driver_now().civil();
    const auto granularity = *kind_info(run.kinds.front()).granularity;
    const auto capacity = min_capacity_of_kinds(run.kinds);
    // Capacity places the window and count only shortens it from its start. An hourly read of a
    // long period with max_records 24 takes the first 24 of the last 4320 hours, not the latest
    // 24.
    const auto count = run.max_records ? std::min<std::uint64_t>(capacity, *run.max_records) : capacity;
    const auto points = merge_points(start, end, granularity, capacity, count);
    {
        auto task = run.line(fmt::format("Merge: {} периодов × {} архивов (гранулярность {})", points.size(),
                                         run.kinds.size(), granularity_name(granularity)));
        co_await std::move(task);
    }
    // Indexed by the kind's number, not by its place in run.kinds, hence one bit for each kind of
    // the catalogue.
    std::bitset<kind_count> skipped;
    std::size_t skipped_count = 0;
    std::optional<ModbusError> last_error;
    std::uint64_t merged = 0;
    for (const auto& point : points) {
        // Looked at between points only, so a point once begun is asked of all its kinds and no
        // half-joined reading is pushed. The break still leads to the total line.
        if (run.cancel.is_cancelled()) {
            auto task = run.line("Опрос прерван");
            co_await std::move(task);
            break;
        }
        {
            auto task = run.line(fmt::format("── {} ──", point_text(point)));
            co_await std::move(task);
        }
        std::vector<RegisterValue> values;
        // The time of the first record found at this point, in the order of the kinds; it becomes
        // the time of the joined reading. It stays empty when no kind has a record.
        std::optional<std::uint32_t> held_time;
        const auto key = time_key(point);
        for (const auto kind : run.kinds) {
            if (skipped[kind]) continue;
            const auto& info = kind_info(kind);
            log().debug("ТСРВ merge fn 0x41: idx={} access=time dt={}", info.archive_number, naive_text(point));
            std::optional<DecodedRecord> decoded;
            std::optional<ModbusError> error;
            std::uint32_t time = 0;
            try {
                const auto record = co_await vzlet::read_archive_record(run.c, info.archive_number, key, info.min_len);
                time = vzlet::record_time(record);
                // An empty record is not a failure: decoded stays unset, the line says so, and the
                // kind is asked again at the next point.
                if (!vzlet::is_empty_record_time(time))
                    decoded = decode_record(record, kind, run.context, run.device, run.type);
            } catch (const ModbusError& e) {
                error = e;
            }
            std::string text;
            if (error) {
                if (is_primary_kind(kind)) throw *error;
                // One failure drops the kind for all later points, so a dead archive is not asked
                // again for up to thousands of periods. The bit and the count must change
                // together, because the count decides when the loop ends.
                skipped[kind] = true;
                ++skipped_count;
                text = fmt::format("{}: ошибка ({}), архив пропущен", info.name, error->what());
                last_error = std::move(error);
            } else if (!decoded) {
                text = fmt::format("{}: нет записи", info.name);
            } else {
                if (!held_time) held_time = time;
                text = fmt::format("{}: ok | {}", info.name, decoded->merge_detail);
                auto& v = decoded->reading.values;
                std::move(v.begin(), v.end(), std::back_inserter(values));
            }
            auto task = run.line(std::move(text));
            co_await std::move(task);
        }
        // The record's own time decides, not the requested point: a reading later than `to` is
        // left out, and so is a point without records. The lines of that point have been pushed by
        // then.
        if (held_time && (!run.to || !vzlet::record_after(*held_time, *run.to))) {
            auto task = push_reading(record_reading(run.device, run.type, *held_time, std::move(values)), run.sink);
            co_await std::move(task);
            ++merged;
            ++run.handed;
        }
        // Once every kind is skipped there is nothing left to ask at later points.
        if (skipped_count == run.kinds.size()) break;
    }
    // The error is raised only when nothing was merged. If both emergency kinds fail at the first
    // point the read fails; if they fail after some readings, those stand and the total is
    // reported.
    if (skipped_count == run.kinds.size() && merged == 0 && last_error) throw *last_error;
    auto task = run.line(fmt::format("Объединённых показаний: {}", merged));
    co_await std::move(task);
}

// Sends the settings lines first if asked for, then picks the way of reading from the type and the
// start index.
asio::awaitable<void> run_archive(ArchiveRun& run, bool settings_lines) {
    if (settings_lines) {
        for (auto& text : settings_texts(run.context)) {
            auto task = run.line(std::move(text));
            co_await std::move(task);
        }
    }
    const bool periodic = run.type == PollDataType::Hourly || run.type == PollDataType::Daily ||
                          run.type == PollDataType::Monthly || run.type == PollDataType::Integral ||
                          run.type == PollDataType::EmergencyDaily;
    // Hourly without a start index is merged; hourly with one, even 0, is walked by index, as are
    // the event journals in either case.
    if (periodic && !run.start_index) {
        co_await merge_by_time(run);
    } else {
        co_await read_by_index(run);
    }
}

}  // namespace

VzletTsrv042Driver::VzletTsrv042Driver()
    : FunctionDriver({.capabilities = vzlet::capabilities(),
                      .read_current = tsrv042::read_current,
                      .read_archive = tsrv042::read_archive}) {}

// Seconds are not shown, so two journal events within the same minute carry the same time in the
// log.
std::string format_record_time(std::uint32_t seconds) { return point_text(vzlet::naive_from_unix(seconds)); }

// Reads the three blocks with one request each. Nothing here catches a failed exchange, so an
// error in the third block also discards the values of the first two. The context matters only for
// units and the settings lines.
asio::awaitable<DriverPollResult> read_current_with_context(modbus::DeviceConnection& c, const records::Device& device,
                                                            const TsrvDeviceContext& context) {
    DriverPollResult result;
    std::vector<RegisterValue> values;
    values.reserve(35);
    for (const auto& block : current_blocks()) {
        auto answer = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Input, block.start, block.count);
        const auto& data = answer.data;
        for (const auto& v : block.values) {
            // The read refuses an answer shorter than the block; this guards the map alone.
            if (data.size() < std::size_t{v.offset} + 4) break;
            values.push_back(
                number_value(std::string(v.name), vzlet::be_f32(data, v.offset), current_unit_text(v.unit, context)));
        }
    }
    result.log_lines = settings_texts(context);
    // Every current value has a unit, so each item reads "name=12.5000 unit".
    result.log_lines.push_back("Параметров: " + summary_items(values));
    Reading reading;
    reading.device_id = device.id;
    // The server's clock after the last block, not a time taken from the meter.
    reading.timestamp = driver_now();
    reading.data_type = PollDataType::Current;
    reading.values = std::move(values);
    result.readings.push_back(std::move(reading));
    co_return result;
}

// Reads the context anew on every call and reports no progress. The context lives in this frame
// and is used by reference, so the inner read must be awaited here.
asio::awaitable<DriverPollResult> read_current(modbus::DeviceConnection& c, const records::Device& device) {
    const auto context = co_await read_context(nullptr, c, device);
    auto task = read_current_with_context(c, device, context);
    co_return co_await std::move(task);
}

// Turns one kind's request into a vzlet::Walk and supplies hooks that log, decode and push. Errors
// are left to the caller, which decides whether the kind may be skipped.
asio::awaitable<void> read_kind_by_index(modbus::DeviceConnection& c, const records::Device& device,
                                         const TsrvDeviceContext& context, const KindWalk& walk,
                                         const async::CancellationToken& cancel, Sink& sink) {
    const auto& info = kind_info(walk.kind);
    const bool journal = is_journal_kind(walk.kind);
    vzlet::Walk w;
    w.archive = info.archive_number;
    // Only a periodic kind with a start time and no start index opens by time; everything else
    // opens by index, from 0 if none is given.
    if (walk.from && !walk.start_index && !journal) w.first_key = time_key(*walk.from);
    w.start_index = walk.start_index.value_or(0);
    w.count = walk.limit;
    w.min_len = info.min_len;
    // Journals get neither a start time nor an end time here, so for them the index and the count
    // set the extent of the walk.
    if (!journal) w.to = walk.to;
    w.shared_times = journal;  // events may share a second

    vzlet::WalkHooks hooks;
    hooks.on_request = [&](const vzlet::ArchiveKey& key, std::uint32_t) {
        // Returns early so that the time text is not built when debug lines are off.
        if (!log().should_log(spdlog::level::debug)) return;
        if (const auto* index = std::get_if<vzlet::IndexKey>(&key)) {
            log().debug("ТСРВ fn 0x41: idx={} cnt=1 access=index n={}", info.archive_number, index->index);
        } else {
            // The only time key set above is built from walk.from, so the optional holds a value
            // here.
            log().debug("ТСРВ fn 0x41: idx={} cnt=1 access=time dt={}", info.archive_number, naive_text(*walk.from));
        }
    };
    hooks.on_empty = [&](std::uint32_t n) { return push_log_line(fmt::format("#{}: пустая запись", n), sink); };
    hooks.on_stall = [&](std::string line) { return push_log_line(std::move(line), sink); };
    // This lambda is a coroutine and reaches its captures through the closure stored in hooks.
    // Both hooks and the captured locals must therefore live until archive_walk has ended, which
    // awaiting it in this frame ensures.
    hooks.on_record = [&](std::span<const std::uint8_t> record, std::uint32_t n) -> asio::awaitable<bool> {
        auto decoded = decode_record(record, walk.kind, context, device, walk.data_type);
        // Uses the detail before the reading is moved away; the line is pushed ahead of its
        // reading.
        auto text = fmt::format("#{}: {} | {}", n, format_record_time(vzlet::record_time(record)), decoded.detail);
        auto line_task = push_log_line(std::move(text), sink);
        co_await std::move(line_task);
        auto reading_task = push_reading(std::move(decoded.reading), sink);
        co_await std::move(reading_task);
        co_return true;
    };
    co_await vzlet::archive_walk(c, w, cancel, hooks);
}

asio::awaitable<DriverPollResult> read_archive(modbus::DeviceConnection& c, const records::Device& device,
                                               ArchiveRequest request, const async::CancellationToken& cancel) {
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    // Comes before the context read, so a refused type costs no exchange with the meter.
    const auto kinds = archive_kinds(data_type);
    DriverPollResult result;
    const auto context = co_await read_context(nullptr, c, device);
    // The sink writes straight into the result's lists, so result must stay in place until the run
    // has ended.
    Sink sink{result.readings, result.log_lines};
    ArchiveRun run{c, device, data_type, kinds, from, to, start_index, max_records, cancel, context, sink};
    co_await run_archive(run, true);
    co_return result;
}

// Works with the caller's context and returns the number of readings handed over; the local lists
// merely serve the sink and go with the frame.
asio::awaitable<std::uint64_t> read_archive_with_context(modbus::DeviceConnection& c, const records::Device& device,
                                                         ArchiveRequest request, const async::CancellationToken& cancel,
                                                         const TsrvDeviceContext& context, RangeOutput output) {
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    // When a period is read in several ranges, the settings lines appear only before the first.
    const bool settings_lines = output.first_range;
    const auto kinds = archive_kinds(data_type);
    std::vector<Reading> readings;
    std::vector<std::string> lines;
    Sink sink{readings, lines, output.out};
    // The start index is always nullopt on this path, so periodic types are merged and journals
    // are walked from index 0.
    ArchiveRun run{c, device, data_type, kinds, from, to, std::nullopt, max_records, cancel, context, sink};
    run.interactive = true;
    co_await run_archive(run, settings_lines);
    co_return run.handed;
}

// ---- The session ----

namespace {

// The identification's progress: sent live, not stored.
inline constexpr std::size_t identification_text_capacity = 32;

// Both parameters are taken by value, so the coroutine owns the receiver and the callback while it
// waits. It ends when recv yields nothing, that is once the sender is gone and the queue is empty;
// the result true carries no information.
asio::awaitable<bool> forward_progress(async::Receiver<std::string> texts,
                                       std::function<void(const std::string&)> live) {
    while (auto text = co_await texts.recv()) live(*text);
    co_return true;
}

// The session of the driver's meters: the regular poll reads the device context once before
// its archives and hands every record and line over as it reads. A TSRV-042's identification
// reads the context too, reporting its progress live, and keeps it for the current values and
// the archive ranges of the interactive poll; a TSRV-026 identifies as the base session does.
class TsrvSession final : public DriverSession {
public:
    TsrvSession(const Driver& driver, modbus::DeviceConnection& connection, const records::Device& device)
        : DriverSession(driver, connection, device),
          identifies_(device.device_type.model() == records::DeviceType::VzletTsrv042) {}

    // Not a coroutine itself: the choice is made at the call, and the chosen awaitable is returned
    // as it is.
    asio::awaitable<IdentifyOutcome> identify(OperatorLines lines, const async::CancellationToken& cancel) override {
        if (!identifies_) return DriverSession::identify(std::move(lines), cancel);
        return identify_reading_context(std::move(lines), cancel);
    }

    asio::awaitable<DriverPollResult> read_current() override {
        // The awaitable refers to the context inside context_, so the member must not be replaced
        // before the read has finished.
        if (!context_) return DriverSession::read_current();
        return read_current_with_context(connection_, device_, *context_);
    }

    asio::awaitable<std::uint64_t> read_archive_range(ArchiveRequest request, const async::CancellationToken& cancel,
                                                      bool first_range, ArchiveHandOver& out) override {
        // Without a stored context the base session does the range.
        if (!context_) return DriverSession::read_archive_range(std::move(request), cancel, first_range, out);
        return read_archive_with_context(connection_, device_, std::move(request), cancel, *context_,
                                         {&out, first_range});
    }

    // The context read never fails: a failed exchange leaves its defaults and a warning.
    asio::awaitable<bool> prepare_regular_archives() override {
        auto task = read_context(nullptr, connection_, device_);
        context_ = co_await std::move(task);
        co_return true;
    }

    // Each range opens with the settings lines, as the driver's archive read does.
    asio::awaitable<DriverPollResult> read_archive_handing_records(ArchiveRequest request,
                                                                   const async::CancellationToken& cancel,
                                                                   ArchiveHandOver& records) override {
        if (!context_) return DriverSession::read_archive_handing_records(std::move(request), cancel, records);
        return walk_handing_records(std::move(request), cancel, records);
    }

private:
    asio::awaitable<DriverPollResult> walk_handing_records(ArchiveRequest request,
                                                           const async::CancellationToken& cancel,
                                                           ArchiveHandOver& records) {
        auto task =
            read_archive_with_context(connection_, device_, std::move(request), cancel, *context_, {&records, true});
        // The count is dropped and an empty result returned, because the readings and lines have
        // already gone to records; returning them as well would deliver them twice.
        co_await std::move(task);
        co_return DriverPollResult{};
    }

    asio::awaitable<IdentifyOutcome> identify_reading_context(OperatorLines lines,
                                                              const async::CancellationToken& cancel) {
        lines.emit(fmt::format("Идентификация: {}", device_.name));
        auto executor = co_await asio::this_coro::executor;
        auto [progress_tx, progress_rx] = async::make_channel<std::string>(identification_text_capacity);
        std::optional<TsrvDeviceContext> context;
        {
            // Started before the context read so that progress reaches the operator while the
            // exchange runs; otherwise nothing would take texts out of the bounded channel.
            async::Companion<bool> forwarder(executor, forward_progress(std::move(progress_rx), lines.live));
            {
                // The context read never fails: a failed exchange leaves its defaults and a warning.
                auto sender = std::move(progress_tx);
                auto task = read_context(&sender, connection_, device_);
                context = co_await std::move(task);
            }  // the sender goes: the forwarder sends what is left and ends
            // Must stay outside the inner scope: as long as the sender lives, recv does not end
            // and the join would wait forever. Joining here also puts the last progress text ahead
            // of the device time line.
            co_await forwarder.join();
        }
        // Read before the context is moved into the member below.
        if (context->device_time) {
            lines.emit(fmt::format("Время прибора: {}", format_naive_datetime(*context->device_time)));
        }
        context_ = std::move(*context);
        // The token is looked at only after the context has been read and stored, so a cancelled
        // identification still leaves a context behind for later reads.
        co_return cancel.is_cancelled() ? IdentifyOutcome::cancelled : IdentifyOutcome::identified;
    }

    const bool identifies_;
    // Empty until prepare_regular_archives or the identification sets it; this class never clears
    // it again.
    std::optional<TsrvDeviceContext> context_;
};

}  // namespace

// A new session has no context yet, so reads made before the identification or
// prepare_regular_archives take the base session's way.
std::unique_ptr<DriverSession> VzletTsrv042Driver::open_session(modbus::DeviceConnection& connection,
                                                                const records::Device& device) const {
    return std::make_unique<TsrvSession>(*this, connection, device);
}

}  // namespace zav::driver::tsrv042
