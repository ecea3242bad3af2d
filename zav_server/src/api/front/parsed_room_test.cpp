// The room of a body's parsed form: a route's door names its parsed multiple, and the front takes
// that multiple of the body's bytes with the body's own room, in one wait before the body is read
// (or, for a body that came whole with its head, before its handler runs); it goes with the
// request. A body whose room and parsed form could never be had is refused 503 before its handler
// runs; a body without the route's permission is neither read nor given room (the route answers
// 403 from the head); a body of any other door takes the reader's tokens (token_parsed_multiple).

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
        // Without the right: left unread, holding nothing, for a typed route's 403 (this plain
        // handler answers what it is given), past the open part too.
        {"a body without the right", "/api/costly", 10 * KiB, false, 200, 0},
        {"a body without the right past the open part", "/api/costly", 20 * KiB, false, 200, 0},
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
            EXPECT_EQ(reply.body, c.granted || c.room != 0 ? std::to_string(c.bytes) + " in " + std::to_string(c.room)
                                                           : std::string("0 in 0"));
        }
        EXPECT_EQ(handled_, handled);
        EXPECT_TRUE(eventually([&] { return budget_->taken() == 0; })) << budget_->taken();
    }
}

// A token without a route's permission is answered 403 from the head, its body neither asked
// for (no 100 Continue) nor read nor given room: a 16 MiB import, of which nothing is sent, where
// the room of its body would pass the open part; a malformed body that came with its head, read
// by no one (403, not 400), the connection closed after it. With the permission, the same
// import's body is waited for.
TEST_F(HttpFrontParsedRoom, ATokenWithoutTheRoutesPermissionIsAnswered403FromTheHead) {
    const auto import_head = [](const std::string& token, std::size_t bytes) {
        return "POST /api/facilities/import HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + token +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    };
    {
        RawClient client(port_);
        client.send(import_head(token_head(false), import_body_limit));
        const auto raw = client.read_until_closed(std::chrono::seconds(10), "\r\n\r\n");
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 403 Forbidden\r\n")) << raw;
        EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
        EXPECT_NE(raw.find("\r\nContent-Length: 0\r\n"), std::string::npos) << raw;
    }
    const auto raw = exchange(import_head(token_head(false), 3) + "[{]" +
                              "GET /api/devices/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto replies = parse_replies(raw, {false, false});
    ASSERT_EQ(replies.size(), 1u) << raw;
    EXPECT_EQ(replies[0].status, 403u);
    EXPECT_TRUE(eventually([&] { return budget_->taken() == 0; })) << budget_->taken();
    // The operator's import is asked for its body (within the operators' part's room here).
    std::vector<auth::Permission> granted{auth::Permission::facilities_create};
    const auto claims = auth::testing::test_claims(granted, std::nullopt, "operator", "operator");
    RawClient client(port_);
    client.send(import_head("Authorization: Bearer " + auth::sign_token(auth::SigningKey("secret"), claims) + "\r\n",
                            40 * KiB));
    EXPECT_NE(client.read_until_closed(std::chrono::seconds(10), "100 Continue").find("100 Continue"),
              std::string::npos);
}

}  // namespace
}  // namespace zav::api
