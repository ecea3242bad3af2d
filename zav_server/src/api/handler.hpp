#pragma once
// What a route handler is given and how it fails, for the typed route adapter (api/route.hpp).
//
// A handler names its inputs in its parameters, after the parts of the shared state it uses;
// the adapter reads them from the request in parameter order (their refusals are answered at
// once), then checks the route's permission, then calls the handler:
//
//     boost::asio::awaitable<Response> update_device(const db::Database& db, Actor actor,
//                                                    PathUuid<"id"> id, JsonBody<records::read_device> device);
//     router.put("/api/devices/{id}", adapt(update_device, devices_failure), need(Permission::devices_update));
//
// Inputs: Query<Record> (the query string, api/query.hpp), PathUuid<"name"> and
// PathText<"name"> (a path parameter), JsonBody<reader> (the JSON body, api/json_body.hpp),
// ConfigBody<from_text, "struct Name"> (a whole configuration record read from the JSON
// body), MultipartBoundary, UserAgent, ClientAddress, Actor and auth::AuthUser (the caller of a route that
// needs a token), and `const Request&` for a handler that reads the request itself.
//
// Failures: a handler does not catch the failures it cannot mend (the database, the hasher,
// a file); the adapter answers them in the route's form (RouteFailure) and logs each one
// once, at error (warn where the route says) on the route's log target:
// "<context>: <cause> (<METHOD> <route>)". A step
// with a context of its own is wrapped in `step("Verify error", task)`; a failure that is
// no exception is thrown as a StepFailure, or answered as a 5xx Response carrying its cause.

#include "api/audit.hpp"
#include "api/http.hpp"
#include "api/json_body.hpp"
#include "api/query.hpp"
#include "auth/auth_user.hpp"
#include "db/requester.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zav::auth {
class SigningKey;
}

namespace zav::api {

// The token signer of login and registration (a part of the shared state).
struct TokenIssuer {
    const auth::SigningKey& key;
    std::chrono::seconds lifetime;
};

// The configuration file the server was started with (a part of the shared state).
struct ConfigFile {
    const std::filesystem::path& path;
};

// ---- failures

// The answer of a route to a failure of its own: a bare 500, a plain-text 500 holding the
// cause, or the JSON 500 {"error":"Ошибка сервера","code":"server_error"}.
enum class FailureForm : unsigned char { bare, text, api_error };

struct RouteFailure {
    std::string_view log_target;  // the handler module's target
    std::string_view context;     // the log line's start, unless the failure names its own
    FailureForm form = FailureForm::bare;
    bool warn = false;  // logged at warn, not error (the one route whose failure is a warning)
};

// A failure of one named step ("DB error", "find_reading_value"); what() is the cause.
class StepFailure : public std::runtime_error {
public:
    StepFailure(std::string_view context, const std::string& cause) : std::runtime_error(cause), context_(context) {}
    const std::string& context() const noexcept { return context_; }

private:
    std::string context_;
};

// `task`, with a failure of it named `context` in the log (a StepFailure keeps its own name).
template <class T>
boost::asio::awaitable<T> step(std::string_view context, boost::asio::awaitable<T> task) {
    try {
        co_return co_await std::move(task);
    } catch (const StepFailure&) {
        throw;
    } catch (const db::ClientGone&) {
        throw;  // not a failure of the step: answered as its client's going (api/route.hpp)
    } catch (const std::exception& e) {
        throw StepFailure(context, e.what());
    }
}
boost::asio::awaitable<void> step(std::string_view context, boost::asio::awaitable<void> task);

// `work()` at once, with its failure named `context`.
template <class Work>
auto step_now(std::string_view context, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const StepFailure&) {
        throw;
    } catch (const db::ClientGone&) {
        throw;  // not a failure of the step: answered as its client's going (api/route.hpp)
    } catch (const std::exception& e) {
        throw StepFailure(context, e.what());
    }
}

// ---- inputs

