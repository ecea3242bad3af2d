// The spreadsheet import against files that LibreOffice Calc wrote (testdata/*.xml from
// testdata/make_fixtures.py), hand-made variants of them (hand_*.xml), and small sheets
// written inline for the reading rules.

#include "json/writer.hpp"
#include "xls_import/xls_import.hpp"
#include "xls_import/xls_import_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace zav::xls_import {
namespace {

using records::DeviceType;

using namespace test_support;

// Default values are the point here: apart from the model and the serial number, the expected
// fields are what a device gets when the sheet supplies nothing usable, such as port 0 for a
// server connection, Modbus address 1, enabled and no location.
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
    // Comparing the whole object, not one key, also proves that the model and serial number, which
    // have fields of their own, are not repeated in the metadata.
    EXPECT_EQ(d.metadata, (json::Object{{"import_source", "Лискорд"}}));
    // The id differs on every import, so only its UUID version (4, random) can be checked. The two
    // times are equal because the conversion reads the clock once per device; a second reading
    // could differ and break the equality.
    EXPECT_EQ(d.id.version(), 4u);
    EXPECT_EQ(d.created_at, d.updated_at);
}

// The first row covers headings with usable values, the second one values that have to fall back
// to defaults. Both rows must give a device, since an unusable value in a cell does not reject its
// row.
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
    // Collecting the keys first lets the next check compare the exact set: a row key that should
    // be dropped, or moved into a device field, fails the test as soon as it shows up in the
    // metadata.
    std::set<std::string> keys;
    for (const auto& [k, v] : d.metadata) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"type", "consumer", "address", "note", "import_source"}));
    EXPECT_EQ(*meta(d, "type"), json::Value("Теплосчётчик"));
    EXPECT_EQ(*meta(d, "note"), json::Value("с пробелами"));
    // A null pointer from meta means the key is absent, which is different from a key that holds a
    // JSON null.
    EXPECT_EQ(meta(d, "scan_doc"), nullptr);
    EXPECT_EQ(meta(d, "current_t1"), nullptr);

    // A serial of "0" counts as none, hence "#?" in the name. The model text matches no table
    // entry and is kept as a custom type. "4001.0" is not a whole number in digits, so the port
    // becomes 0, and "300" is above 255, so the Modbus address becomes 1.
    const auto& second = result.devices[1];  // "0" serial, ё in the model, "4001.0" and "300"
    EXPECT_EQ(second.name, "Взлёт ТСРВ-024 #?");
    EXPECT_EQ(second.serial_number, std::nullopt);
    EXPECT_EQ(second.device_type, DeviceType::custom("Взлёт ТСРВ-024"));
    EXPECT_EQ(second.connection, records::ConnectionMode(records::ServerConnection{0}));
    EXPECT_EQ(second.modbus_address, 1);
    EXPECT_TRUE(second.enabled);
}

// Rows with missing values still become devices in sheet order: a row without a model gets the
// name and custom type "Unknown", and the count of three shows that nothing beyond the first
// worksheet was added.
TEST(XlsImport, GapsEmptyRowsAndTheSecondSheetFromCalc) {
    const auto result = import_xls(fixture("sheets.xml"));
    ASSERT_EQ(result.devices.size(), 3u);
    EXPECT_EQ(result.devices[0].name, "КМ-5 #55");
    EXPECT_EQ(result.devices[0].device_type, DeviceType::Km5);
    // The port is checked against its range and not cut to 16 bits: cutting would turn 70000 into
    // 4464 and the -1 further down into 65535, while both have to end as 0.
    EXPECT_EQ(result.devices[0].connection, records::ConnectionMode(records::ServerConnection{0}));  // 70000
    EXPECT_EQ(result.devices[1].name, "Unknown #?");
    EXPECT_EQ(result.devices[1].device_type, DeviceType::custom("Unknown"));
    EXPECT_EQ(result.devices[2].name, "Магика #?");
    EXPECT_EQ(result.devices[2].connection, records::ConnectionMode(records::ServerConnection{0}));  // -1
}

