/*
 * Turns the heads the HTTP parser has read into the router's requests, forms and writes the
 * answers, and words the log lines of requests refused or dropped. On the way in, check_head scans
 * and prices the buffered bytes before parse_some feeds them to the parser, and to_request copies
 * the result. On the way out, response_head forms the head that write_response sends with the
 * body. The connection carries the state between steps: Pace::apply leaves the expiry that
 * body_timeout_drop reads, and write_drop tells a deadline or an eviction from a socket error by
 * the connection's flags.
 */
#include "api/front/framing.hpp"

#include "api/router.hpp"
#include "error/error.hpp"
#include "log/log.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>

namespace zav::api::front {

using namespace std::string_view_literals;

namespace {

auto& log = zav::log::target("zav_server::api::server");

// Verbs without a value of their own become Method::other; to_request keeps their text in
// method_text, from which upgrade_head restores them.
Method to_method(http::verb verb) {
    switch (verb) {
        case http::verb::get: return Method::get;
        case http::verb::head: return Method::head;
        case http::verb::post: return Method::post;
        case http::verb::put: return Method::put;
        case http::verb::patch: return Method::patch;
        case http::verb::delete_: return Method::del;
        case http::verb::options: return Method::options;
        default: return Method::other;
    }
}

// Both sizes are checked before the blanks around the value are trimmed, so those blanks count
// towards the limit of 65533 bytes.
void append_field(std::string& out, std::string_view name, std::string_view value) {
    // The limits of the HTTP library's header fields, which the server wrote with
    // before.
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name.size() > most) throw zav::Error("field name too large");
    if (value.size() > most) throw zav::Error("field value too large");
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.append(name).append(": "sv).append(value).append("\r\n"sv);
}

// The line of the bodies refused for want of room after the first of an interval.
void log_room_refused_count(std::uint64_t count, std::chrono::milliseconds interval, std::string_view cause,
                            std::string_view example) {
    log.warn("Запросы отклонены (503): ещё {} за {} с ({}; например, {})", count,
             std::chrono::duration<double>(interval).count(), cause, example);
}

// The line of the connections dropped after the first of an interval, with one cause.
void log_dropped_count(std::uint64_t count, std::chrono::milliseconds interval, std::string_view cause,
                       std::string_view example) {
    log.error("Соединения закрыты без ответа: ещё {} за {} с (причина: {}; например, {})", count,
              std::chrono::duration<double>(interval).count(), cause, example);
}

void append_number(std::string& out, std::uint64_t number) {
    // Twenty digits hold the largest 64-bit number, 18446744073709551615, so to_chars cannot run
    // out of room and its error is not looked at.
    std::array<char, 20> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out.append(digits.data(), end);
}

}  // namespace

http::request<http::string_body> upgrade_head(const Request& request) {
    http::request<http::string_body> head;
    head.method_string(request.method_text);
    head.target(request.target);
    head.version(request.version);
    // insert, unlike set, keeps fields that repeat a name, so each pair of the request's headers
    // reaches the handler.
    for (const auto& [name, value] : request.headers) head.insert(name, value);
    return head;
}

Request to_request(const http::request_header<>& header) {
    Request r;
    r.method = to_method(header.method());
    r.method_text = std::string(header.method_string());
    r.target = std::string(header.target());
    // The absolute form ("http://host/path?query", as proxies send it) is routed
    // by its path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (r.target.size() > scheme.size() && iequals(std::string_view(r.target).substr(0, scheme.size()), scheme)) {
            // The search starts past the scheme, or its own slashes would be taken for the path. A
            // target with nothing after the host becomes "/".
            const auto path_start = r.target.find_first_of("/?", scheme.size());
            r.target = path_start == std::string::npos ? "/" : r.target.substr(path_start);
            if (r.target.front() == '?') r.target.insert(0, "/");
            break;
        }
    }
    const auto question = r.target.find('?');
    // Without a question mark the position is npos, and substr takes the whole target as the path;
    // the query then stays empty, as it does for "/a?".
    r.path = r.target.substr(0, question);
    if (question != std::string::npos) r.query = r.target.substr(question + 1);
    r.version = header.version();
    r.headers.reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
    for (const auto& field : header)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return r;
}

std::string response_head(const Response& response, unsigned version, bool keep_alive) {
    std::string head;
    response_head(response, version, keep_alive, head);
    return head;
}

