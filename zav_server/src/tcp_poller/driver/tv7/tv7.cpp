/*
 * Polls a TV7 heat meter over Modbus holding registers and turns the answers into readings and log
 * lines. The current poll reads an identification block, an instantaneous block and a block of
 * totals into one reading, and gets by without the last. An archive walk first reads the archive
 * sizes, then repeats one step: write a 14-byte selection, read the record it selects, decode it
 * and hand it over. Tv7Walk carries the connection, the output and the record count through that
 * loop, which goes by index for totals and by time for the other archives. Offsets in the decoding
 * code are bytes from the start of a block, not registers.
 */
#include "tcp_poller/driver/tv7/tv7.hpp"

#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/modbus/registers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace zav::driver {

namespace {

using modbus::be_u16;
using modbus::ModbusError;
using modbus::RegisterKind;
using modbus::word_swapped_f32;
using modbus::word_swapped_f64;
using modbus::word_swapped_u32;
using records::RegisterValue;
using Data = std::span<const std::uint8_t>;

// The static reference is set up on the first call, so the log target is not looked up while the
// program's other statics are still being initialised.
auto& tv7_log() {
    static auto& log = zav::log::target("zav_server::tcp_poller::driver::tv7");
    return log;
}

// Another type adds a warning line to the poll's log, but the poll goes on.
constexpr std::uint16_t expected_type = 0x1702;
constexpr std::string_view abnormal_text = "Есть нештатные ситуации";
// Six pipes are split three to a system: for a pipe index i from 0 to 5 the name is i / 3 and the
// pipe number i % 3 + 1, so i = 4 is pipe 2 of ТВ2.
constexpr std::array<std::string_view, 2> system_names = {"ТВ1", "ТВ2"};

using FlagTable = std::initializer_list<std::pair<int, std::string_view>>;

// The texts come in table order, and a set bit without an entry gives no text. The shift binds
// tighter than the &, so the test looks at one bit: 0x09 with the pipe table gives "t<min" and
// "P<min".
std::vector<std::string> flag_texts(std::uint16_t flags, FlagTable table) {
    std::vector<std::string> texts;
    for (const auto& [bit, text] : table)
        if (flags >> bit & 1) texts.emplace_back(text);
    return texts;
}

// A flags word with the texts of its set flags joined by "; ", or "нет".
RegisterValue flag_value(std::string name, std::uint16_t flags, const std::vector<std::string>& texts) {
    // The word itself is kept beside the text, so a bit without a text is not lost: system word
    // 0x2000 shows "нет" but still carries 8192.
    return code_value(std::move(name), flags, texts.empty() ? std::string("нет") : join(texts, "; "));
}

// The time of a record header (month, day, hour, year − 2000); nullopt when invalid.
std::optional<DateTime> record_time(Data d) {
    // Reads four bytes without a length check, so callers must test the size first. The ranges
    // here let a date such as 31 February through; from_civil, which can also return nothing, has
    // the last word on it.
    if (d[3] == 0xFF || d[1] < 1 || d[1] > 31 || d[0] < 1 || d[0] > 12 || d[2] > 23) return std::nullopt;
    return DateTime::from_civil(2000 + d[3], d[0], d[1], d[2]);
}

// A record header has no minutes, so they are printed as a fixed 00.
std::string hour_text(const DateTime& t) { return naive_format(t, "%d.%m.%Y %H:00"); }

// Just these two exception codes count as an absent record. Other exceptions, and errors such as a
// wrong length, remain failures.
bool no_data_code(const ModbusError& e) {
    return e.kind() == ModbusError::Kind::Exception && (e.code() == 0x84 || e.code() == 0x85);
}

// The six pipe flag bytes from `pipes` and the two system words from `systems` as values,
// with a line (after `indent`) for each flag that has texts; whether any has.
bool pipe_and_system_flags(Data d, std::size_t pipes, std::size_t systems, std::string_view indent,
                           std::vector<RegisterValue>& values, std::vector<std::string>& lines) {
    bool abnormal = false;
    for (std::size_t p = 1; p <= 6; ++p) {
        const auto texts = tv7::pipe_flag_texts(d[pipes + p - 1]);
        // The value is added for a zero byte too, so a reading has all eight flag values whether
        // or not something is wrong.
        values.push_back(flag_value(fmt::format("hc_pipe_{}", p), d[pipes + p - 1], texts));
        if (!texts.empty()) {
            lines.push_back(fmt::format("{}НС труба {}: {}", indent, p, join(texts, ", ")));
            abnormal = true;
        }
    }
    for (std::size_t k = 1; k <= 2; ++k) {
        // A system word takes two bytes: with systems = 176 the words lie at 176 and 178.
        const auto word = be_u16(d, systems + 2 * (k - 1));
        const auto texts = tv7::system_flag_texts(word);
        values.push_back(flag_value(fmt::format("hc_tv_{}", k), word, texts));
        if (!texts.empty()) {
            lines.push_back(fmt::format("{}НС ТВ{}: {}", indent, k, join(texts, ", ")));
            abnormal = true;
        }
    }
    // True only when a named flag is set. A system word with nothing but bits 13 to 15 leaves the
    // reading's status alone, though the word is still stored.
    return abnormal;
}

}  // namespace

