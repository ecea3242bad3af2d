// The spreadsheet import against files that LibreOffice Calc wrote (testdata/*.xml from
// testdata/make_fixtures.py), hand-made variants of them (hand_*.xml), and small sheets
// written inline for the reading rules.

#include "xls_import/xls_import.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

namespace zav::xls_import {
namespace {

using records::DeviceType;

std::string fixture(std::string_view name) {
    const std::string path = std::string(ZAV_SOURCE_DIR) + "/zav_server/src/xls_import/testdata/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string failure(std::string_view bytes) {
    try {
        import_xls(bytes);
    } catch (const XlsImportError& e) {
        return e.what();
    }
    return "no failure";
}

// A one-worksheet file with these rows (each row a list of raw cell XML).
std::string sheet(const std::vector<std::string>& rows) {
    std::string out = R"(<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)"
                      R"(<ss:Worksheet><Table>)";
    for (const auto& r : rows) out += "<Row>" + r + "</Row>";
    return out + "</Table></ss:Worksheet></Workbook>";
}
std::string cell(std::string_view text) {
    return "<Cell><Data ss:Type=\"String\">" + std::string(text) + "</Data></Cell>";
}

const json::Value* meta(const records::Device& d, std::string_view key) {
    for (const auto& [k, v] : d.metadata) {
        if (k == key) return &v;
    }
    return nullptr;
}

TEST(XlsImport, OneDeviceFromCalc) {
    const auto result = import_xls(fixture("one_device.xml"));
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_TRUE(result.errors.empty());
    const auto& d = result.devices[0];
    EXPECT_EQ(d.name, "ВКТ-7 #12345");
    EXPECT_EQ(d.device_type, DeviceType::Vkt7);
    EXPECT_EQ(d.serial_number, "12345");
    EXPECT_EQ(d.resource_type, records::ResourceType::Heating);
    EXPECT_EQ(d.connection, records::ConnectionMode(records::ServerConnection{0}));
    EXPECT_EQ(d.modbus_address, 1);
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.location, std::nullopt);
    EXPECT_EQ(d.metadata, (json::Object{{"import_source", "Лискорд"}}));
    EXPECT_EQ(d.id.version(), 4u);
    EXPECT_EQ(d.created_at, d.updated_at);
}

TEST(XlsImport, AllNinetyThreeHeadingsFromCalc) {
    const auto result = import_xls(fixture("all_headings.xml"));
    ASSERT_EQ(result.devices.size(), 2u);
    const auto& d = result.devices[0];
    EXPECT_EQ(d.name, "ВКТ-7 #007");  // text "007" stays text; the model's trailing blank is trimmed
    EXPECT_EQ(d.device_type, DeviceType::Vkt7);
    EXPECT_EQ(d.connection, records::ConnectionMode(records::ClientConnection{"10.0.0.5", 4001}));
    EXPECT_EQ(d.modbus_address, 7);  // "+7"
    EXPECT_EQ(d.location, "Омск, Ленина, 5, кв. 12");
    EXPECT_FALSE(d.enabled);  // "На поверке"
    std::set<std::string> keys;
    for (const auto& [k, v] : d.metadata) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"type", "consumer", "address", "note", "import_source"}));
    EXPECT_EQ(*meta(d, "type"), json::Value("Теплосчётчик"));
    EXPECT_EQ(*meta(d, "note"), json::Value("с пробелами"));
    EXPECT_EQ(meta(d, "scan_doc"), nullptr);
    EXPECT_EQ(meta(d, "current_t1"), nullptr);

    const auto& second = result.devices[1];  // "0" serial, ё in the model, "4001.0" and "300"
    EXPECT_EQ(second.name, "Взлёт ТСРВ-024 #?");
    EXPECT_EQ(second.serial_number, std::nullopt);
    EXPECT_EQ(second.device_type, DeviceType::custom("Взлёт ТСРВ-024"));
    EXPECT_EQ(second.connection, records::ConnectionMode(records::ServerConnection{0}));
    EXPECT_EQ(second.modbus_address, 1);
    EXPECT_TRUE(second.enabled);
}

