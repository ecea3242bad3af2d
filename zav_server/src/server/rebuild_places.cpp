/*
 * Holds each account to one archive-status rebuild waiting or running, and all accounts together
 * to settings_.in_sum running. take() marks the account under the mutex, or refuses at once if it
 * is marked already, then waits for a slot against a timer. On success the mark passes to the
 * returned Place, whose end frees both mark and slot.
 */
#include "server/rebuild_places.hpp"

#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace zav::server {

namespace {

auto& log = zav::log::target("zav_server::server::rebuild_places");

}  // namespace

RebuildPlaces::Place& RebuildPlaces::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // What this place held goes back first, while account_ still names it; the moved-from
        // place is left with a null places_, so its destructor gives nothing back.
        give_back();
        places_ = std::move(other.places_);
        account_ = std::move(other.account_);
    }
    return *this;
}

RebuildPlaces::Place::~Place() { give_back(); }

void RebuildPlaces::Place::give_back() {
    if (!places_) return;
    places_->forget(account_);
    places_->slots_.give_back(account_);
    places_.reset();
}

RebuildPlaces::RebuildPlaces(Settings settings) : settings_(settings), slots_(settings.in_sum) {}

boost::asio::awaitable<std::variant<RebuildPlaces::Place, RebuildPlaces::Refusal>> RebuildPlaces::take(
    std::string account, std::string name) {
    {
        std::lock_guard lock(mutex_);
        const auto [mark, first] = accounts_.try_emplace(account, 0);
        if (!first) {
            // The number counts the refusals since the mark was set: the first finds 0 and is
            // logged, the second finds 1 and is refused silently, so repeated requests add one
            // line per mark.
            if (mark->second++ == 0)
                log.warn("Пересчёт archive_status для {}: уже выполняется или ждёт очереди; следующий отклонён (429)",
                         name);
            co_return Refusal::account;
        }
    }
    // However the wait ends (a place, a refusal, the task destroyed), the account's mark goes
    // unless its place keeps it.
    struct Mark {
        RebuildPlaces& places;
        const std::string& account;
        bool kept = false;
        ~Mark() {
            if (!kept) places.forget(account);
        }
    } mark{*this, account};
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, settings_.patience);
    // Both are waited for to their end: a take that completed as the timer fired has its place,
    // whichever came first.
    auto group = boost::asio::experimental::make_parallel_group(boost::asio::co_spawn(executor, slots_.take(account),
                                                                                      boost::asio::deferred),
                                                                timer.async_wait(boost::asio::deferred));
    auto [order, take_error, timer_error] =
        co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    // No slot was got: either the timer fired first and the group cancelled the take, or the
    // request itself was cancelled, which the state below tells apart.
    if (take_error) {
        // A request whose client went ends here too, unlogged.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) co_return Refusal::busy;
        log.warn(
            "Пересчёт archive_status для {} отклонён (503): {} пересчёта уже выполняются, очередь не дошла за {} мс",
            name, settings_.in_sum, settings_.patience.count());
        co_return Refusal::busy;
    }
    // Set before `account` is moved from: the mark only refers to that string, and once kept it no
    // longer reads it.
    mark.kept = true;
    co_return Place(shared_from_this(), std::move(account));
}

void RebuildPlaces::forget(const std::string& account) {
    std::lock_guard lock(mutex_);
    accounts_.erase(account);
}

bool RebuildPlaces::asked(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return accounts_.contains(account);
}

std::size_t RebuildPlaces::under_way() const { return settings_.in_sum - slots_.free(); }

}  // namespace zav::server