namespace tv7 {

// The callers pass a single byte, and the table names its eight bits, so a non-zero pipe byte
// gives at least one text.
std::vector<std::string> pipe_flag_texts(std::uint16_t flags) {
    return flag_texts(flags, {{0, "t<min"},
                              {1, "t>max"},
                              {2, "неисправность датчика t"},
                              {3, "P<min"},
                              {4, "P>max"},
                              {5, "V<min"},
                              {6, "V>max"},
                              {7, "неисправность питания ВС"}});
}

std::vector<std::string> system_flag_texts(std::uint16_t flags) {
    return flag_texts(flags, {{0, "dt"},
                              {1, "dM"},
                              {2, "Qтв"},
                              {3, "tx<min"},
                              {4, "tx>max"},
                              {5, "неисправность датчика tx"},
                              {6, "tнв<min"},
                              {7, "tнв>max"},
                              {8, "неисправность датчика tнв"},
                              {9, "Q12"},
                              {10, "Qр"},
                              {11, "Px<min"},
                              {12, "Px>max"}});
}

// These texts go to the log and the event_flags value. Callers do not count them as abnormal, so a
// clock change alone does not turn a reading into a device error.
std::vector<std::string> event_flag_texts(std::uint16_t flags) {
    return flag_texts(flags, {{0, "кнопка Доступ"},
                              {1, "отсутствие сетевого питания"},
                              {2, "низкое напряжение батареи"},
                              {3, "перезапуск процессора"},
                              {4, "ускоренный режим"},
                              {5, "ресурс батареи близок к окончанию"},
                              {6, "перевод часов"},
                              {7, "включение подсветки"},
                              {8, "нажатие клавиатуры"},
                              {9, "обращение по сети"},
                              {10, "сигнализация"}});
}

// Builds the seven registers that select a record by time. The year is one byte counted from 2000,
// so it can express 2000 to 2255, and the second is held to 59 at most.
std::vector<std::uint8_t> dated_request(std::uint8_t kind, const DateTime& at) {
    const auto c = at.civil();
    const auto month = static_cast<std::uint8_t>(c.month);
    // The month is sent twice, at bytes 0 and 3. For 5 March 2024 14:30:15 and kind 1 the bytes
    // are 3, 5, 24, 3, 30, 14, 1, 15 and six zeros.
    return {month,
            static_cast<std::uint8_t>(c.day),
            static_cast<std::uint8_t>(c.year - 2000),
            month,
            static_cast<std::uint8_t>(c.minute),
            static_cast<std::uint8_t>(c.hour),
            kind,
            static_cast<std::uint8_t>(std::min(c.second, 59u)),
            0,
            0,
            0,
            0,
            0,
            0};
}

// Same 14-byte layout with a fixed date of 1 January 2000 and kind 3; the record is chosen by the
// index at bytes 8 and 9, high byte first. Index 517 is sent as 2, 5.
std::vector<std::uint8_t> totals_request(std::uint16_t index) {
    return {1, 1, 0, 1, 0, 0, 3, 0, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index),
            0, 0, 0, 0};
}

}  // namespace tv7

// The four archive capabilities must match the types that archive_kind accepts: one listed here
// without a case there would be refused by the walk.
Tv7Driver::Tv7Driver()
    : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::HourlyArchive,
                                       DriverCapability::DailyArchive, DriverCapability::MonthlyArchive,
                                       DriverCapability::IntegralArchive, DriverCapability::DeviceInfo,
                                       DriverCapability::ErrorStatus},
                      .read_current = tv7_read_current,
                      .walk_archive = tv7_walk_archive}) {}

