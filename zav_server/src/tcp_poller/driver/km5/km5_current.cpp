// Current values of the KM-5 (commands 123 or 44, 95, 8) and of the KM-5M (command 16).
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/km5/km5.hpp"
#include "tcp_poller/driver/km5/km5_internal.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zav::driver {

using modbus::ModbusError;

namespace {

struct Field {
    std::size_t offset;
    const char* name;
    const char* unit;
};

// Four-byte floats packed from byte 5 of the answer on. In this block G1 is in т/ч, while the
// command-44 fallback stores G1 in м³/ч and the mass flow as G1_mass.
constexpr Field kCmd123[] = {
    {5, "G1", "т/ч"},     {9, "G2", "т/ч"},      {13, "G3", "т/ч"},    {17, "t1", "°C"},
    {21, "t2", "°C"},     {25, "tx", "°C"},      {29, "ta", "°C"},     {33, "P1", "атм"},
    {37, "P2", "атм"},    {41, "P3", "атм"},     {45, "W", "Гкал/ч"},  {49, "t2_pps", "°C"},
    {53, "tx_pps", "°C"}, {57, "t_inner", "°C"}, {61, "W2", "Гкал/ч"}, {65, "t_gvs", "°C"},
};

// at_least is the answer size from which the field is stored. It must not be below offset + 4,
// because the decoded value is dereferenced without a check. Pairs may share the larger bound: P1
// at 13 would fit in 17 bytes but waits for 21, so that it comes together with P2.
struct GroupField {
    std::size_t offset;
    const char* name;
    const char* unit;
    std::size_t at_least;
};

struct Group {
    std::uint8_t n;
    const char* label;
    std::vector<GroupField> fields;
};

// The order here is the order of the requests and of the stored values. The table is built on the
// first call and shared by later ones.
const std::vector<Group>& cmd44_groups() {
    static const std::vector<Group> groups{
        {5,
         "КМ-5: мгновенные G1 (cmd 44 N=5)",
         {{5, "G1", "м³/ч", 9},
          {9, "G1_mass", "т/ч", 13},
          {13, "P1", "атм", 21},
          {17, "P2", "атм", 21},
          {21, "t1", "°C", 29},
          {25, "t2", "°C", 29}}},
        {1, "КМ-5: мгновенное Q (cmd 44 N=1)", {{5, "Q", "Гкал", 9}}},
        {2, "КМ-5: мгновенное M1 (cmd 44 N=2)", {{5, "M1", "т", 9}}},
        {4, "КМ-5: время работы (cmd 44 N=4)", {{5, "Tp", "ч", 9}}},
    };
    return groups;
}

// The clock ends at byte 12, so the totals start at 13. Each bound is offset + 4, so a shorter
// answer still gives the totals that fit.
constexpr GroupField kCmd95[] = {
    {13, "M1", "т", 17},  {17, "M2", "т", 21},   {21, "V", "м³", 25}, {25, "V1", "м³", 29},
    {29, "V2", "м³", 33}, {33, "Q", "Гкал", 37}, {37, "Tp", "ч", 41},
};

// The mode byte is the index into this table, so the order must stay.
constexpr const char* kHvsModes[] = {"ЗИМА", "ЛЕТО1", "ЛЕТО2", "ЛЕТО3", "НЕТ ПОТОКА", "ОСТАНОВ ИНТЕГРАТОРОВ"};
constexpr const char* kEmptyPipeBits[] = {
    "пустая труба (текущее)",
    "пустая труба (прошлая секунда)",
    "датчик КМ-5 (антидребезг)",
    "датчик ППС (антидребезг)",
    "обнуление G1",
    "обнуление G2",
    "реверс G1",
    "реверс G2",
};
constexpr const char* kHwErrorBits[] = {
    "ток G1 < нормы", "ток G1 > нормы", "напряжение G1 > нормы", "неисправность термопреобразователей",
    "ток G2 < нормы", "ток G2 > нормы",
};

// Bit k selects texts[k], and bits past the table are ignored. With the empty-pipe table, 0x05
// gives the texts of bits 0 and 2 joined by a comma.
template <std::size_t N>
std::string bit_texts(std::uint8_t byte, const char* const (&texts)[N]) {
    std::vector<std::string> set;
    for (std::size_t bit = 0; bit < N; ++bit) {
        if (byte >> bit & 1) set.emplace_back(texts[bit]);
    }
    return set.empty() ? std::string("норма") : join(set, ", ");
}

struct Parameter {
    const char* name;
    const char* unit;
};

// The index is the parameter number sent in command 16, so entries cannot be reordered. Numbers 0
// to 6 are totals sent in two parts; from 7 on there is a single value.
constexpr Parameter kParameters[21] = {
    {"Q", "Гкал"},  {"M1", "т"},    {"M2", "т"},    {"M3", "т"},     {"V1", "м³"},   {"V2", "м³"},   {"Tp", "ч"},
    {"G1", "м³/ч"}, {"G2", "м³/ч"}, {"G3", "м³/ч"}, {"W", "Гкал/ч"}, {"t1", "°C"},   {"t2", "°C"},   {"t3", "°C"},
    {"P1", "атм"},  {"P2", "атм"},  {"P3", "атм"},  {"G1m", "т/ч"},  {"G2m", "т/ч"}, {"G3m", "т/ч"}, {"t4", "°C"},
};

// State of one poll. The member coroutines add to values and to the log through this object, so it
// must outlive them; km5_read_current keeps it in its own frame and awaits them there.
struct Poll {
    modbus::DeviceConnection& connection;
    Km5Address address;
    DriverPollResult result;
    std::vector<records::RegisterValue> values;

