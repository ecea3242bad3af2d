// The spreadsheet import against damaged and re-encoded copies of the files that LibreOffice
// Calc wrote: seeded mutations are imported or refused, never anything else, and sheets in other
// encodings import as their UTF-8 twin does.

#include "json/writer.hpp"
#include "testing/run_python.hpp"
#include "testing/scratch_dir.hpp"
#include "xls_import/xls_import.hpp"
#include "xls_import/xls_import_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zav::xls_import {
namespace {

using records::DeviceType;
using namespace test_support;

// Seeded mutations of real files (bytes flipped, markup characters put in, cuts): each one
// is imported or refused with XlsImportError, never anything else (the sanitizers watch
// every read of the reader); the fuzzing entry (fuzz_import_xls.cpp) runs on each too.
TEST(XlsImport, MutatedFilesAreImportedOrRefused) {
    std::mt19937 random(1214);
    const char markup[] = {'<', '>', '/', '"', '\'', '=', '&', ';', '!', '?', '-', '[', ']', ' ', '\0', '\xD0'};
    std::size_t imported = 0;
    std::size_t refused = 0;
    for (const char* name : {"one_device.xml", "sheets.xml", "hand_rich_text.xml", "hand_comment.xml"}) {
        const auto original = fixture(name);
        for (int round = 0; round < 400; ++round) {
            auto file = original;
            for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
                const auto at = random() % file.size();
                switch (random() % 4) {
                    case 0: file[at] = markup[random() % sizeof(markup)]; break;
                    case 1: file.insert(at, 1, markup[random() % sizeof(markup)]); break;
                    case 2: file.erase(at, 1 + random() % 8); break;
                    default: file.resize(at); break;
                }
                if (file.empty()) break;
            }
            try {
                import_xls(file);
                ++imported;
            } catch (const XlsImportError&) {
                ++refused;
            }
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
        }
    }
    EXPECT_GT(imported, 0u);
    EXPECT_GT(refused, 0u);
}

// Sheets that python3 writes in windows-1251 (its "cp1251" codec), ISO-8859-1 and UTF-16
// import as their UTF-8 twin does, Russian headings and values included; a cell holding
// every character windows-1251 has (all bytes from 0x80 but the undefined 0x98) is read as
// Python decodes it. Another declared encoding is refused by its name, and the undefined
// byte as expat refuses a byte its encoding has no character for.
TEST(XlsImport, SheetsInOtherEncodings) {
    const shell::ScratchDir scratch("zav_xls_encodings_");
    const auto& dir = scratch.path();
    const auto run = shell::run_python_script(R"(
import os, sys
every = bytes(b for b in range(0x80, 0x100) if b != 0x98).decode("cp1251")
rows = [["Наименование", "№ прибора", "Адрес", "Примечание"],
        ["ВКТ-7", "12345", "Омск, ул. Ленина, 5", "Ёлка «ёж» – №1 ™"],
        ["Магика", "0", "", every],
        ["Aswega", "7", "Tallinn", "Müller"]]
def sheet(encoding, rows, name="Лист1"):
    table = "".join("<Row>" + "".join(f'<Cell><Data ss:Type="String">{v}</Data></Cell>' for v in row) + "</Row>"
                    for row in rows)
    return (f'<?xml version="1.0" encoding="{encoding}"?>\n'
            '<Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">'
            f'<Worksheet ss:Name="{name}"><Table>{table}</Table></Worksheet></Workbook>\n')
files = {"utf-8": sheet("UTF-8", rows).encode("utf-8"),
         "windows-1251": sheet("windows-1251", rows[:3]).encode("cp1251"),
         "utf-16le": sheet("UTF-16", rows).encode("utf-16-le"),
         "utf-16be-bom": sheet("UTF-16", rows).encode("utf-16"),
         "utf-16be": sheet("UTF-16", rows).encode("utf-16-be"),
         "iso-8859-1": sheet("ISO-8859-1", [["Name", "Note"], ["Aswega", "Müller"]], "Sheet1").encode("latin-1"),
         "koi8-r": sheet("KOI8-R", [["Наименование"], ["ВКТ-7"]]).encode("koi8-r"),
         "undefined": sheet("windows-1251", rows[:2]).encode("cp1251").replace("Ёлка".encode("cp1251"), b"\x98")}
for name, data in files.items():
    with open(os.path.join(sys.argv[1], name + ".xml"), "wb") as f:
        f.write(data)
)",
                                              dir.string());
    ASSERT_EQ(run.status, 0) << run.output;
    const auto read = [&](std::string_view name) {
        std::ifstream in(dir / (std::string(name) + ".xml"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const auto files = [&] {
        std::map<std::string, std::string> all;
        for (const char* name :
             {"utf-8", "windows-1251", "utf-16le", "utf-16be-bom", "utf-16be", "iso-8859-1", "koi8-r", "undefined"}) {
            all[name] = read(name);
        }
        return all;
    }();
    ASSERT_FALSE(files.at("windows-1251").empty());
    ASSERT_EQ(files.at("windows-1251").find("Наименование"), std::string::npos) << "the script wrote UTF-8";

    const auto texts = [](const std::vector<records::Device>& devices) {
        std::vector<std::string> out;
        for (const auto& d : devices) {
            out.push_back(d.name + " | " + d.location.value_or("-") + " | " + json::to_json(json::Value(d.metadata)));
        }
        return out;
    };
    const auto utf8 = texts(import_xls(files.at("utf-8")).devices);
    ASSERT_EQ(utf8.size(), 3u);
    EXPECT_EQ(utf8[0], R"(ВКТ-7 #12345 | Омск, ул. Ленина, 5 | )"
                       R"({"address":"Омск, ул. Ленина, 5","note":"Ёлка «ёж» – №1 ™","import_source":"Лискорд"})");
    const auto cp1251 = texts(import_xls(files.at("windows-1251")).devices);
    EXPECT_EQ(cp1251, std::vector<std::string>(utf8.begin(), utf8.begin() + 2));
    for (const char* name : {"utf-16le", "utf-16be-bom", "utf-16be"}) {
        EXPECT_EQ(texts(import_xls(files.at(name)).devices), utf8) << name;
    }
    const auto latin = import_xls(files.at("iso-8859-1")).devices;
    ASSERT_EQ(latin.size(), 1u);
    EXPECT_EQ(*meta(latin[0], "Name"), json::Value("Aswega"));
    EXPECT_EQ(*meta(latin[0], "Note"), json::Value("Müller"));

    EXPECT_TRUE(failure(files.at("koi8-r"))
                    .starts_with("Ошибка парсинга XML: неподдерживаемая кодировка «KOI8-R» (строка 1, столбец "))
        << failure(files.at("koi8-r"));
    EXPECT_TRUE(failure(files.at("undefined")).starts_with("Ошибка парсинга XML: not well-formed (invalid token)"))
        << failure(files.at("undefined"));
}

}  // namespace
}  // namespace zav::xls_import
