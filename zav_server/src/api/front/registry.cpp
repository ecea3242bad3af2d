#include "api/front/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace zav::api::front {

std::size_t min_rate(const ServerLimits& limits, Phase phase) {
    switch (phase) {
        case Phase::head: return limits.min_head_rate;
        case Phase::body:
        case Phase::operators_body:
        case Phase::surplus_body: return limits.min_body_rate;
        default: return 0;
    }
}

Clock::duration credit(const ServerLimits& limits, Phase phase, std::uint64_t bytes) {
    const auto rate = min_rate(limits, phase);
    if (rate == 0) return Clock::duration::max() / 2;
    const auto seconds = std::min(static_cast<double>(bytes) / static_cast<double>(rate), 1e9);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

namespace {

std::vector<std::unique_ptr<Shard>> make_shards(const std::vector<asio::any_io_executor>& workers) {
    std::vector<std::unique_ptr<Shard>> shards;
    for (const auto& executor : workers) shards.push_back(std::make_unique<Shard>(executor));
    return shards;
}

}  // namespace

Registry::Registry(const ServerLimits& limits, std::optional<std::size_t> descriptor_limit,
                   std::chrono::milliseconds slack, const std::vector<asio::any_io_executor>& workers,
                   std::shared_ptr<ClientBudget> budget)
    : limits_(limits),
      bound_(connection_bound(limits, descriptor_limit)),
      descriptor_cap_(limits, descriptor_limit),
      slack_(slack),
      shards_(make_shards(workers)),
      budget_(std::move(budget)),
      upkeep_(limits.log_interval, open_, *budget_, [this] { keep_within_descriptor_cap(); }) {}

Shard& Registry::next_shard() {
    const auto n = shards_.size();
    std::size_t best = (last_ + 1) % n;
    for (std::size_t i = 1; i < n; ++i) {
        const auto k = (last_ + 1 + i) % n;
        if (shards_[k]->connections.load(std::memory_order_relaxed) <
            shards_[best]->connections.load(std::memory_order_relaxed)) {
            best = k;
        }
    }
    last_ = best;
    return *shards_[best];
}

std::size_t Registry::held() const {
    std::size_t held = 0;
    for (const auto& shard : shards_) held += shard->connections.load(std::memory_order_relaxed);
    return held;
}

std::optional<std::chrono::milliseconds> Registry::may_accept(std::chrono::milliseconds most) {
    const auto held = this->held();
    if (held < descriptor_cap_.now()) return std::nullopt;
    // Those chosen already are on their way out: their going makes the room.
    if (open_.load() < held) return std::chrono::milliseconds(1);
    if (const auto wait = make_room(most)) return wait;
    return std::chrono::milliseconds(1);
}

void Registry::keep_within_descriptor_cap() {
    // Those chosen already no longer count: their closing is under way.
    while (open_.load() > descriptor_cap_.now()) {
        auto victim = choose();
        if (!victim) break;
        close(std::move(victim));
    }
}

void Registry::add(Connection& c) {
    enter(c, Phase::fresh);
    upkeep_.opened(open_.fetch_add(1) + 1);
    while (open_.load() > bound_) {
        auto victim = choose();
        if (!victim) break;
        close(std::move(victim));
    }
}

void Registry::remove(Connection& c) {
    std::lock_guard lock(c.shard.mutex);
    if (!c.chosen) open_.fetch_sub(1);
    unlist_locked(c);
    if (c.live_owner.empty()) return;
    std::lock_guard kept(kept_mutex_);
    --live_;
    if (c.live_closing) --live_closing_;
    const auto held = live_owners_.find(c.live_owner);
    if (held == live_owners_.end()) return;
    auto& channels = held->second.channels;
    channels.erase(std::remove(channels.begin(), channels.end(), &c), channels.end());
    if (c.live_closing) --held->second.closing;
    if (channels.empty()) live_owners_.erase(held);
}

std::size_t Registry::share_of(std::size_t percent) const {
    return std::min(bound_, descriptor_cap_.now()) * std::min<std::size_t>(percent, 100) / 100;
}

Registry::LiveRefusal Registry::take_live(Connection& c, const std::string& owner, bool entitled) {
    std::optional<std::shared_ptr<Connection>> gives_way;
    {
        std::lock_guard lock(c.shard.mutex);
        if (!c.live_owner.empty()) return LiveRefusal::none;
        {
            std::lock_guard kept(kept_mutex_);
            if (const auto why = live_place_locked(c, owner, entitled, gives_way); why != LiveRefusal::none) return why;
        }
        c.live_owner = owner;
        // Its answer's place goes: from here on it is a live channel.
        if (!c.chosen) enter_locked(c, Phase::busy, 0);
    }
    if (gives_way && *gives_way) close_live(std::move(*gives_way));
    return LiveRefusal::none;
}

Registry::LiveRefusal Registry::live_place_locked(Connection& c, const std::string& owner, bool entitled,
                                                  std::optional<std::shared_ptr<Connection>>& gives_way) {
    const auto& shares = limits_.shares;
    auto& held = live_owners_[owner];
    const auto refused = [&](LiveRefusal why) {
        if (held.channels.empty()) live_owners_.erase(owner);
        return why;
    };
    if (held.channels.size() >= shares.live_per_owner) return refused(LiveRefusal::owner);
    const auto open_channels = live_ - live_closing_;
    if (open_channels >= share_of(shares.live_percent)) {
        // An operator's newcomer holding none: a channel of an owner holding more gives way.
        const bool holds_none = held.channels.size() == held.closing;
        if (!entitled || !holds_none || !(gives_way = live_to_close_locked())) return refused(LiveRefusal::all);
    }
    // The operators' part is left to them: whoever reaches the server may register accounts.
    const auto open = shares.live_percent - std::min(shares.live_kept_percent, shares.live_percent);
    if (!entitled && open_channels >= share_of(open)) return refused(LiveRefusal::kept);
    ++live_;
    held.channels.push_back(&c);
    c.live_number = ++live_taken_;
    return LiveRefusal::none;
}

std::optional<std::shared_ptr<Connection>> Registry::live_to_close_locked() {
    Connection* victim = nullptr;
    LiveOwner* of = nullptr;
    std::size_t most = 0;
    for (auto& [owner, held] : live_owners_) {
        const auto open = held.channels.size() - held.closing;
        // An owner holding one keeps it: a live channel is held for as long as its operator looks.
        if (open < 2 || open < most) continue;
        const auto first = std::find_if(held.channels.begin(), held.channels.end(),
                                        [](const Connection* channel) { return !channel->live_closing; });
        if (first == held.channels.end()) continue;
        if (open == most && (*first)->live_number > victim->live_number) continue;
        victim = *first;
        of = &held;
        most = open;
    }
    if (victim == nullptr) return std::nullopt;
    victim->live_closing = true;
    ++of->closing;
    ++live_closing_;
    return victim->weak_from_this().lock();
}

void Registry::close_live(std::shared_ptr<Connection> victim) {
    auto executor = victim->shard.executor;
    asio::post(executor, [self = shared_from_this(), victim = std::move(victim)] {
        {
            std::lock_guard lock(victim->shard.mutex);
            if (victim->chosen) return;
            victim->chosen = true;
            self->open_.fetch_sub(1);
        }
        // The channel's handler holds the socket: its reads end, and it closes the socket itself.
        if (victim->taken_over >= 0) ::shutdown(victim->taken_over, SHUT_RDWR);
        victim->evict();
    });
}

bool Connection::begin_work() { return !evicted && registry->begin_work(*this); }

bool Registry::begin_work(Connection& c) {
    std::lock_guard lock(c.shard.mutex);
    if (c.chosen) return false;
    c.begun = true;
    return true;
}

void Connection::queued(bool waiting) { registry->queue_work(*this, waiting); }

void Registry::queue_work(Connection& c, bool waiting) {
    std::lock_guard lock(c.shard.mutex);
    c.waits_turn = waiting;
}

bool Registry::enter(Connection& c, Phase phase, std::uint64_t received) {
    std::lock_guard lock(c.shard.mutex);
    return enter_locked(c, phase, received);
}

bool Registry::enter_body(Connection& c, Part part, std::string_view account, std::uint64_t received) {
    std::lock_guard lock(c.shard.mutex);
    if (!enter_locked(c, Phase::body, received)) return false;
    if (part != Part::operators) return true;
    bool kept = false;
    {
        std::lock_guard bodies(kept_mutex_);
        auto& held = account_bodies_[std::string(account)];
        kept = held.kept < limits_.operators_bodies && bodies_kept_ < share_of(limits_.shares.bodies_percent);
        if (kept) {
            ++held.kept;
            ++bodies_kept_;
        }
        ++held.all;
    }
    // The same list as Phase::body's: its place stays.
    c.phase = kept ? Phase::operators_body : Phase::surplus_body;
    c.body_account.assign(account);
    return true;
}

bool Registry::enter_waiting(Connection& c, Part part, std::string_view account) {
    std::lock_guard lock(c.shard.mutex);
    if (!enter_locked(c, Phase::waiting, 0)) return false;
    if (part != Part::operators || account.empty()) return true;
    std::lock_guard bodies(kept_mutex_);
    // Its account's first upload: due, for the choice at the cap, when its wait for room ends.
    auto& held = account_bodies_[std::string(account)];
    if (held.all == 0) {
        c.body_account.assign(account);
        held.all = 1;
    }
    return true;
}

bool Registry::enter_locked(Connection& c, Phase phase, std::uint64_t received) {
    if (c.chosen) {
        // Chosen while its first bytes were on their way in (read, so no longer seen
        // waiting, but not yet counted): it has spoken after all. It stays, counted
        // again, and its closing, still to run on this thread, is called off.
        if (phase != Phase::head || received == 0) return false;
        c.chosen = false;
        open_.fetch_add(1);
    }
    if (phase == Phase::busy) phase = answering_locked(c);
    if (c.phase == phase && (c.listed.is_linked() || phase == Phase::answer || phase == Phase::live)) return true;
    // A new connection's first head is due from its acceptance: one that took long to
    // begin has sent less for its time.
    const bool first_head = c.phase == Phase::fresh && phase == Phase::head;
    unlist_locked(c);
    c.phase = phase;
    c.received.store(received, std::memory_order_relaxed);
    if (auto* list = c.shard.list_of(phase)) {
        if (!first_head) c.since = Clock::now();
        list->push_back(c);
    }
    c.written_at = c.socket().written();
    count_answer_locked(c, 1);
    return true;
}

Phase Registry::answering_locked(const Connection& c) {
    if (!c.live_owner.empty()) return Phase::live;
    if (c.phase == Phase::answer || c.phase == Phase::surplus_answer) return c.phase;
    // Counted here, as it enters the phase; the place a kept answer leaves is free again.
    const auto most = share_of(limits_.shares.answers_percent);
    auto kept = answers_kept_.load(std::memory_order_relaxed);
    while (kept < most) {
        if (answers_kept_.compare_exchange_weak(kept, kept + 1, std::memory_order_relaxed)) return Phase::answer;
    }
    return Phase::surplus_answer;
}

std::optional<std::chrono::milliseconds> Registry::make_room(std::chrono::milliseconds most) {
    if (auto victim = choose()) {
        close(std::move(victim));
        return std::nullopt;
    }
    // None may be closed now: the newcomer waits until the first start grace ends, or a while
    // when every connection is reading an operator's body (its end comes by its deadline).
    auto first = Clock::time_point::max();
    for (auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        for (auto* list : {&shard->idle, &shard->sending})
            for (auto& c : *list)
                if (may_close(c) || (c.phase == Phase::answer && !c.begun))
                    first = std::min(first, c.accepted + limits_.start_grace);
    }
    if (first == Clock::time_point::max()) return most;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - std::min(first, Clock::now()));
    return std::clamp(wait, std::chrono::milliseconds(1), most);
}

