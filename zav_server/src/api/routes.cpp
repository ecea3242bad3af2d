#include "api/routes.hpp"

namespace zav::api {

boost::asio::awaitable<Response> get_status(server::AppState&, Request&) {
    co_return Response::json(to_json(ServerStatus{}));
}

std::shared_ptr<Router> build_router(server::AppState& state) {
    auto router = std::make_shared<Router>(state);
    // In the order of the route table; groups of endpoints are mounted here as they come.
    router->get("/api/status", get_status);
    return router;
}

}  // namespace zav::api
