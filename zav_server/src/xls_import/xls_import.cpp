#include "xls_import/xls_import.hpp"

#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zav::xls_import {

using records::DeviceType;

const std::array<std::pair<std::string_view, std::string_view>, 93> XLS_HEADERS{{
    {"A", "marker"},
    {"№ прибора", "device_number"},
    {"Тип", "type"},
    {"Наименование", "name"},
    {"Модиф.", "modification"},
    {"Буквен. №", "letter_number"},
    {"Установлен", "installed"},
    {"Демонтирован", "dismounted"},
    {"Последнее подключение", "last_connection"},
    {"Последнее отключение", "last_disconnection"},
    {"Суточный архив", "daily_archive"},
    {"Версия", "version"},
    {"Сх. зима", "scheme_winter"},
    {"Сх. лето", "scheme_summer"},
    {"ТС", "heat_systems"},
    {"ТР1", "tr1"},
    {"ТР2", "tr2"},
    {"ТР3", "tr3"},
    {"Тип подключения", "connection_type"},
    {"IP-адрес", "ip_address"},
    {"Порт", "port"},
    {"GSM-номер", "gsm_number"},
    {"Зв.", "call"},
    {"Сет. адрес", "network_address"},
    {"Потребитель", "consumer"},
    {"Адрес", "address"},
    {"Населенный пункт", "city"},
    {"Улица", "street"},
    {"№ дома", "house_number"},
    {"кв.", "apartment"},
    {"Ввод №", "input_number"},
    {"№ договора", "contract_number"},
    {"Код клиента", "client_code"},
    {"Примечание", "note"},
    {"Обслуживающая организация", "service_organization"},
    {"Техник", "technician"},
    {"Специализация", "specialization"},
    {"Тип объекта", "object_type"},
    {"№ папки", "folder_number"},
    {"№ камеры", "chamber_number"},
    {"К.У.", "commissioning"},
    {"Дата К.У.", "commissioning_date"},
    {"Район", "district"},
    {"Терр. участок", "territory"},
    {"Схема присоед.", "connection_scheme"},
    {"Поставщик услуги", "service_provider"},
    {"Температ. график", "temperature_schedule"},
    {"Контактные лица", "contact_persons"},
    {"Ответственные лица", "responsible_persons"},
    {"Отчет зима", "report_winter"},
    {"Отчет лето", "report_summer"},
    {"Устройство связи", "communication_device"},
    {"Мод. DTU", "dtu_model"},
    {"ПО DTU", "dtu_software"},
    {"Апп. вер. DTU", "dtu_hardware_version"},
    {"Сер №/IMEI DTU", "dtu_serial_imei"},
    {"Состояние DTU", "dtu_status"},
    {"Примечание DTU", "dtu_note"},
    {"Послед. поверка", "last_verification"},
    {"След. поверка", "next_verification"},
    {"Состояние прибора", "device_status"},
    {"Тех. примечание", "tech_note"},
    {"Периодичность опроса", "polling_frequency"},
    {"Ч.А.", "hourly_archive"},
    {"Протокол обмена", "exchange_protocol"},
    {"Web-просмотр", "web_view"},
    {"Статус код", "status_code"},
    {"Предупреждения", "warnings"},
    {"Вкл. текущие", "current_enabled"},
    {"Частота текущих", "current_frequency"},
    {"Контроль t1", "control_t1"},
    {"Мин t1", "min_t1"},
    {"Макс t1", "max_t1"},
    {"Контроль t2", "control_t2"},
    {"Мин t2", "min_t2"},
    {"Макс t2", "max_t2"},
    {"Контроль P1", "control_p1"},
    {"Мин P1", "min_p1"},
    {"Макс P1", "max_p1"},
    {"Контроль P2", "control_p2"},
    {"Мин P2", "min_p2"},
    {"Макс P2", "max_p2"},
    {"Время замера текущих", "current_measurement_time"},
    {"Текущ t1", "current_t1"},
    {"Текущ t2", "current_t2"},
    {"Текущ P1", "current_p1"},
    {"Текущ P2", "current_p2"},
    {"Текущ расх 1", "current_flow_1"},
    {"Текущ расх 2", "current_flow_2"},
    {"Скан-док.", "scan_doc"},
    {"Уставки", "setpoints"},
    {"Последние уставки", "last_setpoints"},
    {"Уставки одобрены", "setpoints_approved"},
}};

