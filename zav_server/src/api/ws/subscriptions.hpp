#pragma once
// The devices the live channel's clients follow, bounded per connection, per account and in
// sum, and counted in each connection's client memory (api/client_memory.hpp).
//
// A connection keeps its ids as one sorted array of 16-byte UUIDs, whose bytes it holds as room
// in the client budget (its allowance first, then the open part, waited for as a live message's
// room is). A subscribe that would take the connection, its account (the token's subject) or
// all connections together past their bound, or whose room is not had, is refused whole: nothing
// of it applies. What all connections follow together is counted in the process's ledger
// (server/subscription_ledger.hpp, ProcessBounds::subscriptions). Light: no Asio or Beast
// beyond the awaitable type.

#include "api/client_memory.hpp"
#include "server/subscription_ledger.hpp"
#include "uuid/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace zav::api {

using server::SubscribeRefusal;
using server::SubscriptionBounds;
using server::SubscriptionLedger;

// The devices one connection follows: what its reader and its forwarder share, on the
// connection's thread. Its ids and their room go back as it goes.
class Subscriptions {
public:
    Subscriptions(SubscriptionLedger& ledger, std::string account, ClientMemory& memory)
        : ledger_(ledger), account_(std::move(account)), memory_(memory) {}
    ~Subscriptions();
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;

    // Adds every id, or none: why not (ids already followed, and repeats, count once). Waits
    // for the room of the ids it adds as a live message's room is waited for.
    boost::asio::awaitable<SubscribeRefusal> add(std::vector<Uuid> ids);
    void remove(std::vector<Uuid> ids);
    bool contains(const Uuid& id) const;
    std::size_t size() const { return ids_.size(); }
    const SubscriptionBounds& bounds() const { return ledger_.bounds(); }

private:
    SubscriptionLedger& ledger_;
    const std::string account_;
    ClientMemory& memory_;
    std::vector<Uuid> ids_;  // sorted, without repeats, its capacity its size
    Room room_;              // for ids_'s bytes
};

}  // namespace zav::api