// Three outcomes are kept apart: no worksheet at all, a worksheet whose first row gives no
// headings, and headings without data rows, which is a successful import of nothing. The last case
// also uses a prefix that is never declared, so the reader has to find the worksheet without
// resolving namespaces.
TEST(XlsImport, FailuresAndTheHeaderOnlyFile) {
    EXPECT_TRUE(import_xls(fixture("header_only.xml")).devices.empty());
    EXPECT_EQ(failure(fixture("hand_empty.xml")), "Worksheet не найден в файле");
    EXPECT_EQ(failure(fixture("hand_no_worksheet.xml")), "Worksheet не найден в файле");
    // Only the start of the text and the quoted index are compared, because the line and column
    // that follow depend on how the fixture is laid out.
    const auto zero = failure(fixture("hand_index_zero.xml"));
    EXPECT_TRUE(zero.starts_with("Ошибка парсинга XML: ") && zero.find("\"0\"") != std::string::npos) << zero;
    const auto huge = failure(fixture("hand_index_huge.xml"));
    EXPECT_TRUE(huge.starts_with("Ошибка парсинга XML: ") && huge.find("\"4000000000\"") != std::string::npos) << huge;
    // The sheet itself is complete when the stray character comes, so the failure proves that the
    // file is checked to its last byte and not just to the end of the worksheet.
    const auto broken = failure(sheet({cell("a")}) + "<");
    EXPECT_TRUE(broken.starts_with("Ошибка парсинга XML: ")) << broken;
    const auto mismatched = failure("<ss:Worksheet><Table></ss:Worksheet>");
    EXPECT_TRUE(mismatched.starts_with("Ошибка парсинга XML: ")) << mismatched;
    EXPECT_EQ(failure(sheet({})), "Заголовки не найдены в первой строке");
    // The first row has cells but none with text. The row after it does hold text, yet it is not
    // taken as the heading row in its place.
    EXPECT_EQ(failure(sheet({"<Cell/><Cell><Data></Data></Cell>", cell("x")})), "Заголовки не найдены в первой строке");
    // The first worksheet has no rows: the second one is not read.
    EXPECT_EQ(failure("<W><x:Worksheet></x:Worksheet><Worksheet><Table><Row>" + cell("a") +
                      "</Row></Table></Worksheet></W>"),
              "Заголовки не найдены в первой строке");
}

// Text split over formatting elements has to come out as one serial number. In the second file the
// comment's text takes the place of the cell's own, in line with the rule in ReadingRules that the
// last Data of a cell wins.
TEST(XlsImport, RichTextAndCommentsFromHandMadeVariants) {
    EXPECT_EQ(import_xls(fixture("hand_rich_text.xml")).devices.at(0).name, "ВКТ-7 #12345");
    EXPECT_EQ(import_xls(fixture("hand_comment.xml")).devices.at(0).name, "ВКТ-7 #из примечания");
}

// Each case is judged by device names alone. A name is built as "model #serial", with "Unknown"
// and "?" for absent parts, so it shows which text landed under which of the two headings.
TEST(XlsImport, ReadingRules) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> names;
    };
    // The two headings sit at positions 0 and 1; a case that needs them elsewhere writes its own
    // heading row.
    const std::string head = cell("Наименование") + cell("№ прибора");
    // A cell's "Index" counts from 1, its position from 0, so "5" and "+5" both mean position 4.
    // An index can only move forward: after the model at position 0, an index of 1 is passed over
    // and the cell takes position 1, under the serial heading. In the case with x:Index="0",
    // reading that attribute would refuse the file, as 0 is out of range; the import succeeds
    // because only "Index" and "ss:Index" count. Blank text is trimmed by Unicode blanks too, such
    // as U+00A0 and U+3000.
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
        {"a reference to an entity of an external document type (never read) is dropped",
         "<!DOCTYPE W SYSTEM \"file:///etc/passwd\"><W><Worksheet><Table><Row>" + head + "</Row><Row>" +
             cell("ТВ7&nbsp;") + cell("&e;") + "</Row></Table></Worksheet></W>",
         {"ТВ7 #?"}},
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
        // A failure is turned into a name so that the comparison below reports its text beside the
        // case, and the cases after it still run.
        try {
            for (const auto& d : import_xls(c.file).devices) names.push_back(d.name);
        } catch (const std::exception& e) {
            names.push_back(std::string("failure: ") + e.what());
        }
        EXPECT_EQ(names, c.names) << c.what << "\n" << c.file;
    }
}

