#pragma once
// Internal to the JSON reader: a lexical walk over JSON text with the same grammar as the
// parser. It finds where the n-th token of a document stands (for the positions of reader
// errors) and phrases the first syntax fault of a text that the parser refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zav::json {

// Byte offsets of one token: [start, end).
struct Span {
    std::size_t start;
    std::size_t end;
};

// A syntax fault: its text and the count of bytes read when it was met.
struct Fault {
    std::string message;
    std::size_t index;
};

namespace Scanner {

// Where the token with this number (from 0, in parser order: brackets, keys, values) stands.
std::optional<Span> locate(std::string_view text, std::size_t token);

// The first syntax fault of `text`, or nullopt when the text is one well-formed value
// (with white space around it) of at most 128 levels.
std::optional<Fault> diagnose(std::string_view text);

}  // namespace Scanner
}  // namespace zav::json