TEST(XlsImport, GapsEmptyRowsAndTheSecondSheetFromCalc) {
    const auto result = import_xls(fixture("sheets.xml"));
    ASSERT_EQ(result.devices.size(), 3u);
    EXPECT_EQ(result.devices[0].name, "КМ-5 #55");
    EXPECT_EQ(result.devices[0].device_type, DeviceType::Km5);
    EXPECT_EQ(result.devices[0].connection, records::ConnectionMode(records::ServerConnection{0}));  // 70000
    EXPECT_EQ(result.devices[1].name, "Unknown #?");
    EXPECT_EQ(result.devices[1].device_type, DeviceType::custom("Unknown"));
    EXPECT_EQ(result.devices[2].name, "Магика #?");
    EXPECT_EQ(result.devices[2].connection, records::ConnectionMode(records::ServerConnection{0}));  // -1
}

TEST(XlsImport, FailuresAndTheHeaderOnlyFile) {
    EXPECT_TRUE(import_xls(fixture("header_only.xml")).devices.empty());
    EXPECT_EQ(failure(fixture("hand_empty.xml")), "Worksheet не найден в файле");
    EXPECT_EQ(failure(fixture("hand_no_worksheet.xml")), "Worksheet не найден в файле");
    const auto zero = failure(fixture("hand_index_zero.xml"));
    EXPECT_TRUE(zero.starts_with("Ошибка парсинга XML: ") && zero.find("\"0\"") != std::string::npos) << zero;
    const auto huge = failure(fixture("hand_index_huge.xml"));
    EXPECT_TRUE(huge.starts_with("Ошибка парсинга XML: ") && huge.find("\"4000000000\"") != std::string::npos) << huge;
    const auto broken = failure(sheet({cell("a")}) + "<");
    EXPECT_TRUE(broken.starts_with("Ошибка парсинга XML: ")) << broken;
    const auto mismatched = failure("<ss:Worksheet><Table></ss:Worksheet>");
    EXPECT_TRUE(mismatched.starts_with("Ошибка парсинга XML: ")) << mismatched;
    EXPECT_EQ(failure(sheet({})), "Заголовки не найдены в первой строке");
    EXPECT_EQ(failure(sheet({"<Cell/><Cell><Data></Data></Cell>", cell("x")})), "Заголовки не найдены в первой строке");
    // The first worksheet has no rows: the second one is not read.
    EXPECT_EQ(failure("<W><x:Worksheet></x:Worksheet><Worksheet><Table><Row>" + cell("a") +
                      "</Row></Table></Worksheet></W>"),
              "Заголовки не найдены в первой строке");
}

TEST(XlsImport, RichTextAndCommentsFromHandMadeVariants) {
    EXPECT_EQ(import_xls(fixture("hand_rich_text.xml")).devices.at(0).name, "ВКТ-7 #12345");
    EXPECT_EQ(import_xls(fixture("hand_comment.xml")).devices.at(0).name, "ВКТ-7 #из примечания");
}

