#pragma once
// A TCP proxy on 127.0.0.1 in front of a meter (a simulator, a fake meter) that drops the
// client's link after a number of answers: a meter, or the device server in front of
// it, that goes away in the middle of a poll. It runs on its own thread.
//
//     auto meter = meter_sim::serve(sim);
//     DroppingProxy proxy(meter->port(), 2, DroppingProxy::Drop::reset,
//                         [&](auto buffered) { return sim.request_length(buffered); });
//     ... poll 127.0.0.1:proxy.port() ...
//
// Each client connection gets a connection of its own to the meter. The client's bytes
// are cut into requests by the framer and forwarded one by one; the meter's bytes go back
// unchanged. The client's request after its first `answers` is not forwarded: the client's
// link is dropped then (closed, or reset with SO_LINGER 0) and the meter's link closed.
// A meter that ends its link ends the client's link too.

#include "fake_meter.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zav::link_proxy {

class DroppingProxy {
public:
    enum class Drop { close, reset };

    DroppingProxy(std::uint16_t upstream_port, std::size_t answers, Drop drop, fake_meter::Framer framer);
    ~DroppingProxy();
    DroppingProxy(const DroppingProxy&) = delete;
    DroppingProxy& operator=(const DroppingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Requests forwarded to the meter, and client links dropped, over all connections.
    std::size_t forwarded() const;
    std::size_t dropped() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace zav::link_proxy
