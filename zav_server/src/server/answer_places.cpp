#include "server/answer_places.hpp"

#include "async/wait_list.hpp"
#include "log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace zav::server {

namespace {

auto& log = zav::log::target("zav_server::api::answer_places");

}  // namespace

// One owner's answers: those running, those in its line, and the places handed to its line that
// no waiter has taken yet. Under the places' mutex, but for `files`, which is safe alone.
struct AnswerPlaces::Owner {
    Owner(AnswerOwner who, std::uint64_t files) : who(std::move(who)), files(std::make_shared<FileShare>(files)) {}

    const AnswerOwner who;
    const std::shared_ptr<FileShare> files;
    async::detail::WaitList line;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t passes = 0;
    std::uint64_t refusals = 0;  // since its first answer of this time
};

AnswerPlaces::AnswerPlaces(Settings settings)
    : settings_(settings), heads_(std::make_shared<HeadRoom>(settings.heads)) {}

AnswerPlaces::~AnswerPlaces() = default;

AnswerPlaces::Place::Place(std::shared_ptr<AnswerPlaces> places, std::shared_ptr<Owner> owner)
    : places_(std::move(places)), owner_(std::move(owner)) {}

AnswerPlaces::Place::Place(Place&& other) noexcept
    : places_(std::move(other.places_)), owner_(std::move(other.owner_)) {}

AnswerPlaces::Place& AnswerPlaces::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        Place gone(std::move(*this));
        places_ = std::move(other.places_);
        owner_ = std::move(other.owner_);
    }
    return *this;
}

AnswerPlaces::Place::~Place() {
    if (places_) places_->give_back(owner_);
}

std::shared_ptr<FileShare> AnswerPlaces::Place::files() const { return owner_->files; }

std::shared_ptr<AnswerPlaces::Owner> AnswerPlaces::owner_of(const AnswerOwner& who) {
    auto& owner = owners_[who.key];
    if (!owner) owner = std::make_shared<Owner>(who, settings_.files);
    return owner;
}

boost::asio::awaitable<std::optional<AnswerPlaces::Place>> AnswerPlaces::take(AnswerOwner who) {
    std::shared_ptr<Owner> owner;
    const auto self = shared_from_this();  // alive while this waits
    const Settings& settings = settings_;
    {
        std::lock_guard lock(mutex_);
        owner = owner_of(who);
        if (owner->running < settings.running && owner->waiting == 0) {
            ++owner->running;
            co_return Place(shared_from_this(), std::move(owner));
        }
        if (owner->waiting >= settings.waiting) {
            refused(*owner);
            forget_if_idle(*owner);
            co_return std::nullopt;
        }
        ++owner->waiting;
    }
    // However the wait ends (a place, a refusal, a failure, the task destroyed), it leaves the
    // line, and a place handed to it that it did not take goes on.
    struct InLine {
        AnswerPlaces& places;
        std::shared_ptr<Owner> owner;
        ~InLine() { places.leave_line(*owner); }
    } in_line{*this, owner};
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, settings.patience);
    for (;;) {
        // A wake-up may find the place handed on taken by a waiter whose patience had just
        // run out: it waits again, within its own patience.
        auto turn = owner->line.wait(mutex_, [&owner] { return owner->passes != 0; });
        auto either = std::move(turn) || timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(either);
        std::lock_guard lock(mutex_);
        if (owner->passes != 0) {
            --owner->passes;  // the place handed on stays counted in `running`
            co_return Place(shared_from_this(), owner);
        }
        if (timer.expiry() <= std::chrono::steady_clock::now()) {
            refused(*owner);
            co_return std::nullopt;
        }
    }
}

void AnswerPlaces::leave_line(Owner& owner) {
    std::lock_guard lock(mutex_);
    --owner.waiting;
    while (owner.passes > owner.waiting) {
        --owner.passes;
        hand_on_or_free(owner);
    }
    // A place left may have been handed to this waiter's wake-up: another wakes for it.
    if (owner.passes != 0) owner.line.notify_one();
    forget_if_idle(owner);
}

void AnswerPlaces::refused(Owner& owner) {
    if (owner.refusals++ != 0) return;
    log.warn("Списки для {}: выдаётся {} одновременно и {} ждут очереди; следующий отклонён (429)", owner.who.name,
             owner.running, owner.waiting);
}

void AnswerPlaces::give_back(const std::shared_ptr<Owner>& owner) {
    std::lock_guard lock(mutex_);
    hand_on_or_free(*owner);
    forget_if_idle(*owner);
}

void AnswerPlaces::hand_on_or_free(Owner& owner) {
    if (owner.waiting > owner.passes) {
        ++owner.passes;
        owner.line.notify_one();
        return;
    }
    --owner.running;
}

void AnswerPlaces::forget_if_idle(const Owner& owner) {
    if (owner.running != 0 || owner.waiting != 0) return;
    if (owner.refusals > 1) {
        log.warn("Списки для {}: отклонено (429) ещё {}, пока выдавались предыдущие", owner.who.name,
                 owner.refusals - 1);
    }
    owners_.erase(owner.who.key);
}

std::size_t AnswerPlaces::running(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(key);
    return found == owners_.end() ? 0 : found->second->running;
}

std::size_t AnswerPlaces::waiting(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(key);
    return found == owners_.end() ? 0 : found->second->waiting;
}

}  // namespace zav::server
