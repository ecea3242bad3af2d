/*
 * Turns dates and indices into archive requests for Vzlet TSRV meters, decodes their answers, and
 * walks an archive one record at a time. A date or an index becomes an ArchiveKey,
 * archive_request_data lays it out as bytes, and read_archive_record exchanges it. WalkCursor
 * keeps the state between requests: it chooses the next key, reads a record, and lets the time in
 * its first four bytes decide whether to go on. Records and messages leave through the hooks,
 * while archive_walk repeats the step until it returns false.
 */
#include "tcp_poller/driver/tsrv/vzlet.hpp"

#include "async/cancellation.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zav::driver::vzlet {

namespace asio = boost::asio;

std::vector<DriverCapability> capabilities() {
    using C = DriverCapability;
    return {C::CurrentValues, C::HourlyArchive, C::DailyArchive, C::MonthlyArchive, C::DeviceInfo, C::ErrorStatus};
}

double int_plus_float(std::span<const std::uint8_t> d, std::size_t at) {
    // The cast makes the integer part signed: FF FF FF FF 3F 00 00 00 is -1 + 0.5 = -0.5. The sum
    // is taken in double because a float has 24 significant bits and would round large totals.
    const auto integer = static_cast<std::int32_t>(be_u32(d, at));
    return static_cast<double>(integer) + static_cast<double>(be_f32(d, at + 4));
}

std::uint16_t word_or_zero(std::span<const std::uint8_t> d, std::size_t index) noexcept {
    // Both bytes must be present: index 1 needs four bytes, so a three-byte answer gives 0.
    return d.size() >= 2 * index + 2 ? be_u16(d, 2 * index) : 0;
}

std::uint8_t unit_code(std::uint16_t word) noexcept {
    // The whole word is compared, so 0x0101 gives 0 although its low byte is 1.
    return word == 1 || word == 2 ? static_cast<std::uint8_t>(word) : 0;
}

void refuse_data_type(records::PollDataType type, std::string_view model) {
    throw modbus::ModbusError::io(modbus::IoKind::invalid_input,
                                  fmt::format("Тип данных {} не является архивным для {}",
                                              records::poll_data_type_debug_name(type), model));
}

std::uint32_t record_count(std::uint32_t capacity, std::optional<std::uint16_t> max_records) noexcept {
    // A given limit of 0 is a limit, not an absent one: it yields 0, and a walk with that count
    // asks nothing.
    return max_records ? std::min<std::uint32_t>(capacity, *max_records) : capacity;
}

records::Reading current_reading(const records::Device& device, std::vector<records::RegisterValue> values) {
    records::Reading reading;
    reading.device_id = device.id;
    reading.timestamp = driver_now();
    reading.data_type = records::PollDataType::Current;
    reading.values = std::move(values);
    return reading;
}

std::optional<std::string> flag_texts(std::uint32_t bits, FlagTable table) {
    std::string out;
    for (const auto& [bit, text] : table) {
        // The shift binds tighter than the mask, so this tests (bits >> bit) & 1. Table bits must
        // lie in 0..31, since a wider shift of a 32-bit value is undefined.
        if (!(bits >> bit & 1u)) continue;
        if (!out.empty()) out += ", ";
        out += text;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::int64_t naive_unix_seconds(const NaiveDateTime& at) noexcept {
    // Hours and minutes are widened before multiplying, and the result stays signed: 1969-12-31
    // 23:59:59 is -1, and 2106-02-07 06:28:16 is 4294967296, one past 32 bits. Callers rely on
    // seeing such values unwrapped.
    return days_from_civil(at.year, at.month, at.day) * 86400 + std::int64_t{at.hour} * 3600 +
           std::int64_t{at.minute} * 60 + at.second;
}

NaiveDateTime naive_from_unix(std::int64_t seconds) noexcept { return DateTime::from_unix(seconds).civil(); }

bool record_after(std::uint32_t seconds, const NaiveDateTime& to) noexcept {
    // Compared as signed 64-bit: a bound before 1970 is negative, so every record lies after it
    // instead of the bound turning into a huge unsigned number.
    return std::int64_t{seconds} > naive_unix_seconds(to);
}

UnixKey unix_key(const NaiveDateTime& at) noexcept {
    const auto s = naive_unix_seconds(at);
    // A date outside what 32 bits hold asks for the nearest end, never a wrapped date.
    return UnixKey{static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, 0xFFFFFFFF))};
}