// These cases look at the rows before headings are applied, where the positions themselves can be
// seen, and not just the devices that result from them.
TEST(XlsImport, RowsKeepOnlyTheCellsThatHoldText) {
    struct Case {
        const char* what;
        std::string cells;
        SheetRow row;
    };
    // Positions are 0-based, so index 16384 gives column 16383. In the third case the empty cell
    // at index 3 takes position 2, "a" takes 3, the two empty cells take 4 and 5, and "b" takes 6.
    // The limit of 16384 applies to the number an "Index" names, not to counting, which is why the
    // cell after the last column is kept at 16384.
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
        // The second row is there to prove that the position starts again at 0, even after a row
        // that ended in the last column.
        const auto rows = read_sheet(sheet({c.cells, cell("next")}));
        // A row without any text must still be returned as an empty row, so two are expected in
        // every case; the indexing below relies on it.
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
    // A heading that matches no known one becomes a metadata key exactly as written, blanks
    // included, although values are trimmed.
    EXPECT_EQ(*meta(d, "Наименование "), json::Value("x"));
    EXPECT_EQ(*meta(d, " "), json::Value("y"));
    // The heading's first letter is a Latin T, so it does not match the known Cyrillic heading and
    // stays a key of its own.
    EXPECT_EQ(*meta(d, "Tип"), json::Value("z"));
    // The data row has four cells for five headings. Both address columns map to the same row key
    // and the fifth column has no cell, so its empty value overwrites "ул. Мира 1" from the
    // fourth. The location, which would have come from the address, is then empty as well.
    EXPECT_EQ(meta(d, "address"), nullptr);  // the later, empty column replaced it
    EXPECT_EQ(d.location, std::nullopt);
}

// Rows are built by hand with row keys, not column headings, so only the rules from mapped row to
// device are tested, without the reader or the heading table.
TEST(XlsImport, DeviceFields) {
    struct Case {
        XlsRow row;
        std::function<void(const records::Device&)> check;
    };
    const std::vector<Case> cases{
        {{{"connection_type", "Прозрачный TCP-сервер"}, {"port", "4001"}},
         [](const records::Device& d) {
             // A device described as a transparent TCP server is one to connect to, hence a client
             // connection. Without an address in the row its host stays empty and the row is still
             // accepted.
             EXPECT_EQ(d.connection, records::ConnectionMode(records::ClientConnection{"", 4001}));
         }},
        {{{"connection_type", "GSM"}, {"port", "+4001"}, {"network_address", "abc"}},
         [](const records::Device& d) {
             // A leading plus sign is allowed in numbers. An address that is no number falls back
             // to 1 without affecting the port.
             EXPECT_EQ(d.connection, records::ConnectionMode(records::ServerConnection{4001}));
             EXPECT_EQ(d.modbus_address, 1);
         }},
        {{{"network_address", "255"}, {"port", "65536"}},
         [](const records::Device& d) {
             // Both values lie at an edge: 255 is the highest Modbus address taken, while 65536 is
             // one more than a port can be and gives 0.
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
             // The row brings its own "import_source", which has to be replaced by the fixed value
             // and not kept or added to.
             EXPECT_EQ(d.metadata, (json::Object{{"import_source", "Лискорд"}}));
         }},
        {{{"name", "Взлет ТСРВ-03x"}},
         [](const records::Device& d) { EXPECT_EQ(d.device_type, DeviceType::VzletTsrv03x); }},
        {{{"name", "Взлет ТСРВ-03х"}},  // Cyrillic х
         [](const records::Device& d) { EXPECT_TRUE(d.device_type.is_custom()); }},
    };
    // The row is handed over by value, so its texts can be moved out of the copy while the case
    // stays intact.
    for (const auto& c : cases) c.check(device_from_row(c.row));
    // Going through the whole table makes sure that its texts can be reached: an entry whose
    // spelling was changed by trimming before the lookup would give a custom type here.
    for (const auto& [text, model] : XLS_DEVICE_MODELS) {
        EXPECT_EQ(device_from_row({{"name", std::string(text)}}).device_type, DeviceType(model)) << text;
    }
}

