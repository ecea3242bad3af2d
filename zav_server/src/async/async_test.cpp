/*
 * Drives the coroutine primitives (channel, broadcast, read-write lock, cancellation token,
 * wake-up, CPU pool) from coroutines on an io_context and checks what each lets through and when.
 * Single-threaded tests step with poll(), which runs only what is ready: a counter read between
 * two polls shows which coroutine is still suspended. An unfinished spawned coroutine counts as
 * work of the context, so it is not stopped by such a poll, and a run() returns only once every
 * coroutine has ended. A wake-up that never comes therefore mostly shows as a hang, not as a
 * failed expectation. Tests of contention run the context on several threads and read their
 * results after joining them.
 */
#include "async/broadcast.hpp"
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/cpu_pool.hpp"
#include "async/notify.hpp"
#include "async/rw_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace zav::async {
namespace {

// Spawns `coroutine` and rethrows whatever it threw.
template <typename Awaitable>
void spawn(asio::io_context& ioc, Awaitable coroutine) {
    // The handler runs inside run() or poll(), so the exception leaves that call and fails the
    // test there. Under run_threads it would escape a std::thread and end the process.
    asio::co_spawn(ioc, std::move(coroutine), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

// Runs the context on `threads` threads until it has no work left.
void run_threads(asio::io_context& ioc, int threads) {
    std::vector<std::thread> pool;
    // Everything is to be spawned before this: a thread whose run() finds no work returns at once
    // and does not come back for later work.
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    for (auto& t : pool) t.join();
}

// A real suspension: the rest of the coroutine goes to the back of the executor's queue, so
// whatever is ready already runs first.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The timer lives in the coroutine's frame. As the losing side of a `||` its wait is cancelled, so
// a long duration there is only an upper limit and does not hold up run().
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- bounded channel

TEST(Channel, SenderWaitsWhileFullAndValuesArriveInOrder) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>(2);
    int sent = 0;
    // The lambda captures nothing and takes all it needs as parameters: the closure is a temporary
    // gone after this statement, while parameters are kept in the coroutine's frame. The other
    // lambdas called in place follow the same rule.
    spawn(ioc, [](Sender<int> tx, int& sent) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
            ++sent;
        }
    }(tx, sent));
    ioc.poll();
    EXPECT_EQ(sent, 2) << "the third send waits while two are queued";
    EXPECT_EQ(rx.size(), 2u);

    std::vector<int> got;
    spawn(ioc, [](Receiver<int>& rx, std::vector<int>& got) -> asio::awaitable<void> {
        // The optional is dereferenced unchecked, which relies on exactly five values being sent.
        // Each value taken makes room for the sender's next, so one poll finishes both coroutines.
        for (int i = 0; i < 5; ++i) got.push_back(*co_await rx.recv());
    }(rx, got));
    ioc.poll();
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, BoundedInWeightASendWaitsUntilTheQueuedWeighLittleEnough) {
    asio::io_context ioc;
    // At most 100 in weight (a text's length) past the first text; the count is no bound here.
    auto [tx, rx] = make_channel<std::string>(512, 100, [](const std::string& s) { return s.size(); });
    // Chosen to meet the bound from each side: 60 + 40 is exactly 100 and fits, 1 more makes 101
    // and waits, 300 can never fit beside another text, and 10 then has to wait for the 300 to go.
    std::vector<std::string> texts{std::string(60, 'a'), std::string(40, 'b'), std::string(1, 'c'),
                                   std::string(300, 'd'), std::string(10, 'e')};
    std::size_t sent = 0;
    spawn(ioc, [](Sender<std::string> tx, std::vector<std::string> texts, std::size_t& sent) -> asio::awaitable<void> {
        for (auto& text : texts) {
            EXPECT_TRUE(co_await tx.send(text));
            ++sent;
        }
    }(tx, texts, sent));
    ioc.poll();
    EXPECT_EQ(sent, 2u) << "60 and 40 fill the 100; 1 more waits";
    EXPECT_EQ(rx.weight(), 100u);
    EXPECT_EQ(rx.try_recv(), texts[0]);
    ioc.poll();
    EXPECT_EQ(sent, 3u) << "41 queued; the 300 waits until it goes alone";
    // Taking the 40 leaves the 1 queued, and 1 + 300 is still past 100. Only the next take empties
    // the queue, which is what admits the 300.
    EXPECT_EQ(rx.try_recv(), texts[1]);
    EXPECT_EQ(rx.try_recv(), texts[2]);
    ioc.poll();
    EXPECT_EQ(sent, 4u) << "heavier than the bound, alone in the queue";
    EXPECT_EQ(rx.weight(), 300u);
    std::string small(10, 'x');
    // Full on two counts: 300 is past the bound already, and the send of the last text is waiting
    // ahead.
    EXPECT_EQ(tx.try_send(small), Sender<std::string>::TrySend::full);
    EXPECT_EQ(rx.try_recv(), texts[3]);
    ioc.poll();
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(rx.try_recv(), texts[4]);
    EXPECT_EQ(rx.weight(), 0u);
}

