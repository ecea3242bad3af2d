#pragma once
// The archive-status rebuilds under way (POST /api/archive-status/rebuild): each reads every
// stored reading and writes every status again, work on the database's threads for as long as
// the readings take. An account has at most one rebuild waiting or under way: its next is
// refused at once. All accounts together have at most `in_sum` under way: past them a rebuild
// waits its turn (async::OwnerSlots: a freed place goes to the waiting account holding fewest, of
// those the one its order names) at most `patience`, and is then refused. So a crowd of rebuilds,
// from one account or a thousand, holds at most `in_sum` of the database's threads.
//
//     auto take = rebuilds.take(caller.id, caller.username);
//     auto place = co_await std::move(take);
//     if (auto* refused = std::get_if<RebuildPlaces::Refusal>(&place)) co_return answer(*refused);
//     ... the rebuild; its place goes when it ends
//
// Refusals are logged at warn: an account's first while its rebuild waits or runs, each one past
// the sum. Safe from any thread; a waiter resumes on its own executor.

#include "async/owner_slots.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

namespace zav::server {

struct RebuildPlacesSettings {
    // Rebuilds under way at once over every account: two keep the database's other threads (16)
    // for everyone else's work, and a second operator need not wait for the first's.
    std::size_t in_sum = 2;
    // How long a rebuild waits for one of those before it is refused: the database's operation
    // deadline, which a request waits at most for its database anyway.
    std::chrono::milliseconds patience{10'000};
};

class RebuildPlaces : public std::enable_shared_from_this<RebuildPlaces> {
public:
    using Settings = RebuildPlacesSettings;

    // Why a rebuild got no place: its account has one waiting or under way, or the others held
    // every place of the sum for the whole patience.
    enum class Refusal { account, busy };

    // An account's rebuild under way; its place goes back when it goes. Move-only; it keeps its
    // RebuildPlaces (made shared) alive.
    class Place {
    public:
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        friend class RebuildPlaces;
        Place(std::shared_ptr<RebuildPlaces> places, std::string account)
            : places_(std::move(places)), account_(std::move(account)) {}
        void give_back();
        std::shared_ptr<RebuildPlaces> places_;
        std::string account_;
    };

    explicit RebuildPlaces(Settings settings = {});
    RebuildPlaces(const RebuildPlaces&) = delete;
    RebuildPlaces& operator=(const RebuildPlaces&) = delete;

    // A place for a rebuild of `account` (`name` names it in the log), or why there is none.
    boost::asio::awaitable<std::variant<Place, Refusal>> take(std::string account, std::string name);

    // Whether `account` has a rebuild waiting or under way; the rebuilds under way.
    bool asked(const std::string& account) const;
    std::size_t under_way() const;

    const Settings& settings() const noexcept { return settings_; }

private:
    // Ends `account`'s rebuild, waiting or under way.
    void forget(const std::string& account);

    const Settings settings_;
    async::OwnerSlots slots_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> accounts_;  // waiting or under way: their refusals
};

}  // namespace zav::server
