/*
 * Polls a СКС-3 meter over M-Bus for current values and for hourly and daily archives. Answers
 * take one path: mbus_exchange brings the bytes, parse_mbus_frame checks the frame, and
 * parse_rsp_ud turns header and records into named values and log lines. A current read is SND_NKE
 * and one REQ_UD2. An archive read is SND_NKE, a selection, then repeated REQ_UD2 with the FCB
 * changing, one record to a telegram from the newest back. There take_record judges the record,
 * judge_answer the exchange, and sks3_walk_archive keeps the counts and hands over what was read.
 */
#include "tcp_poller/driver/sks3/sks3.hpp"

#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/transport.hpp"

#include <fmt/format.h>

#include <tuple>

namespace zav::driver {

namespace sks3 {

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::sks3");
    return logger;
}

// The fixed M-Bus header: identification in bytes 0 to 3, manufacturer in 4 and 5, version 6,
// medium 7, access number 8, status 9, signature 10 and 11. Access number and signature are not
// read.
constexpr std::size_t header_len = 12;

// The index is the status bit: 0x0C, bits 2 and 3, reads "Power low, Permanent error". Bits 5 to 7
// have no entry here.
constexpr std::string_view status_flags[] = {"Application busy", "Application error", "Power low", "Permanent error",
                                             "Temporary error"};

// The checksum covers C and A and wraps at 256, hence the cast: 0x40 + 0xFE = 0x13E is sent as
// 0x3E.
Bytes short_frame(std::uint8_t c, std::uint8_t a) { return {0x10, c, a, static_cast<std::uint8_t>(c + a), 0x16}; }

// The archives the meter keeps, by the data type asked for.
struct ArchiveKind {
    std::uint8_t selection;
    std::string_view name;
    // Serves twice when the caller gives no numbers: as the most records stored and as the most
    // requests in a row without a new one. 1488 hourly records span 62 days.
    std::uint16_t default_limit;
};

// An empty result makes sks3_walk_archive refuse the request before anything is sent. A type added
// here also needs its capability in the Sks3Driver constructor.
std::optional<ArchiveKind> archive_kind(records::PollDataType type) {
    switch (type) {
        case records::PollDataType::Hourly: return ArchiveKind{0x04, "часовой", 1488};
        case records::PollDataType::Daily: return ArchiveKind{0x03, "суточный", 730};
        default: return std::nullopt;
    }
}

// The time of an archive telegram: its first date record, when that is a valid date.
std::optional<NaiveDateTime> record_time(const std::vector<MbusRecord>& records) {
    // The first date record decides, even when its date is invalid; a later one is not tried. The
    // mask drops the VIF's extension bit, so EC counts as 6C.
    for (const auto& r : records) {
        const auto code = r.vif & 0x7F;
        if (code == 0x6D) return mbus_date_time(r.data);
        if (code == 0x6C) return mbus_date(r.data);
    }
    return std::nullopt;
}

auto as_tuple(const NaiveDateTime& t) {
    // The tuple compares from the year down. It holds references, so it must not outlive the time
    // it was made from.
    return std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond);
}

// The state of an archive walk that one telegram's records change.
struct ArchiveWalk {
    Uuid device_id;
    records::PollDataType data_type;
    const std::optional<NaiveDateTime>& from;
    const std::optional<NaiveDateTime>& to;
    DateTime now;
    WalkProgress progress;      // newest first: each record's time before the previous one's
    DriverPollResult& pending;  // the lines and the record read and not yet handed over
    // Counted apart, because pending.readings holds only what has not been handed over yet.
    std::uint32_t& stored;
};

// What one parsed telegram did to the walk.
enum class Taken { stored, passed, unusable, end };

