/*
 * Turns the meter's M-Bus answer bytes into named register values, and builds long frames.
 * parse_mbus_frame checks the envelope and extracts the user data, parse_mbus_records cuts the
 * part after the fixed header into records, and decode_mbus_record gives each a name, a unit and a
 * value. Malformed frames and cut-off data fields throw, whereas an impossible date becomes a text
 * and a record whose expected data are absent gives nothing. The only state carried from record to
 * record is the name counter, which the caller passes to each decode of one telegram.
 */
#include "tcp_poller/driver/sks3/mbus.hpp"

#include "tcp_poller/modbus/data_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zav::driver::sks3 {

namespace {

std::string lower_hex_byte(std::uint8_t b) { return fmt::format("0x{:02x}", b); }

// The cast keeps the sum modulo 256: F0h + 20h = 110h is returned as 10h.
std::uint8_t byte_sum(std::span<const std::uint8_t> bytes) noexcept {
    unsigned sum = 0;
    for (const auto b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

// Data bytes of each coding (the DIF's low four bits); -1 for the variable length.
constexpr int coding_length[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, -1, 6, 0};

// Name, unit and scale of a value code (the VIF without its extension bit).
struct VifMeaning {
    std::string_view name;
    std::string_view unit;
    double multiplier = 1.0;
    enum class Special : std::uint8_t { none, date, date_time, manufacturer } special = Special::none;
};

// The tests ascend and give only upper bounds, so each relies on those before it, and a new range
// must go in at its place. The low bits pick the power of ten: 13h is volume with n3 = 3, so
// 10^(3-6) = 0.001 m³; 5Ah is temp_flow with n2 = 2, so 10^(2-3) = 0.1 °C.
VifMeaning vif_meaning(std::uint8_t code) {
    const int n3 = code & 0x07;
    const int n2 = code & 0x03;
    const auto p10 = [](int exponent) { return std::pow(10.0, exponent); };
    if (code <= 0x07) return {"energy", "Wh", p10(n3 - 3)};
    if (code <= 0x0F) return {"energy", "J", p10(n3)};
    if (code <= 0x17) return {"volume", "m³", p10(n3 - 6)};
    if (code <= 0x1F) return {"mass", "kg", p10(n3 - 3)};
    // Times counted in minutes, hours or days are reported in seconds.
    constexpr double to_seconds[4] = {1.0, 60.0, 3600.0, 86400.0};
    // For 22h, n2 is 2 and the factor 3600, so a count of 5 hours is reported as 18000 s.
    if (code <= 0x23) return {"on_time", "s", to_seconds[n2]};
    if (code <= 0x27) return {"operating_time", "s", to_seconds[n2]};
    if (code <= 0x2F) return {"power", "W", p10(n3 - 3)};
    if (code <= 0x37) return {"power", "J/h", p10(n3)};
    if (code <= 0x3F) return {"flow", "m³/h", p10(n3 - 6)};
    if (code <= 0x47) return {"flow", "m³/min", p10(n3 - 7)};
    if (code <= 0x4F) return {"flow", "m³/s", p10(n3 - 9)};
    if (code <= 0x57) return {"mass_flow", "kg/h", p10(n3 - 3)};
    if (code <= 0x5B) return {"temp_flow", "°C", p10(n2 - 3)};
    if (code <= 0x5F) return {"temp_return", "°C", p10(n2 - 3)};
    if (code <= 0x63) return {"temp_diff", "K", p10(n2 - 3)};
    if (code <= 0x67) return {"temp_external", "°C", p10(n2 - 3)};
    if (code <= 0x6B) return {"pressure", "bar", p10(n2 - 3)};
    switch (code) {
        case 0x6C: return {"date", "", 1.0, VifMeaning::Special::date};
        case 0x6D: return {"datetime", "", 1.0, VifMeaning::Special::date_time};
        case 0x6E: return {"hca", "", 1.0};
        case 0x78: return {"fabrication_no", "", 1.0};
        case 0x7A: return {"bus_address", "", 1.0};
        case 0x7C:
        case 0x7F: return {"mfr_specific", "", 1.0, VifMeaning::Special::manufacturer};
        // An unlisted code still yields its raw number, unscaled and without a unit.
        default: return {"unknown", "", 1.0};
    }
}

// Little-endian two's complement of 1 to 8 bytes.
std::int64_t signed_le(std::span<const std::uint8_t> data) noexcept {
    std::uint64_t u = modbus::le_uint(data, 0, data.size());
    const unsigned bits = static_cast<unsigned>(data.size()) * 8;
    // Fills the bits above the value with ones when its top bit is set: the single byte FEh
    // becomes -2. The bounds on `bits` keep both shifts defined, since 0 would wrap bits - 1 and
    // 64 would shift by the full width; eight bytes already have their sign in place.
    if (bits > 0 && bits < 64 && (u >> (bits - 1)) & 1u) u |= ~std::uint64_t{0} << bits;
    return static_cast<std::int64_t>(u);
}

// Day, month and year of a type G date held in two bytes (the year's three low bits in
// the first byte's top bits, its four high bits in the second byte's top nibble).
std::optional<CivilDateTime> date_fields(std::uint8_t b0, std::uint8_t b1) {
    // Bytes 2F 33 give day 15, month 3 and year 1 | (3 << 3) = 25, hence 15.03.2025.
    const unsigned day = b0 & 0x1Fu;
    const unsigned month = b1 & 0x0Fu;
    const unsigned year = ((b0 >> 5) & 0x07u) | ((b1 >> 4) << 3);
    CivilDateTime c;
    // The seven-bit year pivots at 81: 80 means 2080 and 81 means 1981. It must be complete before
    // the day check, because the length of February depends on it.
    c.year = static_cast<std::int32_t>(year < 81 ? 2000 + year : 1900 + year);
    c.month = month;
    c.day = day;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(c.year, month)) return std::nullopt;
    return c;
}

// The coding alone decides how the bytes are read, and relies on parse_mbus_records having taken
// the matching length. Integers beyond 2^53 may be rounded in the double.
double record_number(const MbusRecord& record) {
    const auto& d = record.data;
    switch (record.dif & 0x0F) {
        case 0x1:
        case 0x2:
        case 0x3:
        case 0x4:
        case 0x6:
        case 0x7: return static_cast<double>(signed_le(d));
        case 0x5: return static_cast<double>(modbus::le_f32(d, 0));
        case 0x9:
        case 0xA:
        case 0xB:
        case 0xC:
        case 0xE: return static_cast<double>(mbus_bcd(d));
        default: return 0.0;  // no data, or variable-length bytes that are not interpreted
    }
}

}  // namespace

Bytes mbus_long_frame(std::uint8_t c, std::uint8_t a, std::uint8_t ci, std::span<const std::uint8_t> data) {
    // L counts C, A and CI besides the data and is a single byte, so 252 data bytes give its
    // largest value, 255.
    const auto l = static_cast<std::uint8_t>(data.size() + 3);
    Bytes frame{0x68, l, l, 0x68, c, a, ci};
    frame.resize(frame.size() + data.size());
    std::copy(data.begin(), data.end(), frame.end() - static_cast<std::ptrdiff_t>(data.size()));
    // The sum starts at C, offset 4, leaving out both start bytes and both lengths, and must be
    // taken before the stop byte is appended.
    frame.push_back(byte_sum(std::span(frame).subspan(4)));
    frame.push_back(0x16);
    return frame;
}

modbus::ModbusError mbus_data_error(std::string_view text) {
    return modbus::ModbusError::io(modbus::IoKind::invalid_data, fmt::format("СКС-3 M-Bus: {}", text));
}

MbusFrame parse_mbus_frame(std::span<const std::uint8_t> f) {
    const std::size_t n = f.size();
    if (n == 0) throw mbus_data_error("пустой ответ");
    switch (f[0]) {
        case 0xE5:
            // The single character must stand alone, unlike the framed answers, which may have
            // bytes after their end.
            if (n != 1) throw mbus_data_error(fmt::format("ACK: ожидался 1 байт, получено {}", n));
            return MbusFrame{};
        case 0x10: {
            if (n < 5) throw mbus_data_error(fmt::format("short frame: ожидалось 5 байт, получено {}", n));
            if (f[4] != 0x16)
                throw mbus_data_error(fmt::format("short frame: стоп-байт {} != 16h", lower_hex_byte(f[4])));
            // Only C and A are summed, and neither is kept in the returned acknowledgement.
            const auto sum = byte_sum(f.subspan(1, 2));
            if (f[3] != sum) {
                throw mbus_data_error(
                    fmt::format("short frame: checksum {} != ожидаемый {}", lower_hex_byte(f[3]), lower_hex_byte(sum)));
            }
            return MbusFrame{};
        }
        case 0x68: {
            // Nine bytes make the smallest long frame: four of header, C, A, CI, checksum and stop
            // byte. This check covers the reads up to f[3]; the later one on l + 6 covers the
            // checksum at l + 4 and the stop byte at l + 5, so it has to precede them.
            if (n < 9) throw mbus_data_error(fmt::format("long frame: минимум 9 байт, получено {}", n));
            const std::size_t l = f[1];
            if (f[2] != f[1]) throw mbus_data_error(fmt::format("long frame: L1={} != L2={}", f[1], f[2]));
            if (f[3] != 0x68) {
                throw mbus_data_error(fmt::format("long frame: 2й стартовый байт {} != 68h", lower_hex_byte(f[3])));
            }
            if (n < l + 6) throw mbus_data_error(fmt::format("long frame: ожидалось {} байт, получено {}", l + 6, n));
            if (f[l + 5] != 0x16) {
                throw mbus_data_error(fmt::format("long frame: стоп-байт {} != 16h", lower_hex_byte(f[l + 5])));
            }
            const auto sum = byte_sum(f.subspan(4, l));
            if (f[l + 4] != sum) {
                throw mbus_data_error(fmt::format("long frame: checksum {} != ожидаемый {}", lower_hex_byte(f[l + 4]),
                                                  lower_hex_byte(sum)));
            }
            // With a smaller L the end of the data, l + 4, would lie before their start at 7 in
            // the assign below. L = 3 gives empty data.
            if (l < 3) throw mbus_data_error(fmt::format("long frame: L={} < 3 (минимум C+A+CI)", l));
            MbusFrame frame;
            frame.kind = MbusFrame::Kind::Long;
            frame.c = f[4];
            frame.a = f[5];
            frame.ci = f[6];
            frame.data.assign(f.begin() + 7, f.begin() + static_cast<std::ptrdiff_t>(l + 4));
            return frame;
        }
        default: throw mbus_data_error(fmt::format("неизвестный стартовый байт {}", lower_hex_byte(f[0])));
    }
}

// For 04 13 E8 03 00 00 the DIF asks for four bytes, the VIF is 13h and the data hold 1000, which
// decode_mbus_record turns into 1 m³. A throw discards the records already collected.
std::vector<MbusRecord> parse_mbus_records(std::span<const std::uint8_t> bytes) {
    std::vector<MbusRecord> records;
    const std::size_t n = bytes.size();
    std::size_t p = 0;
    while (p < n) {
        const std::uint8_t dif = bytes[p++];
        // Fillers and end markers are compared as whole bytes before the DIF is split into its bit
        // fields; later they would pass for records with a zero-length coding.
        if (dif == 0x2F) continue;
        if (dif == 0x0F || dif == 0x1F) break;
        MbusRecord record;
        record.dif = dif;
        if (dif & 0x80) {
            // The top bit of each extension announces another one. When the data end inside the
            // chain the loop just stops, and the VIF check below throws.
            while (p < n) {
                const std::uint8_t dife = bytes[p++];
                record.dife.push_back(dife);
                if (!(dife & 0x80)) break;
            }
        }
        if (p >= n) throw mbus_data_error("VIF: неожиданный конец данных");
        record.vif = bytes[p++];
        if (record.vif & 0x80) {
            while (p < n) {
                const std::uint8_t vife = bytes[p++];
                record.vife.push_back(vife);
                if (!(vife & 0x80)) break;
            }
        }
        std::size_t length = 0;
        const int coded = coding_length[dif & 0x0F];
        if (coded < 0) {
            if (p >= n) throw mbus_data_error("LVAR: неожиданный конец данных");
            // The length byte is taken as a plain count, 0 to 255.
            length = bytes[p++];
        } else {
            length = static_cast<std::size_t>(coded);
        }
        // p never exceeds n, so the subtraction cannot wrap.
        if (n - p < length) {
            throw mbus_data_error(
                fmt::format("данные блока: нужно {} байт с позиции {}, доступно {}", length, p, n - p));
        }
        record.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p),
                           bytes.begin() + static_cast<std::ptrdiff_t>(p + length));
        p += length;
        records.push_back(std::move(record));
    }
    return records;
}

