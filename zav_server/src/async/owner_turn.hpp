#pragma once
// An owner's place in the turn of a shared place whose places go one at a time to owners waiting
// (async/owner_slots.hpp, async/fewest_running_queue.hpp). The turn's order, ties included:
//   1. of the owners waiting, the one holding the fewest places goes first, so that one owner
//      holding many never keeps another's first one waiting behind its own further ones;
//   2. of those holding as few, the one that has waited longest: an owner waits from its oldest
//      waiting request's arrival, or from when it last took a place if that came later. Requests
//      and takings are numbered from one count, so no two owners ever tie here; and an owner that
//      takes a place goes behind every owner already waiting that holds as few.
//
//     const auto turn = OwnerTurn::of(held, oldest_waiting_arrival, last_taking);
//     if (turn < other) ...   // `turn`'s owner goes first

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>

namespace zav::async {

struct OwnerTurn {
    std::size_t held = 0;     // the places the owner holds
    std::uint64_t since = 0;  // since when it has waited, a number of the count

    // `oldest_waiting`: its oldest waiting request's number; `last_taken`: its last taking's (0: none).
    static OwnerTurn of(std::size_t held, std::uint64_t oldest_waiting, std::uint64_t last_taken) noexcept {
        return {held, std::max(oldest_waiting, last_taken)};
    }
    auto operator<=>(const OwnerTurn&) const = default;
};

}  // namespace zav::async
