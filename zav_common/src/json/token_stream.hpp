#pragma once
// A JSON document as the reader keeps it: a stream of tokens, recorded in one pass of the
// parser and decoded as the reader walks it. Internal to the JSON reader (json/reader.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav::json {

enum class Tok : unsigned char {
    object_begin,
    object_end,
    array_begin,
    array_end,
    key,
    string,
    int64,
    uint64,
    f64,
    boolean,
    null,
};

// A token as the reader hands it out, decoded from the stream below.
struct Token {
    Tok kind;
    std::uint32_t length;  // of a string or key text
    union {
        std::int64_t i = 0;
        std::uint64_t u;
        double d;
        bool b;
        std::uint64_t offset;  // of a string or key text in the stream
    };
};

// Records the tokens of `text` into `stream` (emptied first; its room reserved at once, so that
// it never grows), their count in `count`, validating it (RFC 8259, UTF-8, at most `max_depth`
// levels): true when the whole text is one document; else false, and `stop` tells where the
// parser stopped.
bool record(std::string_view text, std::size_t max_depth, std::string& stream, std::size_t& count, std::size_t& stop);

// The token that starts at `at` in `stream`; `at` moves past it.
Token decode_token(std::string_view stream, std::size_t& at);

}  // namespace zav::json