void Registry::watch(Shard& shard, Clock::time_point at) {
    if (!shard.sweeping) {
        shard.sweeping = true;
        asio::co_spawn(shard.executor, sweep(shared_from_this(), shard), asio::detached);
    } else if (at + slack_ < shard.sweep_at && shard.sweep_timer != nullptr) {
        // Earlier than the sweep waits for: it looks again now and waits for this
        // one.
        shard.sweep_timer->cancel();
    }
}

void Registry::leave(Connection& c) {
    auto& shard = c.shard;
    if (c.member.is_linked()) shard.members.erase(shard.members.iterator_to(c));
    if (shard.members.empty() && shard.sweep_timer != nullptr) shard.sweep_timer->cancel();
}

void Registry::unlist_locked(Connection& c) {
    if (c.listed.is_linked()) c.shard.list_of(c.phase)->erase(c.shard.list_of(c.phase)->iterator_to(c));
    // A waiting connection counts only as its account's first upload (enter_waiting).
    if (c.phase == Phase::operators_body || c.phase == Phase::surplus_body ||
        (c.phase == Phase::waiting && !c.body_account.empty())) {
        std::lock_guard bodies(kept_mutex_);
        const auto held = account_bodies_.find(c.body_account);
        if (c.phase == Phase::operators_body) --bodies_kept_;
        if (held != account_bodies_.end()) {
            if (c.phase == Phase::operators_body) --held->second.kept;
            if (--held->second.all == 0) account_bodies_.erase(held);
        }
    }
    c.body_account.clear();
    c.begun = false;
    c.waits_turn = false;
    count_answer_locked(c, -1);
    if (c.phase == Phase::answer) answers_kept_.fetch_sub(1, std::memory_order_relaxed);
    c.phase = Phase::busy;
}

