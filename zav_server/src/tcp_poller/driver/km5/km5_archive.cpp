// The hourly, daily and monthly archives of the KM-5 (commands 50, 52, 55) and of the
// KM-5M (commands 14, 18, 15).
#include "async/cancellation.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/km5/km5.hpp"
#include "tcp_poller/driver/km5/km5_internal.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace zav::driver {

using modbus::ModbusError;

namespace {

// One little-endian float of an answer; `offset` counts from the first byte of the whole frame,
// address included.
struct Field {
    std::size_t offset;
    const char* name;
    const char* unit;
};

// The floats follow each other without gaps from byte 13, after the record time. The last one, at
// 65, ends at byte 68, which is why km5() wants at least 69 bytes. Adding a later field means
// raising that check.
constexpr Field kKm5Record[] = {
    {13, "ta", "°C"}, {17, "Tpit", "ч"}, {21, "P1", "атм"}, {25, "P2", "атм"}, {29, "P3", "атм"},
    {33, "t1", "°C"}, {37, "t2", "°C"},  {41, "t3", "°C"},  {45, "M1", "т"},   {49, "M2", "т"},
    {53, "Vn", "м³"}, {57, "V1", "м³"},  {61, "V2", "м³"},  {65, "Q", "Гкал"},
};

// The last float ends at byte 32; the fault mask read by km5m_record starts right behind it at 33.
constexpr Field kAverages[] = {
    {5, "t1_avg", "°C"},   {9, "t2_avg", "°C"},   {13, "t3_avg", "°C"}, {17, "P1_avg", "атм"},
    {21, "P2_avg", "атм"}, {25, "P3_avg", "атм"}, {29, "t4_avg", "°C"},
};

// The step from 21 to 26 is intended: byte 25 between V2 and Q holds the fault flags, which
// km5m_record reads on its own.
constexpr Field kIntegrators[] = {
    {5, "M1", "т"},       {9, "M2", "т"},          {13, "M3", "т"},      {17, "V1", "м³"},       {21, "V2", "м³"},
    {26, "Q", "Гкал"},    {30, "Q_error", "Гкал"}, {34, "T_integ", "ч"}, {38, "T_fault", "ч"},   {42, "T_dt_min", "ч"},
    {46, "T_G_max", "ч"}, {50, "T_G_min", "ч"},    {54, "leakage", "т"}, {58, "admixture", "т"},
};

// Appends the float at `f.offset` when the answer holds it and it is finite.
void add_finite(std::vector<records::RegisterValue>& values, std::span<const std::uint8_t> a, const Field& f) {
    // A skipped value leaves no trace, so a record can end up with fewer values than its table
    // has, or with none. km5m() treats a record without values as unusable.
    const auto v = km5::f32_at(a, f.offset);
    if (v && std::isfinite(*v)) values.push_back(number_value(f.name, *v, f.unit));
}

// A KM-5M record from its three sections (each absent when its request failed): the time of
// the general section and the values of all three.
std::pair<std::optional<NaiveDateTime>, std::vector<records::RegisterValue>> km5m_record(
    const std::optional<modbus::Bytes>& general, const std::optional<modbus::Bytes>& averages,
    const std::optional<modbus::Bytes>& totals) {
    // The time comes from the general section alone. If that section is missing, the values of the
    // other two are still collected, but the caller cannot place them and drops the record.
    std::optional<NaiveDateTime> time;
    std::vector<records::RegisterValue> values;
    if (general && general->size() >= 11) {
        const auto& g = *general;
        // The time fills bytes 5..10 without a gap, unlike the KM-5 record, where byte 9 is
        // skipped.
        time = km5::record_time(g[5], g[6], g[7], g[8], g[9], g[10]);
        add_finite(values, g, {11, "ta", "°C"});
        add_finite(values, g, {29, "Tpit", "ч"});
    }
    if (averages && averages->size() >= 43) {
        for (const auto& f : kAverages) add_finite(values, *averages, f);
        // Ten mask bytes, 33..42, hence the size check of 43. They are kept as hex text, and only
        // when a bit is set: a third byte of 4 gives "00 00 04 00 00 00 00 00 00 00".
        const std::span<const std::uint8_t> mask(averages->data() + 33, 10);
        if (std::any_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; })) {
            std::vector<std::string> bytes;
            for (const auto b : mask) bytes.push_back(fmt::format("{:02X}", b));
            values.push_back(text_value("fault_mask", join(bytes, " ")));
        }
    }
    if (totals && totals->size() >= 66) {
        for (const auto& f : kIntegrators) add_finite(values, *totals, f);
        // The raw code is stored along with the texts of its two known bits. Code 3 gives both
        // texts; code 4 is still recorded, with neither.
        if (const std::uint8_t fault = (*totals)[25]; fault != 0) {
            std::vector<std::string> texts;
            if (fault & 1) texts.emplace_back("сбой питания");
            if (fault & 2) texts.emplace_back("функциональный отказ");
            values.push_back(code_value("fault_flags", fault, join(texts, ", ")));
        }
    }
    return {time, std::move(values)};
}

