// The room of a body's parsed form: a route's door names its parsed multiple, and the front takes
// that multiple of the body's bytes with the body's own room, in one wait before the body is read
// (or, for a body that came whole with its head, before its handler runs); it goes with the
// request. A body whose room and parsed form could never be had is refused 503 before its handler
// runs; a body without the route's permission, read into its typed record before the permission's
// 403, takes the typed record's (typed_record_parsed_multiple) from the open part; a body of any
// other door, the reader's tokens (token_parsed_multiple).

#include "api/front/client_budget.hpp"
#include "api/front/front_test_fixture.hpp"
#include "auth/test_claims.hpp"
#include "auth/token.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace zav::api {
namespace {

constexpr std::size_t KiB = 1024;

class HttpFrontParsedRoom : public HttpFront {
protected:
    HttpFrontParsedRoom() {
        limits_.client_memory = 300 * KiB;
        // The operators' part, 200 KiB, and the open part beside it.
        limits_.open_client_memory = 100 * KiB;
        limits_.client_allowance = 12 * KiB;
        budget_ = make_client_budget(limits_);
    }
    void add_routes(Router& router) override {
        const auto answer = [this](server::AppState&, Request& r) -> asio::awaitable<Response> {
            ++handled_;
            co_return Response::text(200, std::to_string(r.body.size()) + " in " + std::to_string(r.body.room.size()));
        };
        const auto access = Access::need(auth::Permission::devices_import);
        router.post("/api/parsed", answer,
                    {.body_limit = 160 * KiB, .access = access, .door = Door::body(3, "three times its body")});
        router.post("/api/costly", answer,
                    {.body_limit = 160 * KiB, .access = access, .door = Door::body(100, "a hundred times its body")});
        router.post("/api/hashed", answer, {.body_limit = 160 * KiB, .door = Door::hashing("a login's")});
    }
    // The head of an operator's request, whose token grants the routes' permission or not.
    static std::string token_head(bool granted) {
        std::vector<auth::Permission> permissions{auth::Permission::devices_read};
        if (granted) permissions.push_back(auth::Permission::devices_import);
        const auto claims = auth::testing::test_claims(permissions, std::nullopt, "operator", "operator");
        return "Authorization: Bearer " + auth::sign_token(auth::SigningKey("secret"), claims) + "\r\n";
    }
    std::atomic<int> handled_{0};
};

TEST_F(HttpFrontParsedRoom, TheParsedFormTakesItsMultipleInTheBodysOneWaitAndNeverPastThePart) {
    struct Case {
        const char* what;
        const char* route;
        std::size_t bytes;
        bool granted;
        unsigned status;
        std::size_t room;  // what the handler's body holds, when it runs
    };
    const std::vector<Case> cases{
        // Read after its head: its bytes and three times that, taken before it is read.
        {"an operator's body", "/api/parsed", 40 * KiB, true, 200, 160 * KiB},
        // 60 KiB and 180 KiB of parsed form pass the 200 KiB part: refused before it is read.
        {"an operator's body past the part", "/api/parsed", 60 * KiB, true, 503, 0},
        // Whole with its head: its room taken before the handler runs, past the allowance.
        {"a small body with its head", "/api/costly", 1 * KiB, true, 200, 101 * KiB},
        {"a small body past the part", "/api/costly", 2560, true, 503, 0},
        // Read into its typed record before a typed route's 403 (this plain handler answers it):
        // the reader's multiple of it, from the open part.
        {"a body without the right", "/api/costly", 10 * KiB, false, 200, 60 * KiB},
        {"a body without the right past the open part", "/api/costly", 20 * KiB, false, 503, 0},
        // Any other door's body: its bytes and the reader's tokens.
        {"a login's body", "/api/hashed", 40 * KiB, false, 200, 80 * KiB},
    };
    int handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = request("POST", c.route, token_head(c.granted), std::string(c.bytes, 'b'));
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            ++handled;
            EXPECT_EQ(reply.body, std::to_string(c.bytes) + " in " + std::to_string(c.room));
        }
        EXPECT_EQ(handled_, handled);
        EXPECT_TRUE(eventually([&] { return budget_->taken() == 0; })) << budget_->taken();
    }
}

}  // namespace
}  // namespace zav::api
