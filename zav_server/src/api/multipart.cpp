/*
 * Splits a form body held in memory into parts without copying their data. The boundary from the
 * content type becomes the delimiter, and one cursor moves forward over the body: reading a part's
 * head leaves it on the CRLF that ends the blank line, and both the data read and the next head
 * search for the delimiter from there. Reading data leaves the cursor alone, so it may be repeated
 * or skipped.
 */
#include "api/multipart.hpp"

#include "api/http.hpp"

#include <fmt/format.h>

namespace zav::api {

namespace {

// Given wherever a cut body runs out of input, so that the size limit is told apart from a
// malformed body.
constexpr std::string_view kCut = "тело запроса превысило предел размера";

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of parameter `name` (any letter case) in "type; a=b; c=\"d\"", unquoted.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
    std::size_t i = header.find(';');
    // `i` stands on a ';' at the top of each round, so the type before the first one is never
    // taken for a parameter.
    while (i != std::string_view::npos && i < header.size()) {
        ++i;
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
        const auto eq = header.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = trim_blank(header.substr(i, eq - i));
        std::string value;
        std::size_t j = eq + 1;
        while (j < header.size() && (header[j] == ' ' || header[j] == '\t')) ++j;
        if (j < header.size() && header[j] == '"') {
            ++j;
            while (j < header.size() && header[j] != '"') {
                // A backslash gives the next character as it is: "a\"b" yields a"b, the escaped
                // quote not ending the value. A ';' inside the quotes is ordinary text too.
                if (header[j] == '\\' && j + 1 < header.size()) ++j;
                value += header[j++];
            }
            if (j >= header.size()) return std::nullopt;  // unclosed quote
            ++j;
            j = header.find(';', j);
        } else {
            const auto end = header.find(';', j);
            value = std::string(trim_blank(header.substr(j, end == std::string_view::npos ? end : end - j)));
            j = end;
        }
        if (iequals(key, name)) return value;
        i = j;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    const auto type = trim_blank(content_type.substr(0, semicolon));
    if (!iequals(type, "multipart/form-data")) return std::nullopt;
    auto boundary = parameter(content_type, "boundary");
    // An empty boundary would make the delimiter a bare CRLF and two dashes, which any later line
    // starting with two dashes would match.
    if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
    return boundary;
}

// `body` is kept as a view: its text must outlive the reader and the views read_data() returns.
MultipartReader::MultipartReader(std::string_view body, std::string boundary, bool truncated)
    : body_(body), delimiter_("\r\n--" + boundary), truncated_(truncated) {}

std::size_t MultipartReader::data_end() {
    const auto end = body_.find(delimiter_, position_);
    if (end == std::string_view::npos) {
        throw MultipartError(truncated_ ? std::string(kCut) : "нет завершающего разделителя части");
    }
    return end;
}

std::optional<MultipartPart> MultipartReader::next_part() {
    if (finished_) return std::nullopt;
    std::size_t at;
    if (!in_part_ && position_ == 0) {
        // The first delimiter may open the body without the CRLF before it.
        const std::string_view first(delimiter_.data() + 2, delimiter_.size() - 2);
        if (body_.substr(0, first.size()) == first) {
            at = first.size();
        } else {
            const auto found = body_.find(delimiter_);
            if (found == std::string_view::npos) {
                throw MultipartError(truncated_ ? std::string(kCut) : "разделитель частей не найден");
            }
            at = found + delimiter_.size();
        }
    } else {
        at = data_end() + delimiter_.size();
    }
    // After a delimiter: "--" closes the body; else blanks and CRLF, then the headers.
    const auto rest = body_.substr(at);
    if (rest.substr(0, 2) == "--") {
        finished_ = true;
        in_part_ = false;
        return std::nullopt;
    }
    std::size_t i = at;
    while (i < body_.size() && (body_[i] == ' ' || body_[i] == '\t')) ++i;
    if (body_.substr(i, 2) != "\r\n") {
        // Fewer than two characters left in a cut body, as when it ends in "--b\r", could still
        // have become a good delimiter line.
        if (truncated_ && body_.size() - i < 2) throw MultipartError(std::string(kCut));
        throw MultipartError("некорректный разделитель частей");
    }
    i += 2;
    // The search starts at the CRLF ending the delimiter line, so a part without headers is found
    // at once: `headers_end` is then i - 2, the guard below gives empty headers instead of a
    // wrapped length, and the part fails for want of a name.
    const auto headers_end = body_.find("\r\n\r\n", i - 2);
    if (headers_end == std::string_view::npos) {
        throw MultipartError(truncated_ ? std::string(kCut) : "заголовки части не завершены");
    }
    MultipartPart part;
    bool named = false;
    auto headers = body_.substr(i, headers_end >= i ? headers_end - i : 0);
    while (!headers.empty()) {
        const auto eol = headers.find("\r\n");
        const auto line = headers.substr(0, eol);
        headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) throw MultipartError("некорректный заголовок части");
        if (!iequals(trim_blank(line.substr(0, colon)), "Content-Disposition")) continue;
        const auto value = trim_blank(line.substr(colon + 1));
        if (!iequals(trim_blank(value.substr(0, value.find(';'))), "form-data")) {
            throw MultipartError("часть без Content-Disposition: form-data");
        }
        // An empty name="" counts as a name; only a missing one fails below. A later
        // Content-Disposition with a name replaces the earlier one.
        if (auto name = parameter(value, "name")) {
            part.name = std::move(*name);
            named = true;
        }
    }
    if (!named) throw MultipartError("у части нет имени поля");
    position_ = headers_end + 2;  // the data starts after the blank line; keep the CRLF before it
    in_part_ = true;
    return part;
}

std::string_view MultipartReader::read_data() {
    const auto start = position_ + 2;
    const auto end = data_end();
    // When a delimiter follows the blank line directly, one CRLF serves both: with position_ at
    // 100, `end` is 100 and `start` 102, so the data is empty.
    return end >= start ? body_.substr(start, end - start) : std::string_view{};
}

}  // namespace zav::api
