// What a fake meter expects and answers: bytes as hex and with their CRC, scripts, answer
// plans, the Modbus request framing, and the answers of a Modbus slave from its registers.
#include "fake_meter.hpp"

#include "fake_meter_modbus.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zav::fake_meter {

// Collects digits in pairs: high holds the first digit of a byte and is -1 between bytes.
// Separators are skipped even inside a pair, so "0 1" gives the single byte 01.
Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char ch : text) {
        if (ch == ' ' || ch == '\n' || ch == '\t' || ch == ',') continue;
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else throw std::invalid_argument("hex: bad character");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // A first digit still waiting for its partner means the text ended in the middle of a byte.
    if (high >= 0) throw std::invalid_argument("hex: odd number of digits");
    return out;
}

std::string to_hex(const Bytes& bytes) {
    std::string text;
    // Room for the longest piece, a blank and two digits, plus the terminating zero.
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        text += buf;
    }
    return text;
}

// Bitwise CRC, lowest bit first, starting from 0xFFFF. The request 01 03 00 00 00 02 has the CRC
// 0x0BC4, so C4 and then 0B are appended.
Bytes with_crc(Bytes frame) {
    std::uint16_t crc = 0xFFFF;
    for (auto b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Script& Script::expect(Bytes request) {
    steps_.push_back({Step::Kind::expect, std::move(request), 0, {}});
    return *this;
}

Script& Script::expect_any(std::size_t count) {
    steps_.push_back({Step::Kind::expect_any, {}, count, {}});
    return *this;
}

Script& Script::send(Bytes answer) {
    steps_.push_back({Step::Kind::send, std::move(answer), 0, {}});
    return *this;
}

// Turns one answer into send steps with delay steps between them. Nine bytes with sizes {3, 4}
// become send 3, delay, send 4, delay, send 2. Sizes beyond the end of the answer are cut or
// ignored, and an empty answer adds no step.
Script& Script::send_split(const Bytes& answer, const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size() && at < answer.size(); ++i) {
        if (i) delay(gap);
        const std::size_t n = std::min(sizes[i], answer.size() - at);
        send(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                   answer.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    }
    if (at < answer.size()) {
        delay(gap);
        send(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.end()));
    }
    return *this;
}

Script& Script::delay(std::chrono::milliseconds pause) {
    steps_.push_back({Step::Kind::delay, {}, 0, pause});
    return *this;
}

Script& Script::reset() {
    steps_.push_back({Step::Kind::reset, {}, 0, {}});
    return *this;
}

Script& Script::close() {
    steps_.push_back({Step::Kind::close, {}, 0, {}});
    return *this;
}

Answer Answer::bytes(Bytes answer) {
    Answer a;
    a.pieces_.push_back({std::chrono::milliseconds(0), std::move(answer)});
    return a;
}

// Cuts like Script::send_split, but the gap becomes the pause of each piece after the first. Nine
// bytes with {3, 4} and 20 ms give pieces of 3, 4 and 2 bytes with pauses of 0, 20 and 20 ms.
Answer Answer::split(const Bytes& answer, const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap) {
    Answer a;
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size() && at < answer.size(); ++i) {
        const std::size_t n = std::min(sizes[i], answer.size() - at);
        a.then(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                     answer.begin() + static_cast<std::ptrdiff_t>(at + n)),
               i ? gap : std::chrono::milliseconds(0));
        at += n;
    }
    // An empty answer still yields one empty piece, so the plan does not count as silent().
    if (at < answer.size() || answer.empty()) {
        a.then(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.end()),
               a.pieces_.empty() ? std::chrono::milliseconds(0) : gap);
    }
    return a;
}

Answer& Answer::after(std::chrono::milliseconds pause) {
    // A plan without pieces gets an empty one to carry the pause, which keeps a delay in front of
    // a later piece or end. From then on silent() is false although joined() is still empty.
    if (pieces_.empty()) pieces_.push_back({pause, {}});
    else pieces_.front().pause += pause;
    return *this;
}

Answer& Answer::then(Bytes bytes, std::chrono::milliseconds pause) {
    pieces_.push_back({pause, std::move(bytes)});
    return *this;
}

Answer& Answer::then_close() {
    end_ = End::close;
    return *this;
}

Answer& Answer::then_reset() {
    end_ = End::reset;
    return *this;
}

Bytes Answer::joined() const {
    Bytes all;
    for (const auto& p : pieces_) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    return all;
}

// Judges the length from the function code alone and does not check the CRC, so a damaged frame is
// still cut out and left to the handler.
std::optional<std::size_t> modbus_request_length(std::span<const std::uint8_t> buffered) {
    if (buffered.size() < 2) return std::nullopt;
    std::size_t length = 8;
    if (buffered[1] == 15 || buffered[1] == 16) {
        // The byte count is at index 6, so seven bytes must be there before the length is known.
        // The 9 is those seven bytes plus two of CRC: a byte count of 4 makes a request of 13
        // bytes.
        if (buffered.size() < 7) return std::nullopt;
        length = 9 + std::size_t{buffered[6]};
    } else if (buffered[1] == 0x11) {
        length = 4;
    }
    if (buffered.size() < length) return std::nullopt;
    return length;
}