// A name given as a template argument: PathUuid<"id">.
template <std::size_t N>
struct FixedName {
    char text[N]{};
    constexpr FixedName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// One value read from the request; the handler reads it with * and ->.
template <class T>
struct Input {
    T value;
    T& operator*() & { return value; }
    const T& operator*() const& { return value; }
    T&& operator*() && { return std::move(value); }
    T* operator->() { return &value; }
    const T* operator->() const { return &value; }
};

// The query string as `Record`; `check` refuses a value the record reads but the route does
// not take (a 400 of the same form, before the permission check).
// `check` is nullptr or a function std::optional<Response>(const Record&).
template <class Record, auto check = nullptr>
struct Query : Input<Record> {
    static std::variant<Query, Response> read(const Request& request) {
        auto parsed = read_query<Record>(request.query);
        if (auto* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
        Query query{{std::get<Record>(std::move(parsed))}};
        if constexpr (!std::is_null_pointer_v<decltype(check)>) {
            if (auto refused = check(query.value)) return std::move(*refused);
        }
        return query;
    }
};

// A path parameter as a UUID (400 "Invalid URL: ..." otherwise).
template <FixedName Name>
struct PathUuid : Input<Uuid> {
    static std::variant<PathUuid, Response> read(const Request& request) {
        auto id = path_uuid(request, Name.view());
        if (auto* refused = std::get_if<Response>(&id)) return std::move(*refused);
        return PathUuid{{std::get<Uuid>(id)}};
    }
};

// A path parameter as text (400 when it is not UTF-8).
template <FixedName Name>
struct PathText : Input<std::string> {
    static std::variant<PathText, Response> read(const Request& request) {
        auto text = text_param(request, Name.view());
        if (auto* refused = std::get_if<Response>(&text)) return std::move(*refused);
        return PathText{{std::get<std::string>(std::move(text))}};
    }
};

// The JSON body read by `reader` (a function of json::Reader&).
template <auto reader>
struct JsonBody : Input<std::invoke_result_t<decltype(reader), json::Reader&>> {
    static constexpr bool reads_body = true;
    using Record = std::invoke_result_t<decltype(reader), json::Reader&>;
    static std::variant<JsonBody, Response> read(const Request& request) {
        auto body = read_json_body(request, reader);
        if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
        return JsonBody{{std::get<Record>(std::move(body))}};
    }
};

// A record read from the whole JSON body by `from_text` (the configuration records). Only
// the object form is taken: every key of these records has a default, so an array would
// otherwise pass as a record.
template <auto from_text, FixedName expecting>
struct ConfigBody : Input<std::invoke_result_t<decltype(from_text), std::string_view>> {
    static constexpr bool reads_body = true;
    using Record = std::invoke_result_t<decltype(from_text), std::string_view>;
    static std::variant<ConfigBody, Response> read(const Request& request) {
        json::Reader reader(request.body.text());
        if (auto refused = json_body_precheck(request, reader)) return std::move(*refused);
        try {
            if (reader.peek() != json::Kind::object) reader.begin_object(expecting.view());  // the invalid-type refusal
            return ConfigBody{{from_text(request.body.text())}};
        } catch (const DecodeError& e) {
            return json_body_shape_refusal(e);
        }
    }
};

// The boundary of a multipart/form-data body (400 "Invalid `boundary` ..." otherwise); the
// handler that takes it reads the body.
struct MultipartBoundary : Input<std::string> {
    static constexpr bool reads_body = true;
    static std::variant<MultipartBoundary, Response> read(const Request& request);
};

// The first User-Agent header when each of its bytes is TAB or 0x20..0x7E; none otherwise.
struct UserAgent : Input<std::optional<std::string>> {
    static std::variant<UserAgent, Response> read(const Request& request);
};

// The client's address, from the connection (Request::client_address), and the watch for its
// going (Request::presence); never refused.
struct ClientAddress : Input<std::string> {
    ClientPresence* presence = nullptr;
    static std::variant<ClientAddress, Response> read(const Request& request) {
        return ClientAddress{{request.client_address}, request.presence};
    }
    // Runs a function given once the client has gone (ClientPresence::on_gone); one that never
    // runs it for a request that came through no connection.
    std::function<bool(std::function<void()>)> gone_watch() const {
        if (presence == nullptr) return {};
        return [presence = presence](std::function<void()> gone) { return presence->on_gone(std::move(gone)); };
    }
    // ClientPresence::begin_work; true for a request that came through no connection.
    bool begin_work() const { return presence == nullptr || presence->begin_work(); }

    // Its request's work waits in a shared queue (ClientPresence::queued) from its making until
    // end() or its going.
    class Queued {
    public:
        explicit Queued(ClientPresence* presence) : presence_(presence) {
            if (presence_ != nullptr) presence_->queued(true);
        }
        Queued(Queued&& other) noexcept : presence_(std::exchange(other.presence_, nullptr)) {}
        Queued& operator=(Queued&&) = delete;
        ~Queued() { end(); }
        void end() {
            if (presence_ != nullptr) std::exchange(presence_, nullptr)->queued(false);
        }

    private:
        ClientPresence* presence_;
    };
    [[nodiscard]] Queued queued() const { return Queued(presence); }
};

// How each input is read; a type with a static read(const Request&) reads itself.
template <class T>
struct RouteInput {
    static std::variant<T, Response> read(const Request& request) { return T::read(request); }
};

// The caller of a route that needs a token, as the token names it.
template <>
struct RouteInput<auth::AuthUser> {
    static std::variant<auth::AuthUser, Response> read(const Request& request);
};
// The caller as the author of a change.
template <>
struct RouteInput<Actor> {
    static std::variant<Actor, Response> read(const Request& request);
};

}  // namespace zav::api