TEST(XlsImport, ReadingRules) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> names;
    };
    const std::string head = cell("Наименование") + cell("№ прибора");
    const std::vector<Case> cases{
        {"index 5 after position 1 takes position 4",
         sheet({cell("Наименование") + "<Cell ss:Index=\"5\"><Data>№ прибора</Data></Cell>",
                cell("ВКТ-7") + "<Cell Index=\"+5\"><Data>1</Data></Cell>"}),
         {"ВКТ-7 #1"}},
        {"an index behind the position is ignored",
         sheet({head, cell("ТВ7") + "<Cell ss:Index=\"1\"><Data>2</Data></Cell>"}),
         {"ТВ7 #2"}},
        {"an index that is no number is ignored; other prefixes are not read",
         sheet({head, cell("ТВ7") + "<Cell ss:Index=\"x\" x:Index=\"0\"><Data>3</Data></Cell>"}),
         {"ТВ7 #3"}},
        {"a self-closing row adds no row, an empty one does",
         "<W><Worksheet><Table><Row>" + head + "</Row><Row/><Row ss:Height=\"1\"/><Row></Row><Row>" + cell("ТВ7") +
             "</Row></Table></Worksheet></W>",
         {"Unknown #?", "ТВ7 #?"}},
        {"rows outside a table are ignored",
         "<W><Worksheet><Row>" + cell("x") + "</Row><Table><Row>" + head + "</Row><Row>" + cell("ТВ7") +
             "</Row></Table><Row>" + cell("КМ-5") + "</Row></Worksheet></W>",
         {"ТВ7 #?"}},
        {"the last Data wins and an empty one gives an empty cell",
         sheet({head, "<Cell><Data>КМ-5</Data><Data>ТВ7</Data></Cell><Cell><Data>9</Data><Data></Data></Cell>"}),
         {"ТВ7 #?"}},
        {"entities and character references",
         sheet({head, cell("&#x422;&#1042;7") + cell("&lt;1&amp;2&gt;")}),
         {"ТВ7 #<1&2>"}},
        {"an undecodable reference or U+0000 drops its text piece",
         sheet({head, cell("ТВ7&nbsp;") + cell("&#0;")}),
         {"Unknown #?"}},
        {"CDATA is ignored", sheet({head, "<Cell><Data>ТВ<![CDATA[x]]>7</Data></Cell>"}), {"ТВ7 #?"}},
        {"blank model is none", sheet({head, cell(" \t") + cell("\u00A05\u3000")}), {"Unknown #5"}},
        // Far cells: only what a row holds is read, at the position its "Index" gives.
        {"an empty cell in the last column under no heading: the device of an empty row",
         sheet({head, "<Cell ss:Index=\"16384\"/>"}),
         {"Unknown #?"}},
        {"a text in the last column under no heading is not read",
         sheet({head, cell("ТВ7") + "<Cell ss:Index=\"16384\"><Data>9</Data></Cell>"}),
         {"ТВ7 #?"}},
        {"a text in the last column under the heading of that column lands there",
         sheet({cell("Наименование") + "<Cell ss:Index=\"16384\"><Data>№ прибора</Data></Cell>",
                cell("КМ-5") + "<Cell ss:Index=\"16384\"><Data>5</Data></Cell>",
                "<Cell ss:Index=\"16384\"><Data>6</Data></Cell>"}),
         {"КМ-5 #5", "Unknown #6"}},
        {"an index behind a far cell takes the next position, under no heading here",
         sheet({"<Cell ss:Index=\"9000\"><Data>Наименование</Data></Cell>" + cell("№ прибора"),
                "<Cell ss:Index=\"9001\"><Data>7</Data></Cell><Cell ss:Index=\"9000\"><Data>ТВ7</Data></Cell>"}),
         {"Unknown #7"}},
        {"cells counted on past the last column are read under their headings",
         sheet({"<Cell ss:Index=\"16384\"/>" + cell("Наименование"), "<Cell ss:Index=\"16384\"/>" + cell("ТВ7")}),
         {"ТВ7 #?"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        try {
            for (const auto& d : import_xls(c.file).devices) names.push_back(d.name);
        } catch (const std::exception& e) {
            names.push_back(std::string("failure: ") + e.what());
        }
        EXPECT_EQ(names, c.names) << c.what << "\n" << c.file;
    }
}

TEST(XlsImport, RowsKeepOnlyTheCellsThatHoldText) {
    struct Case {
        const char* what;
        std::string cells;
        SheetRow row;
    };
    const std::vector<Case> cases{
        {"an empty cell in the last column keeps nothing", "<Cell ss:Index=\"16384\"/>", {}},
        {"a text in the last column keeps its position",
         "<Cell ss:Index=\"16384\"><Data>x</Data></Cell>",
         {{16383, "x"}}},
        {"cells without an index follow the one before, empty ones included",
         "<Cell ss:Index=\"3\"/>" + cell("a") + "<Cell/><Cell><Data></Data></Cell>" + cell("b"),
         {{3, "a"}, {6, "b"}}},
        {"an index behind the position takes the next one",
         cell("a") + cell("b") + "<Cell ss:Index=\"1\"><Data>c</Data></Cell>",
         {{0, "a"}, {1, "b"}, {2, "c"}}},
        {"counting goes on past the last column", "<Cell ss:Index=\"16384\"/>" + cell("z"), {{16384, "z"}}},
    };
    for (const auto& c : cases) {
        const auto rows = read_sheet(sheet({c.cells, cell("next")}));
        ASSERT_EQ(rows.size(), 2u) << c.what;
        EXPECT_EQ(rows[0], c.row) << c.what;
        EXPECT_EQ(rows[1], (SheetRow{{0, "next"}})) << c.what << ": the next row starts at position 0";
    }
}

TEST(XlsImport, HeadingsAndColumns) {
    // A heading with a trailing blank is its own key; a blank heading is a key too;
    // Latin look-alikes differ from the Cyrillic heading; a later column replaces an earlier one.
    const auto result =
        import_xls(sheet({cell("Наименование ") + cell(" ") + cell("Tип") + cell("Адрес") + cell("Адрес"),
                          cell("x") + cell("y") + cell("z") + cell("ул. Мира 1")}));
    ASSERT_EQ(result.devices.size(), 1u);
    const auto& d = result.devices[0];
    EXPECT_EQ(d.name, "Unknown #?");
    EXPECT_EQ(*meta(d, "Наименование "), json::Value("x"));
    EXPECT_EQ(*meta(d, " "), json::Value("y"));
    EXPECT_EQ(*meta(d, "Tип"), json::Value("z"));
    EXPECT_EQ(meta(d, "address"), nullptr);  // the later, empty column replaced it
    EXPECT_EQ(d.location, std::nullopt);
}

TEST(XlsImport, DeviceFields) {
    struct Case {
        XlsRow row;
        std::function<void(const records::Device&)> check;
    };
    const std::vector<Case> cases{
        {{{"connection_type", "Прозрачный TCP-сервер"}, {"port", "4001"}},
         [](const records::Device& d) {
             EXPECT_EQ(d.connection, records::ConnectionMode(records::ClientConnection{"", 4001}));
         }},
        {{{"connection_type", "GSM"}, {"port", "+4001"}, {"network_address", "abc"}},
         [](const records::Device& d) {
             EXPECT_EQ(d.connection, records::ConnectionMode(records::ServerConnection{4001}));
             EXPECT_EQ(d.modbus_address, 1);
         }},
        {{{"network_address", "255"}, {"port", "65536"}},
         [](const records::Device& d) {
             EXPECT_EQ(d.modbus_address, 255);
             EXPECT_EQ(d.connection, records::ConnectionMode(records::ServerConnection{0}));
         }},
        {{{"apartment", "12"}, {"address", "ул. Мира 1"}},
         [](const records::Device& d) { EXPECT_EQ(d.location, "ул. Мира 1"); }},
        {{{"street", "Ленина"}, {"apartment", "3"}},
         [](const records::Device& d) { EXPECT_EQ(d.location, "Ленина, кв. 3"); }},
        {{{"device_status", "Работает"}}, [](const records::Device& d) { EXPECT_TRUE(d.enabled); }},
        {{{"device_status", "Демонтирован"}}, [](const records::Device& d) { EXPECT_FALSE(d.enabled); }},
        {{{"name", "Карат 307"}, {"import_source", "x"}},
         [](const records::Device& d) {
             EXPECT_EQ(d.device_type, DeviceType::Karat307);
             EXPECT_EQ(d.metadata, (json::Object{{"import_source", "Лискорд"}}));
         }},
        {{{"name", "Взлет ТСРВ-03x"}},
         [](const records::Device& d) { EXPECT_EQ(d.device_type, DeviceType::VzletTsrv03x); }},
        {{{"name", "Взлет ТСРВ-03х"}},  // Cyrillic х
         [](const records::Device& d) { EXPECT_TRUE(d.device_type.is_custom()); }},
    };
    for (const auto& c : cases) c.check(device_from_row(c.row));
    for (const auto& [text, model] : XLS_DEVICE_MODELS) {
        EXPECT_EQ(device_from_row({{"name", std::string(text)}}).device_type, DeviceType(model)) << text;
    }
}

}  // namespace
}  // namespace zav::xls_import