// The search date of a period start. The meter counts years from 2000 in one byte, so a
// start outside 2000..2255 is brought to the nearest date it can name; a start of
// 1970-01-01 (no lower bound) thus searches from the archive's oldest possible date.
NaiveDateTime search_date(const NaiveDateTime& from) {
    NaiveDateTime lowest;
    lowest.year = 2000;
    NaiveDateTime highest;
    highest.year = 2255;
    highest.month = 12;
    highest.day = 31;
    highest.hour = 23;
    highest.minute = 59;
    highest.second = 59;
    // The tuple compares field by field from the year down, which orders the times without
    // converting them to UTC.
    const auto key = [](const NaiveDateTime& t) {
        return std::tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond);
    };
    // Callers narrow year - 2000 to one byte, so an unclamped year would wrap: 1970 gives -30,
    // sent as 226, and the meter would search from 2226.
    if (key(from) < key(lowest)) return lowest;
    if (key(from) > key(highest)) return highest;
    return from;
}

// Whole seconds of a valid naive date-time read as UTC (the record time and `to`
// are compared to the second).
std::int64_t seconds_of(const NaiveDateTime& t) {
    // Dropping the fraction makes a `to` of 10:00:00.5 compare as 10:00:00. A time that cannot be
    // converted counts as second 0.
    NaiveDateTime whole = t;
    whole.nanosecond = 0;
    const auto at = naive_to_utc(whole);
    return at ? at->unix_seconds() : 0;
}

// The result is the archive selector sent in the header, search and read requests of both
// generations. An empty result makes km5_walk_archive throw before anything is sent.
std::optional<std::uint8_t> kind_of(records::PollDataType type) {
    switch (type) {
        case records::PollDataType::Hourly: return 0;
        case records::PollDataType::Daily: return 1;
        case records::PollDataType::Monthly: return 2;
        default: return std::nullopt;
    }
}

// The state of one walk, used by either km5() or km5m(). It is filled as an aggregate, so the
// order of the members must match the initialiser in km5_walk_archive. It refers to the
// connection, device and token, and its coroutines refer to it, so all of them must live until the
// walk has been awaited.
struct ArchiveRead {
    modbus::DeviceConnection& connection;
    Km5Address address;
    const records::Device& device;
    records::PollDataType data_type;
    std::uint8_t kind;
    std::optional<NaiveDateTime> from;
    // Inclusive upper bound in whole seconds; empty means that no record is too late.
    std::optional<std::int64_t> to_seconds;
    // Caps the records stored, not the requests sent. Without a `from` it also decides how far
    // behind the newest record the walk starts.
    std::size_t limit;
    WalkBound walk;
    WalkProgress progress;
    const async::CancellationToken& cancel;
    RangeOutput output;
    DriverPollResult result;   // what the walk returns: all it read without an output, else nothing
    DriverPollResult pending;  // the lines and the record read and not yet handed over
    std::size_t stored = 0;    // records read within the period

    // One request whose failure is dropped.
    boost::asio::awaitable<std::optional<modbus::Bytes>> ask(std::uint8_t command, std::vector<std::uint8_t> data,
                                                             std::string label, std::size_t size) {
        // The two walks take an empty result differently: km5() ends at a record it could not
        // read, while km5m() only lacks one of the record's three sections.
        return km5::try_command(connection, address, command, std::move(data), std::move(label), size);
    }

