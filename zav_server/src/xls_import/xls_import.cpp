#include "xls_import/xls_import.hpp"

#include "records/text_limit.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "xls_import/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace zav::xls_import {

using records::DeviceType;

namespace {

constexpr std::string_view kImportSource = "Лискорд";

// The part of an element or attribute name after its first ":", or the whole name.
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's "Index" (the first attribute "Index" or "ss:Index") with its number, which
// stops growing once it passes `cap`; nullopt when there is none or it is no unsigned decimal
// number (a leading "+" allowed).
std::optional<std::pair<std::string_view, std::uint64_t>> index_attribute(std::span<const XmlAttribute> attributes,
                                                                          std::uint64_t cap) {
    const auto index = std::find_if(attributes.begin(), attributes.end(),
                                    [](const XmlAttribute& a) { return a.name == "Index" || a.name == "ss:Index"; });
    if (index == attributes.end()) return std::nullopt;
    std::string_view digits = index->value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char c : digits) {
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (number > cap) break;
    }
    return std::pair{index->value, number};
}

// The cell's "Index": the 0-based target, nullopt when there is none or it is no number; a
// number outside 1..16384 is refused.
std::optional<std::size_t> cell_target(std::span<const XmlAttribute> attributes) {
    const auto index = index_attribute(attributes, kMaxCellIndex);
    if (!index) return std::nullopt;
    if (index->second < 1 || index->second > kMaxCellIndex) {
        throw XmlContentError(
            fmt::format("индекс ячейки {} вне пределов 1..{}", zav::text::debug_quoted(index->first), kMaxCellIndex));
    }
    return static_cast<std::size_t>(index->second - 1);
}

// The number a spreadsheet program shows for the row that starts after row `previous`: its
// "Index" when that lies beyond `previous` (a program that leaves out empty rows names the
// next one so), else the next number.
std::uint64_t next_row_number(std::span<const XmlAttribute> attributes, std::uint64_t previous) {
    const auto index = index_attribute(attributes, std::numeric_limits<std::uint32_t>::max());
    return index && index->second > previous ? index->second : previous + 1;
}

// The reading state, moved by element starts and ends and text in document order. A row is
// handed on when it ends (the reader pauses there); nothing else of the file is kept. Once
// the first worksheet has ended, every event is passed over.
struct SheetReader final : XmlHandler {
    bool worksheet_seen = false;
    bool reading = true;     // until the end of the first worksheet
    bool row_ready = false;  // a row has ended and lies in `row`
    std::size_t depth = 0;   // of the element being read
    std::size_t worksheet_depth = 0;
    bool table_open = false;
    bool row_open = false;
    bool cell_open = false;
    bool data_open = false;
    bool cell_has_data = false;
    std::size_t cell_position = 0;
    SheetRow row;
    std::size_t row_length = 0;    // the next position of the row; empty cells are counted, not kept
    std::uint64_t row_number = 0;  // the sheet's number of the row being read, or of the last one
    std::string buffer;
    const XmlReader* reader = nullptr;  // the reader calling, for the size of a text before it is read

    void start(std::string_view name, std::span<const XmlAttribute> attributes) override {
        if (!reading) return;
        ++depth;
        name = local_name(name);
        if (name == "Worksheet") {
            if (!worksheet_seen) {
                worksheet_seen = true;
                worksheet_depth = depth;
            }
        } else if (name == "Table") {
            if (worksheet_seen) table_open = true;
        } else if (name == "Row") {
            if (table_open) {
                row.clear();
                row_length = 0;
                row_number = next_row_number(attributes, row_number);
                row_open = true;
            }
        } else if (name == "Cell") {
            if (row_open) {
                cell_position = cell_target(attributes).value_or(row_length);
                cell_open = true;
                cell_has_data = false;
            }
        } else if (name == "Data") {
            if (cell_open) {
                buffer.clear();
                cell_has_data = true;
                data_open = true;
            }
        }
    }

    // A self-closing element: a cell counts (an empty cell at its place), and a row takes its
    // number (but gives no row).
    void empty(std::string_view name, std::span<const XmlAttribute> attributes) override {
        if (!reading) return;
        name = local_name(name);
        if (name == "Row" && table_open && !row_open) row_number = next_row_number(attributes, row_number);
        if (name != "Cell" || !row_open) return;
        cell_position = cell_target(attributes).value_or(row_length);
        cell_has_data = false;
        close_cell();
    }

