#include "tcp_poller/modbus/transport.hpp"

#include "log/log.hpp"
#include "tcp_poller/modbus/crc.hpp"
#include "tcp_poller/modbus/stream.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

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
    record_exchange(c, record);
    throw error;
}

ExchangeRecord new_record(std::span<const std::uint8_t> request, std::string description) {
    ExchangeRecord record;
    record.request.assign(request.begin(), request.end());
    record.description = std::move(description);
    return record;
}

// The outcome of a reading stage: a failure, or an answer for the framing to judge.
struct Reading {
    std::optional<ModbusError> failure;  // none: the answer stands to be judged
    bool keep_bytes = false;             // the failure's record keeps the bytes that came
};

// The longest a reading stage may take, however the answer trickles in: the response
// time, the assembly time, and the expected answer sent whole over a slow serial line.
Clock::duration reading_cap(const DeviceConnection& c, std::size_t expected_len) {
    return c.response_timeout + c.assembly_timeout +
           slow_line_byte_time * static_cast<std::int64_t>(expected_len + frame_overhead);
}

// Reading with a moving deadline: reads until the framing finds the answer complete, the
// link ends, a read fails or the deadline passes. The deadline starts at the response
// time and each piece moves it to at least the piece's arrival plus the assembly time,
// never beyond the reading cap.
template <class Framing>
asio::awaitable<Reading> read_assembled(DeviceConnection& c, Bytes& answer, const Framing& framing) {
    std::array<std::uint8_t, answer_read_size> buffer;
    const auto cap = Clock::now() + reading_cap(c, framing.expected_len);
    auto deadline = std::min(Clock::now() + c.response_timeout, cap);
    for (;;) {
        const auto r = co_await read_into(c.stream(), answer, buffer, deadline);
        if (r.status == ReadStatus::error) co_return Reading{ModbusError::io(r.error)};
        if (r.status != ReadStatus::data) break;
        if (framing.complete(answer)) co_return Reading{};
        deadline = std::min(std::max(deadline, Clock::now() + c.assembly_timeout), cap);
    }
    // Ended by time or by the link. Nothing at all is a time-out; part of an answer is a
    // time-out at the cap (the record keeps what came), before it the part is judged as
    // it stands.
    const bool capped = !answer.empty() && deadline == cap && Clock::now() >= cap;
    if (answer.empty() || capped) co_return Reading{ModbusError::timeout(c.response_timeout), capped};
    co_return Reading{};
}

// Reading against one deadline, the response time from the write, for the whole answer:
// bytes do not move it. The framing names the length it needs from the bytes so far (or
// rejects them) and what an end of the link before that length means; bytes beyond the
// length that came in the same read are dropped.
template <class Framing>
asio::awaitable<Reading> read_whole(DeviceConnection& c, Bytes& answer, const Framing& framing) {
    const auto deadline = Clock::now() + c.response_timeout;
    std::array<std::uint8_t, answer_read_size> buffer;
    for (;;) {
        auto need = framing.needed(answer);
        if (auto* rejected = std::get_if<ModbusError>(&need)) co_return Reading{std::move(*rejected)};
        const auto length = std::get<std::size_t>(need);
        if (answer.size() >= length) {
            answer.resize(length);
            co_return Reading{};
        }
        const auto r = co_await read_into(c.stream(), answer, buffer, deadline);
        switch (r.status) {
            case ReadStatus::data: break;
            case ReadStatus::timed_out: co_return Reading{ModbusError::timeout(c.response_timeout)};
            case ReadStatus::error: co_return Reading{ModbusError::io(r.error)};
            case ReadStatus::eof:  // no error from the framing: the end counts as silence
                if (auto error = framing.link_ended(answer)) co_return Reading{std::move(*error)};
                co_return Reading{ModbusError::timeout(c.response_timeout)};
        }
    }
}

std::uint16_t carried_crc(std::span<const std::uint8_t> frame) {
    const auto n = frame.size();
    return static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
}

// What a framing does about input left over from earlier exchanges (late answers).
enum class Drain {
    always,         // throws it away before every request
    after_failure,  // only while a time-out or a damaged answer left a long drain pending:
                    // its late bytes would pass for this answer
    never,          // neither drains nor leaves a drain pending
};

// How long an answer may take to arrive.
enum class Timing {
    assembly,      // read_assembled: the deadline moves on with every piece, up to a cap
    whole_answer,  // read_whole: the whole answer within the response time
};

// The framings. Each names its log labels, its drain and timing, how much room the
// answer gets at first, when an answer is complete (assembly timing) or how long it must
// be (whole-answer timing), and what the caller gets from an answer that has come:
// `data` throws the ModbusError of an answer it rejects.