    // For the archive header, without which there is no range to walk: the ModbusError passes
    // through the walk to its caller.
    boost::asio::awaitable<modbus::Bytes> must(std::uint8_t command, std::vector<std::uint8_t> data, std::string label,
                                               std::size_t size) {
        auto task = km5_command(connection, address, command, std::move(data), std::move(label), size);
        auto answer = co_await std::move(task);
        co_return std::move(answer.data);
    }

    // Start index from a search answer: the found index, else 0.
    static std::uint32_t found_index(const std::optional<modbus::Bytes>& a) {
        // Byte 5 equal to zero marks a hit, and the index follows in bytes 6 and 7, low byte
        // first: 2C 01 is record 300. A failed search starts the walk at record 0.
        if (a && a->size() >= 8 && (*a)[5] == 0) return modbus::le_u16(*a, 6);
        return 0;
    }

    // Newest 800 with a limit of 500 starts at 300. Newest 120 starts at 0, since the unsigned
    // subtraction would wrap.
    std::uint32_t newest_minus_limit(std::uint32_t newest) const {
        return newest > limit ? newest - static_cast<std::uint32_t>(limit) : 0;
    }

    // A record exactly at `to` still belongs to the period. The loops end at the first later
    // record instead of skipping it, as they expect times to rise with the index.
    bool later_than_to(const NaiveDateTime& t) const { return to_seconds && seconds_of(t) > *to_seconds; }

    // Whether the walk may read the record at `index`: false, with the bound's warning, once it
    // read what its period can hold or met its run of unusable records.
    bool may_read() {
        // Not a plain query: a true result has already been counted as a request, so call it only
        // when the read really follows.
        if (walk.may_ask()) {
            walk.asked();
            return true;
        }
        pending.log_lines.push_back("  " + walk.end_line());
        return false;
    }

    // Whether the record of a valid time `t` advances the walk; when it does not, the walk ends
    // with the stall's warning.
    bool advances(const NaiveDateTime& t) {
        // The conversion is not checked here, so `t` has to come from record_time, which lets only
        // valid times through. The loops test later_than_to first, so a record past the period
        // ends the walk without a stall warning.
        const DateTime at = *naive_to_utc(t);
        if (progress.advances(at)) return true;
        pending.log_lines.push_back("  " + progress.stalled_line(at));
        return false;
    }

    // Only queues the record; next_record delivers it on the following turn. `stored` grows now,
    // so the limit counts queued records as well.
    void store(const NaiveDateTime& t, std::vector<records::RegisterValue> values) {
        records::Reading r;
        r.device_id = device.id;
        r.timestamp = *naive_to_utc(t);
        r.data_type = data_type;
        r.values = std::move(values);
        pending.readings.push_back(std::move(r));
        ++stored;
    }

    // Hands over what is pending; false when the receiving side is gone (the walk then ends).
    boost::asio::awaitable<bool> hand_over() { return hand_pending(output, result, pending); }

    // Whether the walk goes on to its next record: what it read so far is handed over first.
    boost::asio::awaitable<bool> next_record(std::uint32_t index, std::uint32_t newest) {
        // Handing over before the tests means that a record just read is delivered even when the
        // limit or a cancellation ends the walk. The first call delivers the identification and
        // header lines.
        auto hand = hand_over();
        if (!co_await std::move(hand)) co_return false;
        // may_read stays last because it counts a request and may add a warning; it must not run
        // when another condition already ends the walk. Its warning stays pending until the final
        // hand-over in km5_walk_archive.
        co_return stored < limit && !cancel.is_cancelled() && index <= newest && may_read();
    }

