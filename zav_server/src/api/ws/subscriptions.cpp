/*
 * Keeps the device ids a connection follows as a sorted vector without repeats, which the merging,
 * the differences and the binary search all rely on. Each id held is also counted to an account in
 * the ledger, and the set's bytes have room in the client budget. Adding obtains both before the
 * set changes; removing shrinks the set first, then trims its room.
 */
#include "api/ws/subscriptions.hpp"

#include <algorithm>
#include <iterator>

namespace zav::api {

Subscriptions::~Subscriptions() { ledger_.give_back(account_, ids_.size()); }

boost::asio::awaitable<SubscribeRefusal> Subscriptions::add(std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Uuid> fresh;
    std::set_difference(ids.begin(), ids.end(), ids_.begin(), ids_.end(), std::back_inserter(fresh));
    ids = {};
    if (fresh.empty()) co_return SubscribeRefusal::none;
    const auto total = ids_.size() + fresh.size();
    if (total > ledger_.bounds().connection) co_return SubscribeRefusal::connection;
    // Counted before the wait below, so a refusal for want of room has to give the count back.
    if (const auto refused = ledger_.take(account_, fresh.size()); refused != SubscribeRefusal::none) co_return refused;
    // Asks for the whole set's size, not the increase: 3 ids held and 2 fresh ask for 5.
    auto admitting = memory_.admit(room_, total * sizeof(Uuid));
    const auto admission = co_await std::move(admitting);
    if (admission != Admission::granted) {
        ledger_.give_back(account_, fresh.size());
        co_return admission == Admission::refused || admission == Admission::expired ? SubscribeRefusal::no_room
                                                                                     : SubscribeRefusal::closing;
    }
    // Nothing else changed the set meanwhile: the connection's reader alone adds and removes.
    std::vector<Uuid> merged;
    merged.reserve(total);
    std::merge(ids_.begin(), ids_.end(), fresh.begin(), fresh.end(), std::back_inserter(merged));
    ids_ = std::move(merged);
    co_return SubscribeRefusal::none;
}

void Subscriptions::remove(std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end());
    std::vector<Uuid> kept;
    std::set_difference(ids_.begin(), ids_.end(), ids.begin(), ids.end(), std::back_inserter(kept));
    if (kept.size() == ids_.size()) return;
    ledger_.give_back(account_, ids_.size() - kept.size());
    kept.shrink_to_fit();
    ids_ = std::move(kept);
    memory_.trim(room_, ids_.size() * sizeof(Uuid));
}

bool Subscriptions::contains(const Uuid& id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

}  // namespace zav::api