    // The cell takes its target position, or the next one when the target lies behind it;
    // the positions it passes over stay empty.
    void close_cell() {
        const std::size_t position = std::max(cell_position, row_length);
        if (cell_has_data && !buffer.empty()) {
            row.push_back(SheetCell{position, std::move(buffer)});  // a large text is not copied
            buffer.clear();
        }
        row_length = position + 1;
    }

    // A pause when a row has ended or the reading has.
    bool end(std::string_view name) override {
        if (!reading) return false;
        const std::size_t level = depth--;
        name = local_name(name);
        if (name == "Worksheet") {
            if (level == worksheet_depth) {
                reading = false;
                return true;
            }
        } else if (name == "Table") {
            table_open = false;
        } else if (name == "Row") {
            if (row_open) {
                row_open = false;
                row_ready = true;
                return true;
            }
        } else if (name == "Cell") {
            if (cell_open) {
                close_cell();
                cell_open = false;
            }
        } else if (name == "Data") {
            data_open = false;
        }
        return false;
    }

    // The text of a cell takes its room at once (as much as its source in the document, which
    // a UTF-8 document decodes to no more bytes), instead of doubling as its pieces come: a
    // large cell then costs its size, not up to three times that while it grows.
    void text(std::string_view text) override {
        if (!reading || !data_open) return;
        if (buffer.empty() && reader != nullptr) buffer.reserve(reader->text_source().size());
        buffer += text;
    }
};

const std::string* value_of(const XlsRow& row, std::string_view key) {
    const auto it = row.find(std::string(key));
    if (it == row.end() || !it->second) return nullptr;
    return &*it->second;
}

