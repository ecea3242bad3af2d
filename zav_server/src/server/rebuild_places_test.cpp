// The archive-status rebuilds' places: one an account, waiting or under way, refused past it at
// once; a few under way over every account, the next waiting its turn within its patience.

#include "server/rebuild_places.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace zav::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Rebuilds asking for places on one io_context, stepped by poll(). A script is its steps apart
// by spaces: "Ab" asks for account A's rebuild b; "-b" ends rebuild b; "." runs until every
// ask has its answer (waiting out the patience). What came of them is written in order: "+b" b
// took a place, "=b" refused for its account, "~b" refused past the sum's patience, "-b" ended.
struct Rebuilds {
    explicit Rebuilds(RebuildPlacesSettings settings) : places(std::make_shared<RebuildPlaces>(settings)) {}

    void ask(std::string account, char name) {
        ++pending;
        asio::co_spawn(
            io,
            [this, account, name]() -> asio::awaitable<void> {
                auto task = places->take(account, account);
                auto place = co_await std::move(task);
                --pending;
                if (auto* refused = std::get_if<RebuildPlaces::Refusal>(&place)) {
                    note(*refused == RebuildPlaces::Refusal::account ? '=' : '~', name);
                    co_return;
                }
                note('+', name);
                held.emplace(name, std::get<RebuildPlaces::Place>(std::move(place)));
            },
            asio::detached);
    }
    void note(char what, char name) {
        if (!happened.empty()) happened += ' ';
        happened += {what, name};
    }
    void step() {
        io.restart();
        io.poll();
    }
    std::string run(const std::string& script) {
        std::istringstream steps(script);
        for (std::string s; steps >> s;) {
            if (s == ".") {
                while (pending != 0) {
                    io.restart();
                    io.run_one();
                }
            } else if (s[0] == '-') {
                held.erase(s[1]);
                note('-', s[1]);
            } else {
                ask(std::string(1, s[0]), s[1]);
            }
            step();
            EXPECT_LE(places->under_way(), places->settings().in_sum) << s;
        }
        return happened;
    }

    std::shared_ptr<RebuildPlaces> places;
    asio::io_context io;
    std::size_t pending = 0;
    std::map<char, RebuildPlaces::Place> held;
    std::string happened;
};

TEST(RebuildPlaces, OneAnAccountAndTwoInSumTheNextWaitsItsTurnOrIsRefused) {
    struct Case {
        const char* what;
        std::chrono::milliseconds patience;
        const char* script;
        const char* happened;
    };
    const Case cases[] = {
        {"an account's second is refused at once, another's runs beside it", 1h, "Aa Ab Bc", "+a =b +c"},
        {"an account's every other is refused while its one runs", 1h, "Aa Ab Ac Bd", "+a =b =c +d"},
        {"an account asks again once its rebuild has ended", 1h, "Aa -a Ab", "+a -a +b"},
        {"past the sum the next waits and takes the first place freed", 1h, "Aa Bb Cc -b", "+a +b -b +c"},
        {"a waiting account's second is refused at once", 1h, "Aa Bb Cc Cd -a", "+a +b =d -a +c"},
        {"a wait past its patience is refused and its account may ask again", 1ms, "Aa Bb Cc . -a Cd",
         "+a +b ~c -a +d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rebuilds rebuilds(RebuildPlacesSettings{.in_sum = 2, .patience = c.patience});
        EXPECT_EQ(rebuilds.run(c.script), c.happened);
        rebuilds.held.clear();
        EXPECT_EQ(rebuilds.places->under_way(), 0u);
        for (const char* account : {"A", "B", "C"}) EXPECT_FALSE(rebuilds.places->asked(account)) << account;
    }
}

}  // namespace
}  // namespace zav::server