boost::asio::awaitable<DriverPollResult> tv7_read_current(modbus::DeviceConnection& connection,
                                                          const records::Device& device) {
    // A failure of the identification or the instantaneous block leaves this coroutine as an
    // error, and what was collected so far is dropped with it.
    DriverPollResult result;
    std::vector<RegisterValue> values;
    bool abnormal = false;

    // Identification.
    auto id_task = modbus::modbus_read_registers(connection, RegisterKind::Holding, 0x0000, 7);
    auto id = co_await std::move(id_task);
    {
        // A view into id.data, not a copy, so it may be used only while id lives. Seven registers
        // are 14 bytes, and the serial number takes the last four.
        const Data d(id.data);
        const auto type = be_u16(d, 0);
        const auto firmware = be_u16(d, 2);
        const auto hardware = be_u16(d, 4);
        const auto checksum = be_u16(d, 6);
        // The model is the low byte of the fifth register; the high byte at 8 is not used.
        const auto model = d[9];
        const auto serial = word_swapped_u32(d, 10);
        // The high byte is the major part and the low byte the minor, padded to two digits: 0x0105
        // gives "1.05".
        const auto firmware_text = fmt::format("{}.{:02}", firmware >> 8, firmware & 0xFF);
        result.log_lines.push_back(
            fmt::format("ТВ7: серийный {}, модель {}, прошивка {}, тип 0x{:04X}", serial, model, firmware_text, type));
        if (type != expected_type)
            result.log_lines.push_back(
                fmt::format("  Предупреждение: тип устройства 0x{:04X} ≠ ожидаемый 0x{:04X}", type, expected_type));
        values.push_back(code_value("device_type", type, fmt::format("0x{:04X}", type)));
        values.push_back(code_value("sw_version", firmware, firmware_text));
        values.push_back(code_value("hw_version", hardware, std::to_string(hardware)));
        values.push_back(code_value("checksum", checksum, fmt::format("0x{:04X}", checksum)));
        values.push_back(code_value("model", model, std::to_string(model)));
        values.push_back(code_value("serial_number", serial, std::to_string(serial)));
    }

    // Instantaneous values.
    // The block's last register is never used.
    auto now_task = modbus::modbus_read_registers(connection, RegisterKind::Holding, 0x0DD4, 110, 218);
    // 218 bytes are just what the decoding below needs: its last float is at 186 + 24 + 4 = 214
    // and ends with byte 217.
    auto inst = co_await std::move(now_task);
    {
        const Data d(inst.data);
        // The second is at byte 4 and the minute at byte 5, hence the swapped arguments. An
        // invalid clock merely drops this line, as the reading gets its time from driver_now and
        // not from the meter.
        if (const auto clock = DateTime::from_civil(2000 + d[3], d[0], d[1], d[2], d[5], d[4]))
            result.log_lines.push_back("  Дата/время прибора: " + naive_format(*clock, "%d.%m.%Y %H:%M:%S"));
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> groups = {{
            {"t", "°C"},
            {"P", "МПа"},
            {"Go", "м³/ч"},
            {"Gm", "т/ч"},
            {"heat_flow", "Гкал/ч"},
            {"h", "кДж/кг"},
        }};
        // A group is six floats, 24 bytes, and the first starts at 6. heat_flow_3 has g = 4 and k
        // = 3, so it lies at 6 + 96 + 8 = 110. The groups end at 150, where the two system heat
        // flows begin.
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (std::size_t k = 1; k <= 6; ++k)
                values.push_back(number_value(fmt::format("{}_{}", groups[g].first, k),
                                              word_swapped_f32(d, 6 + 24 * g + 4 * (k - 1)), groups[g].second));
        for (int k = 1; k <= 2; ++k)
            values.push_back(
                number_value(fmt::format("heat_flow_tv_{}", k), word_swapped_f32(d, 150 + 4 * (k - 1)), "Гкал/ч"));
        for (int k = 1; k <= 2; ++k)
            values.push_back(
                number_value(fmt::format("h_cold_{}", k), word_swapped_f32(d, 158 + 4 * (k - 1)), "кДж/кг"));
        values.push_back(number_value("additional_param", word_swapped_f32(d, 166), {}));
        std::vector<std::string> flag_lines;
        // Pipe flags take bytes 170 to 175 and the system words 176 to 179. The result is kept
        // until the end of the poll, where it sets the reading's status.
        abnormal = pipe_and_system_flags(d, 170, 176, "  ", values, flag_lines);
        values.push_back(code_value("hc_dp", d[181]));
        const auto events = be_u16(d, 182);
        const auto event_texts = tv7::event_flag_texts(events);
        values.push_back(flag_value("event_flags", events, event_texts));
        if (!event_texts.empty()) flag_lines.push_back("  События: " + join(event_texts, ", "));
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> pairs = {{
            {"t_cold", "°C"},
            {"P_cold", "МПа"},
            {"dt_tv", "°C"},
            {"t_nv_tv", "°C"},
        }};
        // Pairs are 8 bytes apart: dt_tv_2 has i = 2 and k = 2 and lies at 186 + 16 + 4 = 206.
        for (std::size_t i = 0; i < pairs.size(); ++i)
            for (std::size_t k = 1; k <= 2; ++k)
                values.push_back(number_value(fmt::format("{}_{}", pairs[i].first, k),
                                              word_swapped_f32(d, 186 + 8 * i + 4 * (k - 1)), pairs[i].second));
        for (auto& line : flag_lines) result.log_lines.push_back(std::move(line));
        std::vector<std::string> pieces;
        for (int k = 1; k <= 6; ++k) {
            const auto name = fmt::format("t_{}", k);
            // The full name is compared, so "t_cold_1" and the like are not taken for a pipe
            // temperature.
            const auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.name == name; });
            if (it != values.end()) pieces.push_back(fmt::format("t{}={}°C", k, fixed_number(it->value, 1)));
        }
        if (!pieces.empty()) result.log_lines.push_back("  Температуры: " + join(pieces, ", "));
    }

    // Totals: the poll does without them.
    try {
        auto totals_task = modbus::modbus_read_registers(connection, RegisterKind::Holding, 0x0D54, 111);
        auto totals = co_await std::move(totals_task);
        const Data d(totals.data);
        for (std::size_t i = 0; i < 6; ++i) {
            // A pipe takes two doubles, volume then mass. Pipe 2 of ТВ2 is i = 4, so its volume is
            // at 70 and its mass at 78; the six pipes end at 102, where the first system starts.
            const std::size_t o = 6 + 16 * i;
            if (o + 16 > d.size()) break;
            const auto system = system_names[i / 3];
            const auto pipe = i % 3 + 1;
            values.push_back(
                number_value(fmt::format("V_total_{}_pipe_{}", system, pipe), word_swapped_f64(d, o), "м³"));
            values.push_back(
                number_value(fmt::format("M_total_{}_pipe_{}", system, pipe), word_swapped_f64(d, o + 8), "т"));
        }
        static constexpr std::array<std::string_view, 7> counters = {
            "bhp_total", "boc_total", "t_vmin_total", "t_vmax_total", "t_dt_total", "t_bez_pit_total", "t_neisp_total",
        };
        for (std::size_t k = 1; k <= 2; ++k) {
            // A system takes 46 bytes: four doubles (32) and seven two-byte counters (14). The
            // second therefore starts at 102 + 46 = 148 and ends at 194.
            const std::size_t o = k == 1 ? 102 : 148;
            if (o + 46 > d.size()) break;
            const double dm = word_swapped_f64(d, o), q = word_swapped_f64(d, o + 8), q12 = word_swapped_f64(d, o + 16),
                         qr = word_swapped_f64(d, o + 24);
            values.push_back(number_value(fmt::format("dM_total_tv_{}", k), dm, "т"));
            values.push_back(number_value(fmt::format("Q_tv_total_{}", k), q, "Гкал"));
            values.push_back(number_value(fmt::format("Q_12_total_{}", k), q12, "Гкал"));
            values.push_back(number_value(fmt::format("Q_r_total_{}", k), qr, "Гкал"));
            for (std::size_t c = 0; c < counters.size(); ++c)
                values.push_back(
                    code_value(fmt::format("{}_{}", counters[c], k), be_u16(d, o + 32 + 2 * c), std::nullopt, "ч"));
            result.log_lines.push_back(fmt::format("  Итого ТВ{}: dM={} т, Qтв={} Гкал, Q12={} Гкал, Qр={} Гкал", k,
                                                   fixed_number(dm, 4), fixed_number(q, 4), fixed_number(q12, 4),
                                                   fixed_number(qr, 4)));
        }
    } catch (const ModbusError& e) {
        // Values are added only after the read has succeeded, so a refused block leaves the
        // reading with its instantaneous values and no partial totals. Errors of other types are
        // not caught here.
        tv7_log().warn("ТВ7: текущие итоговые недоступны: {}", e.what());
        result.log_lines.push_back(fmt::format("  Текущие итоговые: ошибка ({})", e.what()));
    }

    records::Reading reading;
    reading.device_id = device.id;
    reading.timestamp = driver_now();
    reading.data_type = records::PollDataType::Current;
    reading.values = std::move(values);
    // Only pipe and system flags lead here; otherwise the status keeps its default. The values are
    // delivered in either case.
    if (abnormal) reading.status = records::ReadingStatus::device_error(std::string(abnormal_text));
    result.readings.push_back(std::move(reading));
    co_return result;
}