// Modbus RTU: the caller's complete frame; the answer verified and cut to its data.
struct ModbusRtu {
    static constexpr const char* tx_label = "Modbus TX";
    static constexpr Drain drain_rule = Drain::always;
    static constexpr Timing timing = Timing::assembly;
    std::size_t expected_len;  // the data bytes expected in the answer
    std::size_t needed;        // the fewest of them the caller can use

    std::size_t room() const { return expected_len + frame_overhead; }

    // Any answer that is neither an exception nor an echo is sized by its own byte count
    // once that has arrived; the caller's expected length only feeds the Length check.
    // (A minimum of 0, as the identity request sends, would otherwise end a fragmented
    // answer after its first five bytes, and a record longer than its minimum would be cut.)
    bool complete(const Bytes& a) const {
        const std::size_t n = a.size();
        if (n >= 2 && (a[1] & 0x80)) return n >= 5;
        if (n >= 2 && (a[1] == 6 || a[1] == 16)) return n >= expected_len + 4;
        return n >= 3 && n >= std::size_t{a[2]} + frame_overhead;
    }

    void log_answer(const Bytes& a) const { debug_frame("Modbus RX", a); }
    Bytes data(std::span<const std::uint8_t> a) const { return parse_modbus_response(a, expected_len, needed); }
};

// VKT-7: the caller's complete frame; the whole answer frame returned once its CRC holds.
struct Vkt7 {
    static constexpr const char* tx_label = "RAW TX";
    static constexpr Drain drain_rule = Drain::after_failure;
    static constexpr Timing timing = Timing::assembly;
    std::size_t expected_len;  // the total answer length, when no other rule sizes it

    std::size_t room() const { return 0; }

    bool complete(const Bytes& a) const {
        const std::size_t n = a.size();
        if (n >= 2 && (a[1] & 0x80)) return n >= 5;
        if (n >= 3 && a[1] == 0x03) return n >= std::size_t{a[2]} + frame_overhead;
        return n >= expected_len;
    }

    void log_answer(const Bytes& a) const { debug_frame("RAW RX", a); }
    // A single byte carries no CRC and is returned as it is.
    Bytes data(std::span<const std::uint8_t> a) const {
        if (a.size() >= 2) {
            const auto computed = crc16_modbus(a.first(a.size() - 2));
            const auto carried = carried_crc(a);
            if (computed != carried) throw ModbusError::crc(computed, carried);
        }
        return Bytes(a.begin(), a.end());
    }
};

// M-Bus link layer: the answer frame (E5, short or long frame) sized by its first bytes;
// checksum and stop byte are left to the caller.
struct MbusLink {
    static constexpr const char* tx_label = "MBUS TX";
    static constexpr Drain drain_rule = Drain::never;
    static constexpr Timing timing = Timing::whole_answer;

    std::size_t room() const { return 64; }

    std::variant<std::size_t, ModbusError> needed(const Bytes& a) const {
        if (a.empty()) return std::size_t{1};
        switch (a[0]) {
            case 0xE5: return std::size_t{1};
            case 0x10: return std::size_t{5};
            case 0x68: return a.size() < 4 ? std::size_t{4} : std::size_t{a[1]} + 6;
            default:
                return ModbusError::io(IoKind::invalid_data,
                                       fmt::format("M-Bus: неизвестный стартовый байт 0x{:02X}", a[0]));
        }
    }
    // An end before the first byte counts as no answer at all: a time-out.
    std::optional<ModbusError> link_ended(const Bytes& a) const {
        if (a.empty()) return std::nullopt;
        if (a[0] == 0x68 && a.size() < 4)
            return ModbusError::io(IoKind::unexpected_eof, "M-Bus: неполный заголовок long frame");
        return ModbusError::io(IoKind::unexpected_eof, fmt::format("M-Bus: получено {} байт, ожидалось {}", a.size(),
                                                                   std::get<std::size_t>(needed(a))));
    }

    void log_answer(const Bytes& a) const { debug_frame("MBUS RX", a); }
    Bytes data(std::span<const std::uint8_t> a) const { return Bytes(a.begin(), a.end()); }
};

// Raw: the request as it is, and exactly the caller's number of answer bytes, unchecked.
struct RawBytes {
    static constexpr const char* tx_label = "RAW_NO_CRC TX";
    static constexpr Drain drain_rule = Drain::always;
    static constexpr Timing timing = Timing::whole_answer;
    std::size_t answer_len;

    std::size_t room() const { return answer_len; }

    std::variant<std::size_t, ModbusError> needed(const Bytes&) const { return answer_len; }
    std::optional<ModbusError> link_ended(const Bytes& a) const { return ModbusError::length(answer_len, a.size()); }

    void log_answer(const Bytes& a) const {
        if (log().should_log(spdlog::level::debug)) log().debug("RAW_NO_CRC RX ({} bytes): {}", a.size(), hex_list(a));
    }
    Bytes data(std::span<const std::uint8_t> a) const { return Bytes(a.begin(), a.end()); }
};