// "  #1: [05.03.2024 14:30] datetime=0.000, energy=10000.000 Wh ...": the first four values.
std::string record_line(std::uint32_t number, const NaiveDateTime& time,
                        const std::vector<records::RegisterValue>& values) {
    std::string line = fmt::format("  #{}: [{}] ", number, sks3_format_date(time));
    for (std::size_t i = 0; i < values.size() && i < 4; ++i) {
        const auto& v = values[i];
        if (i) line += ", ";
        line += v.unit.empty() ? fmt::format("{}={}", v.name, fixed_number(v.value, 3))
                               : fmt::format("{}={} {}", v.name, fixed_number(v.value, 3), v.unit);
    }
    return line + " ...";
}

// Stores a record of the period; passes one above `to` (a walk from the newest record meets
// them first); a record without a date, or dated past now, is unusable; one older than `from`,
// or one that does not lie before the previous record, ends the walk.
Taken take_record(ArchiveWalk& walk, RspUdData& data) {
    auto& lines = walk.pending.log_lines;
    const auto time = record_time(data.records);
    const auto at = time ? naive_to_utc(*time) : std::nullopt;
    if (!at) {
        // A record without its own date would be stamped with the time of the poll.
        lines.push_back("  Запись без даты пропущена");
        return Taken::unusable;
    }
    // Records come newest first, so the ones after this would be older still. A record dated
    // exactly `from` is kept.
    if (walk.from && as_tuple(*time) < as_tuple(*walk.from)) {
        lines.push_back(fmt::format("  Запись {} старше нижней границы {}, остановка", sks3_format_date(*time),
                                    sks3_format_date(*walk.from)));
        return Taken::end;
    }
    // A meter that repeats a record or turns back to a newer one would otherwise keep the walk
    // going until some limit stops it.
    if (!walk.progress.advances(*at)) {
        lines.push_back("  " + walk.progress.stalled_line(*at));
        return Taken::end;
    }
    // A record dated exactly `to` is still inside. With `to` on 05.03 and now on 07.03, a record
    // of 06.03 is passed and one of 08.03 is unusable; judge_answer reports the two differently to
    // the bound.
    if (walk.to && as_tuple(*time) > as_tuple(*walk.to)) return walk.now < *at ? Taken::unusable : Taken::passed;
    // Written before the values are moved into the reading below, and before the count goes up,
    // hence the + 1.
    lines.push_back(record_line(walk.stored + 1, *time, data.values));
    // Only the record values go in; header values such as the serial number are left out of
    // archive readings. A device fault marks the reading but does not discard it.
    walk.pending.readings.push_back(records::Reading{walk.device_id, *at, walk.data_type, std::move(data.values),
                                                     data.status_text
                                                         ? records::ReadingStatus::device_error(*data.status_text)
                                                         : records::ReadingStatus()});
    ++walk.stored;
    return Taken::stored;
}

}  // namespace

std::string medium_name(std::uint8_t code) {
    static constexpr std::string_view names[] = {"Other",
                                                 "Oil",
                                                 "Electricity",
                                                 "Gas",
                                                 "Heat (outlet)",
                                                 "Steam",
                                                 "Hot Water",
                                                 "Water",
                                                 "Heat Cost Allocator",
                                                 "Compressed Air",
                                                 "Cooling load (outlet)",
                                                 "Cooling load (inlet)",
                                                 "Heat (inlet)",
                                                 "Heat/Cooling load",
                                                 "Bus/System",
                                                 "Unknown Medium"};
    // The table above is indexed by the code, so its order and its 16 entries are fixed. An
    // unlisted code is no error: 0x20 gives "Medium 0x20".
    if (code < 0x10) return std::string(names[code]);
    switch (code) {
        case 0x16: return "Cold Water";
        case 0x17: return "Dual Water";
        case 0x18: return "Pressure";
        case 0x19: return "A/D Converter";
        default: return fmt::format("Medium 0x{:02x}", code);
    }
}

// Three letters of five bits each, the first in the highest bits, with A = 1: 0x0443 splits into
// 1, 2, 3 and gives "ABC". The values 0 and 27 to 31 are no letters and become '?'; bit 15 is
// ignored.
std::string manufacturer_letters(std::uint16_t code) {
    std::string letters;
    for (const int shift : {10, 5, 0}) {
        const unsigned v = (code >> shift) & 31u;
        letters += v >= 1 && v <= 26 ? static_cast<char>('A' + v - 1) : '?';
    }
    return letters;
}

