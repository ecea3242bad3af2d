#pragma once
// How the server reaches a meter: as TCP client at host:port ("client"), or by
// waiting on a listening port ("server", stored but not usable for polling yet).

#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zav::records {

// "client": the server dials the meter at host:port.
struct ClientConnection {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ClientConnection&, const ClientConnection&) = default;
};

// "server": the meter would dial in on listen_port.
struct ServerConnection {
    std::uint16_t listen_port = 0;
    friend bool operator==(const ServerConnection&, const ServerConnection&) = default;
};

struct ConnectionMode {
    using Client = ClientConnection;
    using Server = ServerConnection;

    std::variant<Client, Server> value;

    ConnectionMode() = default;
    ConnectionMode(Client client) : value(std::move(client)) {}  // NOLINT(google-explicit-constructor)
    ConnectionMode(Server server) : value(server) {}             // NOLINT(google-explicit-constructor)

    bool is_client() const noexcept { return value.index() == 0; }
    bool is_server() const noexcept { return value.index() == 1; }
    const Client* client() const noexcept { return std::get_if<Client>(&value); }
    const Server* server() const noexcept { return std::get_if<Server>(&value); }

    friend bool operator==(const ConnectionMode&, const ConnectionMode&) = default;
};

// The variant names in order: "client", "server".
extern const std::array<std::string_view, 2> kConnectionModeNames;

// The variant of a JSON key: exactly "client" gives 0, exactly "server" 1; any other
// text throws "unknown variant `x`, expected `client` or `server`".
std::size_t connection_mode_variant_from_json(std::string_view key);

// {"client":{"host":"...","port":N}} or {"server":{"listen_port":N}}.
json::Value connection_to_json_value(const ConnectionMode& connection);

}  // namespace zav::records