const std::array<std::string_view, 33> XLS_DROPPED_KEYS{"marker",
                                                        "modification",
                                                        "letter_number",
                                                        "client_code",
                                                        "folder_number",
                                                        "chamber_number",
                                                        "current_enabled",
                                                        "scan_doc",
                                                        "setpoints",
                                                        "last_setpoints",
                                                        "setpoints_approved",
                                                        "tr1",
                                                        "tr2",
                                                        "tr3",
                                                        "web_view",
                                                        "control_t1",
                                                        "min_t1",
                                                        "max_t1",
                                                        "control_t2",
                                                        "min_t2",
                                                        "max_t2",
                                                        "control_p1",
                                                        "min_p1",
                                                        "max_p1",
                                                        "control_p2",
                                                        "min_p2",
                                                        "max_p2",
                                                        "current_t1",
                                                        "current_t2",
                                                        "current_p1",
                                                        "current_p2",
                                                        "current_flow_1",
                                                        "current_flow_2"};

const std::array<std::pair<std::string_view, DeviceType::Model>, 15> XLS_DEVICE_MODELS{{
    {"Карат 307", DeviceType::Karat307},
    {"SKS-3 Axis", DeviceType::Sks3},
    {"Взлет ТСРВ-03x", DeviceType::VzletTsrv03x},
    {"Взлет ТСРВ-024", DeviceType::VzletTsrv024},
    {"Взлет ТСРВ-026", DeviceType::VzletTsrv026},
    {"Взлет ТСРВ-042", DeviceType::VzletTsrv042},
    {"Взлет ТСРВ-043", DeviceType::VzletTsrv043},
    {"Aswega", DeviceType::Aswega},
    {"ВКТ-7", DeviceType::Vkt7},
    {"Ондара Эргомера-125.АА", DeviceType::Ergomera125},
    {"КМ-5", DeviceType::Km5},
    {"Магика", DeviceType::Magika},
    {"СПТ941.10(11)", DeviceType::Spt941},
    {"ТВ7", DeviceType::Tv7},
    {"УВР-Т М2", DeviceType::UvrTM2},
}};

