// The checks of a WebSocket opening handshake, each failing one answered with its own text.

#include "api/ws/endpoint.hpp"

namespace zav::api {

namespace {

// Strips only spaces and tabs, at both ends; a value made up of nothing else comes back empty. The
// result is a view into the caller's text, so it lasts no longer than that text.
std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Whether any header `name` lists `token` among its comma-separated values.
bool header_lists(const Request& request, std::string_view name, std::string_view token) {
    // The search goes on past a header that lacks the token, so "Connection: keep-alive" followed
    // by a second "Connection: Upgrade" still matches.
    for (const auto& [key, value] : request.headers) {
        if (!iequals(key, name)) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            // Whole elements are compared, not substrings. With no comma left, substr(0, npos)
            // takes all of the rest, so the last element needs no case of its own.
            if (iequals(trim_ows(rest.substr(0, comma)), token)) return true;
            // Has to come before the removal below: npos + 1 wraps to 0, which would remove
            // nothing and loop forever.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

// Gives nullopt when the handshake may go ahead. The first failing check decides the answer, so
// reordering them changes what a request with several faults is told.
std::optional<Response> ws_handshake_refusal(const Request& request) {
    if (request.method != Method::get) return Response::text(405, "Request method must be `GET`");
    if (!header_lists(request, "Connection", "upgrade")) {
        return Response::text(400, "Connection header did not include 'upgrade'");
    }
    if (!header_lists(request, "Upgrade", "websocket")) {
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    }
    const auto key = request.header("Sec-WebSocket-Key");
    if (!key || trim_ows(*key).empty()) return Response::text(400, "`Sec-WebSocket-Key` header missing");
    // A key is the base64 text of 16 bytes: 24 characters.
    if (trim_ows(*key).size() > 24) return Response::text(400, "`Sec-WebSocket-Key` header is invalid");
    const auto version = request.header("Sec-WebSocket-Version");
    if (!version || trim_ows(*version) != "13") {
        return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    if (request.version != 11) {
        return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

}  // namespace zav::api