TEST(Channel, DroppingQueuedValuesMakesRoomForAWaitingSender) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>(3);
    int sent = 0;
    spawn(ioc, [](Sender<int> tx, int& sent) -> asio::awaitable<void> {
        for (int i = 1; i <= 5; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
            ++sent;
        }
    }(tx, sent));
    ioc.poll();
    ASSERT_EQ(sent, 3);
    std::vector<int> dropped;
    // The queue is 1, 2, 3 here, with the send of 4 waiting. Removing 2 from the middle lets 4 in
    // behind 3.
    EXPECT_EQ(tx.drop_queued_if([](int v) { return v == 2; }, dropped), 1u);
    // A predicate that matches nothing leaves both the queue and `dropped` as they were.
    EXPECT_EQ(tx.drop_queued_if([](int v) { return v > 10; }, dropped), 0u);
    ioc.poll();
    EXPECT_EQ(sent, 4) << "the freed place went to the waiting send";
    // The queue is now 1, 3, 4. The waiting 5 is odd too, but it is not queued yet, so the count
    // is 2 and 5 gets in afterwards. `dropped` is appended to, in queue order: 2, then 1 and 3.
    EXPECT_EQ(tx.drop_queued_if([](int v) { return v % 2 == 1; }, dropped), 2u);
    ioc.poll();
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(dropped, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), 5);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// A sender that waits is served before any later one: a try_send, or a send that would fit (a
// lighter one in a channel bounded in weight) but came after it; waiting senders in the order
// they began to wait; a cancelled waiting send gives its turn to the next.
TEST(Channel, WaitingSendsAreServedInOrderBeforeAnyLaterSend) {
    asio::io_context ioc;
    // Two places, at most 10 in weight (a text's length) past the first text.
    auto [tx, rx] = make_channel<std::string>(2, 10, [](const std::string& s) { return s.size(); });
    using TrySend = Sender<std::string>::TrySend;
    // Takes one of the two places and 6 of the 10 in weight, leaving a place and 4: too little for
    // the six b's, enough for each later text.
    std::string a(6, 'a');
    ASSERT_EQ(tx.try_send(a), TrySend::sent);
    std::vector<std::string> sent;
    // This lambda captures `sent`, so it has to be a named local that outlives the coroutines made
    // from it; a temporary closure would be gone when they resume.
    auto send = [&sent](Sender<std::string> tx, std::string text) -> asio::awaitable<void> {
        if (co_await tx.send(text)) sent.push_back(text);
    };
    // "bbbbbb" waits for weight; "c" and "dd" would fit but wait behind it; "dd" is cancelled.
    spawn(ioc, send(tx, std::string(6, 'b')));
    spawn(ioc, send(tx, "c"));
    asio::cancellation_signal cancel_d;
    bool d_cancelled = false;
    // Not through spawn(): the completion handler has to carry the cancellation slot, and the
    // exception a cancelled send ends with is expected here, where spawn() would rethrow it.
    asio::co_spawn(ioc, send(tx, "dd"),
                   asio::bind_cancellation_slot(cancel_d.slot(), [&](std::exception_ptr e) { d_cancelled = !!e; }));
    spawn(ioc, send(tx, "e"));
    ioc.poll();
    EXPECT_TRUE(sent.empty());
    std::string f = "f";
    EXPECT_EQ(tx.try_send(f), TrySend::full) << "a place and 4 of weight are free, but senders wait";
    cancel_d.emit(asio::cancellation_type::terminal);
    ioc.poll();
    EXPECT_TRUE(d_cancelled);

    // Frees everything. The six b's and "c" then go in, 7 in weight but both places taken, so "e"
    // keeps waiting for a place rather than for weight.
    EXPECT_EQ(rx.try_recv(), std::string(6, 'a'));
    EXPECT_EQ(tx.try_send(f), TrySend::full) << "the freed places are owed to the waiting senders";
    ioc.poll();
    EXPECT_EQ(sent, (std::vector<std::string>{"bbbbbb", "c"}));
    // Leaves "c" alone in the queue. There is room for "f", but it belongs to "e", which has
    // waited longer.
    EXPECT_EQ(rx.try_recv(), "bbbbbb");
    EXPECT_EQ(tx.try_send(f), TrySend::full);
    ioc.poll();
    EXPECT_EQ(sent, (std::vector<std::string>{"bbbbbb", "c", "e"}));
    // "e" was the last waiting sender, and it is now the only text queued, so "f" fits in the
    // second place.
    EXPECT_EQ(rx.try_recv(), "c");
    EXPECT_EQ(tx.try_send(f), TrySend::sent) << "nobody waits";
    EXPECT_EQ(rx.try_recv(), "e");
    EXPECT_EQ(rx.try_recv(), "f");
}

