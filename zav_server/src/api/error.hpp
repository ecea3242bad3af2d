#pragma once
// The JSON error body of the API, its codes, and the shared response records.
//
// An error reply takes one of three forms (Response in api/http.hpp builds them):
//   - JSON error:  the status with the ApiError body {"error":"...","code":"..."};
//   - plain text:  the status with a Russian text, "text/plain; charset=utf-8";
//   - bare status: the status with an empty body and no content type.

#include "auth/permissions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav::json {
class Writer;
}
namespace zav::auth {
struct TokenError;
}

namespace zav::api {

enum class ErrorCode : std::uint8_t {
    invalid_credentials,
    user_already_exists,
    invalid_token,
    token_expired,
    weak_password,
    forbidden,
    server_error,
};

// "invalid_credentials", ..., "server_error".
std::string_view error_code_text(ErrorCode code) noexcept;

struct ApiError {
    unsigned status = 500;  // travels with the body, never written into it
    std::string error;
    ErrorCode code = ErrorCode::server_error;
    std::optional<auth::Permission> missing_permission;  // left out of the body when absent
    bool operator==(const ApiError&) const = default;
};

// {"error":"...","code":"..."} plus "missing_permission" only when present.
void write_api_error(json::Writer& writer, const ApiError& error);
void write_error_code(json::Writer& writer, ErrorCode code);
std::string api_error_json(const ApiError& error);

// The answer to a refused token: status 401, code token_expired (expired) or invalid_token
// (anything else), the token's description as the error text.
ApiError token_refusal(const auth::TokenError& error);

// Shared response records, each one compact JSON object.
struct ImportResult {
    std::uint64_t imported = 0;
};
struct DeleteArchiveResponse {
    std::uint64_t deleted_readings = 0;
    std::string scope;
    std::string entity_id;
};
struct PollStartedResponse {
    std::string session_id;  // lowercase hyphenated UUID
};
struct PollStoppedResponse {
    bool stopped = false;
};

std::string to_json(const ImportResult& r);           // {"imported":3}
std::string to_json(const DeleteArchiveResponse& r);  // {"deleted_readings":..,"scope":"..","entity_id":".."}
std::string to_json(const PollStartedResponse& r);    // {"session_id":"..."}
std::string to_json(const PollStoppedResponse& r);    // {"stopped":true}

// {"<key>":[...]} with each element written by `write_element(writer, element)`: the form
// of ReadingStatusesResponse ("statuses") and ArchiveStatusesResponse ("statuses"); the
// corrections' list ("overrides") is written in that form as it is read (api/reading_overrides.cpp).
template <typename Range, typename WriteElement>
std::string array_response_json(std::string_view key, const Range& elements, WriteElement&& write_element);

// GET /api/status: always {"version":"0.1.1","uptime_secs":0,"active_connections":0,
// "devices_total":0,"devices_online":0}.
struct ServerStatus {
    std::string version = "0.1.1";
    std::uint64_t uptime_secs = 0;
    std::uint64_t active_connections = 0;
    std::uint64_t devices_total = 0;
    std::uint64_t devices_online = 0;
};
void write_server_status(json::Writer& writer, const ServerStatus& status);
std::string to_json(const ServerStatus& status);

}  // namespace zav::api

#include "json/writer.hpp"

template <typename Range, typename WriteElement>
std::string zav::api::array_response_json(std::string_view key, const Range& elements, WriteElement&& write_element) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object().key(key).begin_array();
    for (const auto& element : elements) write_element(w, element);
    w.end_array().end_object();
    return out;
}