namespace {

// What tells the archives apart. The code goes into the selection request and also indexes the
// window and step tables of the dated walk, so codes 0 to 2 must stay in that order.
struct ArchiveKindInfo {
    std::uint8_t code;
    std::string_view text;
    // Byte offset of the archive's record count in the sizes block; the current index is the word
    // right after it.
    std::size_t count_at;
};

std::optional<ArchiveKindInfo> archive_kind(records::PollDataType type) {
    using T = records::PollDataType;
    switch (type) {
        case T::Hourly: return ArchiveKindInfo{0, "часовой", 0};
        case T::Daily: return ArchiveKindInfo{1, "суточный", 14};
        case T::Monthly: return ArchiveKindInfo{2, "месячный", 22};
        case T::Integral: return ArchiveKindInfo{3, "итоговый", 30};
        // The caller turns an empty result into an error before it sends anything to the meter.
        default: return std::nullopt;
    }
}

// The values of a dated record and its flag lines; whether a pipe or system flag is set.
bool decode_dated(Data d, std::vector<RegisterValue>& values, std::vector<std::string>& lines) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> pipe_fields = {{
        {"t", "°C"},
        {"P", "МПа"},
        {"V", "м³"},
        {"M", "т"},
    }};
    // A pipe is four floats, 16 bytes, starting at 4. The mass of pipe 1 of ТВ2 has i = 3 and f =
    // 3 and lies at 4 + 48 + 12 = 64.
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t f = 0; f < pipe_fields.size(); ++f)
            values.push_back(
                number_value(fmt::format("{}_{}_pipe_{}", pipe_fields[f].first, system_names[i / 3], i % 3 + 1),
                             word_swapped_f32(d, 4 + 16 * i + 4 * f), pipe_fields[f].second));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> system_fields = {{
        {"t_nv", "°C"},
        {"t_x", "°C"},
        {"P_x", "МПа"},
        {"dt", "°C"},
        {"dM", "т"},
        {"Q_tv", "Гкал"},
        {"Q_12", "Гкал"},
        {"Q_r", "Гкал"},
    }};
    for (std::size_t k = 1; k <= 2; ++k) {
        // A system takes 36 bytes: eight floats (32) and two counters at +32 and +34. The blocks
        // start at 100 and 136 and end at 172, where the pipe flags begin.
        const std::size_t o = 100 + 36 * (k - 1);
        for (std::size_t f = 0; f < system_fields.size(); ++f)
            values.push_back(number_value(fmt::format("{}_tv_{}", system_fields[f].first, k),
                                          word_swapped_f32(d, o + 4 * f), system_fields[f].second));
        values.push_back(code_value(fmt::format("bhp_tv_{}", k), be_u16(d, o + 32), std::nullopt, "ч"));
        values.push_back(code_value(fmt::format("boc_tv_{}", k), be_u16(d, o + 34), std::nullopt, "ч"));
    }
    const bool abnormal = pipe_and_system_flags(d, 172, 182, "    ", values, lines);
    const auto events = be_u16(d, 188);
    const auto event_texts = tv7::event_flag_texts(events);
    values.push_back(flag_value("event_flags", events, event_texts));
    if (!event_texts.empty()) lines.push_back("    События: " + join(event_texts, ", "));
    // Events are left out of the result, so a record that has only events keeps its normal status.
    return abnormal;
}