// Wraps inner so that the plan of the chosen request also ends the connection. With requests = 3,
// the first two answers pass unchanged and the third gets the end added. End::stay leaves whatever
// end inner chose.
Handler ends_after(std::size_t requests, Answer::End end, Handler inner) {
    // Requests seen per connection; the handler runs on the meter's thread, one at a time.
    auto seen = std::make_shared<std::map<std::size_t, std::size_t>>();
    return [seen, requests, end, inner = std::move(inner)](const Request& request) {
        const std::size_t n = ++(*seen)[request.connection];
        Answer answer = requests == 0 ? Answer::silence() : inner(request);
        // Not an equality test: n is already 1 at the first request, which must end the link when
        // requests is 0.
        if (n >= requests) {
            if (end == Answer::End::reset) answer.then_reset();
            else if (end == Answer::End::close) answer.then_close();
        }
        return answer;
    };
}

namespace {
// Pairs bytes into registers, high byte first: 00 07 01 00 from start 10 sets register 10 to 7 and
// register 11 to 256. An odd last byte is ignored, and addresses wrap from 0xFFFF to 0.
void set_register_bytes(std::map<std::uint16_t, std::uint16_t>& table, std::uint16_t start, const Bytes& bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        table[static_cast<std::uint16_t>(start + i / 2)] = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
    }
}
}  // namespace

void RegisterBank::set_holding_bytes(std::uint16_t start, const Bytes& bytes) {
    set_register_bytes(holding, start, bytes);
}

void RegisterBank::set_input_bytes(std::uint16_t start, const Bytes& bytes) { set_register_bytes(input, start, bytes); }

namespace {

std::uint16_t get_u16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }

// Recomputes the CRC over all but the last two bytes and compares whole frames. The frame must
// hold at least two bytes.
bool crc_ok(const Bytes& frame) {
    Bytes body(frame.begin(), frame.end() - 2);
    return with_crc(body) == frame;
}

}  // namespace

// Expects a whole frame as modbus_request_length cuts it, since the fields are read by index
// without length checks. A bad CRC or another slave's address gives no answer at all, while a
// request that is understood but refused gets an exception frame.
std::optional<Bytes> modbus_answer(RegisterBank& bank, const Bytes& req) {
    if (!crc_ok(req) || req[0] != bank.slave) return std::nullopt;
    const std::uint8_t fn = req[1];
    // An exception repeats the function code with its top bit set, so a refused function 3 comes
    // back as 0x83 followed by the code.
    auto exception = [&](std::uint8_t code) {
        return with_crc({bank.slave, static_cast<std::uint8_t>(fn | 0x80), code});
    };
    if (fn == 3 || fn == 4) {
        const auto start = get_u16(req, 2);
        const auto count = get_u16(req, 4);
        // 125 registers take 250 bytes, which still fits the one-byte count in the answer.
        if (count == 0 || count > 125) return exception(3);
        auto& table = fn == 3 ? bank.holding : bank.input;
        Bytes answer{bank.slave, fn, static_cast<std::uint8_t>(count * 2)};
        for (std::uint32_t i = 0; i < count; ++i) {
            // Looked up with find, so that reading a register that was never set gives 0 without
            // adding it to the table.
            const auto it = table.find(static_cast<std::uint16_t>(start + i));
            const std::uint16_t v = it == table.end() ? 0 : it->second;
            answer.push_back(static_cast<std::uint8_t>(v >> 8));
            answer.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
        return with_crc(answer);
    }
    if (fn == 6) {
        bank.holding[get_u16(req, 2)] = get_u16(req, 4);
        // The answer to a single write is the request itself, whose CRC has already been checked.
        return req;
    }
    if (fn == 16) {
        const auto start = get_u16(req, 2);
        const auto count = get_u16(req, 4);
        // The register count must match the byte count that framed the request.
        if (count == 0 || count > 123 || std::size_t{count} * 2 != req[6]) return exception(3);
        // The values start at index 7, right after the byte count; the check above ensures that
        // the frame holds all of them before any register changes.
        for (std::uint32_t i = 0; i < count; ++i)
            bank.holding[static_cast<std::uint16_t>(start + i)] = get_u16(req, 7 + 2 * i);
        // Confirms with the slave, function, start and count of the request, under a new CRC
        // because the data is left out.
        return with_crc(Bytes(req.begin(), req.begin() + 6));
    }
    return exception(1);
}

}  // namespace zav::fake_meter