// Decimal digits with an optional "+", at most `max`; anything else is nullopt.
std::optional<std::uint32_t> small_number(const std::string* text, std::uint32_t max) {
    if (text == nullptr) return std::nullopt;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (number > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

// The serial text: the value of `device_number` unless it is "0".
const std::string* serial_of(const XlsRow& row) {
    const std::string* number = value_of(row, "device_number");
    return number && *number == "0" ? nullptr : number;
}

// The pieces of a device's name, "{model} #{serial}", "?" standing for a missing serial.
std::array<std::string_view, 3> name_pieces(std::string_view model, const std::string* serial) {
    return {model, " #", serial ? std::string_view(*serial) : std::string_view("?")};
}

// The text of `pieces` joined.
std::string joined(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (const std::string_view piece : pieces) text += piece;
    return text;
}

std::string name_of(std::string_view model, const std::string* serial) { return joined(name_pieces(model, serial)); }

// The characters of `pieces` joined when they are more than `most` (records::characters_past
// without joining them: a large cell is not copied to be measured).
std::optional<std::size_t> characters_past(std::span<const std::string_view> pieces, std::size_t most) {
    std::size_t bytes = 0;
    for (const std::string_view piece : pieces) bytes += piece.size();
    if (bytes <= most) return std::nullopt;
    std::size_t characters = 0;
    for (const std::string_view piece : pieces) characters += zav::text::utf8_code_points(piece);
    if (characters <= most) return std::nullopt;
    return characters;
}

// The keys whose values make the location: the address parts present, or else the address.
std::vector<std::string_view> location_keys(const XlsRow& row) {
    std::vector<std::string_view> keys;
    for (const std::string_view key : {"city", "street", "house_number"}) {
        if (value_of(row, key)) keys.push_back(key);
    }
    if (keys.empty()) {
        if (value_of(row, "address")) keys.push_back("address");
        return keys;
    }
    if (value_of(row, "apartment")) keys.push_back("apartment");
    return keys;
}

// The pieces of the location: city, street and house joined with ", ", then ", кв. " and the
// apartment; or the address; none without any of them.
std::vector<std::string_view> location_pieces(const XlsRow& row) {
    std::vector<std::string_view> pieces;
    for (const auto key : location_keys(row)) {
        if (key == "apartment") {
            pieces.push_back(", кв. ");
        } else if (!pieces.empty()) {
            pieces.push_back(", ");
        }
        pieces.push_back(*value_of(row, key));
    }
    return pieces;
}

std::optional<std::string> location_of(const XlsRow& row) {
    const auto pieces = location_pieces(row);
    if (pieces.empty()) return std::nullopt;
    return joined(pieces);
}

bool is_device_field_key(std::string_view key) {
    static constexpr std::string_view keys[] = {"name",       "device_number", "connection_type",
                                                "ip_address", "port",          "network_address",
                                                "city",       "street",        "house_number",
                                                "apartment",  "device_status"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

}  // namespace

struct SheetRows::State {
    explicit State(std::string_view bytes) : xml(bytes, sheet) { sheet.reader = &xml; }
    SheetReader sheet;
    XmlReader xml;
};

SheetRows::SheetRows(std::string_view bytes) : state_(std::make_unique<State>(bytes)) {}
SheetRows::SheetRows(SheetRows&&) noexcept = default;
SheetRows& SheetRows::operator=(SheetRows&&) noexcept = default;
SheetRows::~SheetRows() = default;

std::optional<SheetRow> SheetRows::next() {
    auto& [sheet, xml] = *state_;
    while (sheet.reading) {
        if (!xml.read()) {
            sheet.reading = false;  // the document has ended
            break;
        }
        if (sheet.row_ready) {
            sheet.row_ready = false;
            return std::move(sheet.row);
        }
    }
    return std::nullopt;
}

std::uint64_t SheetRows::number() const noexcept { return state_->sheet.row_number; }

void SheetRows::finish() {
    while (next()) {
    }
    while (state_->xml.read()) {
    }
    if (!state_->sheet.worksheet_seen) throw XlsImportError("Worksheet не найден в файле");
}

std::vector<SheetRow> read_sheet(std::string_view bytes) {
    SheetRows reader(bytes);
    std::vector<SheetRow> rows;
    while (auto row = reader.next()) rows.push_back(std::move(*row));
    reader.finish();
    return rows;
}

records::Device device_from_row(XlsRow row) {
    records::Device d;
    const std::string* name = value_of(row, "name");
    const std::string model = name ? *name : std::string("Unknown");
    d.device_type = DeviceType::custom(model);
    for (const auto& [text, type] : XLS_DEVICE_MODELS) {
        if (text == model) d.device_type = type;
    }
    const std::string* number = serial_of(row);
    d.name = name_of(model, number);
    if (number) d.serial_number = *number;
    d.resource_type = records::ResourceType::Heating;

    const std::string* connection_type = value_of(row, "connection_type");
    const auto port = static_cast<std::uint16_t>(small_number(value_of(row, "port"), 65535).value_or(0));
    if (connection_type && *connection_type == "Прозрачный TCP-сервер") {
        const std::string* host = value_of(row, "ip_address");
        d.connection = records::ClientConnection{host ? *host : std::string(), port};
    } else {
        d.connection = records::ServerConnection{port};
    }
    d.modbus_address = static_cast<std::uint8_t>(small_number(value_of(row, "network_address"), 255).value_or(1));

    d.location = location_of(row);

    const std::string* status = value_of(row, "device_status");
    d.enabled = !(status && (*status == "В ремонте" || *status == "На поверке" || *status == "Демонтирован"));

    // The metadata's texts are moved out of the row (the device's own fields are short texts,
    // copied above): a large cell is not held twice.
    while (!row.empty()) {
        auto entry = row.extract(row.begin());
        auto& key = entry.key();
        auto& value = entry.mapped();
        if (!value || is_device_field_key(key) || key == "import_source") continue;
        d.metadata.emplace_back(std::move(key), std::move(*value));
    }
    d.metadata.emplace_back("import_source", std::string(kImportSource));

    d.id = Uuid::new_v4();
    d.created_at = DateTime::now();
    d.updated_at = d.created_at;
    return d;
}

struct DeviceBatches::Columns {
    struct Column {
        std::size_t position;
        std::string key;
        std::string_view known_heading;  // of XLS_HEADERS; empty when the heading is the key itself
        std::string_view heading() const { return known_heading.empty() ? std::string_view(key) : known_heading; }
    };
    // Every column that is read, by increasing position.
    std::vector<Column> columns;

    // The columns of the heading row: only the last column of a key is read (its cell replaces
    // those of earlier columns, even when it is empty), and never a dropped key's column.
    // Data rows are then read cell by cell against these columns, so a row costs what it
    // holds, not the width of the sheet.
    // The headings' texts are moved into the columns, never copied.
    explicit Columns(SheetRow headings) {
        static const std::unordered_map<std::string_view, std::string_view> heading_keys(XLS_HEADERS.begin(),
                                                                                         XLS_HEADERS.end());
        static const std::unordered_set<std::string_view> dropped(XLS_DROPPED_KEYS.begin(), XLS_DROPPED_KEYS.end());
        columns.reserve(headings.size());
        for (auto& [position, text] : headings) {
            const auto known = heading_keys.find(text);
            if (known != heading_keys.end()) {
                columns.push_back({position, std::string(known->second), known->first});
            } else {
                columns.push_back({position, std::move(text), {}});
            }
        }
        std::unordered_map<std::string_view, std::size_t> last_column;
        for (const auto& column : columns) last_column[column.key] = column.position;
        std::erase_if(columns, [&](const Column& column) {
            return dropped.contains(column.key) || last_column.at(column.key) != column.position;
        });
    }

    const Column* at(std::size_t position) const {
        const auto it = std::lower_bound(columns.begin(), columns.end(), position,
                                         [](const Column& column, std::size_t p) { return column.position < p; });
        return it != columns.end() && it->position == position ? &*it : nullptr;
    }
    const Column* of_key(std::string_view key) const {
        const auto it = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.key == key; });
        return it != columns.end() ? &*it : nullptr;
    }

    // The row of these cells (their texts moved into it); `bytes` grows by what it holds,
    // counted as in kBytesPerValue. Keys without a value are left out.
    XlsRow row_of(SheetRow& cells, std::size_t& bytes) const {
        XlsRow row;
        for (auto& [position, text] : cells) {
            const Column* column = at(position);
            if (column == nullptr) continue;
            const auto value = zav::text::trim_white_space(text);
            if (value.empty()) continue;
            bytes += column->key.size() + value.size() + kBytesPerValue;
            // A text without white space around it is moved, not copied.
            row.emplace(column->key, value.size() == text.size() ? std::move(text) : std::string(value));
        }
        return row;
    }

    // Refuses a data row whose device would carry a text past the limit the routes set for it
    // (records/text_limit.hpp), naming the sheet's row and the columns the text comes from.
    // The texts are measured in their pieces, never joined: a large cell is not copied.
    void check_texts(const XlsRow& row, std::uint64_t number) const {
        const std::string* model = value_of(row, "name");
        const std::string* serial = serial_of(row);
        std::vector<std::string_view> name_keys{"name"};
        if (serial) name_keys.push_back("device_number");
        if (serial) {
            const std::array<std::string_view, 1> pieces{*serial};
            check(number, "серийный номер", pieces, records::short_text_chars, {"device_number"});
        }
        check(number, "название прибора", name_pieces(model ? std::string_view(*model) : "Unknown", serial),
              records::short_text_chars, name_keys);
        const auto location = location_pieces(row);
        if (!location.empty()) check(number, "местоположение", location, records::long_text_chars, location_keys(row));
    }

    void check(std::uint64_t number, std::string_view what, std::span<const std::string_view> pieces, std::size_t most,
               const std::vector<std::string_view>& keys) const {
        const auto characters = characters_past(pieces, most);
        if (!characters) return;
        std::string sources;
        for (const auto key : keys) {
            const Column* column = of_key(key);
            if (column == nullptr) continue;
            if (!sources.empty()) sources += ", ";
            sources += fmt::format("столбец {} «{}»", column->position + 1, column->heading());
        }
        throw XlsImportError(fmt::format("Строка {}: {} длиной {} символов, допустимо не более {} ({})", number, what,
                                         *characters, most, sources));
    }
};

DeviceBatches::DeviceBatches(std::string_view bytes) : rows_(bytes) {
    // The check: the whole file is read once, each data row held only while it is checked, so
    // that a fault anywhere in it refuses the file before any device is made.
    {
        SheetRows check(bytes);
        if (auto headings = check.next()) columns_ = std::make_shared<Columns>(std::move(*headings));
        while (auto cells = check.next()) {
            ++data_rows_;
            if (!columns_ || columns_->columns.empty()) continue;
            std::size_t bytes_held = 0;
            columns_->check_texts(columns_->row_of(*cells, bytes_held), check.number());
        }
        check.finish();
    }
    if (!columns_ || columns_->columns.empty()) throw XlsImportError("Заголовки не найдены в первой строке");
    rows_.next();  // the heading row
}

DeviceBatch DeviceBatches::next(std::size_t max_devices, std::size_t max_bytes) {
    DeviceBatch batch;
    std::size_t bytes = 0;
    while (batch.devices.size() < max_devices && bytes < max_bytes) {
        auto cells = rows_.next();
        if (!cells) break;
        auto row = columns_->row_of(*cells, bytes);
        bytes += kBytesPerDevice;
        batch.devices.push_back(device_from_row(std::move(row)));
        batch.rows.push_back(rows_.number());
    }
    return batch;
}

XlsImport import_xls(std::string_view bytes) {
    DeviceBatches batches(bytes);
    XlsImport result;
    result.devices.reserve(batches.rows());
    for (;;) {
        auto batch = batches.next(std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max());
        if (batch.empty()) break;
        std::move(batch.devices.begin(), batch.devices.end(), std::back_inserter(result.devices));
    }
    return result;
}

}  // namespace zav::xls_import
