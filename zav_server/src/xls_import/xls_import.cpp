#include "xls_import/xls_import.hpp"

#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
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

[[noreturn]] void xml_error(std::string_view what, std::size_t offset) {
    throw XlsImportError(fmt::format("Ошибка парсинга XML: {} (байт {})", what, offset));
}

// How deep elements may nest. A spreadsheet nests about eight levels; the bound keeps the
// reader's stack of open elements small whatever the file.
constexpr std::size_t kMaxDepth = 1000;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// One event of the pull reader: an element's start (with its raw attribute text), a
// self-closing element, an element's end, or a piece of raw text between markup.
struct XmlEvent {
    enum class Kind { start, empty, end, text, end_of_document };
    Kind kind = Kind::end_of_document;
    std::string_view name;
    std::string_view attributes;  // the raw text between the name and ">" or "/>"
    std::string_view text;
};

// A strict pull reader over UTF-8 XML held in memory: it keeps only the names of the open
// elements. Markup is checked as it is read (names, attribute syntax, matching end tags, one
// root element, nothing left open at the end); comments, processing instructions, CDATA
// sections and the document type declaration are passed over; no entity is resolved here.
class XmlReader {
public:
    explicit XmlReader(std::string_view source) : s_(source) {
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    bool root_seen() const noexcept { return root_seen_; }

    XmlEvent next() {
        for (;;) {
            if (pos_ >= s_.size()) {
                if (!open_.empty()) xml_error(fmt::format("элемент <{}> не закрыт", open_.back()), pos_);
                if (stray_text_ && root_seen_) xml_error("текст вне корневого элемента", *stray_text_);
                return {};
            }
            if (s_[pos_] != '<') {
                const auto end = std::min(s_.find('<', pos_), s_.size());
                const auto text = s_.substr(pos_, end - pos_);
                check_no_nul(text, pos_);
                if (open_.empty()) {
                    if (!stray_text_ && !std::all_of(text.begin(), text.end(), is_blank)) stray_text_ = pos_;
                    pos_ = end;
                    continue;
                }
                pos_ = end;
                return {XmlEvent::Kind::text, {}, {}, text};
            }
            const auto rest = s_.substr(pos_);
            if (rest.starts_with("<?")) {
                skip_past("?>", "инструкция обработки не закрыта");
            } else if (rest.starts_with("<!--")) {
                skip_past("-->", "комментарий не закрыт");
            } else if (rest.starts_with("<![CDATA[")) {
                if (open_.empty()) xml_error("секция CDATA вне корневого элемента", pos_);
                skip_past("]]>", "секция CDATA не закрыта");
            } else if (rest.starts_with("<!DOCTYPE")) {
                if (root_seen_) xml_error("объявление DOCTYPE после корневого элемента", pos_);
                skip_doctype();
            } else if (rest.starts_with("</")) {
                return end_tag();
            } else {
                return start_tag();
            }
        }
    }

private:
    void check_no_nul(std::string_view text, std::size_t at) const {
        const auto nul = text.find('\0');
        if (nul != std::string_view::npos) xml_error("нулевой байт", at + nul);
    }

    void skip_past(std::string_view terminator, std::string_view unclosed) {
        const auto end = s_.find(terminator, pos_);
        if (end == std::string_view::npos) xml_error(unclosed, pos_);
        check_no_nul(s_.substr(pos_, end - pos_), pos_);
        pos_ = end + terminator.size();
    }

    // <!DOCTYPE ... [ internal subset ] >: quoted texts and the bracketed subset may hold ">".
    void skip_doctype() {
        const auto start = pos_;
        bool in_subset = false;
        for (std::size_t i = pos_ + 9; i < s_.size(); ++i) {
            const char c = s_[i];
            if (c == '\0') xml_error("нулевой байт", i);
            if (c == '"' || c == '\'') {
                const auto close = s_.find(c, i + 1);
                if (close == std::string_view::npos) break;
                i = close;
            } else if (in_subset && s_.substr(i).starts_with("<!--")) {
                const auto close = s_.find("-->", i + 4);
                if (close == std::string_view::npos) break;
                i = close + 2;
            } else if (c == '[') {
                in_subset = true;
            } else if (c == ']') {
                in_subset = false;
            } else if (c == '>' && !in_subset) {
                pos_ = i + 1;
                return;
            }
        }
        xml_error("объявление DOCTYPE не закрыто", start);
    }

    std::string_view name_at(std::size_t& i) const {
        const auto start = i;
        if (i >= s_.size() || !is_name_start(s_[i])) xml_error("ожидалось имя", i);
        while (i < s_.size() && is_name_char(s_[i])) ++i;
        return s_.substr(start, i - start);
    }

    void skip_blanks(std::size_t& i) const {
        while (i < s_.size() && is_blank(s_[i])) ++i;
    }

    XmlEvent start_tag() {
        const auto open_at = pos_;
        std::size_t i = pos_ + 1;
        const auto name = name_at(i);
        const auto attributes_start = i;
        for (;;) {
            const auto before_blank = i;
            skip_blanks(i);
            if (i >= s_.size()) xml_error(fmt::format("тег <{}> не закрыт", name), open_at);
            if (s_[i] == '>' || s_.substr(i).starts_with("/>")) break;
            if (i == before_blank) xml_error("ожидался пробел перед атрибутом", i);
            name_at(i);
            skip_blanks(i);
            if (i >= s_.size() || s_[i] != '=') xml_error("ожидался знак = после имени атрибута", i);
            ++i;
            skip_blanks(i);
            if (i >= s_.size() || (s_[i] != '"' && s_[i] != '\''))
                xml_error("ожидалось значение атрибута в кавычках", i);
            const auto close = s_.find(s_[i], i + 1);
            if (close == std::string_view::npos) xml_error("значение атрибута не закрыто", i);
            const auto value = s_.substr(i + 1, close - i - 1);
            if (value.find('<') != std::string_view::npos) xml_error("знак < в значении атрибута", i);
            check_no_nul(value, i + 1);
            i = close + 1;
        }
        const auto attributes = s_.substr(attributes_start, i - attributes_start);
        if (open_.empty()) {
            if (root_seen_) xml_error("второй корневой элемент", open_at);
            root_seen_ = true;
        }
        if (s_[i] == '/') {
            pos_ = i + 2;
            return {XmlEvent::Kind::empty, name, attributes, {}};
        }
        pos_ = i + 1;
        if (open_.size() >= kMaxDepth) xml_error(fmt::format("вложенность элементов глубже {}", kMaxDepth), open_at);
        open_.push_back(name);
        return {XmlEvent::Kind::start, name, attributes, {}};
    }

    XmlEvent end_tag() {
        const auto open_at = pos_;
        std::size_t i = pos_ + 2;
        const auto name = name_at(i);
        skip_blanks(i);
        if (i >= s_.size() || s_[i] != '>') xml_error(fmt::format("тег </{}> не закрыт", name), open_at);
        if (open_.empty() || open_.back() != name) {
            xml_error(fmt::format("конечный тег </{}> не соответствует открытому <{}>", name,
                                  open_.empty() ? std::string_view() : open_.back()),
                      open_at);
        }
        open_.pop_back();
        pos_ = i + 1;
        return {XmlEvent::Kind::end, name, {}, {}};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    bool root_seen_ = false;
    std::optional<std::size_t> stray_text_;  // the first non-blank text outside the root
};

// The value of the first attribute named "Index" or "ss:Index" in checked raw attribute text.
std::optional<std::string_view> index_attribute(std::string_view attributes) {
    std::size_t i = 0;
    while (i < attributes.size()) {
        while (i < attributes.size() && is_blank(attributes[i])) ++i;
        if (i >= attributes.size() || attributes[i] == '/') break;
        const auto name_start = i;
        while (i < attributes.size() && is_name_char(attributes[i])) ++i;
        const auto name = attributes.substr(name_start, i - name_start);
        i = attributes.find_first_of("\"'", i);
        if (i == std::string_view::npos) break;
        const auto close = attributes.find(attributes[i], i + 1);
        if (close == std::string_view::npos) break;
        if (name == "Index" || name == "ss:Index") return attributes.substr(i + 1, close - i - 1);
        i = close + 1;
    }
    return std::nullopt;
}

// Line ends as an XML reader hands text on: "\r\n" and a lone "\r" read as "\n".
std::string_view normalised_line_ends(std::string_view raw, std::string& storage) {
    if (raw.find('\r') == std::string_view::npos) return raw;
    storage.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            storage += raw[i];
            continue;
        }
        storage += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
    return storage;
}

// The cell's "Index" (without prefix or with "ss"): the 0-based target, nullopt when there
// is none or it is no number; a number outside 1..16384 is refused.
std::optional<std::size_t> cell_target(std::string_view attributes) {
    const auto raw = index_attribute(attributes);
    if (!raw) return std::nullopt;
    std::string storage;
    const auto value = decode_text(normalised_line_ends(*raw, storage));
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

// The reading state, moved by element starts and ends and text in document order. A row is
// handed on when it ends; nothing else of the file is kept.
struct SheetReader {
    bool worksheet_seen = false;
    bool reading = true;    // until the end of the first worksheet
    std::size_t depth = 0;  // of the element being read
    std::size_t worksheet_depth = 0;
    bool table_open = false;
    bool row_open = false;
    bool cell_open = false;
    bool data_open = false;
    bool cell_has_data = false;
    std::size_t cell_position = 0;
    SheetRow row;
    std::size_t row_length = 0;  // the next position of the row; empty cells are counted, not kept
    std::string buffer;
    std::string line_ends;  // storage for text whose line ends are normalised

    void start(std::string_view name, std::string_view attributes) {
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

    // A self-closing element: only a cell counts (an empty cell at its place).
    void empty_element(std::string_view name, std::string_view attributes) {
        if (local_name(name) != "Cell" || !row_open) return;
        cell_position = cell_target(attributes).value_or(row_length);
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

    // True when a row has ended and lies in `row`.
    bool end(std::string_view name) {
        const std::size_t level = depth--;
        name = local_name(name);
        if (name == "Worksheet") {
            if (level == worksheet_depth) reading = false;
        } else if (name == "Table") {
            table_open = false;
        } else if (name == "Row") {
            if (row_open) {
                row_open = false;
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

    void text(std::string_view raw) {
        if (!data_open) return;
        if (auto decoded = decode_text(normalised_line_ends(raw, line_ends))) buffer += *decoded;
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

struct SheetRows::State {
    explicit State(std::string_view bytes) : xml(bytes) {}
    XmlReader xml;
    SheetReader sheet;
};

SheetRows::SheetRows(std::string_view bytes) : state_(std::make_unique<State>(bytes)) {}
SheetRows::SheetRows(SheetRows&&) noexcept = default;
SheetRows& SheetRows::operator=(SheetRows&&) noexcept = default;
SheetRows::~SheetRows() = default;

std::optional<SheetRow> SheetRows::next() {
    auto& [xml, sheet] = *state_;
    while (sheet.reading) {
        const auto event = xml.next();
        switch (event.kind) {
            case XmlEvent::Kind::start: sheet.start(event.name, event.attributes); break;
            case XmlEvent::Kind::empty: sheet.empty_element(event.name, event.attributes); break;
            case XmlEvent::Kind::text: sheet.text(event.text); break;
            case XmlEvent::Kind::end:
                if (sheet.end(event.name)) return std::move(sheet.row);
                break;
            case XmlEvent::Kind::end_of_document: sheet.reading = false; break;
        }
    }
    return std::nullopt;
}

void SheetRows::finish() {
    while (next()) {
    }
    auto& xml = state_->xml;
    while (xml.next().kind != XmlEvent::Kind::end_of_document) {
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

struct DeviceBatches::Columns {
    // Position -> key of every column that is read, by increasing position.
    std::vector<std::pair<std::size_t, std::string>> keys;

    const std::string* key_at(std::size_t position) const {
        const auto it = std::lower_bound(keys.begin(), keys.end(), position,
                                         [](const auto& column, std::size_t p) { return column.first < p; });
        return it != keys.end() && it->first == position ? &it->second : nullptr;
    }
};

DeviceBatches::DeviceBatches(std::string_view bytes) : rows_(bytes), columns_(std::make_shared<Columns>()) {
    // The check: the whole file is read once, keeping only the heading row, so that a fault
    // anywhere in it refuses the file before any device is made.
    std::optional<SheetRow> headings;
    {
        SheetRows check(bytes);
        headings = check.next();
        if (headings) {
            while (check.next()) ++data_rows_;
        }
        check.finish();
    }
    if (!headings) throw XlsImportError("Заголовки не найдены в первой строке");

    const std::unordered_map<std::string_view, std::string_view> heading_keys(XLS_HEADERS.begin(), XLS_HEADERS.end());
    const std::unordered_set<std::string_view> dropped(XLS_DROPPED_KEYS.begin(), XLS_DROPPED_KEYS.end());
    auto& columns = columns_->keys;
    columns.reserve(headings->size());
    for (const auto& [position, text] : *headings) {
        const auto known = heading_keys.find(text);
        columns.emplace_back(position, known != heading_keys.end() ? std::string(known->second) : text);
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
    rows_.next();  // the heading row
}

std::vector<records::Device> DeviceBatches::next(std::size_t max_devices, std::size_t max_bytes) {
    std::vector<records::Device> batch;
    std::size_t bytes = 0;
    while (batch.size() < max_devices && bytes < max_bytes) {
        auto cells = rows_.next();
        if (!cells) break;
        XlsRow row;  // keys without a value are left out
        for (const auto& [position, text] : *cells) {
            const std::string* key = columns_->key_at(position);
            if (key == nullptr) continue;
            const auto value = zav::text::trim_white_space(text);
            if (value.empty()) continue;
            row.emplace(*key, std::string(value));
            bytes += key->size() + value.size() + kBytesPerValue;
        }
        bytes += kBytesPerDevice;
        batch.push_back(device_from_row(row));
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
        std::move(batch.begin(), batch.end(), std::back_inserter(result.devices));
    }
    return result;
}

}  // namespace zav::xls_import
