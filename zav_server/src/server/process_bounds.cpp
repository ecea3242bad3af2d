#include "server/process_bounds.hpp"

namespace zav::server {

ProcessBounds ProcessBounds::make(std::optional<std::size_t> descriptor_limit) {
    ProcessBounds bounds;
    bounds.descriptor_limit = descriptor_limit;
    bounds.descriptors = system::DescriptorShares::of(descriptor_limit);
    bounds.meter_share = std::make_shared<tcp_poller::MeterShare>(bounds.descriptors.meter_connections);
    return bounds;
}

}  // namespace zav::server
