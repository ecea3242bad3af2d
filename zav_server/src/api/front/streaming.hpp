#pragma once
// Streamed answers. A response with a BodyStream is sent while its body is made: the head with
// "Transfer-Encoding: chunked" and no length, then `body` and each part of the
// stream as a chunk of its own, then the last chunk. To an HTTP/1.0 client,
// which knows no chunks, the parts go out as they are and the body ends with
// the connection. A part that fails after the head has gone is logged at error
// with the request, and the connection is closed without the last chunk: the
// client sees an incomplete answer, never a shorter one taken as whole. HEAD
// gets the head alone. Internal to the HTTP front: it brings in Beast.

#include "api/front/framing.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace zav::api::front {

// The head of a streamed response; throws, like response_head, before anything
// is written.
http::response<http::empty_body> stream_head(const Response& response, unsigned version, bool keep_alive);

// Writes `head` and the body of `response`; true when the answer went out
// whole. A write that fails is logged with the request, as the failure of a
// part is.
asio::awaitable<bool> write_streamed(Connection& c, const ServerLimits& limits, http::response<http::empty_body>& head,
                                     Response response, const Request& request);

}  // namespace zav::api::front