    // One request whose failure only leaves its values out.
    boost::asio::awaitable<std::optional<modbus::Bytes>> ask(std::uint8_t command, std::vector<std::uint8_t> data,
                                                             std::string label, std::size_t size) {
        // This is a plain function that returns the awaitable unstarted, so data and label are
        // moved on; references to them would dangle once the request runs.
        return km5::try_command(connection, address, command, std::move(data), std::move(label), size);
    }

    void add(const char* name, const char* unit, double value) { values.push_back(number_value(name, value, unit)); }

    boost::asio::awaitable<void> km5m_parameters() {
        for (std::uint8_t n = 0; n < 21; ++n) {
            const auto& p = kParameters[n];
            auto task = ask(16, {0x00, 0x00, n}, fmt::format("КМ-5М: {} контур {}", p.name, 0), 32);
            const auto a = co_await std::move(task);
            // The size test comes first because bytes 5 and 7 are read next. An answer that echoes
            // another parameter number is skipped, so its value cannot land under the wrong name.
            if (!a || a->size() < 8 || (*a)[5] != 0 || (*a)[7] != n) continue;
            if (n <= 6) {
                // Totals are kept as a large part and a small part; each is widened
                // before the addition so that the small part's digits are not lost.
                const auto big = km5::f32_at(*a, 8);
                const auto small = km5::f32_at(*a, 12);
                // Both parts are needed: 100 and 0.25 give 100.25, while a total with one part
                // missing is left out.
                if (big && small) add(p.name, p.unit, *big + *small);
            } else if (const auto v = km5::f32_at(*a, 8)) {
                add(p.name, p.unit, *v);
            }
        }
        result.log_lines.push_back("  Мгновенные (КМ-5М cmd 16): " + km5::last_summary(values, 6, 6));
    }