// Log lines go straight into the caller's list, so those written before a refusal of the records
// stay there.
RspUdData parse_rsp_ud(std::span<const std::uint8_t> data, std::vector<std::string>& log_lines) {
    if (data.size() < header_len) {
        throw mbus_data_error(fmt::format("RSP_UD: данные слишком короткие ({} < {})", data.size(), header_len));
    }
    RspUdData out;
    // Bytes 78 56 34 12 give 12345678. A top digit read as a sign would make the number negative;
    // it is raised to 0, since the cast to 32 unsigned bits below would otherwise turn it into a
    // large number.
    const std::int64_t ident = std::max<std::int64_t>(0, mbus_bcd(data.first(4)));
    const auto manufacturer = modbus::le_u16(data, 4);
    const std::uint8_t version = data[6];
    const std::uint8_t medium = data[7];
    const std::uint8_t status = data[9];
    const auto letters = manufacturer_letters(manufacturer);
    const auto medium_text = medium_name(medium);
    log_lines.push_back(
        fmt::format("СКС-3: серийный={}, производитель={}, версия={}, среда={}", ident, letters, version, medium_text));

    std::string flags;
    for (unsigned bit = 0; bit < std::size(status_flags); ++bit) {
        if (status & (1u << bit)) {
            if (!flags.empty()) flags += ", ";
            flags += status_flags[bit];
        }
    }
    if (!flags.empty()) {
        log_lines.push_back("  [!] Статус: " + flags);
        out.status_text = flags;
    }

    // The oracle test reads these five values by index, so their order matters.
    out.header_values.push_back(register_value("serial_number", static_cast<double>(ident),
                                               static_cast<std::uint32_t>(ident), std::to_string(ident)));
    out.header_values.push_back(code_value("manufacturer", manufacturer, letters));
    out.header_values.push_back(code_value("version", version));
    out.header_values.push_back(code_value("medium", medium, medium_text));
    out.header_values.push_back(code_value("status", status, flags.empty() ? std::string("OK") : flags));

    const auto payload = data.subspan(header_len);
    out.records = parse_mbus_records(payload);
    log_lines.push_back(fmt::format("  Блоков данных: {}, payload: {} байт", out.records.size(), payload.size()));

    // A new counter for each telegram: repeats are numbered within it, so telegrams of the same
    // layout give the same names from one archive record to the next.
    MbusNameCounter names;
    for (const auto& r : out.records) {
        if (auto v = decode_mbus_record(r, names)) out.values.push_back(std::move(*v));
    }
    if (!out.values.empty()) {
        const auto shown = std::min<std::size_t>(out.values.size(), 6);
        log_lines.push_back(
            "  Параметры: " +
            summary_items({out.values.begin(), out.values.begin() + static_cast<std::ptrdiff_t>(shown)}) + " ...");
    }
    return out;
}

// Resets the link. Both kinds of read send it first and then ask for data with FCB 0.
Bytes snd_nke_frame(std::uint8_t a) { return short_frame(0x40, a); }

// The two codes differ in bit 0x20, the FCB. A changed bit asks for the next telegram, an
// unchanged one for the last telegram again.
Bytes req_ud2_frame(std::uint8_t a, bool fcb) { return short_frame(fcb ? 0x7B : 0x5B, a); }

Bytes select_archive_frame(std::uint8_t a, std::uint8_t selection) {
    const std::uint8_t data[] = {selection};
    return mbus_long_frame(0x53, a, 0x51, data);
}

