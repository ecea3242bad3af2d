#pragma once
// One client connection served: its requests one after the other, each read,
// handed to the router and answered, until the connection closes or an upgrade
// takes it over. Internal to the HTTP front.

#include "api/front/connection.hpp"

#include <memory>

namespace zav::api {
class Router;
}

namespace zav::api::front {

// Serves `c` on its own thread until it ends, then takes it off its thread's
// list.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> c, std::shared_ptr<const Router> router,
                                     std::shared_ptr<const ServerLimits> limits);

}  // namespace zav::api::front