TEST(Channel, ReceiverGetsWhatWasSentBeforeTheLastSenderLeft) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<std::string>(128);
    {
        // Two senders of one channel, both gone by the end of this block: `tx` is overwritten with
        // an empty one, the copy leaves its scope. The channel has no sender left before the first
        // receive.
        auto copy = tx;
        Sender<std::string>::TrySend r1, r2;
        std::string a = "a", b = "b";
        r1 = tx.try_send(a);
        r2 = copy.try_send(b);
        EXPECT_EQ(r1, Sender<std::string>::TrySend::sent);
        EXPECT_EQ(r2, Sender<std::string>::TrySend::sent);
        tx = Sender<std::string>();
    }
    std::vector<std::optional<std::string>> got;
    spawn(ioc, [](Receiver<std::string>& rx, auto& got) -> asio::awaitable<void> {
        // One receive more than there are values: the third has to report the end instead of
        // waiting.
        for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
    }(rx, got));
    ioc.run();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[1], "b");
    EXPECT_EQ(got[2], std::nullopt);
}

TEST(Channel, WaitingReceiverLearnsThatTheLastSenderLeft) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>(4);
    bool ended = false;
    spawn(ioc, [](Receiver<int>& rx, bool& ended) -> asio::awaitable<void> {
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        ended = true;
    }(rx, ended));
    ioc.poll();
    EXPECT_FALSE(ended);
    // Drops the only sender while the receive is suspended. This has to wake it, or the run()
    // below would never return.
    tx = Sender<int>();
    ioc.run();
    EXPECT_TRUE(ended);
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>(1);
    std::vector<bool> results;
    // With one place, the first send succeeds at once and the second waits. Its `true` means
    // queued, not received: nobody ever takes the 1.
    spawn(ioc, [](Sender<int> tx, std::vector<bool>& results) -> asio::awaitable<void> {
        results.push_back(co_await tx.send(1));
        results.push_back(co_await tx.send(2));  // waits: full
        results.push_back(co_await tx.send(3));
    }(tx, results));
    ioc.poll();
    EXPECT_EQ(results, (std::vector<bool>{true}));
    { auto dropped = std::move(rx); }
    // The receiver went with the block above, so the waiting send resumes with false, and the
    // third, begun afterwards, fails without waiting.
    ioc.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, CancelledReceiveLosesNothing) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>(8);
    std::vector<int> got;
    // Races a receive against a timer twice. The first receive is cancelled while it waits; had it
    // left anything behind in the channel, the 7 sent next could be handed to it and lost.
    spawn(ioc, [](Receiver<int>& rx, Sender<int> tx, std::vector<int>& got) -> asio::awaitable<void> {
        // Nothing queued: the timer wins and the receive is cancelled.
        auto first = co_await (rx.recv() || sleep_for(10ms));
        EXPECT_EQ(first.index(), 1u);
        co_await tx.send(7);
        auto second = co_await (rx.recv() || sleep_for(10s));
        EXPECT_EQ(second.index(), 0u);
        // The race gives a variant, whose first alternative is the receive's own optional: one
        // star for the pointer from get_if, one for the optional.
        got.push_back(**std::get_if<0>(&second));
    }(rx, tx, got));
    ioc.run();
    EXPECT_EQ(got, (std::vector<int>{7}));
}