// A text of a device past the limit the routes set for it (names and serial numbers 256
// characters, locations 1,024) refuses the whole file, naming the sheet's row, the text and
// the columns it comes from; at the limit the file is imported. Characters are counted, not
// bytes.
// A cell's text takes its room once, no more than the bytes of its source, however many pieces
// expat hands it in (a line each here, the references apart): a large cell is never held at up
// to twice its size as a buffer doubles.
TEST(XlsImport, ACellsTextTakesNoMoreRoomThanItsSource) {
    const auto repeated = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    // The first source arrives in many pieces without references, 13 bytes a line. In the second,
    // "&amp;" shrinks from 5 bytes to 1 and "&#1103;" from 7 to 2, so a line of 18 bytes in the
    // file becomes 9 in the text. The source length is therefore an upper bound for the text in
    // both.
    for (const auto& source : {repeated("строка\n", 10000), repeated("a &amp; b &#1103;\n", 10000)}) {
        const auto rows = read_sheet(sheet({cell(source)}));
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 1u);
        // The capacity is compared, not the size, since spare room left by a growing buffer shows
        // only there.
        EXPECT_LE(rows[0][0].text.capacity(), source.size()) << source.substr(0, 20);
    }
}

TEST(XlsImport, TextsPastTheirLimitsRefuseTheFile) {
    // The letter takes two bytes in UTF-8. A name of 253 of them plus " #?" is 256 characters but
    // 509 bytes, so counting bytes would refuse a case that has to pass.
    const auto chars = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "я";
        return out;
    };
    // The order fixes the column numbers 1 to 6 that the refusal texts quote; moving a heading
    // means changing those texts too.
    const std::string headings = cell("Наименование") + cell("№ прибора") + cell("Населенный пункт") + cell("Улица") +
                                 cell("Адрес") + cell("Примечание");
    const std::string ok_row = cell("ТВ7") + cell("1");
    struct Case {
        std::string row;      // the third data row, the sheet's row 4
        std::string refusal;  // empty: imported
    };
    // A name adds " #" and the serial or "?" to the model: 250 + 2 + 6 gives 258, and both columns
    // are named because both contribute. A serial of 257 also makes the name 262 long, yet the
    // serial is what gets reported, so it comes first. A location joined from parts counts the
    // separator ", ": 1000 + 2 + 22 is exactly 1024, and one more letter is refused. The address
    // column is named only when the location comes from it.
    const Case cases[] = {
        {cell(chars(253)), ""},  // the name "яя…я #?" of 256 characters
        {cell(chars(254)),
         "Строка 4: название прибора длиной 257 символов, допустимо не более 256 (столбец 1 «Наименование»)"},
        {cell(chars(250)) + cell("123456"),
         "Строка 4: название прибора длиной 258 символов, допустимо не более 256 (столбец 1 «Наименование», "
         "столбец 2 «№ прибора»)"},
        {cell("ТВ7") + cell(chars(251)), ""},  // "ТВ7 #я…я"
        {cell("ТВ7") + cell(chars(257)),
         "Строка 4: серийный номер длиной 257 символов, допустимо не более 256 (столбец 2 «№ прибора»)"},
        {cell("ТВ7") + cell("1") + cell(chars(1000)) + cell(chars(22)), ""},  // "город, улица"
        {cell("ТВ7") + cell("1") + cell(chars(1000)) + cell(chars(23)),
         "Строка 4: местоположение длиной 1025 символов, допустимо не более 1024 (столбец 3 «Населенный пункт», "
         "столбец 4 «Улица»)"},
        {cell("ТВ7") + cell("1") + "<Cell ss:Index=\"5\"><Data>" + chars(1025) + "</Data></Cell>",
         "Строка 4: местоположение длиной 1025 символов, допустимо не более 1024 (столбец 5 «Адрес»)"},
        // A note goes into the metadata, which the routes do not limit text by text either.
        {cell("ТВ7") + cell("1") + "<Cell ss:Index=\"6\"><Data>" + chars(5000) + "</Data></Cell>", ""},
    };
    for (const auto& c : cases) {
        // Valid rows stand on both sides of the tested one, so a refusal must find row 4 by its
        // number, and an accepted file gives four devices.
        const auto file = sheet({headings, ok_row, ok_row, c.row, ok_row});
        if (c.refusal.empty()) {
            EXPECT_EQ(import_xls(file).devices.size(), 4u) << c.row.substr(0, 100);
        } else {
            EXPECT_EQ(failure(file), c.refusal);
            // The batch constructor must refuse the same files before it hands out any device. The
            // braces matter: with parentheses the statement would declare a variable called "file"
            // and not build a temporary from it.
            EXPECT_THROW(DeviceBatches{file}, XlsImportError);
        }
    }
}

