/*
 * Gives the HTTP layer its small shared pieces: lookups in headers and path parameters, percent
 * decoding, ready-made response forms and the masking of a token in a request target. Header
 * lookups of requests and responses go through one helper that ignores case, while path parameters
 * must match exactly. The functions keep no state between calls, and the lookups return views into
 * the message they were asked about.
 */
#include "api/http.hpp"

#include "text/utf8.hpp"

namespace zav::api {

std::string_view method_name(Method method) noexcept {
    switch (method) {
        case Method::get: return "GET";
        case Method::head: return "HEAD";
        case Method::post: return "POST";
        case Method::put: return "PUT";
        case Method::patch: return "PATCH";
        case Method::del: return "DELETE";
        case Method::options: return "OPTIONS";
        case Method::other: return "OTHER";
    }
    // Reached only by a value outside the enumerators; without it the function would run off its
    // end.
    return "OTHER";
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the percent sign: "%41" becomes 4 * 16 + 1 = 65,
        // "A", while "%4" and "%zz" stay as written. The length test comes first, so the digits
        // are never read past the end. A plus sign is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {
// With repeated headers the first one wins. The view is valid only while the header list is
// unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [n, v] : params) {
        if (n == name) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

Response Response::json(std::string body, unsigned status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

Response busy_response() {
    auto response = Response::text(503, "Сервер занят приёмом других запросов, повторите запрос позже");
    response.headers.emplace_back("Retry-After", "5");
    return response;
}

Response Response::bare(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::error(const ApiError& error) { return json(api_error_json(error), error.status); }

std::variant<std::string, Response> text_param(const Request& request, std::string_view name) {
    // A parameter that is absent reads as empty text and is not refused.
    const auto value = request.param(name).value_or("");
    if (!zav::text::is_valid_utf8(value)) {
        return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
    }
    return std::string(value);
}

std::string redact_target(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, question + 1));
    auto query = target.substr(question + 1);
    bool first = true;
    for (;;) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto eq = pair.find('=');
        // The name is decoded before the comparison, so "to%6ben=abc" is masked too, but it is
        // written out as it came: "/a?x=1&to%6ben=abc" gives "/a?x=1&to%6ben=***". A pair without
        // "=" has no value to hide and is kept.
        const auto name = percent_decode(pair.substr(0, eq));
        if (eq != std::string_view::npos && iequals(name, "token")) {
            out.append(pair.substr(0, eq + 1));
            out += "***";
        } else {
            out.append(pair);
        }
        // Checked after the pair is written, so the last pair, or the empty one after a bare "?",
        // is handled before the loop ends.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace zav::api