// Decodes a totals record, whose amounts are doubles where a dated record has floats. It has no
// flags to report, so the reading's status is not touched. The caller must have checked for 192
// bytes, since there is no length test here.
void decode_totals(Data d, std::vector<RegisterValue>& values, std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < 6; ++i) {
        const auto system = system_names[i / 3];
        const auto pipe = i % 3 + 1;
        values.push_back(
            number_value(fmt::format("V_{}_pipe_{}", system, pipe), word_swapped_f64(d, 4 + 16 * i), "м³"));
        values.push_back(
            number_value(fmt::format("M_{}_pipe_{}", system, pipe), word_swapped_f64(d, 4 + 16 * i + 8), "т"));
    }
    static constexpr std::array<std::string_view, 7> counters = {"bhp",  "boc",       "t_vmin", "t_vmax",
                                                                 "t_dt", "t_bez_pit", "t_neisp"};
    for (std::size_t k = 1; k <= 2; ++k) {
        // The systems start at 100 and 146, and the second ends at 146 + 46 = 192, the full length
        // of the record.
        const std::size_t o = 100 + 46 * (k - 1);
        const double dm = word_swapped_f64(d, o), q = word_swapped_f64(d, o + 8), q12 = word_swapped_f64(d, o + 16),
                     qr = word_swapped_f64(d, o + 24);
        values.push_back(number_value(fmt::format("dM_tv_{}", k), dm, "т"));
        values.push_back(number_value(fmt::format("Q_tv_{}", k), q, "Гкал"));
        values.push_back(number_value(fmt::format("Q_12_tv_{}", k), q12, "Гкал"));
        values.push_back(number_value(fmt::format("Q_r_tv_{}", k), qr, "Гкал"));
        for (std::size_t c = 0; c < counters.size(); ++c)
            values.push_back(
                code_value(fmt::format("{}_{}", counters[c], k), be_u16(d, o + 32 + 2 * c), std::nullopt, "ч"));
        lines.push_back(fmt::format("    ТВ{}: dM={} т, Qтв={} Гкал, Q12={} Гкал", k, fixed_number(dm, 4),
                                    fixed_number(q, 4), fixed_number(q12, 4)));
    }
}