namespace {

constexpr std::string_view kImportSource = "Лискорд";

// The part of an element or attribute name after its first ":", or the whole name.
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Raw XML text with the predefined entities and character references decoded; nullopt
// when it holds any other reference, a reference to U+0000, a surrogate or a value above
// U+10FFFF, or bytes that are no UTF-8.
std::optional<std::string> decode_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const auto end = raw.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        const auto name = raw.substr(i + 1, end - i - 1);
        i = end;
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "apos") {
            out += '\'';
        } else if (name == "quot") {
            out += '"';
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const auto digits = name.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) return std::nullopt;
            std::uint32_t cp = 0;
            for (const char c : digits) {
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) return std::nullopt;
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            append_utf8(out, cp);
        } else {
            return std::nullopt;
        }
    }
    if (!zav::text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Whether the start tag of the element whose name begins at `offset` of the source ends
// in "/>". The document is well-formed, so the attributes are name="value" pairs.
bool self_closing(std::string_view source, std::ptrdiff_t offset) {
    if (offset < 0) return false;
    std::size_t i = static_cast<std::size_t>(offset);
    while (i < source.size()) {
        const char c = source[i];
        if (c == '"' || c == '\'') {
            const auto close = source.find(c, i + 1);
            if (close == std::string_view::npos) return false;
            i = close + 1;
        } else if (c == '>') {
            return i > 0 && source[i - 1] == '/';
        } else {
            ++i;
        }
    }
    return false;
}

// The cell's "Index" (without prefix or with "ss"): the 0-based target, nullopt when there
// is none or it is no number; a number outside 1..16384 is refused.
std::optional<std::size_t> cell_target(const pugi::xml_node& cell) {
    for (const auto& attribute : cell.attributes()) {
        const std::string_view name = attribute.name();
        if (name != "Index" && name != "ss:Index") continue;
        const auto value = decode_text(attribute.value());
        if (!value) return std::nullopt;
        std::string_view digits = *value;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::uint64_t number = 0;
        for (const char c : digits) {
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
            if (number > kMaxCellIndex) break;
        }
        if (number < 1 || number > kMaxCellIndex) {
            throw XlsImportError(fmt::format("Ошибка парсинга XML: индекс ячейки {} вне пределов 1..{}",
                                             zav::text::debug_quoted(*value), kMaxCellIndex));
        }
        return static_cast<std::size_t>(number - 1);
    }
    return std::nullopt;
}

// The reading state, moved by element starts and ends and text in document order.
struct SheetReader {
    std::string_view source;
    std::vector<SheetRow> rows;
    pugi::xml_node worksheet;  // the first one; its end ends the reading
    bool table_open = false;
    bool row_open = false;
    bool cell_open = false;
    bool data_open = false;
    bool cell_has_data = false;
    std::size_t cell_position = 0;
    SheetRow row;
    std::size_t row_length = 0;  // the next position of the row; empty cells are counted, not kept
    std::string buffer;

    void start(const pugi::xml_node& element) {
        const auto name = local_name(element.name());
        if (name == "Worksheet") {
            if (!worksheet) worksheet = element;
        } else if (name == "Table") {
            if (worksheet) table_open = true;
        } else if (name == "Row") {
            if (table_open) {
                row.clear();
                row_length = 0;
                row_open = true;
            }
        } else if (name == "Cell") {
            if (row_open) {
                cell_position = cell_target(element).value_or(row_length);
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

    // A self-closing element: only a cell counts (an empty cell at its place).
    void empty_element(const pugi::xml_node& element) {
        if (local_name(element.name()) != "Cell" || !row_open) return;
        cell_position = cell_target(element).value_or(row_length);
        cell_has_data = false;
        close_cell();
    }

    // The cell takes its target position, or the next one when the target lies behind it;
    // the positions it passes over stay empty.
    void close_cell() {
        const std::size_t position = std::max(cell_position, row_length);
        if (cell_has_data && !buffer.empty()) row.push_back(SheetCell{position, buffer});
        row_length = position + 1;
    }

    // False when the reading ends here.
    bool end(const pugi::xml_node& element) {
        const auto name = local_name(element.name());
        if (name == "Worksheet") {
            if (element == worksheet) return false;
        } else if (name == "Table") {
            table_open = false;
        } else if (name == "Row") {
            if (row_open) {
                rows.push_back(std::move(row));
                row.clear();
                row_length = 0;
                row_open = false;
            }
        } else if (name == "Cell") {
            if (cell_open) {
                close_cell();
                cell_open = false;
            }
        } else if (name == "Data") {
            data_open = false;
        }
        return true;
    }

    void text(const pugi::xml_node& node) {
        if (!data_open) return;
        if (auto decoded = decode_text(node.value())) buffer += *decoded;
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

bool is_device_field_key(std::string_view key) {
    static constexpr std::string_view keys[] = {"name",       "device_number", "connection_type",
                                                "ip_address", "port",          "network_address",
                                                "city",       "street",        "house_number",
                                                "apartment",  "device_status"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

}  // namespace

std::vector<SheetRow> read_sheet(std::string_view bytes) {
    pugi::xml_document document;
    // No escapes from the parser (references are decoded here, so that an undecodable one
    // drops its text piece), no CDATA, blank text kept, line ends normalised.
    const unsigned options = pugi::parse_minimal | pugi::parse_ws_pcdata | pugi::parse_eol;
    const auto result = document.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
    if (result.status == pugi::status_no_document_element) throw XlsImportError("Worksheet не найден в файле");
    if (!result) {
        throw XlsImportError(fmt::format("Ошибка парсинга XML: {} (байт {})", result.description(), result.offset));
    }
    SheetReader reader;
    reader.source = bytes;
    // Document order without recursion: down to the first child, else across, else up.
    pugi::xml_node node = document.first_child();
    bool reading = true;
    while (node && reading) {
        if (node.type() == pugi::node_element) {
            if (node.first_child()) {
                reader.start(node);
                node = node.first_child();
                continue;
            }
            if (self_closing(bytes, node.offset_debug())) {
                reader.empty_element(node);
            } else {
                reader.start(node);
                reading = reader.end(node);
            }
        } else if (node.type() == pugi::node_pcdata) {
            reader.text(node);
        }
        while (reading && node && !node.next_sibling()) {
            node = node.parent();
            if (!node || node.type() == pugi::node_document) {
                node = pugi::xml_node();
                break;
            }
            reading = reader.end(node);
        }
        if (node) node = node.next_sibling();
    }
    if (!reader.worksheet) throw XlsImportError("Worksheet не найден в файле");
    return std::move(reader.rows);
}

records::Device device_from_row(const XlsRow& row) {
    records::Device d;
    const std::string* name = value_of(row, "name");
    const std::string model = name ? *name : std::string("Unknown");
    d.device_type = DeviceType::custom(model);
    for (const auto& [text, type] : XLS_DEVICE_MODELS) {
        if (text == model) d.device_type = type;
    }
    const std::string* number = value_of(row, "device_number");
    if (number && *number == "0") number = nullptr;
    d.name = fmt::format("{} #{}", model, number ? *number : std::string("?"));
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

    std::string location;
    for (const char* key : {"city", "street", "house_number"}) {
        if (const auto* part = value_of(row, key)) {
            if (!location.empty()) location += ", ";
            location += *part;
        }
    }
    if (!location.empty()) {
        if (const auto* apartment = value_of(row, "apartment")) location += ", кв. " + *apartment;
        d.location = std::move(location);
    } else if (const auto* address = value_of(row, "address")) {
        d.location = *address;
    }

    const std::string* status = value_of(row, "device_status");
    d.enabled = !(status && (*status == "В ремонте" || *status == "На поверке" || *status == "Демонтирован"));

    for (const auto& [key, value] : row) {
        if (!value || is_device_field_key(key) || key == "import_source") continue;
        d.metadata.emplace_back(key, *value);
    }
    d.metadata.emplace_back("import_source", std::string(kImportSource));

    d.id = Uuid::new_v4();
    d.created_at = DateTime::now();
    d.updated_at = d.created_at;
    return d;
}

XlsImport import_xls(std::string_view bytes) {
    const auto rows = read_sheet(bytes);
    if (rows.empty()) throw XlsImportError("Заголовки не найдены в первой строке");

    const std::unordered_map<std::string_view, std::string_view> headings(XLS_HEADERS.begin(), XLS_HEADERS.end());
    const std::unordered_set<std::string_view> dropped(XLS_DROPPED_KEYS.begin(), XLS_DROPPED_KEYS.end());
    // Position -> key of every heading cell, by increasing position.
    std::vector<std::pair<std::size_t, std::string>> columns;
    columns.reserve(rows.front().size());
    for (const auto& [position, text] : rows.front()) {
        const auto known = headings.find(text);
        columns.emplace_back(position, known != headings.end() ? std::string(known->second) : text);
    }
    if (columns.empty()) throw XlsImportError("Заголовки не найдены в первой строке");
    // Only the last column of a key is read (its cell replaces those of earlier columns, even
    // when it is empty), and never a dropped key's column. Data rows are then read cell by
    // cell against these columns, so a row costs what it holds, not the width of the sheet.
    std::unordered_map<std::string, std::size_t> last_column;
    for (const auto& [position, key] : columns) last_column[key] = position;
    std::erase_if(columns, [&](const auto& column) {
        return dropped.contains(column.second) || last_column.at(column.second) != column.first;
    });
    const auto key_at = [&](std::size_t position) -> const std::string* {
        const auto it = std::lower_bound(columns.begin(), columns.end(), position,
                                         [](const auto& column, std::size_t p) { return column.first < p; });
        return it != columns.end() && it->first == position ? &it->second : nullptr;
    };

    XlsImport result;
    result.devices.reserve(rows.size() - 1);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        XlsRow row;  // keys without a value are left out
        for (const auto& [position, text] : rows[r]) {
            const std::string* key = key_at(position);
            if (key == nullptr) continue;
            const auto value = zav::text::trim_white_space(text);
            if (!value.empty()) row.emplace(*key, std::string(value));
        }
        result.devices.push_back(device_from_row(row));
    }
    return result;
}

}  // namespace zav::xls_import
