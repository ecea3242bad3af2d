#pragma once
// Devices from an XML spreadsheet (SpreadsheetML, plain XML text) whose first row holds
// the Russian column headings; every further row becomes one new device marked with the
// import source "Лискорд".
//
//     auto [devices, errors] = xls_import::import_xls(file_bytes);   // throws XlsImportError
//     DeviceBatches batches(file_bytes);                               // the same, a batch at a time
//     for (auto b = batches.next(1000, 4 << 20); !b.empty(); b = batches.next(1000, 4 << 20)) ...
//                                                                      // b.devices, b.rows
//
// The file is read by a streaming XML reader (xml_reader.hpp, expat underneath) that pauses
// at the end of each row: what is held at once is the row being read, the parser's state and
// one part of the file, never a tree of the file. The reading is expat's and strict: a file
// that is not well-formed XML anywhere is refused. Encodings are UTF-8, UTF-16, ISO-8859-1,
// US-ASCII and windows-1251; no entity declaration is accepted and nothing outside the file
// is read; elements nest at most 1,000 deep.

#include "error/error.hpp"
#include "records/device.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::xls_import {

// The 422 text: "Ошибка парсинга XML: {reason} (строка {line}, столбец {column})" (the reason
// expat's, or "индекс ячейки ... вне пределов 1..16384" at the cell's start tag), "Worksheet
// не найден в файле" or "Заголовки не найдены в первой строке".
class XlsImportError : public zav::Error {
public:
    using zav::Error::Error;
};

// The largest column a cell "Index" may name (the width of a sheet).
inline constexpr std::uint64_t kMaxCellIndex = 16384;

// Column heading -> row key, 93 pairs.
extern const std::array<std::pair<std::string_view, std::string_view>, 93> XLS_HEADERS;
// Row keys removed before a device is built.
extern const std::array<std::string_view, 33> XLS_DROPPED_KEYS;
// Model text -> device type.
extern const std::array<std::pair<std::string_view, records::DeviceType::Model>, 15> XLS_DEVICE_MODELS;

// A cell that holds text, at its column position (0-based).
struct SheetCell {
    std::size_t column = 0;
    std::string text;
    bool operator==(const SheetCell&) const = default;
};

// One row: only the cells that hold text, by increasing column; every other position is
// empty. A row costs what its cells hold, however far out a cell "Index" places them.
using SheetRow = std::vector<SheetCell>;

// The rows of the first worksheet's tables, read one at a time from the file's bytes (which
// must outlive the reader): what is held at once is the row being read and the names of the
// open elements, whatever the size of the file.
class SheetRows {
public:
    explicit SheetRows(std::string_view bytes);
    SheetRows(SheetRows&&) noexcept;
    SheetRows& operator=(SheetRows&&) noexcept;
    ~SheetRows();

    // The next row in document order; nullopt once the first worksheet, or the document, has
    // ended. Throws XlsImportError (XML fault, cell index out of 1..16384).
    std::optional<SheetRow> next();
    // The number a spreadsheet program shows for the row next() gave last (the first row is
    // 1): one more than the row before, whether that gave a row or was a self-closing "Row",
    // or the row's own "Index" when that lies beyond.
    std::uint64_t number() const noexcept;
    // Reads the rest of the document, checking it; throws XlsImportError for a fault, or
    // "Worksheet не найден в файле" when it held no worksheet.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// All rows at once (SheetRows to the end, then finish()).
std::vector<SheetRow> read_sheet(std::string_view bytes);

// Row key -> trimmed text (nullopt when the cell is empty or blank).
using XlsRow = std::map<std::string, std::optional<std::string>>;

// One device from a mapped row (its metadata's texts moved out of it), with a fresh id and one
// reading of the clock.
records::Device device_from_row(XlsRow row);

// The devices of consecutive data rows, with the sheet's number of the row each comes from.
struct DeviceBatch {
    std::vector<records::Device> devices;
    std::vector<std::uint64_t> rows;  // SheetRows::number of each device's row
    bool empty() const noexcept { return devices.empty(); }
};

struct XlsImport {
    std::vector<records::Device> devices;
    std::vector<std::string> errors;  // per-row failures; no step fails for one row
};

// The conversion a batch of devices at a time, for files whose devices are not held at
// once. The constructor reads the whole file once and throws every XlsImportError that
// import_xls throws, so that a file refused anywhere is refused before any device is made;
// then next() converts the data rows in order.
class DeviceBatches {
public:
    // The file's bytes must outlive the object.
    explicit DeviceBatches(std::string_view bytes);

    // The number of data rows, each of which gives one device.
    std::size_t rows() const noexcept { return data_rows_; }
    // The devices of the next rows: at most `max_devices`, and no further row once the text
    // they hold reaches `max_bytes` (counted as in kBytesPerValue); empty after the last row.
    DeviceBatch next(std::size_t max_devices, std::size_t max_bytes);

    // The bytes counted for each value a device takes and for each device, beside its texts:
    // about what they cost in a device and in its stored document.
    static constexpr std::size_t kBytesPerValue = 64;
    static constexpr std::size_t kBytesPerDevice = 512;

private:
    struct Columns;
    SheetRows rows_;
    std::shared_ptr<Columns> columns_;
    std::size_t data_rows_ = 0;
};

// The whole conversion at once; touches no database.
XlsImport import_xls(std::string_view bytes);

}  // namespace zav::xls_import
