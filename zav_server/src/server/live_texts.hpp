#pragma once
// The texts the live channel's connections queue for their clients, one copy of each: a live
// event's text is made by the first connection that is to send it and shared by every other,
// while any of them still holds it; a reply to one client's command is a text of its own.
//
// What all the connections' queues hold together is bounded: every text alive is counted once,
// whatever the number of queues holding it, and when the texts alive weigh more than the bound,
// the oldest are taken out of every queue (each connection then logs what its client missed,
// as it does when it lags behind the live events) until what is left weighs three quarters of
// the bound. A text waiting for room in a queue is not taken out (it goes in once the trim made
// room); a connection still writing a text older than those left is stopped (closed): its
// client has not taken that one text while three quarters of the bound of newer texts were
// made. So the texts alive weigh at most the bound, and each connection's text waiting for room.

#include "async/channel.hpp"
#include "live/channels.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace zav::server {

// What the texts alive weigh at most, for all the live connections together.
inline constexpr std::size_t live_texts_most = 64 * 1024 * 1024;

// The text of a live event as the live channel sends it (api::ws_server_message_to_json).
using LiveEventText = std::string (*)(const live::WsServerMessage& message);

class LiveText;
using LiveTextPtr = std::shared_ptr<const LiveText>;
using TextSender = async::Sender<LiveTextPtr>;
using TextReceiver = async::Receiver<LiveTextPtr>;

namespace detail {
struct LiveTextsState;
// A listed queue, the texts taken out of it that its connection has not yet logged, the
// number of the text its connection is writing (0: none), and how its connection is stopped.
struct ListedQueue {
    TextSender queue;
    std::atomic<std::uint64_t> missed{0};
    std::atomic<std::uint64_t> writing{0};
    std::function<void()> stop;
    std::atomic<bool> stopped{false};
};
}  // namespace detail

// One text for the live channel's clients, shared by the queues that hold it.
class LiveText {
public:
    LiveText(std::shared_ptr<detail::LiveTextsState> owner, std::string text, live::LiveEvent event);
    LiveText(const LiveText&) = delete;
    LiveText& operator=(const LiveText&) = delete;
    ~LiveText();

    const std::string& text() const { return text_; }
    // Texts are numbered in the order they were made.
    std::uint64_t number() const { return number_; }
    // What it holds: its text, itself and what it keeps of its event.
    std::size_t bytes() const { return bytes_; }

private:
    std::shared_ptr<detail::LiveTextsState> owner_;
    std::string text_;
    std::weak_ptr<const live::WsServerMessage> event_;  // its key among the events' texts
    std::uint64_t number_ = 0;
    std::size_t bytes_ = 0;
};

class LiveTexts {
public:
    explicit LiveTexts(std::size_t most = live_texts_most);

    // A queue known to the texts, so that it is trimmed with every other; it stays known
    // while this lives.
    class Listed {
    public:
        Listed(std::shared_ptr<detail::LiveTextsState> state, TextSender queue, std::function<void()> stop);
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        ~Listed();
        // The texts taken out of this queue since the last call.
        std::uint64_t take_missed();
        // Its connection writes `text` to its client (until written()).
        void writing(const LiveText& text);
        void written();

    private:
        std::shared_ptr<detail::LiveTextsState> state_;
        std::list<std::shared_ptr<detail::ListedQueue>>::iterator at_;
    };

    // The text of `event`: the one made before while any still holds it, else a new one made
    // by `text_of`.
    LiveTextPtr of(const live::LiveEvent& event, LiveEventText text_of);
    // A new text of one client's own.
    LiveTextPtr own(std::string text);
    // Lists `queue` (a sending end of a connection's queue) while the result lives. `stop`
    // closes its connection (at most once, from any thread, also after the result has gone).
    std::unique_ptr<Listed> list(TextSender queue, std::function<void()> stop);

    // What the texts alive weigh, and how many they are.
    std::size_t bytes() const;
    std::size_t count() const;

private:
    LiveTextPtr made(std::string text, live::LiveEvent event);
    void trim();

    std::shared_ptr<detail::LiveTextsState> state_;
};

}  // namespace zav::server
