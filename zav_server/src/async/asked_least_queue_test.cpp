// The queue whose turn goes to the client that has asked least lately: the order of the turns,
// ties included, and who gives way past the sum, with more clients than places.

#include "async/asked_least_queue.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zav::async {
namespace {

// A script over a queue whose jobs are named by their client and their number among its jobs
// ("a2"): a letter reserves a place of that client and queues a job on it (or is refused), a
// capital letter reserves a place and leaves it unused, '.' takes the next job and frees its
// place, '-' takes the next job and keeps it running.
struct Played {
    std::string taken;                   // the clients of the jobs taken, in order ('_': none)
    std::string refused;                 // the clients refused a place, in order
    std::vector<std::string> given_way;  // the jobs that gave way, in order
};

Played play(AskedLeastQueue<std::string>& queue, std::string_view script) {
    Played out;
    std::map<char, int> jobs;
    for (char step : script) {
        if (step == '.' || step == '-') {
            const auto next = queue.pop();
            out.taken += next ? next->first : "_";
            if (next && step == '.') queue.done(next->first);
            continue;
        }
        const char letter = static_cast<char>(std::tolower(step));
        const std::string client(1, letter);
        auto got = queue.reserve(client, [](const std::string&) { return true; });
        if (got.gave_way) out.given_way.push_back(*got.gave_way);
        if (!got.held) {
            out.refused += step;
        } else if (step == letter) {
            queue.push(client, client + std::to_string(++jobs[letter]));
        }
        EXPECT_LE(queue.held(), queue.bounds().in_sum);
        EXPECT_LE(queue.places(client), queue.bounds().per_client);
    }
    return out;
}

struct Case {
    const char* what;
    AskedLeastBounds bounds;
    std::string_view script;
    std::string_view taken, refused;
    std::vector<std::string> given_way;
};

void check(const Case& c) {
    SCOPED_TRACE(c.what);
    AskedLeastQueue<std::string> queue(c.bounds);
    const auto out = play(queue, c.script);
    EXPECT_EQ(out.taken, c.taken);
    EXPECT_EQ(out.refused, c.refused);
    EXPECT_EQ(out.given_way, c.given_way);
    EXPECT_LE(queue.remembered(), c.bounds.remembered);
}

TEST(AskedLeastQueue, TheClientHoldingFewestThenAskingLeastGoesFirstTiesByItsJobQueuedFirst) {
    const AskedLeastBounds open{.per_client = 8};
    const Case cases[] = {
        {"one client alone, first in first out", open, "aaa...", "aaa", "", {}},
        {"holding as many, asking as often: the first job queued first", open, "cbaa....", "cbaa", "", {}},
        {"a client holding fewer goes first, though queued after", open, "aab...", "baa", "", {}},
        {"a flood's jobs wait behind another client's", open, "aaaab.....", "baaaa", "", {}},
        {"three clients, the fewer places first", open, "aaabbc......", "cbbaaa", "", {}},
        {"holding as many: the one that asked less, refused asks counted",
         {.per_client = 2},
         "aaaabb....",
         "bbaa",
         "aa",
         {}},
        {"holding one each: the one that asked less, though queued after", open, "a.a.ab..", "aaba", "", {}},
        {"asks before the last remembered are forgotten: then the first queued",
         {.per_client = 8, .remembered = 2},
         "a.a.ab..",
         "aaab",
         "",
         {}},
        {"running jobs keep their places", {.per_client = 2}, "aa--a.", "aa_", "a", {}},
        {"a bound of zero refuses everyone", {.per_client = 0}, "ab.", "_", "ab", {}},
        {"nothing waiting: nothing is taken", open, "..", "__", "", {}},
    };
    for (const auto& c : cases) check(c);
}

// Past the sum a client holding none takes a waiting job's place: of the client holding the most,
// of those holding as many the one whose turn comes last, its job queued last; every client
// holding one, the newcomer goes before the one whose turn comes last or is refused.
TEST(AskedLeastQueue, PastTheSumTheClientHoldingMostWhoseTurnComesLastGivesWay) {
    const auto sum = [](std::size_t in_sum) { return AskedLeastBounds{.per_client = 4, .in_sum = in_sum}; };
    const Case cases[] = {
        {"a flood's newest job gives way to a client holding none", sum(4), "aaaab", "", "", {"a4"}},
        {"holding as many, asking as often: the one queued after gives way", sum(4), "aabbc", "", "", {"b2"}},
        {"holding as many: the one that asked more gives way, though queued first",
         {.per_client = 2, .in_sum = 4},
         "aaabbc",
         "",
         "a",
         {"a2"}},
        {"more clients than places, each holding one: newcomers that asked less take the places of those that "
         "asked more, then one asking as often behind them is refused",
         sum(3),
         "a.b.c.abcdefg",
         "abc",
         "g",
         {"c2", "b2", "a2"}},
        {"a newcomer that asked more than every waiting client is refused", sum(2), "c.c.abc", "cc", "c", {}},
        {"every place of a new client: the next new client is refused", sum(3), "abcd", "", "d", {}},
        {"a client holding a place is refused past the sum", sum(3), "aabb", "", "b", {}},
        {"its own bound is kept below the sum", {.per_client = 2, .in_sum = 9}, "aaab", "", "a", {}},
        {"a running job counts in its client's places but never gives way", sum(4), "a-aAbc", "a", "", {"a2"}},
        {"reserved places and running jobs never give way", sum(4), "a-AAbc", "a", "c", {}},
        {"nothing waiting: the newcomer is refused", sum(3), "AAAb", "", "b", {}},
        {"the place given way is the newcomer's, its job taken in its turn", sum(2), "a.aab..", "aba", "", {"a3"}},
    };
    for (const auto& c : cases) check(c);
}

// A job leaving already when it is to give way (its caller went) is left out of its line and the
// next looked for; its place stays held until its owner gives it back.
TEST(AskedLeastQueue, AJobLeavingAlreadyIsPassedOverWhenAPlaceIsTaken) {
    AskedLeastQueue<std::string> queue({.per_client = 4, .in_sum = 3});
    for (const char* job : {"a1", "a2", "a3"}) {
        ASSERT_TRUE(queue.reserve("a", [](const std::string&) { return true; }).held);
        queue.push("a", job);
    }
    std::vector<std::string> asked;
    const auto got = queue.reserve("b", [&](const std::string& job) {
        asked.push_back(job);
        return job != "a3";
    });
    EXPECT_TRUE(got.held);
    EXPECT_EQ(got.gave_way, "a2");
    EXPECT_EQ(asked, (std::vector<std::string>{"a3", "a2"}));
    EXPECT_EQ(queue.places("a"), 2u);  // a1 and a3's, until its owner gives it back
    queue.done("a");
    EXPECT_EQ(queue.pop()->second, "a1");
    EXPECT_FALSE(queue.pop());
    queue.done("a");
    queue.done("b");
    EXPECT_EQ(queue.held(), 0u);
    EXPECT_EQ(queue.clients(), 0u);
}

// The clients whose asks are remembered are bounded, however many come and go.
TEST(AskedLeastQueue, TheClientsRememberedAreBounded) {
    AskedLeastQueue<int> queue({.per_client = 1, .remembered = 16});
    for (int i = 0; i < 1000; ++i) {
        const auto client = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(queue.reserve(client, [](int) { return true; }).held);
        queue.push(client, i);
        queue.done(queue.pop()->first);
        EXPECT_LE(queue.remembered(), 16u);
    }
    EXPECT_EQ(queue.clients(), 0u);
}

}  // namespace
}  // namespace zav::async