    boost::asio::awaitable<void> km5() {
        auto header_task = must(50, {kind}, fmt::format("КМ-5: заголовок БД типа {}", kind), 32);
        const auto header = co_await std::move(header_task);
        if (header.size() < 13) co_return;
        // Bit 0x40 of byte 8 tells whether the archive holds records. When it is clear the walk
        // ends normally with a log line, not with an error.
        if (!(header[8] & 0x40)) {
            pending.log_lines.push_back(fmt::format("  Архив типа {}: пуст", kind));
            co_return;
        }
        const std::uint32_t nmax = modbus::le_u16(header, 9);
        const std::uint32_t last = modbus::le_u16(header, 11);
        pending.log_lines.push_back(fmt::format("  Архив типа {}: Nmax={}, последняя запись={}", kind, nmax, last));

        // Used only without a `from`. With one, the search result replaces it, including the 0 of
        // a search that found nothing.
        std::uint32_t index = newest_minus_limit(last);
        if (from) {
            // The date has to pass through search_date before the year is cut to a byte. For an
            // hourly search from 15.03.2024 10:00 the data are 0, 15, 3, 24, 10.
            const auto d = search_date(*from);
            const std::vector<std::uint8_t> data{kind, static_cast<std::uint8_t>(d.day),
                                                 static_cast<std::uint8_t>(d.month),
                                                 static_cast<std::uint8_t>(d.year - 2000),
                                                 static_cast<std::uint8_t>(d.hour)};
            auto task = ask(52, data, "КМ-5: поиск записи по дате", 32);
            index = found_index(co_await std::move(task));
        }
        // The index is counted wider than the meter's 16 bits so that the loop ends
        // after record 65535 instead of starting again at 0.
        while (true) {
            auto next = next_record(index, last);
            if (!co_await std::move(next)) break;
            // Asks for up to four records without passing the last: index 99 of 100 asks for 2.
            // next_record has ensured index <= last, so the subtraction cannot wrap. The code
            // below decodes one record per answer and moves on by one.
            const auto count = static_cast<std::uint8_t>(std::min<std::uint32_t>(4, last - index + 1));
            auto task = ask(55, {kind, count, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)},
                            fmt::format("КМ-5: чтение записи {} архива типа {}", index, kind), 72);
            const auto a = co_await std::move(task);
            // A failed request ends the walk here without an error; the records read before it are
            // already handed over.
            if (!a) break;
            // Advances before any `continue`, otherwise an unusable record would be requested
            // again and again.
            ++index;
            // Day, month and year are bytes 6..8 and the time is bytes 10..12; byte 9 is skipped.
            // 0F 03 18, then any byte, then 0A 00 00 is 15.03.2024 10:00:00.
            const auto t = a->size() >= 69 ? km5::record_time((*a)[6], (*a)[7], (*a)[8], (*a)[10], (*a)[11], (*a)[12])
                                           : std::nullopt;
            // A record without a valid time is skipped, not fatal, but it counts towards the run
            // of unusable records at which the bound ends the walk.
            if (!t) {
                walk.unusable();
                continue;
            }
            if (later_than_to(*t) || !advances(*t)) break;
            walk.usable();
            std::vector<records::RegisterValue> values;
            for (const auto& f : kKm5Record) add_finite(values, *a, f);
            store(*t, std::move(values));
        }
        pending.log_lines.push_back(fmt::format("  Прочитано {} записей архива типа {}", stored, kind));
    }

    boost::asio::awaitable<void> km5m() {
        auto header_task = must(14, {kind}, fmt::format("КМ-5М: заголовок архива типа {}", kind), 16);
        const auto header = co_await std::move(header_task);
        if (header.size() < 10) co_return;
        // The KM-5M marks a filled archive with bit 0x20 of byte 5, not with the KM-5's bit 0x40
        // of byte 8.
        if (!(header[5] & 0x20)) {
            pending.log_lines.push_back(fmt::format("  Архив КМ-5М типа {}: пуст", kind));
            co_return;
        }
        const std::uint32_t current = modbus::le_u16(header, 6);
        // Only logged; the walk runs up to `current`.
        const std::uint32_t largest = modbus::le_u16(header, 8);
        pending.log_lines.push_back(fmt::format("  Архив КМ-5М типа {}: текущая={}, макс={}", kind, current, largest));

        std::uint32_t index = newest_minus_limit(current);
        if (from) {
            const auto d = search_date(*from);
            // The KM-5M search takes minutes and seconds too, seven bytes against the five of the
            // KM-5.
            const std::vector<std::uint8_t> data{kind,
                                                 static_cast<std::uint8_t>(d.day),
                                                 static_cast<std::uint8_t>(d.month),
                                                 static_cast<std::uint8_t>(d.year - 2000),
                                                 static_cast<std::uint8_t>(d.hour),
                                                 static_cast<std::uint8_t>(d.minute),
                                                 static_cast<std::uint8_t>(d.second)};
            auto task = ask(18, data, "КМ-5М: поиск записи по дате", 16);
            index = found_index(co_await std::move(task));
        }
        while (true) {
            auto next = next_record(index, current);
            if (!co_await std::move(next)) break;
            const auto lo = static_cast<std::uint8_t>(index);
            const auto hi = static_cast<std::uint8_t>(index >> 8);
            // A record is read in three requests that differ in the selector 1, 2 or 4. A failed
            // one leaves its section empty and the other two are still asked. The walk bound
            // counts all three as one read.
            auto general_task = ask(15, {kind, lo, hi, 1, 0}, fmt::format("КМ-5М: архив запись {} общие", index), 72);
            const auto general = co_await std::move(general_task);
            auto averages_task =
                ask(15, {kind, lo, hi, 2, 0}, fmt::format("КМ-5М: архив запись {} средние", index), 72);
            const auto averages = co_await std::move(averages_task);
            auto totals_task =
                ask(15, {kind, lo, hi, 4, 0}, fmt::format("КМ-5М: архив запись {} интеграторы", index), 72);
            const auto totals = co_await std::move(totals_task);
            ++index;

            auto [time, values] = km5m_record(general, averages, totals);
            // Without a time there is nothing to compare, so the walk goes straight to the next
            // record. A record with a time but no values is also unusable, yet it still passes the
            // checks below, so an empty record past `to` ends the walk.
            if (!time || values.empty()) {
                walk.unusable();
                if (!time) continue;
            }
            if (later_than_to(*time) || !advances(*time)) break;
            // Neither stored nor reported as usable, so a series of empty records can still bring
            // the walk to its bound.
            if (values.empty()) continue;
            walk.usable();
            store(*time, std::move(values));
        }
        pending.log_lines.push_back(fmt::format("  Прочитано {} записей архива КМ-5М типа {}", stored, kind));
    }
};

}  // namespace