// The status and body checks come before `head` is cleared, but a field that is too large throws
// midway and leaves `head` partly written: after a throw its contents must not be sent.
void response_head(const Response& response, unsigned version, bool keep_alive, std::string& head) {
    if (response.status > 999) throw zav::Error("invalid status-code");
    const bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (bodiless && !response.body.empty()) throw zav::Error("invalid response body");
    head.clear();
    head.reserve(256);
    head.append("HTTP/"sv);
    // The version is two digits in one number: 11 gives "1.1", 10 gives "1.0".
    append_number(head, version / 10);
    head.push_back('.');
    append_number(head, version % 10);
    head.push_back(' ');
    append_number(head, response.status);
    head.push_back(' ');
    const auto reason = http::obsolete_reason(http::int_to_status(response.status));
    head.append(reason.data(), reason.size()).append("\r\n"sv);
    if (!response.content_type.empty()) append_field(head, "Content-Type"sv, response.content_type);
    for (const auto& [name, value] : response.headers) {
        // These three are the server's to write: a second Content-Length or a stray
        // Transfer-Encoding would contradict the framing below and lose the client the message's
        // end.
        if (iequals(name, "Connection"sv) || iequals(name, "Content-Length"sv) || iequals(name, "Transfer-Encoding"sv))
            continue;
        append_field(head, name, value);
    }
    // Only a departure from the version's default is written: HTTP/1.1 keeps the connection unless
    // told otherwise, and 1.0 closes it.
    if (version >= 11 && !keep_alive) head.append("Connection: close\r\n"sv);
    if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n"sv);
    head.append("Content-Length: "sv);
    // The body's size is given for HEAD as well, though response_bytes then leaves the body itself
    // out.
    append_number(head, response.body.size());
    head.append("\r\n\r\n"sv);
}

// Called again as bytes come, since more received bytes move the due moment. If the phase runs 30
// s and the credit with the grace comes to 12 s, the deadline is 12 s after `start` and the expiry
// least_rate; once they reach 30 s, it is the phase's end.
void Pace::apply(Connection& c, const ServerLimits& limits, std::uint64_t received) const {
    const auto allowed = credit(limits, phase, received) + limits.rate_grace;
    const bool slow = allowed < end - start;
    const auto due = slow ? start + allowed : end;
    // Later than before, as it is after each read: no need to wake the sweep.
    if (due >= c.deadline_at && c.deadline_at != Clock::time_point::max()) {
        c.deadline_at = due;
    } else {
        // Taken when the deadline moves earlier, or when none is set and deadline_at stands at its
        // maximum: the sweep may have to wake sooner than it planned.
        c.deadline_until(due);
    }
    // Noted ahead of time, so that if the deadline does pass, body_timeout_drop can name the
    // reason.
    c.expiry = slow ? Connection::Expiry::least_rate : Connection::Expiry::phase_end;
}

// The buffers point into `head` and `response` and own nothing: both must outlive the write.
std::array<asio::const_buffer, 2> response_bytes(const std::string& head, const Response& response, Method method) {
    return {asio::buffer(head), method == Method::head ? asio::const_buffer() : asio::buffer(response.body)};
}

asio::awaitable<error_code> write_response(Connection& c, const ServerLimits& limits, const std::string& head,
                                           const Response& response, Method method) {
    // Set before the first byte goes out and not cleared here, whatever the write's outcome.
    c.answering = true;
    const auto message = response_bytes(head, response, method);
    auto writing = write_all(c, limits, message);
    co_return co_await std::move(writing);
}

// Leaves `answering` alone, unlike write_response: this interim line is not the answer, which is
// still to come. `line` lives in the coroutine's frame until the write is over.
asio::awaitable<error_code> write_continue(Connection& c, const ServerLimits& limits, unsigned version) {
    const std::string line =
        "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " 100 Continue\r\n\r\n";
    const auto bytes = asio::buffer(line);
    auto writing = write_all(c, limits, bytes);
    co_return co_await std::move(writing);
}

// The head is formed with keep_alive false, so it carries "Connection: close". Passing Method::get
// sends the text whatever the request's method was. The write's error is dropped, as the
// connection closes either way. With a text, the status must be one that may have a body, or
// response_head throws.
asio::awaitable<void> refuse(Connection& c, const ServerLimits& limits, unsigned status, std::string text) {
    const auto response = Response::text(status, std::move(text));
    const auto head = response_head(response, 11, false);
    auto writing = write_response(c, limits, head, response, Method::get);
    co_await std::move(writing);
}

asio::awaitable<void> drain_input(Connection& c, const ServerLimits& limits) {
    std::array<char, 16384> sink;
    std::size_t total = 0;
    // One deadline for the whole drain, not one a read, so a client that trickles bytes cannot
    // prolong it.
    c.deadline(limits.drain);
    // Checked before each read, so the total may pass drain_bytes by less than one sink's size;
    // the sink is overwritten each time.
    while (total < limits.drain_bytes) {
        auto [ec, n] = co_await c.socket().async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        total += n;
    }
    c.no_deadline();
}