bool Registry::may_close(const Connection& c) {
    // An operator's body being read (an upload in progress, the most work a client has put in),
    // one of the first few of its account, is never lost for a newcomer: each account's bodies so
    // kept are few, and each ends by its deadline. An account's
    // bodies past those, and those of clients without the route's right, stay as a storm's: closed
    // furthest behind first, so that one account's slow bodies never keep a newcomer waiting. One
    // waiting for room has sent no body yet, holds none, and its client may send again. Nor is a
    // kept answer (closed only in its owner's turn, answer_victim) nor a live channel: each kind
    // within its share of the cap (ClientShares), so that together they leave the rest to be
    // closed. Nor, ever, a request whose work has begun (begin_work): its answer is written.
    return c.phase != Phase::busy && c.phase != Phase::operators_body && c.phase != Phase::answer &&
           c.phase != Phase::live && !c.begun;
}

std::shared_ptr<Connection> Registry::choose() {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(shards_.size());
    for (auto& shard : shards_) locks.emplace_back(shard->mutex);
    const auto now = Clock::now();
    const std::function<bool(Connection&)> within_grace = [&](Connection& c) {
        if (now - c.accepted >= limits_.start_grace) return false;
        // Accepted late (it waited in the listening queue): its grace runs from its
        // connecting.
        c.accepted = std::min(c.accepted, now - connected_for(c));
        return now - c.accepted < limits_.start_grace;
    };
    for (;;) {
        auto* victim = idle_victim(within_grace);
        if (victim == nullptr) victim = surplus_victim(within_grace);
        if (victim == nullptr) victim = late_victim(within_grace);
        if (victim == nullptr) victim = answer_victim(within_grace);
        if (victim == nullptr) return nullptr;
        unlist_locked(*victim);
        // No longer counted: its closing is under way.
        victim->chosen = true;
        open_.fetch_sub(1);
        // Null when the connection is being destroyed: it makes room by itself.
        if (auto owned = victim->weak_from_this().lock()) return owned;
    }
}

