/*
 * Turns failed routes into log lines and 5xx answers, follows whether a request's client is still
 * there, and reads typed handler inputs. A step wraps an exception with its context, which
 * answer_failure then puts in the log. For its lifetime a RequestPresence stands in for the
 * request's own presence and passes the loss of the connection on to the database requester and
 * the handler's callback. An input reader gives either the value or a finished refusal.
 */
#include "api/route.hpp"

#include "api/accounts.hpp"
#include "api/multipart.hpp"
#include "log/log.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <string>

namespace zav::api {
namespace {

Response failure_answer(FailureForm form, const std::string& cause) {
    switch (form) {
        case FailureForm::text: return Response::text(500, cause);
        case FailureForm::api_error:
            // The cause is left out of this answer; it reaches only the log.
            return Response::error(ApiError{500, "Ошибка сервера", ErrorCode::server_error, std::nullopt});
        case FailureForm::bare: break;
    }
    return Response::bare(500);
}

void log_failure(const RouteFailure& failure, const Request& request, std::string_view context,
                 std::string_view cause) {
    // Falls back to the path when the request carries no route.
    const std::string_view route = request.route.empty() ? std::string_view(request.path) : request.route;
    auto& log = zav::log::target(failure.log_target);
    const auto level = failure.warn ? spdlog::level::warn : spdlog::level::err;
    log.log(level, "{}: {} ({} {})", context, cause, request.method_text, route);
}

}  // namespace

// A StepFailure passes unchanged, so with nested steps the innermost context is the one logged.
// ClientGone passes unwrapped so that callers can still tell it from an error.
boost::asio::awaitable<void> step(std::string_view context, boost::asio::awaitable<void> task) {
    try {
        co_await std::move(task);
    } catch (const StepFailure&) {
        throw;
    } catch (const db::ClientGone&) {
        throw;
    } catch (const std::exception& e) {
        throw StepFailure(context, e.what());
    }
}

namespace route_detail {

RequestPresence::RequestPresence(Request& request)
    : request_(request),
      connection_(request.presence),
      requester_(std::make_shared<db::Requester>(answer_owner(request).key)) {
    if (connection_ == nullptr) return;  // a request that came through no connection never goes
    watch_ = std::make_shared<Watch>();
    watch_->requester = requester_;
    // The callback holds the shared Watch and not this object, so it does not depend on the
    // object's lifetime.
    const bool watching = connection_->on_gone([watch = watch_] {
        watch->went = true;
        watch->requester->gone();
        // Emptied before the call, so the handler's callback runs at most once.
        if (auto gone = std::exchange(watch->handler_gone, nullptr)) gone();
    });
    // False means the client had already gone, so the same marks are set by hand.
    if (!watching) {
        watch_->went = true;
        requester_->gone();
    }
    // Done last, because on_gone reads watch_. Without a connection the request's presence is not
    // replaced.
    request_.presence = this;
}

// Unhooks from the connection first, then drops the handler's callback, which may refer to things
// about to end, and finally gives the request its own presence back.
RequestPresence::~RequestPresence() {
    if (connection_ == nullptr) return;
    connection_->on_gone(nullptr);
    watch_->handler_gone = nullptr;
    request_.presence = connection_;
}

bool RequestPresence::on_gone(std::function<void()> gone) {
    // The callback is neither kept nor run in this case; the caller must act on the false.
    if (watch_->went) return false;
    watch_->handler_gone = std::move(gone);
    return true;
}

bool RequestPresence::begin_work() { return connection_->begin_work(); }

void RequestPresence::queued(bool waiting) { connection_->queued(waiting); }

}  // namespace route_detail

Response route_detail::client_gone_answer() {
    auto response = busy_response();
    response.close = true;
    // Keeps log_server_error from logging this answer as a server error.
    response.refusal = true;
    return response;
}

Response log_server_error(const RouteFailure& failure, const Request& request, Response response) {
    if (response.status < 500 || response.refusal) return response;
    // The cause travels with the answer; a plain-text answer is its own cause.
    std::string_view cause = response.cause;
    if (cause.empty() && response.content_type.starts_with("text/plain")) cause = response.body;
    log_failure(failure, request, failure.context, cause.empty() ? "причина не указана" : cause);
    return response;
}

Response answer_failure(const RouteFailure& failure, const Request& request, std::exception_ptr failed) {
    try {
        std::rethrow_exception(std::move(failed));
    } catch (const StepFailure& e) {
        log_failure(failure, request, e.context(), e.what());
        return failure_answer(failure.form, e.what());
    } catch (const std::exception& e) {
        log_failure(failure, request, failure.context, e.what());
        return failure_answer(failure.form, e.what());
    }
}

std::variant<MultipartBoundary, Response> MultipartBoundary::read(const Request& request) {
    // A missing header counts as an empty one.
    auto boundary = multipart_boundary(request.header("Content-Type").value_or(""));
    if (!boundary) return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
    return MultipartBoundary{{std::move(*boundary)}};
}

std::variant<UserAgent, Response> UserAgent::read(const Request& request) {
    return UserAgent{{user_agent_header(request.headers)}};
}

std::variant<auth::AuthUser, Response> RouteInput<auth::AuthUser>::read(const Request& request) {
    // The router lets no request without a valid token reach a route that needs one.
    if (!request.auth) throw std::logic_error("маршрут без проверки токена просит вызывающего");
    return *request.auth;
}

std::variant<Actor, Response> RouteInput<Actor>::read(const Request& request) {
    if (!request.auth) throw std::logic_error("маршрут без проверки токена просит вызывающего");
    return Actor{request.auth->id, request.auth->username};
}

}  // namespace zav::api
