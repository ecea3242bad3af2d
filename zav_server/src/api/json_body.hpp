#pragma once
// The JSON body step shared by every route that reads a JSON body. Its refusals are plain
// text and come before the permission check:
//   415 "Expected request with `Content-Type: application/json`" — no Content-Type, or not
//       application/json nor an application type whose subtype ends in "+json";
//   400 "Failed to parse the request body as JSON: <reason>" — the body is not one
//       well-formed JSON value with only white space around it (judged before its shape);
//   422 "Failed to deserialize the JSON body into the target type: <reason>" — JSON that
//       does not fit the record; the reason starts with the value's path when it has one
//       ("permissions[0]: unknown permission: devices:Read at line 1 column 40");
//   413 "Failed to buffer the request body: length limit exceeded" — over the route's limit.
//
// A route handler names its body as an input, JsonBody<read_create_role_request>
// (api/handler.hpp), and the route adapter reads it with read_json_body.
//
// The record reader reads one value; read_json_body checks that nothing follows it. Record
// readers give their failures a path with json::read_record_at_paths, json::at_key and
// json::read_array_at_paths (json/reader.hpp).

#include "api/http.hpp"
#include "error/decode_error.hpp"
#include "json/reader.hpp"

#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zav::api {

// True for "application/json" and "application/<anything>+json", parameters allowed,
// letter case ignored.
bool is_json_content_type(std::string_view content_type) noexcept;

// 413 "Failed to buffer the request body: length limit exceeded".
Response body_too_large_response();

// The refusal of a body that cannot be read at all (413, 415, 400 in that order of checks),
// or nullopt. `reader` must be over `request.body`.
std::optional<Response> json_body_precheck(const Request& request, json::Reader& reader);
// The 422 refusal for a reader failure.
Response json_body_shape_refusal(const DecodeError& error);

template <class Read>
auto read_json_body(const Request& request, Read&& read)
    -> std::variant<std::invoke_result_t<Read&, json::Reader&>, Response> {
    json::Reader reader(request.body.text());
    if (auto refused = json_body_precheck(request, reader)) return std::move(*refused);
    try {
        auto record = read(reader);
        reader.finish();
        return record;
    } catch (const DecodeError& e) {
        return json_body_shape_refusal(e);
    }
}

}  // namespace zav::api