// The next requested time of a dated walk; nullopt past the last representable time.
std::optional<DateTime> advance(std::uint8_t kind, const DateTime& t) {
    using namespace std::chrono_literals;
    // Stops as soon as the last representable year is reached, so the addition cannot run past the
    // end of the range.
    if (kind == 0) return t.year() < DateTime::max_year ? std::optional(t + 1h) : std::nullopt;
    if (kind == 1) return t.year() < DateTime::max_year ? std::optional(t + 24h) : std::nullopt;
    // Months differ in length, so the step goes to the first day of the next month, which always
    // exists, and keeps the hour: 31 January 14:00 leads to 1 February 14:00, and December leads
    // to January of the next year.
    const auto c = t.civil();
    return c.month == 12 ? DateTime::from_civil(c.year + 1, 1, 1, c.hour)
                         : DateTime::from_civil(c.year, c.month + 1, 1, c.hour);
}

// An absent limit stays absent, and the walks treat it as an open end.
std::optional<DateTime> bound(const std::optional<NaiveDateTime>& value) {
    return value ? naive_to_utc(*value) : std::nullopt;
}

}  // namespace

namespace {

// One walk of an archive: its request, where its records and lines go, and how many
// records it has read. It ends at the first hand-over that finds the receiver gone.
struct Tv7Walk {
    // The references point at the parameters and locals of tv7_walk_archive, so a walk must not
    // outlive that call. The struct is filled by position there, so the order of the members
    // matters.
    modbus::DeviceConnection& connection;
    const records::Device& device;
    const ArchiveRequest& request;
    const async::CancellationToken& cancel;
    RangeOutput output;
    DriverPollResult& result;
    std::size_t read = 0;

    // False means that the receiver is gone, and the callers then stop the walk.
    boost::asio::awaitable<bool> line(std::string text) { return hand_line(output, result, std::move(text)); }

    // A record's heading line and its flag lines, then its reading.
    boost::asio::awaitable<bool> record(std::string heading, std::vector<std::string> lines, records::Reading reading) {
        auto first = line(std::move(heading));
        if (!co_await std::move(first)) co_return false;
        for (auto& text : lines) {
            auto task = line(std::move(text));
            if (!co_await std::move(task)) co_return false;
        }
        // Counted once its lines are through and before the reading is handed over, so a reading
        // that finds the receiver gone is still in the count.
        ++read;
        auto send = hand_reading(output, result, std::move(reading));
        co_return co_await std::move(send);
    }

    // The record that the request written at 0x0062 selects, read from `start`; none for the
    // meter's no-data codes.
    boost::asio::awaitable<std::optional<modbus::Answer>> ask(std::vector<std::uint8_t> selection, std::uint16_t start,
                                                              std::uint16_t count) {
        // The meter answers the read according to the last selection written, so nothing else may
        // be sent between the two. The write stands outside the try: a no-data code is accepted
        // for the read, while a refused write is an error.
        auto write_task = modbus::modbus_write_registers(connection, 0x0062, selection);
        co_await std::move(write_task);
        try {
            auto read_task = modbus::modbus_read_registers(connection, RegisterKind::Holding, start, count);
            co_return co_await std::move(read_task);
        } catch (const ModbusError& e) {
            if (!no_data_code(e)) throw;
        }
        co_return std::nullopt;
    }