template <class Framing>
asio::awaitable<Reading> read_answer(DeviceConnection& c, Bytes& answer, const Framing& framing) {
    if constexpr (Framing::timing == Timing::assembly) return read_assembled(c, answer, framing);
    else return read_whole(c, answer, framing);
}

// Registers the exchange whose reading stage has ended and returns its answer, or throws
// its failure. In a framing that drains, a time-out and an answer rejected as cut short
// or damaged leave a long drain pending: the late rest of that answer would pass for the
// next one.
template <class Framing>
Answer settle(DeviceConnection& c, ExchangeRecord& record, Bytes answer, const Reading& reading,
              const Framing& framing) {
    constexpr bool drains = Framing::drain_rule != Drain::never;
    if (reading.failure) {
        if (reading.keep_bytes) record.response = std::move(answer);
        if (drains && reading.failure->kind() == ModbusError::Kind::Timeout) c.long_drain_pending = true;
        fail(c, record, *reading.failure);
    }
    framing.log_answer(answer);
    record.response = std::move(answer);
    Bytes data;
    try {
        data = framing.data(record.response);
    } catch (const ModbusError& e) {
        if (drains && (e.kind() == ModbusError::Kind::ShortResponse || e.kind() == ModbusError::Kind::Crc)) {
            c.long_drain_pending = true;
        }
        fail(c, record, e);
    }
    record_exchange(c, record);
    return Answer{std::move(data), std::move(record)};
}

// One exchange in the framing's terms: pacing, the drain, the request, the reading stage
// and the judgement of the answer. A stop is looked at before the pause and again after the
// pause and the drain, so that one that comes while they wait sends nothing either.
template <class Framing>
asio::awaitable<Answer> run_exchange(DeviceConnection& c, std::span<const std::uint8_t> request,
                                     std::string description, Framing framing) {
    const auto stop_ends = [&c] {
        if (c.cancel_ends_exchanges) c.stream().throw_if_cancelled();
    };
    stop_ends();
    auto record = new_record(request, std::move(description));
    co_await pace(c);
    if (Framing::drain_rule == Drain::always || (Framing::drain_rule == Drain::after_failure && c.long_drain_pending)) {
        co_await drain(c);
    }
    stop_ends();
    debug_frame(Framing::tx_label, request);
    const auto start = Clock::now();
    co_await write_request(c, request);

    Bytes answer;
    answer.reserve(framing.room());
    std::optional<Reading> read;
    try {
        read = co_await read_answer(c, answer, framing);
    } catch (const ModbusError& stopped) {
        // A stop that came while the answer was awaited: the exchange is registered with it.
        end_read_phase(c, record, start);
        record.response = std::move(answer);
        fail(c, record, stopped);
    }
    const Reading& reading = *read;
    end_read_phase(c, record, start);
    co_return settle(c, record, std::move(answer), reading, framing);
}

}  // namespace

Bytes parse_modbus_response(std::span<const std::uint8_t> a, std::size_t expected_len, std::size_t needed) {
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
    // Fewer bytes than the caller needs are refused: what is missing is never decoded.
    if (data.size() < needed) throw ModbusError::length(needed, data.size());
    if (data.size() < expected_len) {
        log().warn("Прибор вернул {} байт, ожидалось {} (fn=0x{:02X})", data.size(), expected_len, function);
    }
    return Bytes(data.begin(), data.end());
}

asio::awaitable<Answer> modbus_transact(DeviceConnection& c, std::span<const std::uint8_t> request,
                                        std::size_t expected_len, std::string description) {
    return modbus_transact(c, request, expected_len, std::move(description), expected_len);
}

asio::awaitable<Answer> modbus_transact(DeviceConnection& c, std::span<const std::uint8_t> request,
                                        std::size_t expected_len, std::string description, std::size_t needed) {
    return run_exchange(c, request, std::move(description), ModbusRtu{expected_len, std::min(needed, expected_len)});
}

asio::awaitable<Answer> mbus_exchange(DeviceConnection& c, std::span<const std::uint8_t> request,
                                      std::string description) {
    return run_exchange(c, request, std::move(description), MbusLink{});
}

asio::awaitable<Answer> raw_exchange(DeviceConnection& c, std::span<const std::uint8_t> request, std::size_t answer_len,
                                     std::string description) {
    return run_exchange(c, request, std::move(description), RawBytes{answer_len});
}

asio::awaitable<Answer> modbus_transact_vkt7(DeviceConnection& c, std::span<const std::uint8_t> request,
                                             std::size_t expected_len, std::string description) {
    return run_exchange(c, request, std::move(description), Vkt7{expected_len});
}

}  // namespace zav::modbus
