// The room of a body's parsed form: a route's door names its parsed multiple, and the front takes
// that multiple of the body's bytes with the body's own room, in one wait before the body is read;
// it goes with the request. A body whose parsed form could never have its room is refused 503
// before it is read.

#include "api/front/client_budget.hpp"
#include "api/front/front_test_fixture.hpp"

#include <atomic>
#include <string>

namespace zav::api {
namespace {

constexpr std::size_t KiB = 1024;

class HttpFrontParsedRoom : public HttpFront {
protected:
    HttpFrontParsedRoom() {
        limits_.client_memory = 200 * KiB;
        // Its route is open: the whole budget is its part.
        limits_.open_client_memory = limits_.client_memory;
        limits_.client_allowance = 12 * KiB;
        budget_ = make_client_budget(limits_);
    }
    void add_routes(Router& router) override {
        router.post("/api/parsed",
                    [this](server::AppState&, Request& r) -> asio::awaitable<Response> {
                        ++handled_;
                        co_return Response::text(200, std::to_string(r.body.size()) + " in " +
                                                          std::to_string(r.body.room.size()));
                    },
                    {.body_limit = 160 * KiB, .door = Door::body(3, "a parsed form of three times its body")});
    }
    std::atomic<int> handled_{0};
};

TEST_F(HttpFrontParsedRoom, TheParsedFormTakesItsMultipleBeforeTheHandlerAndNeverPastThePart) {
    // 40 KiB: its room and three times that for its parsed form, held while the handler runs.
    const auto fits = request("POST", "/api/parsed", "", std::string(40 * KiB, 'b'));
    EXPECT_EQ(fits.status, 200u);
    EXPECT_EQ(fits.body, std::to_string(40 * KiB) + " in " + std::to_string(160 * KiB));
    EXPECT_TRUE(eventually([&] { return budget_->taken() == 0; })) << budget_->taken();

    // 60 KiB and 180 KiB of parsed form pass the 200 KiB part: refused before it is read.
    const auto refused = request("POST", "/api/parsed", "", std::string(60 * KiB, 'b'));
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(handled_, 1);
    EXPECT_TRUE(eventually([&] { return budget_->taken() == 0; })) << budget_->taken();
}

}  // namespace
}  // namespace zav::api
