// What a client's head costs the front: a head scanned as its parts come counts each byte once,
// a parsed head holds no more than the client budget charges for it and the connection's
// allowance covers an ordinary one, and a head of too many fields is 431.

#include "api/front/framing.hpp"
#include "api/front/front_test_fixture.hpp"
#include "auth/test_claims.hpp"
#include "auth/token.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (GCC ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using namespace std::chrono_literals;

// A head scanned as its parts come, as the front reads it: the parser takes the request line
// from the buffer as soon as it is whole, and the scan still counts each byte and line once.
TEST(HeadScan, CountsEachByteOnceWhateverItsParts) {
    const std::string head =
        "POST /api/upload?x=1 HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(300, 'a') + "\r\nContent-Length: 5\r\n\r\n";
    for (std::size_t part : {1, 2, 3, 5, 29, 31, 64, 1000}) {
        SCOPED_TRACE(part);
        front::Parser parser;
        beast::flat_buffer buffer;
        front::HeadScan scan;
        ServerLimits limits;
        boost::system::error_code ec;
        bool done = false;
        for (std::size_t at = 0; at < head.size() && !done; at += part) {
            const auto piece = std::string_view(head).substr(at, part);
            buffer.commit(asio::buffer_copy(buffer.prepare(piece.size()), asio::buffer(piece)));
            front::check_head(buffer.data(), limits, scan, ec);
            ASSERT_FALSE(ec);
            done = front::parse_buffered(buffer, parser, front::Until::head, ec, &scan);
            ASSERT_FALSE(ec);
        }
        EXPECT_TRUE(done);
        EXPECT_TRUE(scan.whole);
        EXPECT_EQ(scan.bytes, head.size());
        EXPECT_EQ(scan.lines, 5u);
        EXPECT_EQ(scan.first_line, head.find('\n') + 1);
    }
}

// The bytes the process's allocator has handed out and not had back.
std::size_t allocated_now() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What a head costs once parsed and routed, as the front keeps it (the request's copies of its
// target and fields, the parser's own gone, and the caller its token names), measured by the
// allocator, is within the model the client budget charges for it; and the connection's
// allowance covers the largest ordinary head, and the browser's requests of an administrator.
TEST(ParsedHeadCost, TheModelBoundsWhatAParsedHeadHoldsAndTheAllowanceCoversAnOrdinaryHead) {
    const ServerLimits limits;
    const auto token = auth::sign_token(auth::SigningKey("secret"),
                                        auth::testing::test_claims(auth::testing::every_permission(), "admin"));
    EXPECT_GE(limits.client_allowance, front::pooled_head_bytes + front::ordinary_head_cost());
    for (const auto& [kind, head] : heads_by_kind(token)) {
        SCOPED_TRACE(kind);
        ASSERT_LE(head.size(), limits.head_bytes);
        beast::flat_buffer buffer;
        buffer.commit(asio::buffer_copy(buffer.prepare(head.size()), asio::buffer(head)));
        front::HeadScan scan;
        boost::system::error_code ec;
        front::check_head(buffer.data(), limits, scan, ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(scan.whole);
        std::size_t held = 0;
        for (int round = 0; round < 3; ++round) {  // the most of three, whatever the allocator's state
            beast::flat_buffer bytes;
            bytes.commit(asio::buffer_copy(bytes.prepare(head.size()), buffer.data()));
            std::optional<front::Parser> parser;
            std::optional<Request> request;
            const auto before = allocated_now();
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(limits.head_bytes));
            ASSERT_TRUE(front::parse_buffered(bytes, *parser, front::Until::head, ec));
            ASSERT_FALSE(ec);
            request.emplace(front::to_request(parser->get()));
            parser->get().clear();
            parser->get().target({});
            if (const auto bearer = request->header("Authorization")) {
                auto verified = auth::verify_token(auth::VerificationKey("secret"), bearer->substr(7));
                request->auth = auth::auth_user_from_claims(std::get<auth::TokenClaims>(std::move(verified)));
            }
            held = std::max(held, allocated_now() - before);
        }
        // The sanitizers count the bytes asked for: the system's allocator adds at most 24 a piece,
        // and a line makes two pieces at most (a field's name and value).
        EXPECT_LE(held + 24 * 2 * scan.lines, front::parsed_head_cost(scan)) << held;
        if (head.size() <= front::ordinary_head_bytes && scan.lines <= front::ordinary_head_fields + 2) {
            EXPECT_LE(front::parsed_head_cost(scan), front::ordinary_head_cost());
        }
    }
}

TEST_F(HttpFront, AHeadOfMoreThanAHundredFieldsIs431) {
    const auto fields = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
        return out;
    };
    // With Host and Connection, 100 fields in all.
    EXPECT_EQ(request("GET", "/api/status", fields(98)).status, 200u);
    EXPECT_EQ(request("GET", "/api/status", fields(99)).status, 431u);
    // Thousands of empty ones are refused once they are counted, before the head ends.
    RawClient client(port_);
    std::string empty_fields = "GET /api/status HTTP/1.1\r\n";
    for (int i = 0; i < 3000; ++i) empty_fields += "a:\r\n";
    client.send(empty_fields);
    EXPECT_EQ(status_lines(client.read_until_closed(5s)),
              std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
}
}  // namespace
}  // namespace zav::api
