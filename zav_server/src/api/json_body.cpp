/*
 * Screens a request before its JSON body is decoded and words the refusals: 413 for an oversized
 * body, 415 for a content type that is not JSON, 400 for broken syntax. An empty result lets the
 * caller go on to decode; a body that then does not fit its target type gets the 422.
 */
#include "api/json_body.hpp"

namespace zav::api {
namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) noexcept {
    // Without a `;` the whole text is kept, as `substr` clamps the length.
    const auto media = trim_ows(content_type.substr(0, content_type.find(';')));
    const auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    const auto type = media.substr(0, slash);
    const auto subtype = media.substr(slash + 1);
    if (!iequals(type, "application") || subtype.empty()) return false;
    // The size test refuses a bare `+json`, which has exactly 5 characters.
    return iequals(subtype, "json") || (subtype.size() > 5 && iends_with(subtype, "+json"));
}

Response body_too_large_response() {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

std::optional<Response> json_body_precheck(const Request& request, json::Reader& reader) {
    // Size comes first, since a body cut at its limit would otherwise be reported as bad syntax.
    if (request.body_too_large) return body_too_large_response();
    const auto content_type = request.header("Content-Type");
    if (!content_type || !is_json_content_type(*content_type)) {
        return Response::text(415, "Expected request with `Content-Type: application/json`");
    }
    try {
        reader.check_syntax();
    } catch (const DecodeError& e) {
        return Response::text(400, std::string("Failed to parse the request body as JSON: ") + e.what());
    }
    return std::nullopt;
}

Response json_body_shape_refusal(const DecodeError& error) {
    return Response::text(422,
                          std::string("Failed to deserialize the JSON body into the target type: ") + error.what());
}

}  // namespace zav::api