TEST(Channel, ManyProducersOnManyThreadsDeliverEveryValueOnce) {
    constexpr int producers = 6, per_producer = 2000;
    asio::io_context ioc;
    auto [tx, rx] = make_channel<std::pair<int, int>>(16);
    // The producers send 6 * 2000 = 12,000 values through 16 places, so sends keep having to wait
    // and be resumed across threads.
    for (int p = 0; p < producers; ++p) {
        spawn(ioc, [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
        }(tx, p));
    }
    // The test's own sender has to go, or the receiving loop would still wait for a value after
    // the last producer ended.
    tx = {};
    std::map<int, int> next;  // producer -> next expected value
    int total = 0;
    // Only this coroutine touches `next` and `total`, and the test reads them after the threads
    // are joined, so they need no lock. A lost, repeated or reordered value breaks the
    // per-producer sequence; values missing at a producer's end show in the total.
    spawn(ioc, [](Receiver<std::pair<int, int>>& rx, std::map<int, int>& next, int& total) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) {
            EXPECT_EQ(v->second, next[v->first]) << "values of one producer stay in order";
            next[v->first] = v->second + 1;
            ++total;
        }
    }(rx, next, total));
    run_threads(ioc, 4);
    EXPECT_EQ(total, producers * per_producer);
}

// ---------------------------------------------------------------- broadcast

TEST(Broadcast, SendWithoutReceiversReachesNobodyAndIsNoError) {
    auto tx = make_broadcast<int>(256);
    // The result of send() is the number of receivers subscribed at that moment: 0 here, 1 after
    // the subscribe below.
    EXPECT_EQ(tx.send(1), 0u);
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "a later subscriber does not see older values";
    EXPECT_EQ(tx.send(2), 1u);
    EXPECT_EQ(rx.try_recv(), BroadcastResult<int>(2));
}

TEST(Broadcast, EveryReceiverGetsEveryValue) {
    asio::io_context ioc;
    auto tx = make_broadcast<int>(256);
    std::vector<int> a, b;
    auto collect = [](BroadcastReceiver<int> rx, std::vector<int>& out) -> asio::awaitable<void> {
        for (;;) {
            auto got = co_await rx.recv();
            if (std::holds_alternative<Closed>(got)) co_return;
            // std::get throws if the result is Lagged, so a receiver that missed values fails the
            // test instead of skipping them quietly.
            out.push_back(std::get<int>(got));
        }
    };
    // subscribe() runs here, as an argument, and not when the coroutine first runs, so no send can
    // come before the subscription.
    spawn(ioc, collect(tx.subscribe(), a));
    spawn(ioc, collect(tx.subscribe(), b));
    // Brings both receivers to a suspended recv(), so that the sends below have to wake them.
    ioc.poll();
    EXPECT_EQ(tx.receiver_count(), 2u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.send(i), 2u);
    // Closes the broadcast with values still unread: the receivers get those first and Closed
    // after them.
    tx = {};
    ioc.run();
    EXPECT_EQ(a, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(b, a);
}

TEST(Broadcast, LaggingReceiverLosesTheOldestAndLearnsHowMany) {
    auto tx = make_broadcast<int>(4);
    auto slow = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(i);
    // Of 0 to 9 the last four, 6 to 9, are kept, so six are lost. The loss is reported once, and
    // reading goes on from the oldest value kept.
    EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(Lagged{6}));
    for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(i));
    EXPECT_EQ(slow.try_recv(), std::nullopt);
    tx = {};
    EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(Closed{}));
}

