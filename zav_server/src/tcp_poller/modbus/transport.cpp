#include "tcp_poller/modbus/transport.hpp"

#include "log/log.hpp"
#include "tcp_poller/exchange_recorder.hpp"
#include "tcp_poller/modbus/crc.hpp"
#include "tcp_poller/modbus/stream.hpp"

#include <algorithm>
#include <array>

namespace zav::modbus {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ReadStatus = MeterStream::ReadStatus;

constexpr std::size_t answer_read_size = 512;
constexpr std::size_t drain_read_size = 1024;
constexpr std::size_t frame_overhead = 5;

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::modbus");
    return logger;
}

void debug_frame(const char* label, std::span<const std::uint8_t> bytes) {
    if (log().should_log(spdlog::level::debug)) log().debug("{}: {}", label, hex_list(bytes));
}

asio::awaitable<void> pace(DeviceConnection& c) {
    if (c.last_exchange_at) co_await c.stream().sleep_until(*c.last_exchange_at + min_exchange_gap);
}

// Throws away input that arrived outside an exchange (late answers of earlier ones).
asio::awaitable<void> drain(DeviceConnection& c) {
    const bool long_drain = std::exchange(c.long_drain_pending, false);
    const auto per_read = long_drain ? long_drain_read : drain_window;
    const auto deadline = Clock::now() + (long_drain ? long_drain_window : drain_window);
    std::array<std::uint8_t, drain_read_size> buffer;
    std::size_t total = 0;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto r = co_await c.stream().read_some_until(buffer, std::min(now + per_read, deadline));
        if (r.status != ReadStatus::data) break;
        total += r.size;
        if (total > drain_limit) break;
    }
    if (total != 0) log().debug("Modbus drain: выброшено {} запоздавших байт из RX-буфера", total);
}

// Writes the request; a failed write ends the exchange before anything is registered. A
// link that takes not the whole request within the response time has failed too: a meter
// that stopped reading would otherwise hold the exchange for ever.
asio::awaitable<void> write_request(DeviceConnection& c, std::span<const std::uint8_t> request) {
    if (auto ec = co_await c.stream().write_all(request, Clock::now() + c.response_timeout)) throw ModbusError::io(ec);
}

// Reads once and appends to `answer`, giving up at `deadline`.
asio::awaitable<MeterStream::ReadResult> read_into(MeterStream& stream, Bytes& answer,
                                                   std::array<std::uint8_t, answer_read_size>& buffer,
                                                   Clock::time_point deadline) {
    if (Clock::now() >= deadline) co_return MeterStream::ReadResult{ReadStatus::timed_out, 0, {}};
    auto r = co_await stream.read_some_until(buffer, deadline);
    if (r.status == ReadStatus::data) answer.insert(answer.end(), buffer.begin(), buffer.begin() + r.size);
    co_return r;
}

// Ends the read phase: the pacing point and the duration.
void end_read_phase(DeviceConnection& c, ExchangeRecord& record, Clock::time_point start) {
    const auto end = Clock::now();
    c.last_exchange_at = end;
    record.duration = end - start;
}

[[noreturn]] void fail(DeviceConnection& c, ExchangeRecord& record, const ModbusError& error) {
    record.error = error.what();
    tcp_poller::record_exchange(c, record);
    throw error;
}

ExchangeRecord new_record(std::span<const std::uint8_t> request, std::string description) {
    ExchangeRecord record;
    record.request.assign(request.begin(), request.end());
    record.description = std::move(description);
    return record;
}

// Any answer that is neither an exception nor an echo is sized by its own byte count
// once that has arrived; the caller's expected length only feeds the Length check.
// (A minimum of 0, as the identity request sends, would otherwise end a fragmented
// answer after its first five bytes, and a record longer than its minimum would be cut.)
bool modbus_answer_complete(const Bytes& a, std::size_t expected_len) {
    const std::size_t n = a.size();
    if (n >= 2 && (a[1] & 0x80)) return n >= 5;
    if (n >= 2 && (a[1] == 6 || a[1] == 16)) return n >= expected_len + 4;
    return n >= 3 && n >= std::size_t{a[2]} + frame_overhead;
}

bool vkt7_answer_complete(const Bytes& a, std::size_t expected_len) {
    const std::size_t n = a.size();
    if (n >= 2 && (a[1] & 0x80)) return n >= 5;
    if (n >= 3 && a[1] == 0x03) return n >= std::size_t{a[2]} + frame_overhead;
    return n >= expected_len;
}

// The longest a reading stage may take, however the answer trickles in: the response
// time, the assembly time, and the expected answer sent whole over a slow serial line.
Clock::duration reading_cap(const DeviceConnection& c, std::size_t expected_len) {
    return c.response_timeout + c.assembly_timeout +
           slow_line_byte_time * static_cast<std::int64_t>(expected_len + frame_overhead);
}

struct Collected {
    std::error_code error = {};  // a read failed
    bool capped = false;    // the answer was still coming at the cap
};