boost::asio::awaitable<modbus::ExchangeRecord> sks3_snd_nke(modbus::DeviceConnection& connection, std::uint8_t a) {
    const auto request = snd_nke_frame(a);
    auto exchange = modbus::mbus_exchange(connection, request, std::string("СКС-3: SND_NKE init"));
    auto answer = co_await std::move(exchange);
    if (!parse_mbus_frame(answer.data).is_ack()) throw mbus_data_error("ожидался ACK на SND_NKE");
    co_return std::move(answer.record);
}

// An ACK is returned like any other frame, because it means different things to the callers: an
// error in a current read, the end of the data in an archive.
boost::asio::awaitable<Ud2Answer> sks3_req_ud2(modbus::DeviceConnection& connection, std::uint8_t a, bool fcb) {
    const auto request = req_ud2_frame(a, fcb);
    auto exchange = modbus::mbus_exchange(connection, request, fmt::format("СКС-3: REQ_UD2 (FCB={})", fcb ? 1 : 0));
    auto answer = co_await std::move(exchange);
    auto frame = parse_mbus_frame(answer.data);
    co_return Ud2Answer{std::move(frame), std::move(answer.record)};
}

boost::asio::awaitable<DriverPollResult> sks3_read_current(modbus::DeviceConnection& connection,
                                                           const records::Device& device) {
    const std::uint8_t a = device.modbus_address;
    DriverPollResult result;
    auto init = sks3_snd_nke(connection, a);
    co_await std::move(init);
    auto request = sks3_req_ud2(connection, a, false);
    auto answer = co_await std::move(request);
    if (answer.frame.is_ack()) throw mbus_data_error("получен ACK вместо данных на REQ_UD2");
    // The mask drops bit 2, so 0x72 and 0x76 both pass. Another CI only gives a warning, and the
    // data are still parsed as RSP_UD.
    if ((answer.frame.ci & 0xFB) != 0x72) {
        log().warn("СКС-3: неожиданный CI=0x{:02x} (ожидался RSP_UD)", answer.frame.ci);
    }
    auto data = parse_rsp_ud(answer.frame.data, result.log_lines);
    auto values = std::move(data.header_values);
    values.insert(values.end(), std::make_move_iterator(data.values.begin()),
                  std::make_move_iterator(data.values.end()));
    // Stamped with the time of the poll; a date sent by the meter is just one of the values.
    result.readings.push_back(
        records::Reading{device.id, driver_now(), records::PollDataType::Current, std::move(values),
                         data.status_text ? records::ReadingStatus::device_error(*data.status_text)
                                          : records::ReadingStatus()});
    co_return result;
}

std::string sks3_format_date(const NaiveDateTime& t) { return naive_format(t, "%d.%m.%Y %H:%M"); }

// The 3 in the text has to match the `> 2` check on the error count in sks3_walk_archive.
std::string sks3_error_streak_text() { return "  3 ошибки подряд, остановка"; }

// Without an output the records come back in the result. This is no coroutine and only hands its
// references on, so connection, device and cancel must live until the returned awaitable has
// finished.
boost::asio::awaitable<DriverPollResult> sks3_read_archive(modbus::DeviceConnection& connection,
                                                           const records::Device& device, ArchiveRequest request,
                                                           const async::CancellationToken& cancel) {
    return sks3_walk_archive(connection, device, std::move(request), cancel, RangeOutput{nullptr, true}, std::nullopt);
}

boost::asio::awaitable<DriverPollResult> sks3_read_archive(modbus::DeviceConnection& connection,
                                                           const records::Device& device, ArchiveRequest request,
                                                           const async::CancellationToken& cancel,
                                                           std::optional<std::uint32_t> idle_limit) {
    return sks3_walk_archive(connection, device, std::move(request), cancel, RangeOutput{nullptr, true}, idle_limit);
}

boost::asio::awaitable<DriverPollResult> sks3_walk_archive(modbus::DeviceConnection& connection,
                                                           const records::Device& device, ArchiveRequest request,
                                                           const async::CancellationToken& cancel, RangeOutput output) {
    return sks3_walk_archive(connection, device, std::move(request), cancel, output, std::nullopt);
}

