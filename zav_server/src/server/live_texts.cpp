#include "server/live_texts.hpp"

#include "live/messages.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace zav::server {

namespace detail {

struct LiveTextsState {
    explicit LiveTextsState(std::size_t most) : most(most) {}

    std::mutex mutex;
    const std::size_t most;
    std::size_t bytes = 0;  // of the texts alive
    std::uint64_t next_number = 1;
    std::map<std::uint64_t, std::size_t> alive;  // each text's number and bytes, oldest first
    // The events' texts, by their event (the event's own, however many copies of its pointer).
    std::map<std::weak_ptr<const live::WsServerMessage>, std::weak_ptr<const LiveText>, std::owner_less<>> of_events;
    std::list<std::shared_ptr<ListedQueue>> queues;
    std::atomic<bool> trimming{false};
};

}  // namespace detail

namespace {

// What a text holds beside its characters: itself with its shared count, its places in the
// maps and, for an event's text, the event's own block, which its key keeps.
std::size_t held_beside(bool of_event) {
    constexpr std::size_t shared_count = 16;
    constexpr std::size_t map_node = 64;
    return sizeof(LiveText) + shared_count + map_node +
           (of_event ? map_node + shared_count + sizeof(live::WsServerMessage) : 0);
}

}  // namespace

LiveText::LiveText(std::shared_ptr<detail::LiveTextsState> owner, std::string text, live::LiveEvent event)
    : owner_(std::move(owner)), text_(std::move(text)), event_(event) {
    text_.shrink_to_fit();  // kept for as long as its clients take: no room beside it
    bytes_ = text_.capacity() + held_beside(event != nullptr);
    std::lock_guard lock(owner_->mutex);
    number_ = owner_->next_number++;
    owner_->alive.emplace(number_, bytes_);
    owner_->bytes += bytes_;
}

LiveText::~LiveText() {
    std::lock_guard lock(owner_->mutex);
    owner_->alive.erase(number_);
    owner_->bytes -= bytes_;
    // The event's place goes with its text, unless a newer text of it took the place.
    const std::weak_ptr<const live::WsServerMessage> none;
    if (!event_.owner_before(none) && !none.owner_before(event_)) return;
    if (auto at = owner_->of_events.find(event_); at != owner_->of_events.end() && at->second.expired()) {
        owner_->of_events.erase(at);
    }
}

LiveTexts::Listed::Listed(std::shared_ptr<detail::LiveTextsState> state, TextSender queue, std::function<void()> stop)
    : state_(std::move(state)) {
    auto listed = std::make_shared<detail::ListedQueue>();
    listed->queue = std::move(queue);
    listed->stop = std::move(stop);
    std::lock_guard lock(state_->mutex);
    at_ = state_->queues.insert(state_->queues.end(), std::move(listed));
}

LiveTexts::Listed::~Listed() {
    std::shared_ptr<detail::ListedQueue> gone;  // its sending end goes outside the lock
    std::lock_guard lock(state_->mutex);
    gone = std::move(*at_);
    state_->queues.erase(at_);
}

std::uint64_t LiveTexts::Listed::take_missed() { return (*at_)->missed.exchange(0); }

void LiveTexts::Listed::writing(const LiveText& text) { (*at_)->writing = text.number(); }

void LiveTexts::Listed::written() { (*at_)->writing = 0; }

LiveTexts::LiveTexts(std::size_t most) : state_(std::make_shared<detail::LiveTextsState>(most)) {}

LiveTextPtr LiveTexts::of(const live::LiveEvent& event, LiveEventText text_of) {
    {
        std::lock_guard lock(state_->mutex);
        if (const auto at = state_->of_events.find(event); at != state_->of_events.end()) {
            if (auto text = at->second.lock()) return text;
        }
    }
    // Made outside the lock; should another connection have made one meanwhile, its stays.
    auto text = made(text_of(*event), event);
    LiveTextPtr earlier;
    {
        std::lock_guard lock(state_->mutex);
        auto [at, fresh] = state_->of_events.try_emplace(event, text);
        if (!fresh) {
            earlier = at->second.lock();
            if (!earlier) at->second = text;
        }
    }
    if (earlier) return earlier;  // ours goes here, outside the lock
    trim();
    return text;
}

LiveTextPtr LiveTexts::own(std::string text) {
    auto made_text = made(std::move(text), nullptr);
    trim();
    return made_text;
}

LiveTextPtr LiveTexts::made(std::string text, live::LiveEvent event) {
    return std::make_shared<const LiveText>(state_, std::move(text), std::move(event));
}

std::unique_ptr<LiveTexts::Listed> LiveTexts::list(TextSender queue, std::function<void()> stop) {
    return std::make_unique<Listed>(state_, std::move(queue), std::move(stop));
}

// Past the bound, the oldest texts are taken out of every queue until what is left weighs
// three quarters of it (so that a trim is not needed again at the next text), and the
// connections still writing one of them are stopped. One trim at a time: a text made meanwhile
// is trimmed by the next.
void LiveTexts::trim() {
    auto& s = *state_;
    if (s.trimming.exchange(true)) return;
    std::uint64_t below = 0;
    std::vector<std::shared_ptr<detail::ListedQueue>> queues;
    {
        std::lock_guard lock(s.mutex);
        if (s.bytes > s.most) {
            auto left = s.bytes;
            for (const auto& [number, bytes] : s.alive) {
                if (left <= s.most / 4 * 3) break;
                left -= bytes;
                below = number + 1;
            }
            queues.assign(s.queues.begin(), s.queues.end());
        }
    }
    std::vector<LiveTextPtr> dropped;  // destroyed last, outside every lock
    for (const auto& listed : queues) {
        listed->missed +=
            listed->queue.drop_queued_if([below](const LiveTextPtr& t) { return t->number() < below; }, dropped);
        const auto writing = listed->writing.load();
        if (writing != 0 && writing < below && !listed->stopped.exchange(true)) listed->stop();
    }
    s.trimming = false;
}

std::size_t LiveTexts::bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
}

std::size_t LiveTexts::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->alive.size();
}

}  // namespace zav::server