// The reading stage of the Modbus and VKT-7 exchanges: reads until the answer is
// complete, the link ends, a read fails or the deadline passes. The deadline starts at
// the response time and each piece moves it to at least the piece's arrival plus the
// assembly time, never beyond the reading cap.
asio::awaitable<Collected> collect_answer(DeviceConnection& c, Bytes& answer, bool (*complete)(const Bytes&, std::size_t),
                                          std::size_t expected_len) {
    std::array<std::uint8_t, answer_read_size> buffer;
    const auto cap = Clock::now() + reading_cap(c, expected_len);
    auto deadline = std::min(Clock::now() + c.response_timeout, cap);
    for (;;) {
        const auto r = co_await read_into(c.stream(), answer, buffer, deadline);
        if (r.status == ReadStatus::error) co_return Collected{.error = r.error, .capped = false};
        if (r.status != ReadStatus::data) break;
        if (complete(answer, expected_len)) co_return Collected{};
        deadline = std::min(std::max(deadline, Clock::now() + c.assembly_timeout), cap);
    }
    // Ended by time with part of an answer: at the cap that is a time-out; before it the
    // part is judged as it stands.
    co_return Collected{.error = {}, .capped = !answer.empty() && deadline == cap && Clock::now() >= cap};
}

std::uint16_t carried_crc(std::span<const std::uint8_t> frame) {
    const auto n = frame.size();
    return static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
}

// Judges a Modbus answer of at least one byte and registers the exchange.
Answer finish_modbus(DeviceConnection& c, ExchangeRecord& record, Bytes answer, std::size_t expected_len) {
    debug_frame("Modbus RX", answer);
    record.response = std::move(answer);
    Bytes data;
    try {
        data = parse_modbus_response(record.response, expected_len);
    } catch (const ModbusError& e) {
        if (e.kind() == ModbusError::Kind::ShortResponse || e.kind() == ModbusError::Kind::Crc) {
            c.long_drain_pending = true;
        }
        fail(c, record, e);
    }
    tcp_poller::record_exchange(c, record);
    return Answer{std::move(data), record};
}

}  // namespace

Bytes parse_modbus_response(std::span<const std::uint8_t> a, std::size_t expected_len) {
    const std::size_t n = a.size();
    if (n < frame_overhead) throw ModbusError::short_response();
    // The CRC is judged first: a damaged frame whose function byte happens to carry
    // the exception bit is a CRC error, not a device exception.
    const auto computed = crc16_modbus(a.first(n - 2));
    const auto carried = carried_crc(a);
    if (computed != carried) throw ModbusError::crc(computed, carried);
    const std::uint8_t function = a[1];
    if (function & 0x80) throw ModbusError::exception(function & 0x7F, a[2]);

    std::span<const std::uint8_t> data;
    const std::size_t count = a[2];
    if (function == 3 || function == 4) {
        if (n < count + frame_overhead) throw ModbusError::short_response();
        data = a.subspan(3, count);
    } else if (function == 6 || function == 16) {
        data = a.subspan(2, n - 4);
    } else if (n < count + frame_overhead) {
        data = a.subspan(2, n - 4);
    } else {
        data = a.subspan(3, count);
    }
    if (data.size() < expected_len) {
        if (function != 3 && function != 4) throw ModbusError::length(expected_len, data.size());
        log().warn("Прибор вернул {} байт, ожидалось {} (fn=0x{:02X})", data.size(), expected_len, function);
    }
    return Bytes(data.begin(), data.end());
}

asio::awaitable<Answer> modbus_transact(DeviceConnection& c, std::span<const std::uint8_t> request,
                                        std::size_t expected_len, std::string description) {
    auto record = new_record(request, std::move(description));
    co_await pace(c);
    co_await drain(c);
    debug_frame("Modbus TX", request);
    const auto start = Clock::now();
    co_await write_request(c, request);

    Bytes answer;
    answer.reserve(expected_len + frame_overhead);
    const auto collected = co_await collect_answer(c, answer, modbus_answer_complete, expected_len);
    end_read_phase(c, record, start);
    if (collected.error) fail(c, record, ModbusError::io(collected.error));
    if (answer.empty() || collected.capped) {
        if (collected.capped) record.response = answer;
        c.long_drain_pending = true;
        fail(c, record, ModbusError::timeout(c.response_timeout));
    }
    co_return finish_modbus(c, record, std::move(answer), expected_len);
}