namespace {

// SND_NKE, then the archive's selection; a selection not acknowledged ends the read.
boost::asio::awaitable<void> select_archive(modbus::DeviceConnection& connection, std::uint8_t a,
                                            const ArchiveKind& kind) {
    auto init = sks3_snd_nke(connection, a);
    co_await std::move(init);
    const auto select = select_archive_frame(a, kind.selection);
    auto selection = modbus::mbus_exchange(connection, select, fmt::format("СКС-3: select {} архив", kind.name));
    auto selected = co_await std::move(selection);
    // A data telegram here is refused as well: without the ACK nothing shows that the meter has
    // switched to the archive asked for.
    if (!parse_mbus_frame(selected.data).is_ack()) {
        throw mbus_data_error(fmt::format("ожидался ACK на selection {} архива", kind.name));
    }
}

// The counts that end a walk besides its records and its bound.
struct WalkCounts {
    std::uint32_t limit;       // records stored at most
    std::uint32_t idle_bound;  // requests in a row that bring no new record
    // Grows on passed, unusable and failed answers alike, so a walk also ends when the meter keeps
    // answering with nothing to store.
    std::uint32_t idle = 0;
    std::uint32_t errors = 0;  // failed or unreadable answers in a row
};

// The line that ends the walk before its next request, when one does.
std::optional<std::string> stop_before_request(const async::CancellationToken& cancel, const WalkCounts& counts,
                                               std::uint32_t stored, const WalkBound& bound) {
    // Cancellation comes first and is looked at only between requests, so it does not cut off an
    // exchange under way. A limit of 0 ends the walk before its first request.
    if (cancel.is_cancelled()) return fmt::format("  Отменено, прочитано {} записей", stored);
    if (stored >= counts.limit) return fmt::format("  Достигнут лимит {} записей", counts.limit);
    if (counts.idle >= counts.idle_bound) {
        return fmt::format("  {} запросов подряд без новой записи, остановка", counts.idle);
    }
    if (!bound.may_ask()) return "  " + bound.end_line();
    return std::nullopt;
}

// What one REQ_UD2 exchange did to the walk.
enum class Step { stored, other, error, end };

// A time-out or an ACK ends the archive; another failure or an unreadable telegram is an
// error and an unusable record; a telegram's record is taken as take_record says.
Step judge_answer(ArchiveWalk& walk, WalkBound& bound, const std::optional<Ud2Answer>& answer,
                  const std::optional<modbus::ModbusError>& failure) {
    auto& lines = walk.pending.log_lines;
    // The caller fills either `failure` or `answer`, never both, so after this block the answer is
    // there to be used.
    if (failure) {
        // A time-out is not counted as an error: silence is taken to mean that there are no more
        // records, and what was stored is kept.
        if (failure->kind() == modbus::ModbusError::Kind::Timeout) {
            lines.push_back(fmt::format("  Timeout — конец архива, прочитано {} записей", walk.stored));
            return Step::end;
        }
        log().warn("СКС-3: ошибка чтения архива: {}", failure->what());
        bound.unusable();
        return Step::error;
    }
    if (answer->frame.is_ack()) {
        lines.push_back(fmt::format("  ACK — конец архива, прочитано {} записей", walk.stored));
        return Step::end;
    }
    std::optional<RspUdData> data;
    try {
        data.emplace(parse_rsp_ud(answer->frame.data, lines));
    } catch (const modbus::ModbusError& e) {
        log().warn("СКС-3: ошибка парсинга архивной записи: {}", e.what());
        bound.unusable();
        return Step::error;
    }
    const auto taken = take_record(walk, *data);
    if (taken == Taken::end) return Step::end;
    if (taken == Taken::unusable) bound.unusable();
    else bound.usable();
    // A passed record is usable to the bound but was not stored, so it comes back as `other` and
    // counts as idle.
    return taken == Taken::stored ? Step::stored : Step::other;
}

}  // namespace

