#include "api/routes.hpp"

#include "api/catalogue_routes.hpp"

namespace zav::api {

boost::asio::awaitable<Response> get_status(server::AppState&, Request&) {
    co_return Response::json(to_json(ServerStatus{}));
}

std::shared_ptr<Router> build_router(server::AppState& state) {
    auto router = std::make_shared<Router>(state);
    // In the order of the route table; groups of endpoints are mounted here as they come.
    router->get("/api/status", get_status);
    register_catalogue_routes(*router);
    register_settings_routes(*router);
    return router;
}

}  // namespace zav::api
