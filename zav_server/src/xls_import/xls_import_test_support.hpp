#pragma once
// What the spreadsheet import's tests share: the files that LibreOffice Calc wrote
// (testdata/*.xml), a file's refusal as text, and small sheets written inline.

#include "xls_import/xls_import.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zav::xls_import::test_support {

inline std::string fixture(std::string_view name) {
    const std::string path = std::string(ZAV_SOURCE_DIR) + "/zav_server/src/xls_import/testdata/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string failure(std::string_view bytes) {
    try {
        import_xls(bytes);
    } catch (const XlsImportError& e) {
        return e.what();
    }
    return "no failure";
}

// A one-worksheet file with these rows (each row a list of raw cell XML).
inline std::string sheet(const std::vector<std::string>& rows) {
    std::string out = R"(<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)"
                      R"(<ss:Worksheet><Table>)";
    for (const auto& r : rows) out += "<Row>" + r + "</Row>";
    return out + "</Table></ss:Worksheet></Workbook>";
}
inline std::string cell(std::string_view text) {
    return "<Cell><Data ss:Type=\"String\">" + std::string(text) + "</Data></Cell>";
}

inline const json::Value* meta(const records::Device& d, std::string_view key) {
    for (const auto& [k, v] : d.metadata) {
        if (k == key) return &v;
    }
    return nullptr;
}

}  // namespace zav::xls_import::test_support