boost::asio::awaitable<DriverPollResult> sks3_walk_archive(modbus::DeviceConnection& connection,
                                                           const records::Device& device, ArchiveRequest request,
                                                           const async::CancellationToken& cancel, RangeOutput output,
                                                           std::optional<std::uint32_t> idle_limit) {
    // These names refer into `request`, which lives in the coroutine's frame, so `from` and `to`
    // stay valid in walk_state across all the awaits.
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    const auto kind = archive_kind(data_type);
    if (!kind) {
        throw mbus_data_error(
            fmt::format("тип архива {} не поддерживается", records::poll_data_type_debug_name(data_type)));
    }
    const std::uint8_t a = device.modbus_address;
    // Each count falls back to the default on its own: with only max_records = 10 given, an hourly
    // walk stores at most 10 records but still allows 1488 requests in a row without a new one.
    WalkCounts counts{max_records.value_or(kind->default_limit), idle_limit.value_or(kind->default_limit)};
    DriverPollResult result;   // all the walk read without an output, else nothing
    DriverPollResult pending;  // read and not yet handed over
    auto& lines = pending.log_lines;
    lines.push_back(fmt::format("СКС-3: чтение архива ({}), макс. {} записей", kind->name, counts.limit));
    auto opening = select_archive(connection, a, *kind);
    co_await std::move(opening);

    bool fcb = false;
    std::uint32_t stored = 0;
    // The walk starts at the newest record: it passes every record up to now.
    const DateTime now = driver_now();
    WalkBound bound(data_type, from, utc_to_naive(now), walk_limits);
    ArchiveWalk walk_state{device.id, data_type, from, to, now, WalkProgress(false, true), pending, stored};
    while (true) {
        // What the last answer brought is handed over before the next request.
        auto hand = hand_pending(output, result, pending);
        // A false result ends the walk with no further request to the meter.
        if (!co_await std::move(hand)) break;
        if (auto line = stop_before_request(cancel, counts, stored, bound)) {
            lines.push_back(std::move(*line));
            break;
        }
        // Told before the exchange, so a request that fails counts too.
        bound.asked();
        std::optional<Ud2Answer> answer;
        std::optional<modbus::ModbusError> failure;
        try {
            auto request_task = sks3_req_ud2(connection, a, fcb);
            answer.emplace(co_await std::move(request_task));
        } catch (const modbus::ModbusError& e) {
            // Carried out of the handler so that judge_answer deals with failures and answers in
            // one place. Exceptions of other types leave the walk.
            failure = e;
        }
        const auto step = judge_answer(walk_state, bound, answer, failure);
        if (step == Step::end) break;
        // Three failed exchanges in a row count 1, 2, 3 and stop the walk. A good frame with
        // unreadable records first sets the count to 0 and then raises it to 1, so such telegrams
        // alone never reach 3; the idle count and the bound limit them.
        if (answer) counts.errors = 0;  // only failed exchanges in a row end the walk
        if (step == Step::error && ++counts.errors > 2) {
            lines.push_back(sks3_error_streak_text());
            break;
        }
        counts.idle = step == Step::stored ? 0 : counts.idle + 1;
        fcb = !fcb;
    }
    // Needed after the loop because the line that says why the walk ended is still in pending.
    auto last_lines = hand_pending(output, result, pending);
    co_await std::move(last_lines);
    log().info("СКС-3: чтение архива {} завершено: {} записей", records::poll_data_type_debug_name(data_type), stored);
    co_return result;
}

}  // namespace sks3

// Archives go through walk_archive only, so read_archive is null. The two archive capabilities
// match the types that archive_kind knows.
Sks3Driver::Sks3Driver()
    : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::HourlyArchive,
                                       DriverCapability::DailyArchive, DriverCapability::DeviceInfo,
                                       DriverCapability::ErrorStatus},
                      .read_current = sks3::sks3_read_current,
                      .read_archive = nullptr,
                      .walk_archive = sks3::sks3_walk_archive}) {}

}  // namespace zav::driver