Connection* Registry::idle_victim(const std::function<bool(Connection&)>& within_grace) {
    Connection* victim = nullptr;
    for (auto& shard : shards_) {
        for (auto& c : shard->idle) {
            if (victim != nullptr && victim->since <= c.since) break;  // oldest first
            // Bytes waiting: its head has begun, and it is about to be read.
            if (within_grace(c) || has_input(c)) continue;
            victim = &c;
            break;
        }
    }
    return victim;
}

Connection* Registry::surplus_victim(const std::function<bool(Connection&)>& within_grace) {
    // An account's bodies past its first go before any other client's request: whoever holds
    // more bodies than an operator sends at once is the one to make room. Of the account with the
    // most bodies being read first, the newest first: an operator's one upload begun while the
    // kept bodies held their share is not closed while another account reads several.
    std::lock_guard bodies(kept_mutex_);
    const auto bodies_of = [&](const Connection& c) {
        const auto held = account_bodies_.find(c.body_account);
        return held == account_bodies_.end() ? std::size_t{0} : held->second.all;
    };
    Connection* victim = nullptr;
    std::size_t most = 0;
    for (auto& shard : shards_) {
        for (auto& c : shard->sending) {
            if (c.phase != Phase::surplus_body || within_grace(c)) continue;
            // Its account's only body (surplus as the kept ones held their share) goes as the
            // others do: once behind the least rate.
            const auto held = bodies_of(c);
            if (held <= 1) continue;
            if (victim == nullptr || held > most || (held == most && c.since > victim->since)) {
                victim = &c;
                most = held;
            }
        }
    }
    return victim;
}

