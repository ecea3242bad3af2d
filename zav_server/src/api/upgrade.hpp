#pragma once
// What a handler that takes the connection over (the WebSocket upgrade) receives: the
// connection's stream and the request as the HTTP library read it. Heavy: include it
// only where the connection is taken over.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zav::api {

struct Upgrade {
    boost::beast::tcp_stream& stream;
    const boost::beast::http::request<boost::beast::http::string_body>& request;
};

}  // namespace zav::api