CalendarKey calendar_key(const NaiveDateTime& at, std::uint8_t year_byte_before_2001) noexcept {
    std::uint8_t year;
    // The year 2000 takes the caller's byte too, although 2000 - 2000 would fit. From 2001 the
    // byte is the difference, so 2025 gives 25 (0x19).
    if (at.year < 2001) year = year_byte_before_2001;
    else if (at.year > 2255) year = 255;
    else year = static_cast<std::uint8_t>(at.year - 2000);
    return CalendarKey{{static_cast<std::uint8_t>(at.second), static_cast<std::uint8_t>(at.minute),
                        static_cast<std::uint8_t>(at.hour), static_cast<std::uint8_t>(at.day),
                        static_cast<std::uint8_t>(at.month), year}};
}

Bytes archive_request_data(std::uint16_t archive, const ArchiveKey& key) {
    Bytes data{static_cast<std::uint8_t>(archive >> 8), static_cast<std::uint8_t>(archive & 0xFF), 0x00, 0x01};
    // The longest form is the calendar key: four header bytes, the mode byte and six key bytes. A
    // Unix key makes 9 bytes in all, an index key 7.
    data.reserve(11);
    if (const auto* u = std::get_if<UnixKey>(&key)) {
        data.push_back(0x01);
        // Shifting by 24, 16, 8 and 0 sends the high byte first: 0x65920080 goes out as 65 92 00
        // 80.
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(u->seconds >> shift));
    } else if (const auto* c = std::get_if<CalendarKey>(&key)) {
        data.push_back(0x01);
        data.insert(data.end(), c->bytes.begin(), c->bytes.end());
    } else {
        const auto index = std::get<IndexKey>(key).index;
        data.push_back(0x00);
        data.push_back(static_cast<std::uint8_t>(index >> 8));
        data.push_back(static_cast<std::uint8_t>(index & 0xFF));
    }
    return data;
}

std::string identity_text(std::span<const std::uint8_t> data) {
    // The order of the two trims matters: "A", NUL, space keeps its NUL, because the space hides
    // it from the first trim.
    std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return std::string(text::trim_white_space(text));
}

asio::awaitable<std::string> read_identity(modbus::DeviceConnection& c) {
    auto answer = co_await modbus::modbus_raw_function(c, 0x11, {}, 0);
    co_return identity_text(answer.data);
}

asio::awaitable<Bytes> read_archive_record(modbus::DeviceConnection& c, std::uint16_t archive, const ArchiveKey& key,
                                           std::size_t min_len) {
    // A named local lives in the coroutine frame, so the request bytes stay valid while the
    // exchange is suspended.
    const Bytes data = archive_request_data(archive, key);
    auto answer = co_await modbus::modbus_raw_function(c, 0x41, data, min_len);
    co_return std::move(answer.data);
}

Walk make_walk(std::uint16_t archive, std::optional<ArchiveKey> time_key, std::optional<std::uint16_t> start_index,
               std::uint32_t count, std::size_t min_len, std::optional<NaiveDateTime> to) {
    Walk walk;
    walk.archive = archive;
    // Any start index, 0 included, drops the time key. With the time key kept, start_index is 0
    // and the second request asks index 1. shared_times stays false, so a journal reader sets it
    // on the returned walk.
    if (!start_index) walk.first_key = std::move(time_key);
    walk.start_index = start_index.value_or(0);
    walk.count = count;
    walk.min_len = min_len;
    walk.to = to;
    return walk;
}