TEST(Broadcast, BoundedInWeightTheOldestGoAndTheNewestStays) {
    // 256 values, 100 in weight (a value weighs its own number): the weight bounds first.
    auto tx = make_broadcast<int>(256, 100, [](const int& v) { return static_cast<std::size_t>(v); });
    auto slow = tx.subscribe();
    // 30 + 31 + 32 is 93. Adding 33 makes 126, so 30 goes (96); adding 34 makes 130, so 31 goes
    // (99).
    for (int v = 30; v < 35; ++v) tx.send(v);
    EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(Lagged{2})) << "32, 33 and 34 kept: 99";
    EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(32));
    // Pushes out all that was kept. The receiver had read 32 already, so only 33 and 34 count as
    // lost to it.
    tx.send(500);
    EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(Lagged{2})) << "the newest alone, however heavy";
    EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(500));
    EXPECT_EQ(slow.try_recv(), std::nullopt);
}

TEST(Broadcast, ReceiversOnManyThreadsSeeEverySendInOrder) {
    constexpr int receivers = 4, values = 3000;
    asio::io_context ioc;
    auto tx = make_broadcast<int>(values);  // large enough that nobody lags
    std::atomic<int> complete{0};
    for (int r = 0; r < receivers; ++r) {
        spawn(ioc, [](BroadcastReceiver<int> rx, std::atomic<int>& complete) -> asio::awaitable<void> {
            // Declared again because EXPECT_EQ takes its arguments by reference, which would need
            // a capture of the outer constant. The two have to stay equal.
            constexpr int values = 3000;
            int expected = 0;
            for (;;) {
                auto got = co_await rx.recv();
                if (std::holds_alternative<Closed>(got)) break;
                EXPECT_EQ(std::get<int>(got), expected);
                ++expected;
            }
            EXPECT_EQ(expected, values);
            ++complete;
        }(tx.subscribe(), complete));
    }
    // The sender is moved in, so it goes with this coroutine's frame and the receivers are then
    // told Closed. A copy left in the test would keep them waiting.
    spawn(ioc, [](BroadcastSender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < values; ++i) {
            tx.send(i);
            // Splits the sends into bursts, with 30 yields over the 3000 values, giving receivers
            // the chance to catch up, wait and be woken again.
            if (i % 100 == 0) co_await yield();
        }
    }(std::move(tx)));
    run_threads(ioc, 4);
    EXPECT_EQ(complete.load(), receivers);
}

TEST(Broadcast, ThousandReceiversAmongCancelledWaitsGetEveryValue) {
    // Receivers whose waits were cancelled leave dead entries in the wait list
    // beside the live ones; every live receiver still gets every value.
    constexpr int receivers = 1000, values = 5;
    asio::io_context ioc;
    // Room for all five values, so no receiver can lag and std::get<int> below holds.
    auto tx = make_broadcast<int>(values);
    // Sized once and never grown: each receiver keeps a reference to its own element, which is
    // both its count and the next value it expects.
    std::vector<int> received(receivers, 0);
    int cancelled = 0;
    for (int r = 0; r < receivers; ++r) {
        spawn(ioc, [](BroadcastReceiver<int> rx, int& count) -> asio::awaitable<void> {
            for (;;) {
                auto got = co_await rx.recv();
                if (std::holds_alternative<Closed>(got)) co_return;
                EXPECT_EQ(std::get<int>(got), count);
                ++count;
            }
        }(tx.subscribe(), received[static_cast<std::size_t>(r)]));
        // The second receiver of each pair only waits and gives up after 1 ms, so live and
        // cancelled waits alternate in the order they began.
        spawn(ioc, [](BroadcastReceiver<int> rx, int& cancelled) -> asio::awaitable<void> {
            auto got = co_await (rx.recv() || sleep_for(1ms));
            EXPECT_TRUE(std::holds_alternative<std::monostate>(got)) << "nothing is sent before the timer";
            ++cancelled;
        }(tx.subscribe(), cancelled));
    }
    while (cancelled < receivers) ioc.run_one();
    // Of the 2000 subscribed, the half that gave up destroyed their receivers with their frames.
    // The loop above steps with run_one() because run() would not return while the other half
    // waits.
    EXPECT_EQ(tx.receiver_count(), static_cast<std::size_t>(receivers));
    for (int i = 0; i < values; ++i) {
        EXPECT_EQ(tx.send(i), static_cast<std::size_t>(receivers));
        // Lets every receiver take the value and wait again, so each send meets a full set of
        // waiting receivers.
        ioc.poll();
    }
    tx = {};
    ioc.run();
    EXPECT_EQ(received, std::vector<int>(receivers, values));
}