Connection* Registry::late_victim(const std::function<bool(Connection&)>& within_grace) {
    Connection* victim = nullptr;
    auto latest_due = Clock::time_point::max();
    for (auto& shard : shards_) {
        for (auto& c : shard->sending) {
            if (!may_close(c) || c.phase == Phase::surplus_answer || within_grace(c)) continue;
            // One that has sent nothing yet, or that the server has stopped reading
            // while it waits for room, is due from when it began to wait; an account's first
            // upload waiting for room only when its wait may end (an operator's one import waits
            // while slow bodies of other accounts hold the room, and is not closed for their
            // reconnections meanwhile).
            const auto due =
                c.phase == Phase::waiting && !c.body_account.empty() ? c.since + limits_.room_wait
                : c.phase == Phase::fresh || c.phase == Phase::waiting
                    ? c.since
                    : c.since + std::min(credit(limits_, c.phase, c.received.load(std::memory_order_relaxed)),
                                         Clock::time_point::max() - c.since);
            // A fresh one whose bytes wait to be read has begun its head.
            if (c.phase == Phase::fresh && (victim == nullptr || due < latest_due) && has_input(c)) continue;
            if (victim == nullptr || due < latest_due) {
                victim = &c;
                latest_due = due;
            }
        }
    }
    return victim;
}

Clock::duration Registry::connected_for(Connection& c) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(c.socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
        return Clock::duration::zero();
    }
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

bool has_input(Connection& c) { return unread_input(c.socket().native_handle()); }

void Registry::close(std::shared_ptr<Connection> victim) {
    auto executor = victim->shard.executor;
    asio::post(executor, [victim = std::move(victim)] {
        bool still_chosen = false;
        {
            std::lock_guard lock(victim->shard.mutex);
            still_chosen = victim->chosen;
        }
        if (still_chosen) victim->evict();
    });
}

asio::awaitable<void> Registry::sweep(std::shared_ptr<Registry> self, Shard& shard) {
    asio::steady_timer timer(shard.executor);
    struct Ended {
        Shard& shard;
        ~Ended() {
            shard.sweeping = false;
            shard.sweep_timer = nullptr;
            shard.sweep_at = Clock::time_point::max();
        }
    } ended{shard};
    shard.sweep_timer = &timer;
    for (;;) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto& c : shard.members) {
            if (c.deadline_at <= now) {
                c.expire();
            } else {
                next = std::min(next, c.deadline_at);
            }
        }
        if (next == Clock::time_point::max()) co_return;
        shard.sweep_at = next + self->slack_;
        timer.expires_at(shard.sweep_at);
        co_await timer.async_wait(use_tuple);
    }
}

namespace {
// The address of the peer of the socket `fd`, as text; empty when the system cannot tell it.
std::string peer_address(int fd) {
    tcp::endpoint peer;
    auto size = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(fd, peer.data(), &size) != 0 || size > peer.capacity()) return {};
    peer.resize(size);
    return peer.address().to_string();
}
}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<Registry> registry, Shard& shard)
    : socket_(std::move(socket)),
      peer(peer_address(socket_.native_handle())),
      registry(std::move(registry)),
      shard(shard),
      share(this->registry->budget(), shard.executor, socket_.native_handle()) {
    shard.connections.fetch_add(1, std::memory_order_relaxed);
    // Its wait for the client ends as at a deadline: a request is answered 408.
    share.on_give_way([this] {
        expire();
        expiry = Expiry::gave_way;
    });
}

Connection::~Connection() {
    if (member.is_linked()) shard.members.erase(shard.members.iterator_to(*this));
    registry->remove(*this);
    // Its descriptor goes before it stops counting, so that the accept loop never holds more
    // than the descriptors' cap.
    error_code ignored;
    socket_.close(ignored);
    if (counted) shard.connections.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::evict() {
    evicted = true;
    no_deadline();
    share.abandon(Admission::closing);
    error_code ignored;
    const bool held = socket().is_open();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    if (held && counted) {
        counted = false;
        shard.connections.fetch_sub(1, std::memory_order_relaxed);
    }
}

void Connection::deadline_until(Clock::time_point at) {
    expired = false;
    expiry = Expiry::phase_end;
    deadline_at = at;
    registry->watch(shard, deadline_at);
}

std::chrono::milliseconds sweep_slack(const ServerLimits& limits) {
    const auto shortest = std::min({limits.idle, limits.head, limits.body, limits.write});
    return std::clamp(shortest / 16, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

}  // namespace zav::api::front
