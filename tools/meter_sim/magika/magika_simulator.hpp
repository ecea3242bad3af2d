#pragma once
// The Magika heat meter behind its gateway: identification and value registers, flow
// channels selected through 0x0259 (0x025A..0x0265 show the selected one), and the
// archives driven through the command register 0x03E9 and read through the data window
// from 0x03EA.
//
// Commands at 0x03E9 (function 6): 30/20 show the hourly/daily template in the window,
// 6/2 show the next hourly/daily record, 8/4 end the archive reading; the search
// (function 16, three registers: 00, 31 or 21, day, month, year − 2000, hour) moves the
// position to the first record at or after that hour. Past the last record the window
// is all zeros. Records are kept as values in template order and encoded from the
// template when shown; in workaround mode the firmware's faults are played: pM and uM
// exchanged, and the bytes of every word past byte 512 swapped.

#include "simulator.hpp"

#include <string>
#include <variant>
#include <vector>

namespace zav::meter_sim {

class MagikaSimulator : public ModbusSimulator {
public:
    explicit MagikaSimulator(std::uint8_t address = 1);

    struct Channel {
        std::uint16_t type = 0;
        std::string serial;
        std::uint16_t diameter = 0;
        float flow_max = 0;
        float flow_min = 0;
    };
    // Channel k is channels[k − 1]; selecting another one makes its reads fail (exception 2).
    std::vector<Channel> channels;

    // One field's value: a number, or the text of a text field.
    using FieldValue = std::variant<double, std::string>;
    using Record = std::vector<FieldValue>;  // in template order
    struct Archive {
        std::string template_text;
        std::vector<Record> records;
    };
    Archive hourly;
    Archive daily;
    bool workaround = false;

    void set_version(std::uint8_t major, std::uint8_t minor);
    // The system count at 0x0034 (`count`, may differ from the words given) and the
    // descriptor words from 0x000B.
    void set_systems(std::uint16_t count, const std::vector<std::uint16_t>& descriptors);
    // The model answer at 0x0322: a length byte, then the text (16 bytes in all).
    void set_model(const std::string& text);
    void set_float(std::uint16_t address, float value);

    // Every value written to the command register (a search shows as 31 or 21), in order.
    std::vector<std::uint16_t> commands() const;
    // The bytes of a record as the window shows it, `bytes` long.
    Bytes encode(const Archive& archive, const Record& record, std::size_t bytes) const;

protected:
    ReadResult read_holding(std::uint16_t start, std::uint16_t count) override;
    std::optional<std::uint8_t> write_registers(std::uint16_t start, std::uint16_t count,
                                                std::span<const std::uint8_t> data) override;

private:
    Archive& archive_of(std::uint16_t command);

    std::uint16_t selected_ = 0;
    Bytes window_;
    std::size_t hourly_position_ = 0;
    std::size_t daily_position_ = 0;
    std::vector<std::uint16_t> commands_;
};

}  // namespace zav::meter_sim
