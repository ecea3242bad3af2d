#pragma once
// A streaming reader of an XML document held in memory, over expat: the document is handed
// to the parser a part at a time, and the parser calls a handler for every element start and
// end and every piece of text, in document order, with names, attribute values and text
// already decoded to UTF-8 (line ends read as "\n", the predefined entities and character
// references replaced). Comments, processing instructions, CDATA sections and the document
// type declaration reach the handler as nothing.
//
//     struct Rows : XmlHandler { ... bool end(std::string_view name) override; ... };
//     Rows rows;
//     XmlReader reader(bytes, rows);
//     while (reader.read()) { /* rows.end() asked for a pause: take what it gathered */ }
//
// What is held at once is expat's state (the names of the open elements, the token being
// read) and one part of the document, whatever its size. The reading is expat's: a document
// that is not well-formed anywhere is refused. The reader refuses besides:
// - every entity declaration (so that no entity but the five predefined ones is ever
//   expanded); nothing outside the document is ever read (no external entity, no external
//   document type);
// - a declared encoding other than those expat reads itself (UTF-8, UTF-16, ISO-8859-1,
//   US-ASCII) and windows-1251, naming it;
// - elements nested deeper than kMaxXmlDepth.
// A document without any element (empty, or only a declaration, comments and the like) reads
// as an empty document. Every refusal is an XlsImportError "Ошибка парсинга XML: {reason}
// (строка {line}, столбец {column})", the reason being expat's own for what expat refuses, or
// the handler's (XmlContentError) for what it refuses.

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

namespace zav::xls_import {

// How deep elements may nest. A spreadsheet nests about eight levels; the bound keeps what a
// handler holds per open element small whatever the file.
inline constexpr std::size_t kMaxXmlDepth = 1000;

struct XmlAttribute {
    std::string_view name;  // with its prefix, as written
    std::string_view value;
};

// Thrown by a handler that refuses what it is given (a value it cannot take): the reading
// ends with the refusal "Ошибка парсинга XML: {what} (строка {line}, столбец {column})" at
// the start tag of the element the handler was given, or where the reader stands for an end
// or a text.
class XmlContentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the reader calls, in document order. A self-closing element is one call of empty();
// an element with a start and an end tag is start() and end(), even with nothing between.
// An exception thrown by a call ends the reading: read() throws it on.
class XmlHandler {
public:
    virtual void start(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
    virtual void empty(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
    // True pauses the reading after this end: read() returns true.
    virtual bool end(std::string_view name) = 0;
    // A piece of an element's text; one text may come in several pieces.
    virtual void text(std::string_view text) = 0;

protected:
    ~XmlHandler() = default;
};

class XmlReader {
public:
    // The size of the parts the document is handed to the parser in. The parser copies each
    // part and the token it is in the middle of; a token spanning many parts is scanned again
    // with each, so parts much smaller than a token cost time.
    static constexpr std::size_t kPartBytes = 1 << 20;

    // `bytes` and `handler` must outlive the reader.
    XmlReader(std::string_view bytes, XmlHandler& handler, std::size_t part_bytes = kPartBytes);
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;
    ~XmlReader();

    // Reads on until the handler asks for a pause (true) or the document has ended (false;
    // also on every later call). Throws XlsImportError for a fault (again on every later
    // call), or what the handler threw.
    bool read();

    // Within a call of the handler's text(): the document's bytes from where that text starts
    // up to the next "<" (or the document's end). A document in UTF-8 or ASCII decodes them to
    // no more bytes (line ends and references only shrink), so that their count bounds the
    // element's text up to its next markup: a handler may reserve it for the text at once
    // rather than grow a buffer piece by piece. In another encoding the count is an estimate.
    std::string_view text_source() const;

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

}  // namespace zav::xls_import
