#pragma once
// The process's bounds: every share of what the process holds that is one for the whole
// process (its descriptors, the meters' connections, ...), built once by start-up after it has
// raised the open-files limit, held by the application state and handed down from there to
// each user (the polling engine, the scheduler, the front, the route handlers, the live
// channel). Nothing makes one on first use: a test builds its own.
//
// A new bound is a member here: a shared object for a share that its users take places of, or
// a settings struct (with its defaults and their reasons) for a bound its user builds from
// them; make() fills it, and start-up's users are handed the member they need.

#include "system/descriptors.hpp"
#include "tcp_poller/meter_share.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace zav::server {

struct ProcessBounds {
    // The process's limit of open descriptors, read once (after start-up raised it); none: no
    // limit.
    std::optional<std::size_t> descriptor_limit;
    // The parts of that limit kept for the server's own work: the front's reserve, the
    // answers' temporary files, the meters' connections.
    system::DescriptorShares descriptors;
    // The meters' connections open at once (descriptors.meter_connections places): the polling
    // engine's polls and the rules' runs take their places in it.
    std::shared_ptr<tcp_poller::MeterShare> meter_share;

    // The bounds of a process whose open-files limit is `descriptor_limit`.
    static ProcessBounds make(std::optional<std::size_t> descriptor_limit);
};

}  // namespace zav::server