    records::Reading reading_at(const DateTime& time) const {
        records::Reading reading;
        reading.device_id = device.id;
        reading.timestamp = time;
        reading.data_type = request.data_type;
        return reading;
    }

    boost::asio::awaitable<void> totals(std::size_t limit, const std::optional<DateTime>& from_time,
                                        const std::optional<DateTime>& to_time);
    boost::asio::awaitable<void> dated(const ArchiveKindInfo& kind, std::uint16_t count, std::size_t limit,
                                       const std::optional<DateTime>& from_time,
                                       const std::optional<DateTime>& to_time);
};

boost::asio::awaitable<void> Tv7Walk::totals(std::size_t limit, const std::optional<DateTime>& from_time,
                                             const std::optional<DateTime>& to_time) {
    std::size_t taken = 0;
    // The index is wider than the 16 bits sent, so going past 0xFFFF ends the loop instead of
    // wrapping to 0. The limit applies to records asked for, including those skipped as too early.
    for (std::uint32_t index = request.start_index.value_or(0); taken < limit && index <= 0xFFFF; ++index, ++taken) {
        if (cancel.is_cancelled()) {
            auto task = line("  Отменено пользователем");
            co_await std::move(task);
            co_return;
        }
        auto ask_task = ask(tv7::totals_request(static_cast<std::uint16_t>(index)), 0x0B34, 96);
        const auto answer = co_await std::move(ask_task);
        if (!answer) {
            auto task = line(fmt::format("  Запись #{}: нет данных (код ошибки)", index));
            co_await std::move(task);
            // An index without data ends this walk, unlike the dated one, which moves on to the
            // next time.
            co_return;
        }
        const Data d(answer->data);
        // 96 registers are 192 bytes. The size is tested first because record_time reads the
        // header without looking at the length.
        const auto time = d.size() >= 192 ? record_time(d) : std::nullopt;
        if (!time) {
            auto task = line(fmt::format("  Запись #{}: нет данных", index));
            co_await std::move(task);
            co_return;
        }
        if (from_time && *time < *from_time) continue;
        // Relies on times growing with the index: an early record is skipped, but the first one
        // past the end stops the walk.
        if (to_time && *time > *to_time) co_return;
        auto reading = reading_at(*time);
        std::vector<std::string> lines;
        decode_totals(d, reading.values, lines);
        auto task = record("  Запись итоги: " + hour_text(*time), std::move(lines), std::move(reading));
        if (!co_await std::move(task)) co_return;
    }
}

boost::asio::awaitable<void> Tv7Walk::dated(const ArchiveKindInfo& kind, std::uint16_t count, std::size_t limit,
                                            const std::optional<DateTime>& from_time,
                                            const std::optional<DateTime>& to_time) {
    using namespace std::chrono_literals;
    // Taken once, so the default end does not move while a long walk is running.
    const auto now = driver_now();
    // Used when no start is given: a day of hourly records, 30 days of daily ones, a year of
    // monthly ones. There is no entry for code 3, which the caller sends to totals.
    static constexpr std::array<std::chrono::hours, 3> part_window = {24h, 24h * 30, 24h * 365};
    // A month counts as 31 days, the longest it can be, so going back by the archive's record
    // count does not cut off its oldest months.
    static constexpr std::array<std::chrono::hours, 3> step = {1h, 24h, 24h * 31};
    const DateTime end = to_time.value_or(now);
    DateTime requested = from_time.value_or(now - part_window[kind.code]);
    // Never more steps than the archive holds records: without a lower bound an
    // hourly walk from 1970 would otherwise take the line for a day.
    requested = std::max(requested, steps_before(end, step[kind.code], count));
    // A record's time lies in the slot asked: one before the period's first slot, or past
    // its end, is unusable, and a run of them ends the walk.
    const DateTime earliest = steps_before(requested, step[kind.code], 1);
    WalkBound bound(request.data_type, request.from, utc_to_naive(end), request.walk);
    // Only records handed over count towards the limit. Empty slots do not, so over a sparse
    // archive it is the end time that stops the loop.
    while (requested <= end && read < limit) {
        if (cancel.is_cancelled()) {
            auto task = line("  Отменено пользователем");
            co_await std::move(task);
            co_return;
        }
        if (!bound.may_ask()) {
            auto task = line("  " + bound.end_line());
            co_await std::move(task);
            co_return;
        }
        // Reported after may_ask has agreed and before the request goes out, so a request that
        // then fails has been counted as well.
        bound.asked();
        auto ask_task = ask(tv7::dated_request(kind.code, requested), 0x0AB4, 103);
        const auto answer = co_await std::move(ask_task);
        // Without an answer the view is empty, so the size test below gives no time and the record
        // is not decoded.
        const Data d = answer ? Data(answer->data) : Data();
        const auto time = d.size() >= 206 ? record_time(d) : std::nullopt;
        bool handed = true;
        if (!answer) {
            auto task = line("  Нет данных за " + hour_text(requested) + " (код ошибки устройства)");
            handed = co_await std::move(task);
        } else if (!time) {
            auto task = line("  Нет данных за " + hour_text(requested));
            handed = co_await std::move(task);
        } else if (*time < earliest || end < *time) {
            bound.unusable();
            auto task = line("  Запись вне периода: " + hour_text(*time));
            handed = co_await std::move(task);
        } else {
            bound.usable();
            auto reading = reading_at(*time);
            std::vector<std::string> lines;
            if (decode_dated(d, reading.values, lines))
                reading.status = records::ReadingStatus::device_error(std::string(abnormal_text));
            auto task = record("  Запись: " + hour_text(*time), std::move(lines), std::move(reading));
            handed = co_await std::move(task);
        }
        if (!handed) co_return;
        // The step is taken from the time asked and not from the record's own time, so a meter
        // that keeps returning the same record cannot hold the walk in place.
        const auto next = advance(kind.code, requested);
        if (!next) co_return;
        requested = *next;
    }
}

}  // namespace