// The reader: what well-formed files may hold around the sheet, and the faults that refuse a
// file wherever they lie (also after the first worksheet has ended), with expat's reason and
// the line and column where it stopped; a cell index out of range with the place of its cell.
TEST(XlsImport, ReaderAcceptsAndRefuses) {
    const std::string head = cell("Наименование") + cell("№ прибора");
    const std::string rows = "<Row>" + head + "</Row><Row>" + cell("ТВ7") + cell("1") + "</Row>";
    const std::string table = "<Table>" + rows + "</Table>";
    struct Case {
        const char* what;
        std::string file;
        std::string expected;  // the devices' names joined by "|", or the start of the failure text
    };
    // The root is left open on purpose. Cases append their fault after the finished worksheet and
    // then close the root, which shows that the rest of the document is checked although no more
    // rows are wanted from it.
    const std::string before = "<W><Worksheet>" + table + "</Worksheet>";
    // Columns count from 1. In "  <a></b>" the name in the end tag is the eighth character, where
    // expat stops, whereas a bad cell index is placed at the "<" of its cell, column 3 after two
    // blanks. Entity declarations are refused where they stand, before anything could be expanded.
    // A file without any element is reported as having no worksheet and not with expat's own
    // reason.
    const std::vector<Case> cases{
        {"byte order mark, declaration, comments, instructions and single quotes",
         "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- c --><W a='1'><?pi x?><Worksheet>" + table +
             "</Worksheet><!-- d --></W>\n",
         "ТВ7 #1"},
        {"an internal subset holding \"]>\" in a processing instruction and a comment",
         "<?xml version=\"1.0\"?><!DOCTYPE W [<?pi ]> ?><!-- ]> --><!ELEMENT W ANY>]>" + before + "</W>", "ТВ7 #1"},
        {"line ends in a text read as \\n",
         "<W><Worksheet><Table><Row>" + head + "</Row><Row>" + cell("ТВ7") + cell("1\r\n2\r3") +
             "</Row></Table></Worksheet></W>",
         "ТВ7 #1\n2\n3"},
        {"blanks inside tags", "<W ><Worksheet\n><Table \t>" + rows + "</Table ></Worksheet></W\n>", "ТВ7 #1"},
        {"an element left open", before, "Ошибка парсинга XML: no element found (строка 1, столбец "},
        {"a mismatched end tag", before + "</Sheet></W>", "Ошибка парсинга XML: mismatched tag (строка 1, "},
        {"the line and the column (from 1) where expat stopped", "<W>\n<Worksheet>\n  <a></b></Worksheet></W>",
         "Ошибка парсинга XML: mismatched tag (строка 3, столбец 8)"},
        {"a cell index out of range, at the cell's start tag",
         "<W><Worksheet><Table><Row>" + head + "</Row>\n<Row>" + cell("ТВ7") + "\n  <Cell ss:Index=\"0\"/></Row>" +
             "</Table></Worksheet></W>",
         "Ошибка парсинга XML: индекс ячейки \"0\" вне пределов 1..16384 (строка 3, столбец 3)"},
        {"a cell index out of range, a cell with data",
         "<W><Worksheet><Table><Row>" + head + "</Row>\n\n<Row><Cell ss:Index=\"16385\"><Data>1</Data></Cell></Row>" +
             "</Table></Worksheet></W>",
         "Ошибка парсинга XML: индекс ячейки \"16385\" вне пределов 1..16384 (строка 3, столбец 6)"},
        {"a second root element", before + "</W><W/>", "Ошибка парсинга XML: junk after document element"},
        {"text after the root", before + "</W>x", "Ошибка парсинга XML: junk after document element"},
        {"an attribute without quotes", before + "<x a=1/></W>", "Ошибка парсинга XML: not well-formed"},
        {"an attribute without a value", before + "<x a/></W>", "Ошибка парсинга XML: not well-formed"},
        {"< in an attribute value", before + "<x a=\"<\"/></W>", "Ошибка парсинга XML: not well-formed"},
        {"a duplicate attribute", before + "<x a=\"1\" a=\"1\"/></W>", "Ошибка парсинга XML: duplicate attribute"},
        {"a control byte in a name", before + "<x\x01/></W>", "Ошибка парсинга XML: not well-formed"},
        {"bytes that are no UTF-8 in a text", before + "\xC3(</W>", "Ошибка парсинга XML: not well-formed"},
        {"a malformed declaration", "<?xml version=\"1.0\" standalone=\"maybe\"?>" + before + "</W>",
         "Ошибка парсинга XML: XML declaration not well-formed"},
        {"a comment left open", before + "</W><!-- x", "Ошибка парсинга XML: unclosed token"},
        {"a zero byte", before + std::string(1, '\0') + "</W>", "Ошибка парсинга XML: not well-formed"},
        {"a tag cut at the end", before + "</W", "Ошибка парсинга XML: unclosed token"},
        {"an entity never declared", before + "&nbsp;</W>", "Ошибка парсинга XML: undefined entity"},
        {"a reference to U+0000", before + "&#0;</W>", "Ошибка парсинга XML: reference to invalid character number"},
        {"an entity declaration, before it is used", "<!DOCTYPE W [<!ENTITY e \"КМ-5\">]>" + before + "&e;</W>",
         "Ошибка парсинга XML: объявление сущности «e» не принимается (строка 1, столбец "},
        {"an external entity", "<!DOCTYPE W [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + before + "&e;</W>",
         "Ошибка парсинга XML: объявление сущности «e» не принимается"},
        {"a parameter entity", "<!DOCTYPE W [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]>" + before + "</W>",
         "Ошибка парсинга XML: объявление сущности «%p» не принимается"},
        {"entities that multiply",
         "<!DOCTYPE W [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>" + before + "&b;</W>",
         "Ошибка парсинга XML: объявление сущности «a» не принимается"},
        {"nesting deeper than the bound",
         before +
             [] {
                 // The root is still open around these, so 1,000 nested elements reach a depth of
                 // 1,001, one past the bound. The end tags match, which leaves the depth as the
                 // only fault.
                 std::string deep;
                 for (int i = 0; i < 1000; ++i) deep += "<a>";
                 for (int i = 0; i < 1000; ++i) deep += "</a>";
                 return deep;
             }() +
             "</W>",
         "Ошибка парсинга XML: вложенность элементов глубже 1000"},
        {"only text", "hello", "Ошибка парсинга XML: syntax error (строка 1, столбец 1)"},
        {"an empty file", "", "Worksheet не найден в файле"},
        {"only blanks and a byte order mark", "\xEF\xBB\xBF \n", "Worksheet не найден в файле"},
        {"only a declaration and a comment", "<?xml version=\"1.0\"?><!-- x -->", "Worksheet не найден в файле"},
    };
    for (const auto& c : cases) {
        std::string got;
        // Only the import's own exception is caught; any other type escapes and fails the test, so
        // a case cannot pass with the wrong kind of error.
        try {
            for (const auto& d : import_xls(c.file).devices) got += (got.empty() ? "" : "|") + d.name;
        } catch (const XlsImportError& e) {
            got = e.what();
        }
        // Expected texts are beginnings because many leave out the column, which shifts with the
        // length of the markup before it. None of them is empty, so a file that gave neither a
        // device nor a failure is reported too.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    }
}

// Batches of any size give the devices of the whole conversion, in the same order; a fault
// at the very end of the file is found before the first batch.
TEST(XlsImport, BatchesGiveTheDevicesOfTheWholeConversion) {
    std::vector<std::string> rows{cell("Наименование") + cell("№ прибора") + cell("Адрес") + cell("Примечание")};
    // The rows differ in length so that a byte bound cuts batches at uneven places: notes grow to
    // 4,500 bytes at i = 45, and their index keeps them in column 4 whether or not an address cell
    // was written.
    for (int i = 0; i < 50; ++i) {
        std::string row = cell(i % 3 == 0 ? "ТВ7" : "КМ-5") + cell(std::to_string(i));
        if (i % 4 == 0) row += cell("ул. Мира " + std::to_string(i));
        if (i % 5 == 0)
            row +=
                "<Cell ss:Index=\"4\"><Data>" + std::string(static_cast<std::size_t>(i) * 100, 'x') + "</Data></Cell>";
        // Every seventh row, the first one included, is left without cells. It still counts as a
        // data row and gives a device, which is why 50 are expected.
        rows.push_back(i % 7 == 0 ? std::string() : row);
    }
    const auto file = sheet(rows);
    const auto whole = import_xls(file).devices;
    ASSERT_EQ(whole.size(), 50u);
    // Ids and times are left out of the comparison, as they are made anew in each conversion.
    const auto same = [](const records::Device& a, const records::Device& b) {
        return a.name == b.name && a.device_type == b.device_type && a.location == b.location &&
               a.metadata == b.metadata && a.connection == b.connection && a.enabled == b.enabled;
    };
    // The pairs cover one device at a time, a size that does not divide the total (50 is seven
    // batches of 7 and one of 1), a byte bound that any row reaches, one that falls between rows
    // of different size, and no effective bound.
    for (const auto& [devices, bytes] :
         {std::pair<std::size_t, std::size_t>{1, SIZE_MAX}, {7, SIZE_MAX}, {1000, 1}, {1000, 2000}, {1000, SIZE_MAX}}) {
        DeviceBatches batches(file);
        EXPECT_EQ(batches.rows(), 50u);
        std::vector<records::Device> got;
        std::vector<std::uint64_t> rows_of;
        // An empty batch is the only sign of the end, so a batch must hold at least one device
        // while rows remain; otherwise this loop would stop early.
        for (auto batch = batches.next(devices, bytes); !batch.empty(); batch = batches.next(devices, bytes)) {
            EXPECT_LE(batch.devices.size(), devices);
            ASSERT_EQ(batch.rows.size(), batch.devices.size());
            // Each device counts for at least kBytesPerDevice, 512, so the first row already
            // passes a bound of 1. The bound is tested after a row is taken and not before, and
            // progress is therefore certain however small it is.
            if (bytes == 1) {
                EXPECT_EQ(batch.devices.size(), 1u) << "a batch ends after the row that reaches the bound";
            }
            got.insert(got.end(), batch.devices.begin(), batch.devices.end());
            rows_of.insert(rows_of.end(), batch.rows.begin(), batch.rows.end());
        }
        ASSERT_EQ(got.size(), whole.size()) << devices << "/" << bytes;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(same(got[i], whole[i])) << i << ": " << got[i].name;
            EXPECT_EQ(rows_of[i], i + 2) << "the sheet's row of data row " << i;  // the heading is row 1
        }
    }
    // The temporary string lives until the end of the full expression, long enough for a
    // constructor that reads the whole file at once. An object kept for later calls of next()
    // needs a string that outlives it, like "file" above.
    EXPECT_THROW(DeviceBatches(file + "<"), XlsImportError);
    EXPECT_THROW(DeviceBatches(file.substr(0, file.size() - 1)), XlsImportError);
}

