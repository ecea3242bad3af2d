#include "xls_import/xml_reader.hpp"

#include "text/ascii_case.hpp"
#include "text/utf8.hpp"
#include "xls_import/xls_import.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace zav::xls_import {
namespace {

// The code points of the bytes 0x80..0xBF in windows-1251 (-1: 0x98, which it leaves
// undefined); 0xC0..0xFF are А..я (U+0410..U+044F) in order, and 0x00..0x7F are ASCII.
constexpr std::array<int, 64> kWindows1251High{
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    -1,     0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// A name from the document as a message shows it: at most 40 bytes, valid UTF-8.
std::string shown_name(std::string_view name) {
    constexpr std::size_t kShown = 40;
    if (name.size() <= kShown) return text::utf8_lossy(name);
    return text::utf8_lossy(name.substr(0, kShown)) + "…";
}

}  // namespace

struct XmlReader::Parser {
    Parser(std::string_view bytes, XmlHandler& handler, std::size_t part_bytes)
        : expat(XML_ParserCreate(nullptr)),
          document(bytes),
          rest(bytes),
          handler(handler),
          part_bytes(std::clamp<std::size_t>(part_bytes, 1, kPartBytes)) {
        if (expat == nullptr) throw std::bad_alloc();
        XML_SetUserData(expat, this);
        XML_SetElementHandler(expat, on_start, on_end);
        XML_SetCharacterDataHandler(expat, on_text);
        XML_SetCdataSectionHandler(expat, on_cdata_start, on_cdata_end);
        XML_SetEntityDeclHandler(expat, on_entity_declaration);
        XML_SetUnknownEncodingHandler(expat, on_unknown_encoding, this);
        // No external entity handler is set and parameter entities are never read, so that
        // nothing outside the document is ever opened (also the parser's default).
        XML_SetParamEntityParsing(expat, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Parser() { XML_ParserFree(expat); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    XML_Parser expat;
    std::string_view document;
    std::string_view rest;  // not yet handed to the parser
    XmlHandler& handler;
    std::size_t part_bytes;
    bool last_part_given = false;
    bool suspended = false;
    bool finished = false;
    bool any_element = false;
    bool in_cdata = false;
    std::size_t depth = 0;
    std::exception_ptr failure;        // what ended the reading, thrown on by read()
    std::string unsupported_encoding;  // the declared encoding the reader refused
    // A start tag is handed on with the next event, which tells whether it was self-closing:
    // expat reports such a tag as a start and an end of zero bytes.
    bool start_pending = false;
    XML_Size pending_line = 0;              // where the pending start tag begins
    XML_Size pending_column = 0;            // (0-based)
    std::string pending_text;               // the name, then each attribute's name and value
    std::vector<std::size_t> pending_ends;  // where each of those ends in `pending_text`
    std::vector<XmlAttribute> pending_attributes;

    XML_Status give_part() {
        const auto part = rest.substr(0, part_bytes);
        rest.remove_prefix(part.size());
        last_part_given = rest.empty();
        return XML_Parse(expat, part.data(), static_cast<int>(part.size()), last_part_given ? XML_TRUE : XML_FALSE);
    }

    // The refusal of a document at `line` and `column` (0-based), by default the parser's
    // current position.
    static XlsImportError refusal_at(std::string_view reason, XML_Size line, XML_Size column) {
        return XlsImportError(fmt::format("Ошибка парсинга XML: {} (строка {}, столбец {})", reason, line, column + 1));
    }
    XlsImportError refusal(std::string_view reason) const {
        return refusal_at(reason, XML_GetCurrentLineNumber(expat), XML_GetCurrentColumnNumber(expat));
    }

    void refuse(std::string_view reason) { stop(std::make_exception_ptr(refusal(reason))); }

    void stop(std::exception_ptr why) {
        failure = std::move(why);
        XML_StopParser(expat, XML_FALSE);
    }

    // Runs a call of the handler, keeping what it throws for read() (a refusal of the handler
    // with the place of the event it was given: where the parser stands, or the pending start
    // tag's, as at_pending gives it); nothing is called once the reading has failed (the parser
    // may still report an event or two after the stop).
    template <typename Call>
    void guarded(Call&& call) noexcept {
        if (failure) return;
        try {
            call();
        } catch (const XmlContentError& e) {
            try {
                stop(std::make_exception_ptr(refusal(e.what())));
            } catch (...) {
                stop(std::current_exception());
            }
        } catch (...) {
            stop(std::current_exception());
        }
    }

    // Runs a call that hands the pending start tag on: a refusal of the handler names the tag.
    template <typename Call>
    void at_pending(Call&& call) {
        try {
            call();
        } catch (const XmlContentError& e) {
            throw refusal_at(e.what(), pending_line, pending_column);
        }
    }

    std::string_view pending_piece(std::size_t i) const {
        const std::size_t from = i == 0 ? 0 : pending_ends[i - 1];
        return std::string_view(pending_text).substr(from, pending_ends[i] - from);
    }

    void keep_start(const XML_Char* name, const XML_Char** attributes) {
        pending_text.clear();
        pending_ends.clear();
        const auto keep = [&](std::string_view piece) {
            pending_text += piece;
            pending_ends.push_back(pending_text.size());
        };
        keep(name);
        for (const XML_Char** a = attributes; *a != nullptr; ++a) keep(*a);
        start_pending = true;
        pending_line = XML_GetCurrentLineNumber(expat);
        pending_column = XML_GetCurrentColumnNumber(expat);
    }

    std::span<const XmlAttribute> kept_attributes() {
        pending_attributes.clear();
        for (std::size_t i = 1; i + 1 < pending_ends.size(); i += 2) {
            pending_attributes.push_back({pending_piece(i), pending_piece(i + 1)});
        }
        return pending_attributes;
    }

    // Hands on the pending start tag.
    void hand_on_start() {
        if (!start_pending) return;
        start_pending = false;
        at_pending([&] { handler.start(pending_piece(0), kept_attributes()); });
    }

    static Parser& of(void* data) { return *static_cast<Parser*>(data); }

    static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& p = of(data);
        p.guarded([&] {
            p.hand_on_start();
            if (p.depth == kMaxXmlDepth) {
                p.refuse(fmt::format("вложенность элементов глубже {}", kMaxXmlDepth));
                return;
            }
            ++p.depth;
            p.any_element = true;
            p.keep_start(name, attributes);
        });
    }

    static void XMLCALL on_end(void* data, const XML_Char* name) {
        auto& p = of(data);
        p.guarded([&] {
            --p.depth;
            if (p.start_pending && XML_GetCurrentByteCount(p.expat) == 0) {
                p.start_pending = false;
                p.at_pending([&] { p.handler.empty(p.pending_piece(0), p.kept_attributes()); });
                return;
            }
            p.hand_on_start();
            if (p.handler.end(name)) XML_StopParser(p.expat, XML_TRUE);
        });
    }

    static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
        auto& p = of(data);
        if (p.in_cdata) return;
        p.guarded([&] {
            p.hand_on_start();
            p.handler.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }

    static void XMLCALL on_cdata_start(void* data) { of(data).in_cdata = true; }
    static void XMLCALL on_cdata_end(void* data) { of(data).in_cdata = false; }

    // A parameter entity is named with its "%".
    static void XMLCALL on_entity_declaration(void* data, const XML_Char* name, int is_parameter_entity,
                                              const XML_Char*, int, const XML_Char*, const XML_Char*, const XML_Char*,
                                              const XML_Char*) {
        auto& p = of(data);
        p.guarded([&] {
            p.refuse(fmt::format("объявление сущности «{}{}» не принимается", is_parameter_entity ? "%" : "",
                                 shown_name(name)));
        });
    }

    static int XMLCALL on_unknown_encoding(void* data, const XML_Char* name, XML_Encoding* info) {
        if (!text::iequals(name, "windows-1251")) {
            try {
                of(data).unsupported_encoding = shown_name(name);
            } catch (...) {
                // the refusal then names no encoding
            }
            return XML_STATUS_ERROR;
        }
        for (int byte = 0; byte < 0x80; ++byte) info->map[byte] = byte;
        for (int byte = 0x80; byte < 0xC0; ++byte) info->map[byte] = kWindows1251High[byte - 0x80];
        for (int byte = 0xC0; byte < 0x100; ++byte) info->map[byte] = 0x0410 + (byte - 0xC0);
        info->data = nullptr;
        info->convert = nullptr;
        info->release = nullptr;
        return XML_STATUS_OK;
    }

    // After the parser reported an error: the refusal, or nothing for a document that ended
    // without any element (read as an empty document).
    void failed() {
        if (failure) std::rethrow_exception(failure);
        const auto code = XML_GetErrorCode(expat);
        if (code == XML_ERROR_NO_ELEMENTS && !any_element) return;
        if (code == XML_ERROR_UNKNOWN_ENCODING && !unsupported_encoding.empty()) {
            failure =
                std::make_exception_ptr(refusal(fmt::format("неподдерживаемая кодировка «{}»", unsupported_encoding)));
        } else {
            failure = std::make_exception_ptr(refusal(XML_ErrorString(code)));
        }
        std::rethrow_exception(failure);
    }
};

XmlReader::XmlReader(std::string_view bytes, XmlHandler& handler, std::size_t part_bytes)
    : parser_(std::make_unique<Parser>(bytes, handler, part_bytes)) {}

XmlReader::~XmlReader() = default;

bool XmlReader::read() {
    auto& p = *parser_;
    if (p.failure) std::rethrow_exception(p.failure);
    if (p.finished) return false;
    XML_Status status = XML_STATUS_OK;
    if (p.suspended) {
        p.suspended = false;
        status = XML_ResumeParser(p.expat);
    } else {
        status = p.give_part();
    }
    for (;;) {
        if (status == XML_STATUS_SUSPENDED) {
            p.suspended = true;
            return true;
        }
        if (status == XML_STATUS_ERROR) {
            p.finished = true;
            p.failed();
            return false;
        }
        if (p.last_part_given) {
            p.finished = true;
            return false;
        }
        status = p.give_part();
    }
}

std::string_view XmlReader::text_source() const {
    const auto& p = *parser_;
    const XML_Index at = XML_GetCurrentByteIndex(p.expat);
    if (at < 0 || static_cast<std::uint64_t>(at) >= p.document.size()) return {};
    const auto source = p.document.substr(static_cast<std::size_t>(at));
    return source.substr(0, source.find('<'));
}

}  // namespace zav::xls_import
