/*
 * Turns the API's errors and shared response records into compact JSON text. The string-returning
 * functions go through `compact`, which owns the text and lends a writer to a callback; the
 * `write_` functions take the caller's writer instead, so the same object can also be written
 * inside a larger one. The functions share no state and need no order of calls.
 */
#include "api/error.hpp"

#include "auth/token.hpp"
#include "json/writer.hpp"

namespace zav::api {

std::string_view error_code_text(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::invalid_credentials: return "invalid_credentials";
        case ErrorCode::user_already_exists: return "user_already_exists";
        case ErrorCode::invalid_token: return "invalid_token";
        case ErrorCode::token_expired: return "token_expired";
        case ErrorCode::weak_password: return "weak_password";
        case ErrorCode::forbidden: return "forbidden";
        case ErrorCode::server_error: return "server_error";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new code lacks its text.
    return "server_error";
}

void write_error_code(json::Writer& writer, ErrorCode code) { writer.string(error_code_text(code)); }

void write_api_error(json::Writer& writer, const ApiError& error) {
    writer.begin_object().key("error").string(error.error).key("code");
    write_error_code(writer, error.code);
    // Tested for presence before it is dereferenced: an error without a permission gets no key at
    // all, not a null.
    if (error.missing_permission) writer.key("missing_permission").string(auth::code(*error.missing_permission));
    writer.end_object();
}

namespace {
// Builds one compact JSON text; the buffer starts at 128 bytes and grows as needed.
template <typename F>
std::string compact(F&& write) {
    std::string out;
    out.reserve(128);
    // The writer appends to the local `out`, so `write` must finish with it before returning and
    // keep no reference to it.
    json::Writer w(out);
    write(w);
    return out;
}
}  // namespace

std::string api_error_json(const ApiError& error) {
    return compact([&](json::Writer& w) { write_api_error(w, error); });
}

ApiError token_refusal(const auth::TokenError& error) {
    // Only an expired token keeps a code of its own, by which a client can tell it from one
    // refused for another reason.
    const auto code = error.kind == auth::TokenErrorKind::expired ? ErrorCode::token_expired : ErrorCode::invalid_token;
    return ApiError{401, error.description, code, std::nullopt};
}

std::string to_json(const ImportResult& r) {
    return compact([&](json::Writer& w) { w.begin_object().key("imported").uint64(r.imported).end_object(); });
}

std::string to_json(const DeleteArchiveResponse& r) {
    return compact([&](json::Writer& w) {
        w.begin_object()
            .key("deleted_readings")
            .uint64(r.deleted_readings)
            .key("scope")
            .string(r.scope)
            .key("entity_id")
            .string(r.entity_id)
            .end_object();
    });
}

std::string to_json(const PollStartedResponse& r) {
    return compact([&](json::Writer& w) { w.begin_object().key("session_id").string(r.session_id).end_object(); });
}

std::string to_json(const PollStoppedResponse& r) {
    return compact([&](json::Writer& w) { w.begin_object().key("stopped").boolean(r.stopped).end_object(); });
}

// Measures nothing itself: the numbers are whatever the caller put in the record, so a default one
// reports zeros.
void write_server_status(json::Writer& w, const ServerStatus& s) {
    w.begin_object()
        .key("version")
        .string(s.version)
        .key("uptime_secs")
        .uint64(s.uptime_secs)
        .key("active_connections")
        .uint64(s.active_connections)
        .key("devices_total")
        .uint64(s.devices_total)
        .key("devices_online")
        .uint64(s.devices_online)
        .end_object();
}

std::string to_json(const ServerStatus& status) {
    return compact([&](json::Writer& w) { write_server_status(w, status); });
}

}  // namespace zav::api