    boost::asio::awaitable<void> km5_values() {
        // Command 123 brings the instantaneous values in one answer. If it fails, the command-44
        // groups are asked one by one, and a failed group costs just its own values. Totals and
        // status are requested in both cases.
        auto block_task = ask(123, {}, "КМ-5: мгновенные значения (cmd 123)", 72);
        if (const auto a = co_await std::move(block_task)) {
            for (const auto& f : kCmd123) {
                if (const auto v = km5::f32_at(*a, f.offset)) add(f.name, f.unit, *v);
            }
            result.log_lines.push_back("  Мгновенные (cmd 123): " + km5::last_summary(values, 16, 6));
        } else {
            for (const auto& g : cmd44_groups()) {
                auto task = ask(44, {g.n}, g.label, 32);
                const auto a = co_await std::move(task);
                if (!a) continue;
                for (const auto& f : g.fields) {
                    // A 20-byte answer to N=5 gives G1 and G1_mass but neither pressure, since
                    // both need 21.
                    if (a->size() >= f.at_least) add(f.name, f.unit, *km5::f32_at(*a, f.offset));
                }
            }
            result.log_lines.push_back("  Мгновенные (cmd 44): " + km5::last_summary(values, 6, 6));
        }

        auto totals_task = ask(95, {}, "КМ-5: интеграторы (cmd 95)", 72);
        // The clock is read up to byte 12, so 13 bytes are the minimum for the indexing below.
        if (const auto a = co_await std::move(totals_task); a && a->size() >= 13) {
            const auto& b = *a;
            // The device clock goes to the log, not into the reading, whose time comes from
            // driver_now(). A clock that does not convert costs this line, and the totals are
            // still read.
            if (const auto clock = km5::record_time(b[6], b[7], b[8], b[10], b[11], b[12])) {
                result.log_lines.push_back("  Дата/время прибора: " + naive_format(*clock, "%d.%m.%Y %H:%M:%S"));
            }
            for (const auto& f : kCmd95) {
                if (b.size() >= f.at_least) add(f.name, f.unit, *km5::f32_at(b, f.offset));
            }
            result.log_lines.push_back("  Интеграторы (cmd 95): " + km5::last_summary(values, 7, 4));
        }

        auto status_task = ask(8, {}, "КМ-5: байты состояния (cmd 8)", 32);
        if (const auto a = co_await std::move(status_task); a && a->size() >= 9) {
            const auto& b = *a;
            const std::string mode = b[5] < std::size(kHvsModes) ? kHvsModes[b[5]] : "неизвестно";
            values.push_back(code_value("hvs_mode", b[5], mode));
            values.push_back(code_value("empty_pipe_flags", b[6], bit_texts(b[6], kEmptyPipeBits)));
            // Texts exist for bits 0 to 5, while the stored value keeps the full byte. For 0x09
            // the text names the low G1 current and the faulty temperature sensors.
            values.push_back(code_value("hw_error_flags", b[7], bit_texts(b[7] & 0x3F, kHwErrorBits)));
            result.log_lines.push_back(
                fmt::format("  Состояние: ГВС={}, труба={}, ошибки={}", mode, hex_byte(b[6]), hex_byte(b[7])));
        }
    }
};

}  // namespace

boost::asio::awaitable<DriverPollResult> km5_read_current(modbus::DeviceConnection& connection,
                                                          const records::Device& device) {
    Poll poll{connection, km5_address(device), {}, {}};
    // This request comes first because its result chooses the command set. It receives the same
    // value and log lists, so what it adds precedes the measured values.
    auto version_task = km5_read_version(connection, poll.address, poll.values, poll.result.log_lines);
    const bool km5m = co_await std::move(version_task);
    if (km5m) {
        auto task = poll.km5m_parameters();
        co_await std::move(task);
    } else {
        auto task = poll.km5_values();
        co_await std::move(task);
    }
    records::Reading reading;
    reading.device_id = device.id;
    reading.timestamp = driver_now();
    reading.data_type = records::PollDataType::Current;
    for (const auto& v : poll.values) {
        // A nonzero hardware-error byte becomes the status of the whole reading, with its texts as
        // the message. The scan has to run before the values are moved out below.
        if (v.name == "hw_error_flags" && (v.value != 0 || std::isnan(v.value))) {
            reading.status = records::ReadingStatus::device_error(v.text_value.value_or(""));
            break;
        }
    }
    reading.values = std::move(poll.values);
    poll.result.readings.push_back(std::move(reading));
    // result is a member of poll, so without the explicit move it would be copied.
    co_return std::move(poll.result);
}

}  // namespace zav::driver