// Bit 6 of the DIF is the lowest storage bit and each DIFE adds four above it: DIF 44h with DIFE
// 01h gives 1 | (1 << 1) = 3. The eighth DIFE is shifted by 29 and can reach bit 32, which the
// 64-bit sum holds and the cast cuts off.
std::uint32_t mbus_storage_number(const MbusRecord& record) noexcept {
    std::uint64_t storage = (record.dif >> 6) & 1u;
    for (std::size_t i = 0; i < record.dife.size() && 4 * i + 1 < 32; ++i) {
        storage |= std::uint64_t{record.dife[i] & 0x0Fu} << (4 * i + 1);
    }
    return static_cast<std::uint32_t>(storage);
}

// Each DIFE contributes its bits 4 and 5, lowest pair first: 90h then 10h give 1 | (1 << 2) = 5.
// Without extensions the tariff is 0, which decode_mbus_record leaves out of the name.
std::uint32_t mbus_tariff(const MbusRecord& record) noexcept {
    std::uint64_t tariff = 0;
    for (std::size_t i = 0; i < record.dife.size() && 2 * i < 32; ++i) {
        tariff |= std::uint64_t{(record.dife[i] >> 4) & 0x03u} << (2 * i);
    }
    return static_cast<std::uint32_t>(tariff);
}

