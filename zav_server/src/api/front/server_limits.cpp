/*
 * Derives two ceilings on clients: a connection bound computed purely from its arguments, and a
 * descriptor cap whose fixed part the constructor measures once and now() lowers by the counted
 * descriptors held at that moment.
 */
#include "api/front/server_limits.hpp"

#include "system/descriptors.hpp"

#include <algorithm>
#include <limits>

namespace zav::api {

std::size_t connection_bound(const ServerLimits& limits, std::optional<std::size_t> descriptor_limit) {
    if (limits.max_connections != 0) return limits.max_connections;
    // Divides before multiplying, so the product cannot overflow; 1023 gives 255 * 3 = 765.
    return descriptor_limit ? std::max<std::size_t>(*descriptor_limit / 4 * 3, 8) : 16384;
}

std::size_t descriptor_reserve(std::size_t limit) { return system::DescriptorShares::of(limit).reserve; }

ClientDescriptorCap::ClientDescriptorCap(const ServerLimits& limits, std::optional<std::size_t> descriptor_limit)
    : limit(descriptor_limit), fixed(limits.max_client_descriptors) {
    if (fixed != 0 || !limit) return;
    // The counted ones among those held now are counted again as they go on: taken out here.
    const auto counted = system::HeldDescriptor::now();
    held_at_start = system::open_descriptors();
    held_at_start -= std::min(held_at_start, counted);
    own = limits.own_descriptors;
    reserve = descriptor_reserve(*limit);
    // Clamped, since unsigned subtraction would wrap to a huge room: limit 1000 less 50, 200 and
    // 100 leaves 650.
    room_ = *limit - std::min(*limit, held_at_start + own + reserve);
}

std::size_t ClientDescriptorCap::now() const noexcept {
    if (fixed != 0) return fixed;
    if (!limit) return std::numeric_limits<std::size_t>::max();
    // With room 650 and 30 held, 620; once held reaches the room, the floor of 8 applies.
    return std::max<std::size_t>(room_ - std::min(room_, system::HeldDescriptor::now()), 8);
}

}  // namespace zav::api