asio::awaitable<Answer> mbus_exchange(DeviceConnection& c, std::span<const std::uint8_t> request,
                                      std::string description) {
    auto record = new_record(request, std::move(description));
    co_await pace(c);
    debug_frame("MBUS TX", request);
    const auto start = Clock::now();
    co_await write_request(c, request);

    // The whole answer must arrive before this deadline; bytes do not move it.
    const auto deadline = Clock::now() + c.response_timeout;
    Bytes answer;
    answer.reserve(64);
    std::array<std::uint8_t, answer_read_size> buffer;
    std::optional<ModbusError> failure;
    bool timed_out = false;
    // The outcome of one read; `eof_error` is the failure when the stream has ended
    // (none: the end counts as no answer).
    auto judge = [&](const MeterStream::ReadResult& r, std::optional<ModbusError> eof_error) {
        switch (r.status) {
            case ReadStatus::data: return true;
            case ReadStatus::timed_out: timed_out = true; break;
            case ReadStatus::error: failure = ModbusError::io(r.error); break;
            case ReadStatus::eof:
                if (eof_error) failure = std::move(eof_error);
                else timed_out = true;
                break;
        }
        return false;
    };
    std::size_t frame_len = 0;
    bool ok = judge(co_await read_into(c.stream(), answer, buffer, deadline), std::nullopt);
    if (ok) {
        switch (answer[0]) {
            case 0xE5: frame_len = 1; break;
            case 0x10: frame_len = 5; break;
            case 0x68: break;
            default:
                ok = false;
                failure = ModbusError::io(IoKind::invalid_data,
                                          fmt::format("M-Bus: неизвестный стартовый байт 0x{:02X}", answer[0]));
        }
    }
    while (ok && answer[0] == 0x68 && answer.size() < 4) {
        ok = judge(co_await read_into(c.stream(), answer, buffer, deadline),
                   ModbusError::io(IoKind::unexpected_eof, "M-Bus: неполный заголовок long frame"));
    }
    if (ok && answer[0] == 0x68) frame_len = std::size_t{answer[1]} + 6;
    while (ok && answer.size() < frame_len) {
        auto eof_error = ModbusError::io(IoKind::unexpected_eof,
                                         fmt::format("M-Bus: получено {} байт, ожидалось {}", answer.size(), frame_len));
        ok = judge(co_await read_into(c.stream(), answer, buffer, deadline), std::move(eof_error));
    }
    if (ok) answer.resize(frame_len);
    end_read_phase(c, record, start);
    if (timed_out) failure = ModbusError::timeout(c.response_timeout);
    if (failure) fail(c, record, *failure);
    debug_frame("MBUS RX", answer);
    record.response = answer;
    tcp_poller::record_exchange(c, record);
    co_return Answer{std::move(answer), std::move(record)};
}

asio::awaitable<Answer> raw_exchange(DeviceConnection& c, std::span<const std::uint8_t> request,
                                     std::size_t answer_len, std::string description) {
    auto record = new_record(request, std::move(description));
    co_await pace(c);
    co_await drain(c);
    debug_frame("RAW_NO_CRC TX", request);
    const auto start = Clock::now();
    co_await write_request(c, request);

    // The whole answer must arrive before this deadline; bytes do not move it.
    const auto deadline = Clock::now() + c.response_timeout;
    Bytes answer;
    answer.reserve(answer_len);
    std::array<std::uint8_t, answer_read_size> buffer;
    std::optional<ModbusError> failure;
    while (answer.size() < answer_len) {
        const auto r = co_await read_into(c.stream(), answer, buffer, deadline);
        if (r.status == ReadStatus::data) continue;
        if (r.status == ReadStatus::timed_out) {
            failure = ModbusError::timeout(c.response_timeout);
            c.long_drain_pending = true;
        } else if (r.status == ReadStatus::error) {
            failure = ModbusError::io(r.error);
        } else {
            failure = ModbusError::length(answer_len, answer.size());
        }
        break;
    }
    end_read_phase(c, record, start);
    if (failure) fail(c, record, *failure);
    answer.resize(answer_len);
    if (log().should_log(spdlog::level::debug)) {
        log().debug("RAW_NO_CRC RX ({} bytes): {}", answer_len, hex_list(answer));
    }
    record.response = answer;
    tcp_poller::record_exchange(c, record);
    co_return Answer{std::move(answer), std::move(record)};
}

asio::awaitable<Answer> modbus_transact_vkt7(DeviceConnection& c, std::span<const std::uint8_t> request,
                                             std::size_t expected_len, std::string description) {
    auto record = new_record(request, std::move(description));
    co_await pace(c);
    // Only after a timed-out or damaged answer: its late bytes would pass for this answer.
    if (c.long_drain_pending) co_await drain(c);
    debug_frame("RAW TX", request);
    const auto start = Clock::now();
    co_await write_request(c, request);

    Bytes answer;
    const auto collected = co_await collect_answer(c, answer, vkt7_answer_complete, expected_len);
    end_read_phase(c, record, start);
    if (collected.error) fail(c, record, ModbusError::io(collected.error));
    if (answer.empty() || collected.capped) {
        if (collected.capped) record.response = answer;
        c.long_drain_pending = true;
        fail(c, record, ModbusError::timeout(c.response_timeout));
    }
    debug_frame("RAW RX", answer);
    record.response = answer;
    if (answer.size() >= 2) {
        const auto computed = crc16_modbus(std::span(answer).first(answer.size() - 2));
        const auto carried = carried_crc(answer);
        if (computed != carried) {
            c.long_drain_pending = true;
            fail(c, record, ModbusError::crc(computed, carried));
        }
    }
    tcp_poller::record_exchange(c, record);
    co_return Answer{std::move(answer), std::move(record)};
}

}  // namespace zav::modbus