// ---------------------------------------------------------------- read-write lock

TEST(RwLock, ReadersShareAndAWriterWaitsForThem) {
    asio::io_context ioc;
    RwLock<int> lock(1);
    std::vector<std::string> order;
    // The guard lives to the end of the coroutine, so a reader's "out" is recorded while it still
    // holds the lock; "w" cannot come before it unless the writer overlapped a reader.
    auto reader = [](RwLock<int>& lock, std::vector<std::string>& order, std::string name) -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        order.push_back(name + " in");
        co_await yield();  // held across a suspension
        co_await yield();
        order.push_back(name + " out");
    };
    spawn(ioc, reader(lock, order, "r1"));
    spawn(ioc, reader(lock, order, "r2"));
    spawn(ioc, [](RwLock<int>& lock, std::vector<std::string>& order) -> asio::awaitable<void> {
        auto guard = co_await lock.write();
        order.push_back("w");
        *guard = 2;
    }(lock, order));
    spawn(ioc, reader(lock, order, "r3"));  // arrives while the writer waits: goes after it
    ioc.run();
    // The spawns run in order on one thread. r2 shares with r1 as no writer waits yet; r3 comes
    // while only readers hold the lock, yet goes behind the writer, so a stream of readers cannot
    // keep a writer out.
    EXPECT_EQ(order, (std::vector<std::string>{"r1 in", "r2 in", "r1 out", "r2 out", "w", "r3 in", "r3 out"}));
    // One star for the optional guard, one for the value. The guard is there because everyone has
    // let go of the lock by now.
    EXPECT_EQ(**lock.try_read(), 2);
}

TEST(RwLock, WritersOnManyThreadsNeverOverlap) {
    constexpr int tasks = 8, rounds = 300;
    asio::io_context ioc;
    RwLock<long> lock(0);
    for (int t = 0; t < tasks; ++t) {
        spawn(ioc, [](RwLock<long>& lock) -> asio::awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                // Every third round reads. Its guard is released by the `continue`, before the
                // same task asks for the lock again.
                if (i % 3 == 0) {
                    auto r = co_await lock.read();
                    EXPECT_GE(*r, 0);
                    continue;
                }
                auto w = co_await lock.write();
                // Read, suspend, then write back one more: two writers inside together would both
                // see the same number, and the final sum would come out short.
                const long seen = *w;
                co_await yield();  // another task would slip in here without the lock
                *w = seen + 1;
            }
        }(lock));
    }
    run_threads(ioc, 4);
    // Reads fall on i = 0, 3, ..., 297, which is (300 + 2) / 3 = 100 of the 300 rounds. The other
    // 200 each add one, so 8 tasks give 1600.
    EXPECT_EQ(**lock.try_read(), tasks * (rounds - (rounds + 2) / 3));
}

TEST(RwLock, CancelledWriterLetsReadersGoOn) {
    asio::io_context ioc;
    RwLock<int> lock;
    // Held to the end of the test, so the writer can never get in and the timer has to win. The
    // later read can share with it.
    auto held = lock.try_read();
    bool reader_done = false;
    spawn(ioc, [](RwLock<int>& lock, bool& reader_done) -> asio::awaitable<void> {
        auto r = co_await (lock.write() || sleep_for(10ms));
        EXPECT_EQ(r.index(), 1u) << "the writer gave up";
        auto guard = co_await lock.read();  // would wait forever if the writer still counted
        reader_done = true;
    }(lock, reader_done));
    ioc.run();
    EXPECT_TRUE(reader_done);
}

