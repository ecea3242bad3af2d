#pragma once
// The interactive polls now running, which a stop request cancels.

#include "async/cancellation.hpp"
#include "uuid/uuid.hpp"

#include <mutex>
#include <unordered_map>

namespace zav::tcp_poller {

// One interactive poll now running: the device it reads and the handle that stops it.
struct ActivePoll {
    zav::Uuid device_id;
    async::CancellationToken cancel;
};

// The interactive polls now running, by session id, so that a stop request can cancel
// those of one device. The mutex is held only for one insert, look-up or removal pass,
// never across a wait.
struct ActivePolls {
    std::mutex mutex;
    std::unordered_map<zav::Uuid, ActivePoll> polls;
};

}  // namespace zav::tcp_poller
