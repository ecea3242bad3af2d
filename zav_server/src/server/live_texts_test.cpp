// The texts the live connections share: one per event while any holds it, counted once
// whatever the number of queues holding it, and the bound of what all the queues hold together.

#include "server/live_texts.hpp"

#include "api/ws/messages.hpp"
#include "live/messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zav::server {
namespace {

using api::ws_server_message_to_json;

live::LiveEvent note(std::string text) {
    return std::make_shared<const live::WsServerMessage>(
        live::WsServerMessage{live::Notification{scheduler::LogLevel::info, std::move(text)}});
}

TEST(LiveTexts, AnEventHasOneTextWhileAnyHoldsIt) {
    LiveTexts texts;
    auto event = note("один");
    auto twin = note("один");  // the same content, another event
    auto first = texts.of(event, ws_server_message_to_json);
    EXPECT_EQ(first->text(), ws_server_message_to_json(*event));
    EXPECT_EQ(texts.of(event, ws_server_message_to_json), first) << "asked again, the same text";
    EXPECT_NE(texts.of(twin, ws_server_message_to_json), first);
    EXPECT_EQ(texts.count(), 1u) << "the twin's text went with its last holder";
    EXPECT_EQ(texts.bytes(), first->bytes());
    EXPECT_GE(first->bytes(), first->text().size());

    const auto number = first->number();
    first.reset();
    EXPECT_EQ(texts.count(), 0u);
    EXPECT_EQ(texts.bytes(), 0u);
    auto again = texts.of(event, ws_server_message_to_json);
    EXPECT_GT(again->number(), number) << "once gone, it is made anew";
    EXPECT_EQ(again->text(), ws_server_message_to_json(*event));
    auto own = texts.own("ответ");
    EXPECT_EQ(own->text(), "ответ");
    EXPECT_EQ(texts.count(), 2u);
}

// Queues as the connections hold them: a listed sending end each, and the receiving end.
struct Queues {
    explicit Queues(LiveTexts& texts, std::size_t n) : stopped(n, 0) {
        for (std::size_t i = 0; i < n; ++i) {
            auto [tx, rx] = async::make_channel<LiveTextPtr>(1000);
            listed.push_back(texts.list(tx, [this, i] { ++stopped[i]; }));
            senders.push_back(std::move(tx));
            receivers.push_back(std::move(rx));
        }
    }
    void queue(const LiveTextPtr& text) {
        for (auto& tx : senders) {
            auto copy = text;
            ASSERT_EQ(tx.try_send(copy), TextSender::TrySend::sent);
        }
    }
    std::vector<std::unique_ptr<LiveTexts::Listed>> listed;
    std::vector<TextSender> senders;
    std::vector<TextReceiver> receivers;
    std::vector<int> stopped;  // how often each connection was stopped
};

TEST(LiveTexts, EveryQueueLosesTheOldestWhenTheTextsTogetherPassTheBound) {
    constexpr std::size_t most = 64 * 1024;
    LiveTexts texts(most);
    Queues queues(texts, 3);
    const std::string large(8 * 1024, 'z');
    std::vector<live::LiveEvent> events;
    for (int i = 0; i < 40; ++i) {
        events.push_back(note(std::to_string(i) + " " + large));
        queues.queue(texts.of(events.back(), ws_server_message_to_json));
        // Three queues hold each text, counted once; past the bound the oldest go from all.
        EXPECT_LE(texts.bytes(), most + 9 * 1024) << i;
    }
    EXPECT_GE(texts.bytes(), most / 2) << "the newest are kept";
    const auto kept = queues.receivers[0].size();
    EXPECT_EQ(texts.count(), kept);
    for (std::size_t q = 0; q < 3; ++q) {
        SCOPED_TRACE(q);
        EXPECT_EQ(queues.listed[q]->take_missed(), 40 - kept);
        EXPECT_EQ(queues.listed[q]->take_missed(), 0u) << "told once";
        ASSERT_EQ(queues.receivers[q].size(), kept);
        const auto oldest = *queues.receivers[q].try_recv();
        EXPECT_EQ(oldest, texts.of(events[40 - kept], ws_server_message_to_json)) << "the oldest kept comes next";
    }
    // A text held outside the queues goes from the others and is counted while held; the
    // connection writing it while it is among the oldest is stopped, once.
    const auto held = *queues.receivers[0].try_recv();
    queues.listed[0]->writing(*held);
    queues.listed[1]->writing(*texts.of(events.back(), ws_server_message_to_json));
    queues.listed[1]->written();
    for (int i = 0; i < 40; ++i) queues.queue(texts.of(note(large), ws_server_message_to_json));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(texts.count(), queues.receivers[1].size() + 1);
    EXPECT_EQ(queues.stopped, (std::vector<int>{1, 0, 0}));
}

}  // namespace
}  // namespace zav::server