// The sheet's number of each device's row, as a spreadsheet program shows it: a self-closing
// row (which gives no device) takes its number too, and a row's "Index" beyond the row before
// it (written for the row after left-out empty ones) is its number; one that is not is passed
// over.
TEST(XlsImport, EachDeviceCarriesItsRowNumberInTheSheet) {
    // Traced through: the heading is row 1, "a" 2, the self-closing row 3 and "b" 4. "c" jumps to
    // 9 by its index, and "d" names 3, which lies behind, so it gets 10. The next self-closing row
    // moves the count to 12 with "+12" though it gives no device, and "e", whose index is no
    // number, gets 13.
    const std::string file =
        R"(<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)"
        R"(<ss:Worksheet><Table><Row>)" +
        cell("Наименование") + "</Row><Row>" + cell("a") + "</Row><Row/><Row>" + cell("b") +
        R"(</Row><Row ss:Index="9">)" + cell("c") + R"(</Row><Row ss:Index="3">)" + cell("d") +
        R"(</Row><ss:Row Index="+12"/><Row ss:Index="x">)" + cell("e") + "</Row></Table></ss:Worksheet></Workbook>";
    DeviceBatches batches(file);
    // Both bounds are far above what the sheet holds, so one call returns all its devices and
    // their numbers can be compared as one list.
    const auto batch = batches.next(100, SIZE_MAX);
    std::vector<std::string> names;
    for (const auto& d : batch.devices) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a #?", "b #?", "c #?", "d #?", "e #?"}));
    EXPECT_EQ(batch.rows, (std::vector<std::uint64_t>{2, 4, 9, 10, 13}));
}

}  // namespace
}  // namespace zav::xls_import
