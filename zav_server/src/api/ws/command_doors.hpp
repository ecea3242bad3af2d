#pragma once
// How each live command is admitted (api/door.hpp), in the order of WsClientMessage. Every
// command arrives as a message of the live channel, read within its room in the client budget
// (at most 1 MiB and 1,024 frames); what the command then makes the server hold or do is its
// door. The live commands' test fails for a command without one.

#include "api/door.hpp"
#include "api/ws/client_messages.hpp"

#include <array>
#include <variant>

namespace zav::api::ws {

inline constexpr std::array<Door, std::variant_size_v<WsClientMessage>> command_doors = {
    Door::subscribe("the subscriptions' bounds per connection, per account and in sum").growing(Growth::nothing),
    Door::cheap("narrows what arrives; holds nothing new").growing(Growth::nothing),
    Door::poll("the account's interactive polls, as POST /api/devices/{id}/poll").growing(Growth::walk_records),
    Door::cheap("the one scheduler loop started").growing(Growth::nothing),
    Door::cheap("the one scheduler loop stopped").growing(Growth::nothing),
    Door::cheap("the one scheduler loop paused").growing(Growth::nothing),
    Door::run("one run of a rule at a time, holding a page of 1,024 device ids; its polls in the rules' places")
        .growing(Growth::devices),
    Door::cheap("the enabled rules counted in the database; one reply in the client's queue").growing(Growth::rules),
};

// The door of `message`.
inline const Door& command_door(const WsClientMessage& message) { return command_doors[message.index()]; }

}  // namespace zav::api::ws