// ---------------------------------------------------------------- cancellation token and wake-up

TEST(CancellationToken, CancelFromAnotherThreadEndsTheWaitAndReachesChildren) {
    asio::io_context ioc;
    CancellationToken token;
    auto child = token.child();
    std::atomic<int> woken{0};
    // One waiter on the token and one on its child, while only the token is cancelled: the count
    // reaches 2 only if the cancel passes down.
    for (auto t : {token, child}) {
        spawn(ioc, [](CancellationToken t, std::atomic<int>& woken) -> asio::awaitable<void> {
            co_await t.cancelled();
            ++woken;
        }(t, woken));
    }
    // Cancels from a thread that does not run the context; the pause gives both waits time to
    // begin.
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    run_threads(ioc, 2);
    canceller.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(child.is_cancelled());

    CancellationToken parent;
    auto other = parent.child();
    other.cancel();
    EXPECT_FALSE(parent.is_cancelled()) << "a child does not cancel its parent";
    token.cancel();  // idempotent
}

TEST(CancellationToken, EndsAWorkThatRacesIt) {
    asio::io_context ioc;
    CancellationToken token;
    bool stopped_early = false;
    spawn(ioc, [](CancellationToken token, bool& stopped_early) -> asio::awaitable<void> {
        // The ten seconds are only a limit: if the cancel did not end the race, the timer would
        // win and the index would be 0.
        auto r = co_await (sleep_for(10s) || token.cancelled());
        stopped_early = r.index() == 1;
    }(token, stopped_early));
    // Queued behind the start of the coroutine, so the cancel comes from the same context once the
    // race has had its first turn.
    asio::post(ioc, [token] { token.cancel(); });
    ioc.run();
    EXPECT_TRUE(stopped_early);
}

TEST(Notify, KeepsOneWakeUpForALaterWaiter) {
    asio::io_context ioc;
    Notify wake;
    wake.notify();
    wake.notify();  // collapses with the first
    int passes = 0;
    spawn(ioc, [](Notify& wake, int& passes) -> asio::awaitable<void> {
        for (;;) {
            // The first pass takes the stored wake-up. The second finds none, and the 20 ms timer
            // ends the loop; had both notifications been kept, `passes` would be 2.
            auto r = co_await (wake.notified() || sleep_for(20ms));
            if (r.index() == 1) co_return;
            ++passes;
        }
    }(wake, passes));
    ioc.run();
    EXPECT_EQ(passes, 1);
}

TEST(Notify, TryTakesTheStoredWakeUpOnce) {
    Notify wake;
    EXPECT_FALSE(wake.try_notified());
    wake.notify();
    wake.notify();
    EXPECT_TRUE(wake.try_notified());
    EXPECT_FALSE(wake.try_notified()) << "two notifications while nobody waits are one wake-up";
}

// ---------------------------------------------------------------- CPU pool

TEST(CpuPool, WorkRunsOffTheCallersThreadAndItsResultOrErrorComesBack) {
    asio::io_context ioc;
    // Default ids stand for no thread and compare equal, so the check that worker and caller
    // differ also fails if the work never ran.
    std::thread::id caller, worker, resumed;
    int result = 0;
    std::string error;
    // The lambda is passed uncalled: co_spawn keeps the function object for as long as its
    // coroutine runs, so capturing by reference is fine here, unlike in a temporary lambda called
    // in place.
    spawn(ioc, [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        auto task = run_on_cpu_pool([&] {
            worker = std::this_thread::get_id();
            return 42;
        });
        result = co_await std::move(task);
        resumed = std::this_thread::get_id();
        // What the work throws on the pool's thread comes out of the co_await below, with its type
        // and text intact.
        auto failing = run_on_cpu_pool([]() -> int { throw std::runtime_error("сбой"); });
        try {
            co_await std::move(failing);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    // Only the test's thread runs the context, so a coroutine resumed directly on the pool's
    // thread would show in `resumed`.
    ioc.run();
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker, caller) << "the work held the caller's thread";
    EXPECT_EQ(resumed, caller) << "the caller resumes on its own executor";
    EXPECT_EQ(error, "сбой");
}

}  // namespace
}  // namespace zav::async