std::function<asio::awaitable<void>(std::uint32_t n)> empty_record_line(RangeOutput output, DriverPollResult& result) {
    // The output is copied into the hook but the result is held by reference, so it must outlive
    // every call of the hook.
    return [output, &result](std::uint32_t n) -> asio::awaitable<void> {
        auto task = hand_line(output, result, fmt::format("#{}: пустая запись", n));
        co_await std::move(task);
    };
}

std::function<asio::awaitable<void>(std::string line)> stall_line(RangeOutput output, DriverPollResult& result) {
    return [output, &result](std::string line) -> asio::awaitable<void> {
        auto task = hand_line(output, result, std::move(line));
        co_await std::move(task);
    };
}

asio::awaitable<void> archive_walk(modbus::DeviceConnection& c, const Walk& walk,
                                   const async::CancellationToken& cancel, const WalkHooks& hooks) {
    WalkCursor cursor(walk, hooks);
    while (co_await cursor.step(c, cancel)) {
    }
}

asio::awaitable<bool> WalkCursor::step(modbus::DeviceConnection& c, const async::CancellationToken& cancel) {
    const std::uint32_t n = ++n_;
    // Ending is latched, so further steps keep returning false without an exchange. Cancellation
    // is looked at only here, between requests; one that arrives during an exchange takes effect
    // at the next step.
    if (ended_ || n > walk_.count || cancel.is_cancelled()) {
        ended_ = true;
        co_return false;
    }
    ArchiveKey key = IndexKey{static_cast<std::uint16_t>(index_)};
    if (n == 1 && walk_.first_key) {
        key = *walk_.first_key;
    } else if (n > 1 && from_record_) {
        // Storing the named index in index_ keeps the count of the plain walk in line with it. The
        // 32-bit index_ lets the other branch see 65536 instead of wrapping to 0.
        index_ = *from_record_;
        key = IndexKey{*from_record_};
    } else if (n > 1) {
        // The index never wraps: past the last index the archive has nothing more.
        if (++index_ > 0xFFFF) {
            ended_ = true;
            co_return false;
        }
        key = IndexKey{static_cast<std::uint16_t>(index_)};
    }
    if (hooks_.on_request) hooks_.on_request(key, n);
    ended_ = true;  // until the record is taken: a failed exchange ends the walk
    // The record stays in this frame until take has finished, so the hooks may suspend while they
    // use the span, but must copy what they keep longer.
    const Bytes record = co_await read_archive_record(c, walk_.archive, key, walk_.min_len);
    if (hooks_.on_answer) hooks_.on_answer(record, n);
    auto taking = take(record);
    ended_ = !co_await std::move(taking);
    co_return !ended_;
}

// Whether the walk goes on after `record`, the answer to request n_.
asio::awaitable<bool> WalkCursor::take(std::span<const std::uint8_t> record) {
    // A record without its time (an answer below four bytes to a caller that asked no
    // minimum) counts as an empty place.
    const std::uint32_t time = record.size() >= 4 ? record_time(record) : 0;
    // The empty check comes first: 0xFFFFFFFF would otherwise count as a time after `to` and end
    // the walk without on_empty.
    if (is_empty_record_time(time)) {
        if (hooks_.on_empty) {
            auto task = hooks_.on_empty(n_);
            co_await std::move(task);
        }
        co_return false;
    }
    // Tested before the progress check, so a record past the bound ends the walk without a stall
    // warning.
    if (walk_.to && record_after(time, *walk_.to)) co_return false;
    const auto at = DateTime::from_unix(time);
    if (!progress_.advances(at, record)) {
        if (hooks_.on_stall) {
            auto stalled = hooks_.on_stall(progress_.stalled_line(at));
            co_await std::move(stalled);
        }
        co_return false;
    }
    // Unlike the other hooks, on_record is called without a check and must be set. next_index runs
    // only after it has accepted the record.
    auto task = hooks_.on_record(record, n_);
    if (!co_await std::move(task)) co_return false;
    if (hooks_.next_index) from_record_ = hooks_.next_index(record);
    co_return true;
}

}  // namespace zav::driver::vzlet