// Rejects an unsupported type, identifies the meter, then runs the matching walk. Errors from
// identification or from the archive header reach the caller; a record that fails later does not
// throw.
boost::asio::awaitable<DriverPollResult> km5_walk_archive(modbus::DeviceConnection& connection,
                                                          const records::Device& device, ArchiveRequest request,
                                                          const async::CancellationToken& cancel, RangeOutput output) {
    // The names bind to the members of ArchiveRequest by position, so a change of their order
    // there must be followed here. They refer into `request`, which the coroutine holds by value
    // across its awaits.
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    const auto kind = kind_of(data_type);
    if (!kind) {
        throw ModbusError::io(modbus::IoKind::unsupported, fmt::format("КМ-5: тип архива {} не поддерживается",
                                                                       records::poll_data_type_debug_name(data_type)));
    }
    // Without a `to` the walk bound is computed up to the present moment, while `to_seconds` stays
    // empty, so records are not cut off by time.
    ArchiveRead read{connection,
                     km5_address(device),
                     device,
                     data_type,
                     *kind,
                     from,
                     to ? std::optional<std::int64_t>(seconds_of(*to)) : std::nullopt,
                     max_records.value_or(500),
                     WalkBound(data_type, from, to.value_or(utc_to_naive(driver_now())), walk_limits),
                     WalkProgress(),
                     cancel,
                     output,
                     {},
                     {}};
    // Identification serves here to choose the walk and to log the meter; the values it collects
    // are dropped and only its log lines join the pending output.
    std::vector<records::RegisterValue> identification;
    auto version_task = km5_read_version(connection, read.address, identification, read.pending.log_lines);
    const bool km5m = co_await std::move(version_task);
    if (km5m) {
        auto task = read.km5m();
        co_await std::move(task);
    } else {
        auto task = read.km5();
        co_await std::move(task);
    }
    // Delivers what was added after the last next_record: the closing count and any warning of the
    // bound or the stall. The answer is ignored because nothing is left to stop.
    auto last_lines = read.hand_over();
    co_await std::move(last_lines);
    co_return std::move(read.result);
}

boost::asio::awaitable<DriverPollResult> km5_read_archive(modbus::DeviceConnection& connection,
                                                          const records::Device& device, ArchiveRequest request,
                                                          const async::CancellationToken& cancel) {
    // Not a coroutine itself: it passes on the walk's awaitable, so the connection, device and
    // token must live until that is awaited. With no receiver in the output, the records and lines
    // stay in the result.
    return km5_walk_archive(connection, device, std::move(request), cancel, RangeOutput{nullptr, true});
}

}  // namespace zav::driver