bool client_gone(const error_code& ec) {
    // end_of_stream is the HTTP library's word for a close between messages, eof the socket's own;
    // bad_descriptor comes from a socket already closed on this side.
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

// To be asked once the head is parsed. "gzip, chunked" is sound, "gzip" alone is not, and a head
// without Transfer-Encoding is sound here.
bool framing_is_sound(const Parser& parser) {
    const auto& head = parser.get();
    return head.find(http::field::transfer_encoding) == head.end() || parser.chunked();
}

// Adds to the base time what `most_bytes` take at the body rate, in whole seconds: 10,000,000
// bytes at 1,000,000 a second add 10 s, and a body smaller than one second's worth adds none.
std::chrono::milliseconds body_deadline(const ServerLimits& limits, std::uint64_t most_bytes) {
    // At least 1, so that a rate of 0 does not divide by zero.
    const auto rate = std::max<std::size_t>(limits.body_rate, 1);
    // Capped at a day, so that a huge limit cannot overflow the duration.
    const auto seconds = std::min<std::uint64_t>(most_bytes / rate, 24 * 3600);
    return limits.body + std::chrono::seconds(seconds);
}

namespace {

bool has(const Parser& parser, Until until) {
    return until == Until::head ? parser.is_header_done() : parser.is_done();
}

// Gives `parser` the bytes of `bytes` as far as it takes them: until it has what `until`
// names, or needs more to go on. The bytes it took; the parse error in `ec`, or none.
std::size_t put_some(Parser& parser, asio::const_buffer bytes, Until until, error_code& ec) {
    ec = {};
    std::size_t taken = 0;
    // One put may stop short of the goal, as at the end of the head, so the rest is offered again.
    while (bytes.size() != 0 && !has(parser, until)) {
        const auto used = parser.put(bytes, ec);
        bytes += used;
        taken += used;
        // Not a failure: the bytes left over stay in the caller's buffer and are offered again
        // together with what the next read brings.
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        // Nothing taken and no error would otherwise loop forever on the same bytes.
        if (ec || used == 0) break;
    }
    return taken;
}

}  // namespace

void HeadScan::scan(asio::const_buffer buffer) {
    if (whole) return;
    const std::string_view in(static_cast<const char*>(buffer.data()), buffer.size());
    // From three bytes back: the blank line may have begun in the bytes scanned before.
    const auto end = in.find("\r\n\r\n", at < 3 ? 0 : at - 3);
    whole = end != std::string_view::npos;
    // Body bytes that came behind the blank line are not counted. An end found now lies past `at`,
    // since an earlier one would have ended the scan, so the subtractions below do not wrap.
    const auto upto = whole ? end + 4 : in.size();
    if (lines == 0) {
        const auto line_end = in.substr(0, upto).find('\n', at);
        if (line_end != std::string_view::npos) first_line = bytes + (line_end - at) + 1;
    }
    lines += static_cast<std::size_t>(
        std::count(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(upto), '\n'));
    bytes += upto - at;
    at = upto;
}

// Must match what is removed from the buffer's front, or the next scan skips or recounts bytes. It
// stops at 0 because the parser may also take body bytes that were not scanned.
void HeadScan::consumed(std::size_t n) { at -= std::min(n, at); }

std::size_t parsed_head_cost(std::size_t bytes, std::size_t lines, std::size_t first_line) {
    // Its bytes once, its target (the request line) once more, 96 bytes a line (a field's name
    // and value as the request's pair of texts, with the allocator's own), and 1.5 KiB for the
    // caller its token names and the request's own texts.
    return bytes + first_line + 96 * lines + 1536;
}

std::size_t parsed_head_cost(const HeadScan& scan) { return parsed_head_cost(scan.bytes, scan.lines, scan.first_line); }

std::size_t ordinary_head_cost() {
    // The two extra lines are the request line and the blank line. It comes to 4096 + 4096 + 96 *
    // 34 + 1536 = 12992 bytes.
    return parsed_head_cost(ordinary_head_bytes, ordinary_head_fields + 2, ordinary_head_bytes);
}

// Goes before parse_some on the same bytes, so that room can be had before the parsed copies are
// made. `ec` is written only on a refusal, so the caller passes it in clear.
std::size_t check_head(asio::const_buffer bytes, const ServerLimits& limits, HeadScan& head, error_code& ec) {
    head.scan(bytes);
    // The request line, the fields and the blank line.
    if (head.lines > limits.head_fields + 2) {
        ec = http::error::header_limit;
        return 0;
    }
    return head.whole ? parsed_head_cost(head) : 0;
}

asio::awaitable<void> answer_no_room(Connection& c, const ServerLimits& limits, Admission admission, std::size_t total,
                                     std::string_view method, std::string_view path) {
    // An empty method means that the head itself found no room, so there is no request line to
    // name.
    const auto request = method.empty() ? std::string("заголовок запроса") : fmt::format("{} {}", method, path);
    const auto cause =
        admission == Admission::refused
            ? fmt::format("в памяти для принимаемых запросов нет места для {} байт рядом с ждущими", total)
            : fmt::format("место в памяти для принимаемых запросов ({} байт) не освободилось за {} с", total,
                          std::chrono::duration<double>(limits.room_wait).count());
    // The limiter gets a fixed cause, not the text above: that one holds byte counts, which would
    // make nearly every refusal a cause of its own.
    if (c.registry->upkeep().lines().admit(&log_room_refused_count, "нет места в памяти для принимаемых запросов",
                                           request)) {
        log.warn("Запрос {} отклонён (503): {}", request, cause);
    }
    const auto response = busy_response();
    const auto head = response_head(response, 11, false);
    auto writing = write_response(c, limits, head, response, Method::get);
    co_await std::move(writing);
}

bool parse_some(asio::const_buffer bytes, Parser& parser, Until until, error_code& ec, HeadScan* head,
                std::size_t& taken) {
    taken = put_some(parser, bytes, until, ec);
    // The scan steps back at once, so the caller must drop the same `taken` bytes from its buffer
    // before the next scan, as parse_buffered does.
    if (head != nullptr) head->consumed(taken);
    return ec || has(parser, until);
}

void log_dropped(Connection& c, std::string_view method, std::string_view path, const Drop& drop) {
    const auto request = fmt::format("{} {}", method, path);
    // A drop the server caused skips the limiter altogether, and so is logged each time without
    // using up a client cause's line.
    if (drop.by_client && !c.registry->upkeep().lines().admit(&log_dropped_count, drop.cause, request)) return;
    log.error("Соединение закрыто без ответа на {}: {}", request, drop.cause);
}

Drop evicted_drop() { return {"закрыто, чтобы освободить место новому клиенту (предел подключений)"}; }

Drop body_cut_drop() { return {"клиент закрыл соединение, не передав тело целиком"}; }

// The cause also serves as the limiter's key in log_dropped, so its numbers come from the limits,
// not from the one request.
Drop body_timeout_drop(const Connection& c, const ServerLimits& limits) {
    switch (c.expiry) {
        case Connection::Expiry::gave_way:
            if (c.share.lag() == Lag::late) {
                return {
                    fmt::format("клиент передавал тело так медленно, что оно не пришло бы целиком в отведённое "
                                "время (по скорости за последние {} с), пока другие ждали места в памяти для "
                                "принимаемых запросов, ответ 408",
                                std::chrono::duration<double>(limits.rate_grace).count())};
            }
            return {
                fmt::format("клиент передавал тело медленнее {} байт/с за последние {} с, пока другие ждали места "
                            "в памяти для принимаемых запросов, ответ 408",
                            limits.min_body_rate, std::chrono::duration<double>(limits.rate_grace).count())};
        case Connection::Expiry::least_rate:
            return {fmt::format("клиент передавал тело медленнее {} байт/с, ответ 408", limits.min_body_rate)};
        // Leaves the switch for the general text below.
        case Connection::Expiry::phase_end: break;
    }
    return {"тело запроса не пришло в отведённое время, ответ 408"};
}

// The order matters: the connection's own flags come before the error code, which alone would not
// tell a passed deadline or an eviction from a client's close.
Drop write_drop(const Connection& c, const ServerLimits& limits, const error_code& ec) {
    if (c.expired)
        return {fmt::format("клиент не принял ответ за {} с", std::chrono::duration<double>(limits.write).count())};
    // Closed by the server for a newcomer: its write then fails as on a socket the client closed.
    if (c.evicted) return evicted_drop();
    if (client_gone(ec) || ec == asio::error::timed_out || ec == asio::error::connection_aborted ||
        ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
        return {"клиент закрыл соединение, не приняв ответ (" + ec.message() + ")"};
    }
    // What is left counts as the server's failure: by_client is false, so log_dropped gives it a
    // line of its own.
    return {"ответ не записан: " + ec.message(), false};
}

}  // namespace zav::api::front