boost::asio::awaitable<DriverPollResult> tv7_walk_archive(modbus::DeviceConnection& connection,
                                                          const records::Device& device, ArchiveRequest request,
                                                          const async::CancellationToken& cancel, RangeOutput output) {
    // An unsupported type is refused before the first line is handed over and before the meter is
    // asked.
    const auto kind = archive_kind(request.data_type);
    if (!kind)
        throw ModbusError::io(modbus::IoKind::unsupported,
                              fmt::format("ТВ7: тип архива {} не поддерживается",
                                          records::poll_data_type_debug_name(request.data_type)));
    DriverPollResult result;
    // The walk refers to result, so it must be declared after it. request is a by-value parameter
    // and stays alive in the coroutine for as long as the walk needs it.
    Tv7Walk walk{connection, device, request, cancel, output, result};
    auto heading = walk.line(fmt::format("ТВ7: чтение {} архива", kind->text));
    if (!co_await std::move(heading)) co_return result;

    auto info_task = modbus::modbus_read_registers(connection, RegisterKind::Holding, 0x0A94, 19);
    // A block shorter than asked is refused by the read: it is never taken for an empty archive.
    auto info = co_await std::move(info_task);
    const Data block(info.data);
    // For the totals archive the count is at byte 30 and the current index at 32, within the 38
    // bytes read. The index is only logged and does not steer the walk.
    const std::uint16_t count = be_u16(block, kind->count_at);
    const std::uint16_t current = be_u16(block, kind->count_at + 2);
    auto sizes = walk.line(fmt::format("  Макс. записей: {}, текущий индекс: {}", count, current));
    if (!co_await std::move(sizes)) co_return result;
    if (count == 0) {
        auto task = walk.line("  Архив пуст");
        co_await std::move(task);
        co_return result;
    }
    // The archive's size caps the request: a count of 1440 with no limit given reads at most 500
    // records, and a limit of 0 reads none.
    const std::size_t limit = std::min<std::size_t>(count, request.max_records.value_or(500));
    const auto from_time = bound(request.from);
    const auto to_time = bound(request.to);
    // Code 3 is walked by index. The other three codes go by time, and the tables in dated have
    // entries just for them.
    if (kind->code == 3) {
        auto task = walk.totals(limit, from_time, to_time);
        co_await std::move(task);
    } else {
        auto task = walk.dated(*kind, count, limit, from_time, to_time);
        co_await std::move(task);
    }
    // Also reached after a cancelled walk, so the count of what was read up to then is still
    // reported.
    auto total = walk.line(fmt::format("  Прочитано записей: {}", walk.read));  // none when the receiver is gone
    co_await std::move(total);
    co_return result;
}

}  // namespace zav::driver
