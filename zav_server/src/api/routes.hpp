#pragma once
// The route table of the API. build_router registers every route that exists so far;
// each group of endpoints adds its own routes in its register_* function, called here.

#include "api/router.hpp"

#include <memory>

namespace zav::api {

// The complete router with `state` attached; it never fails and spawns nothing.
std::shared_ptr<Router> build_router(server::AppState& state);

// GET /api/status: no token, no database; always 200 with ServerStatus.
boost::asio::awaitable<Response> get_status();

}  // namespace zav::api