// Going from the last byte down yields the most significant digits first: 34 12 builds up 1, 12,
// 123, 1234. Empty data give 0.
std::int64_t mbus_bcd(std::span<const std::uint8_t> data) noexcept {
    std::int64_t value = 0;
    bool negative = false;
    for (std::size_t i = data.size(); i-- > 0;) {
        const std::uint8_t b = data[i];
        // Only the last byte can carry the sign, and its high nibble is then not counted as a
        // digit: 23 F1 gives -123.
        if (i + 1 == data.size() && b >= 0xA0) {
            negative = true;
        } else {
            value = value * 10 + (b >> 4);
        }
        value = value * 10 + (b & 0x0F);
    }
    return negative ? -value : value;
}

std::optional<CivilDateTime> mbus_date(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return std::nullopt;
    return date_fields(data[0], data[1]);
}

std::optional<CivilDateTime> mbus_date_time(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    // The masks drop the upper bits of the minute and hour bytes, so whatever is set there does
    // not affect the result. The last two bytes are laid out as in mbus_date.
    const unsigned minute = data[0] & 0x3Fu;
    const unsigned hour = data[1] & 0x1Fu;
    auto c = date_fields(data[2], data[3]);
    if (!c || minute > 59 || hour > 23) return std::nullopt;
    c->hour = hour;
    c->minute = minute;
    return c;
}

std::optional<records::RegisterValue> decode_mbus_record(const MbusRecord& record, MbusNameCounter& names) {
    const std::uint32_t storage = mbus_storage_number(record);
    const std::uint32_t tariff = mbus_tariff(record);
    // Catches a variable-length record whose length byte is 0, and the other codings without data
    // bytes. Coding 0 passes and, for a numeric value code, gets 0.0 from record_number.
    if ((record.dif & 0x0F) != 0 && record.data.empty()) return std::nullopt;

    // Without the extension bit FFh becomes 7Fh, manufacturer-specific, and FDh becomes 7Dh,
    // unknown. The extensions that follow affect only the name, not the unit or the scale.
    const auto meaning = vif_meaning(record.vif & 0x7F);
    std::string name;
    if (meaning.special == VifMeaning::Special::manufacturer) {
        // The storage number is part of this name even when it is 0, unlike the names below.
        name = fmt::format("mfr_specific_{}", storage);
    } else {
        name = meaning.name;
        for (const auto e : record.vife) {
            // Matches extension values 0 to 3, with or without the continuation bit; the break
            // keeps the suffix from being added twice.
            if ((e & 0x7C) == 0) {
                name += "_error";
                break;
            }
        }
        if (storage != 0) fmt::format_to(std::back_inserter(name), "_{}", storage);
    }

    records::RegisterValue value;
    value.unit = meaning.unit;
    // A date that does not decode still yields an entry, with a fixed text in place of the date,
    // so the record stays visible in the reading.
    if (meaning.special == VifMeaning::Special::date) {
        const auto d = mbus_date(record.data);
        value.text_value = d ? fmt::format("{:02}.{:02}.{}", d->day, d->month, d->year) : "invalid date";
    } else if (meaning.special == VifMeaning::Special::date_time) {
        const auto d = mbus_date_time(record.data);
        value.text_value = d ? fmt::format("{:02}.{:02}.{} {:02}:{:02}", d->day, d->month, d->year, d->hour, d->minute)
                             : "invalid datetime";
    } else {
        value.value = record_number(record) * meaning.multiplier;
    }

    if (tariff != 0) fmt::format_to(std::back_inserter(name), "_t{}", tariff);
    // Repeats are counted under the name with its storage and tariff suffixes, so those must be in
    // place first: the second volume_1_t2 becomes volume_1_t2_2. A counter reused for another
    // telegram would number that telegram's first values as repeats.
    const auto count = ++names[name];
    if (count >= 2) fmt::format_to(std::back_inserter(name), "_{}", count);
    value.name = std::move(name);
    return value;
}

}  // namespace zav::driver::sks3
