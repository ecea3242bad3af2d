// The long lists (readings, corrections, exchange logs, the event log, and the devices,
// facilities, users, roles and rules; api/streamed_lists_seed.hpp) over a real socket: an
// answer past the hold goes out chunked while it is read, and curl and Python's http.client
// read exactly the bytes of the whole answer, the bytes the list written whole from every
// record in memory gave; a stored document that does not read, or a database that goes away,
// past the head leaves the client an incomplete body and a log line at error; the same
// failure within the hold is the route's own 500.

#include "api/array_answer.hpp"
#include "api/http_clients.hpp"
#include "api/streamed_lists_seed.hpp"
#include "api/test_support.hpp"
#include "api/users.hpp"
#include "db/accounts.hpp"
#include "db/records.hpp"
#include "db/schedules.hpp"
#include "json/writer.hpp"
#include "log/log_capture.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"
#include "testing/child_process.hpp"

#include <bson/bson.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;
using testing::kDevice;
using testing::list_routes;
using testing::ListRoute;
using testing::long_text;
using testing::LoopbackServer;
using testing::readings;
using testing::store;
using testing::whole_array;
using zav::log::testing::LogCapture;

class StreamedLists : public ::testing::TestWithParam<int> {
protected:
    ApiHarness api{"streamed"};
    std::string admin = api.admin_token();
    LoopbackServer server{api.router_ptr()};
    ListRoute route = list_routes()[static_cast<std::size_t>(GetParam())];
};

std::string route_name(const ::testing::TestParamInfo<int>& info) {
    auto name = list_routes()[static_cast<std::size_t>(info.param)].name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

TEST_P(StreamedLists, LongAnswerIsChunkedAndReadWholeByCurlAndPython) {
    // A short answer (the list before the records are stored) goes out whole with its length.
    const auto short_answer = testing::read_with_curl(server.url(route.target), admin);
    EXPECT_EQ(short_answer.status, 0) << short_answer.outcome;
    EXPECT_TRUE(short_answer.head.starts_with("HTTP/1.1 200")) << short_answer.head;
    EXPECT_NE(short_answer.head.find("Content-Length: " + std::to_string(short_answer.body.size())), std::string::npos)
        << short_answer.head;
    EXPECT_EQ(short_answer.head.find("Transfer-Encoding"), std::string::npos) << short_answer.head;
    if (route.in_memory) {
        EXPECT_EQ(short_answer.body, route.in_memory(api));
    }

    const auto want = route.seed(api, std::nullopt);
    ASSERT_GT(want.size(), answer_hold_size);
    // The records as the route answered them when it loaded them all first.
    if (route.in_memory) {
        EXPECT_TRUE(route.in_memory(api) == want);
    }

    const auto by_curl = testing::read_with_curl(server.url(route.target), admin);
    EXPECT_EQ(by_curl.status, 0) << by_curl.outcome;
    EXPECT_NE(by_curl.head.find("Transfer-Encoding: chunked"), std::string::npos) << by_curl.head;
    EXPECT_TRUE(by_curl.body == want) << "curl read " << by_curl.body.size() << " bytes of " << want.size();

    const auto by_python = testing::read_with_python(server.port(), route.target, admin);
    EXPECT_EQ(by_python.outcome, "whole " + std::to_string(want.size())) << by_python.head;
    EXPECT_TRUE(by_python.body == want) << "python read " << by_python.body.size() << " bytes of " << want.size();

    // In-process, as the other endpoint tests read it.
    EXPECT_TRUE(api.call(Method::get, route.target, admin).body == want);
}

TEST_P(StreamedLists, UnreadableDocumentWithinTheHoldIsTheRoutes500) {
    // Two fifths into answers of 5 to 6 MB: within the hold, and past several parts.
    const int before = route.records * 2 / 5;
    const auto want = route.seed(api, before);
    ASSERT_LT(want.size() * 2 / 5, answer_hold_size - 64 * 1024);
    LogCapture failures(route.failure_target);
    const auto by_curl = testing::read_with_curl(server.url(route.target), admin);
    EXPECT_EQ(by_curl.status, 0) << by_curl.outcome;
    EXPECT_TRUE(by_curl.head.starts_with("HTTP/1.1 " + std::to_string(route.failure_status))) << by_curl.head;
    EXPECT_EQ(by_curl.head.find("Transfer-Encoding"), std::string::npos) << by_curl.head;
    EXPECT_EQ(by_curl.body.empty(), !route.failure_has_text) << by_curl.body.substr(0, 200);
    EXPECT_EQ(by_curl.body.find('['), std::string::npos) << "no partial list";
    if (route.failure_log) {
        ASSERT_EQ(failures.lines("ERROR").size(), 1u);
        EXPECT_TRUE(failures.lines("ERROR")[0].starts_with(route.failure_log)) << failures.lines("ERROR")[0];
    }
}

TEST_P(StreamedLists, UnreadableDocumentPastTheHeadLeavesTheBodyIncomplete) {
    const auto want = route.seed(api, route.records);  // last in the answer's order
    LogCapture server_log("zav_server::api::server");

    const auto by_curl = testing::read_with_curl(server.url(route.target), admin);
    EXPECT_EQ(by_curl.status, 18) << by_curl.outcome;  // the body ended before its end
    EXPECT_TRUE(by_curl.head.starts_with("HTTP/1.1 200")) << by_curl.head;
    EXPECT_GT(by_curl.body.size(), answer_hold_size);
    // Every element that was read, and nothing that could pass for a whole array.
    EXPECT_TRUE(want.substr(0, want.size() - 1).starts_with(by_curl.body));
    EXPECT_NE(by_curl.body.back(), ']');

    const auto by_python = testing::read_with_python(server.port(), route.target, admin);
    EXPECT_TRUE(by_python.outcome.starts_with("incomplete ")) << by_python.outcome;
    EXPECT_TRUE(want.starts_with(by_python.body));

    const auto errors = server_log.lines("ERROR");
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(server_log.lines());
    const auto path = route.target.substr(0, route.target.find('?'));
    EXPECT_TRUE(errors[0].starts_with("Сбой передачи ответа GET " + path)) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(Routes, StreamedLists, ::testing::Range(0, static_cast<int>(list_routes().size())),
                         route_name);

// A list in a frame of its own ({"users":[...],"total":N}): 3,000 documents of 500 characters,
// about 25 parts of 64 KiB.
class FramedList {
public:
    explicit FramedList(ApiHarness& api) : api_(api) {
        for (int i = 0; i < 3000; ++i) {
            const auto text = long_text(i, 500);
            documents_.push_back(db::to_bson(db::Doc{{"n", std::int64_t{i}}, {"text", text}}));
            if (i) want_ += ',';
            json::Writer w(want_);
            w.begin_object().key("n").int64(i).key("text").string(text).end_object();
        }
        want_ += R"(],"total":3000})";
    }
    const std::string& want() const { return want_; }
    void store(const char* collection) {
        api_.run(api_.db().collection(collection).insert_many(std::move(documents_)));
    }

    struct Answer {
        std::string body;
        bool streamed = false;   // it went past its head while it was read
        std::uint64_t room = 0;  // the heads' room held once the body was read, the answer still there
        std::size_t places = 0;  // its owner's places then
    };
    Answer answer(server::AnswerPlaces& places, const char* collection, std::size_t hold) {
        const auto request = ApiHarness::make_request(Method::get, "/api/users", {}, {}, {});
        return api_.run([&]() -> boost::asio::awaitable<Answer> {
            ArrayFrame frame{R"({"users":[)", [](std::uint64_t n) { return fmt::format(R"(],"total":{}}})", n); }};
            // Made before it is awaited, as the routes do (no temporary lives across the await).
            auto task = json_array_answer(places, request, db::DocumentCursor(api_.db(), collection, db::Doc{}),
                                          write_element, std::move(frame), hold);
            auto response = co_await std::move(task);
            Answer answer;
            answer.streamed = static_cast<bool>(response.stream);
            if (answer.streamed) co_await ApiHarness::read_rest(response);
            answer.room = places.heads()->held();
            answer.places = places.running(answer_owner(request).key);
            answer.body = std::move(response.body);
            co_return answer;
        }());
    }

private:
    static void write_element(json::Writer& w, const bson::Document& d) {
        bson_iter_t n;
        bson_iter_t text;
        ASSERT_TRUE(bson_iter_init_find(&n, d.get(), "n") && bson_iter_init_find(&text, d.get(), "text"));
        std::uint32_t length = 0;
        const char* bytes = bson_iter_utf8(&text, &length);
        w.begin_object().key("n").int64(bson_iter_int64(&n));
        w.key("text").string(std::string_view(bytes, length)).end_object();
    }

    ApiHarness& api_;
    std::vector<bson::Document> documents_;
    std::string want_ = R"({"users":[)";
};

// The framed list gives the same bytes whether it is held whole or spooled past its head, at
// every hold across its length: the whole answer within one turn of eight parts, past it, and
// past the whole; an empty list too.
TEST(StreamedListsFrame, TheFramedListIsTheSameBytesAcrossTheHold) {
    ApiHarness api("streamed_frame");
    FramedList list(api);
    auto& places = *api.state().bounds.answer_places;
    EXPECT_EQ(list.answer(places, "empty", 0).body, R"({"users":[],"total":0})");
    list.store("framed");
    const auto& want = list.want();
    ASSERT_GT(want.size(), 16 * 64 * 1024);  // more than two turns of eight parts
    for (const std::size_t hold : {std::size_t{0}, std::size_t{1}, std::size_t{8 * 64 * 1024 - 1}, want.size() - 1,
                                   want.size(), answer_hold_size}) {
        const auto got = list.answer(places, "framed", hold);
        EXPECT_TRUE(got.body == want) << "hold " << hold << ": " << got.body.size() << " bytes of " << want.size();
        EXPECT_EQ(got.streamed, hold < want.size() - 64 * 1024) << "hold " << hold;
    }
}

// What the heads hold together stays within their room, whatever the hold: a turn that finds no
// room sends the head with what it holds (one part when it holds nothing), the same bytes. The
// room a streamed answer took is given back as its head goes. A whole answer takes room for its
// body too (else its parts go out as they are), and keeps it, and its owner's place, until it is
// written; they go back once it is gone.
TEST(StreamedListsFrame, AHeadGoesOutWhereTheHeadsRoomIsTaken) {
    ApiHarness api("streamed_heads");
    FramedList list(api);
    list.store("framed");
    constexpr std::uint64_t part = 64 * 1024;
    ASSERT_LT(list.want().size(), 28 * part);  // within four turns of eight parts
    struct Case {
        const char* what;
        std::uint64_t room, taken;  // in parts: the heads' room, and what other heads hold of it
        bool streamed;
    };
    const Case cases[] = {
        {"a room of the whole hold, free", 64, 0, false},
        {"room for the list's parts and its body", 64, 8, false},
        {"room for its parts, not its body made of them", 64, 32, true},
        {"four parts free", 64, 60, true},
        {"no room free: one part, then the head goes", 64, 64, true},
        {"a room of one turn", 8, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server::AnswerPlacesSettings settings;
        settings.heads = c.room * part;
        const auto places = std::make_shared<server::AnswerPlaces>(settings);
        ASSERT_EQ(places->heads()->take_up_to(c.taken * part, part), c.taken * part);
        const auto got = list.answer(*places, "framed", answer_hold_size);
        EXPECT_TRUE(got.body == list.want()) << got.body.size() << " bytes of " << list.want().size();
        EXPECT_EQ(got.streamed, c.streamed);
        if (c.streamed) {
            EXPECT_EQ(got.room, c.taken * part);
        } else {
            EXPECT_GE(got.room, c.taken * part + list.want().size());
            EXPECT_EQ(got.places, 1u);
        }
        EXPECT_EQ(places->heads()->held(), c.taken * part);
        EXPECT_EQ(places->running(answer_owner(ApiHarness::make_request(Method::get, "/", {}, {}, {})).key), 0u);
    }
}

// An answer that can keep no file (here: less free disk than a reserve larger than any disk)
// goes whole at its reader's pace, and its one warning names its request, a token in the
// query hidden.
TEST(StreamedListsSpool, AnAnswerKeptInMemoryNamesItsRequestWithItsTokenHidden) {
    ApiHarness api("streamed_named");
    const auto list = readings(2000, 40);  // about 5 MB: many parts past the hold
    store(api, "readings", list, records::reading_to_bson);
    const auto want = whole_array(list, records::write_reading);
    const auto target = "/api/readings?device_id=" + kDevice.to_string() + "&token=eyJ.secret.sig";
    const auto request = ApiHarness::make_request(Method::get, target, {}, {}, {});
    SpoolLimits limits;
    limits.memory = 1;  // every part tries the file
    limits.reserve = {5, std::uint64_t{1} << 62};
    LogCapture spool_log("zav_server::api::answer_spool");
    auto answer = [&]() -> boost::asio::awaitable<Response> {
        auto response = co_await json_array_answer(
            *api.state().bounds.answer_places, request, db::DocumentCursor(api.db(), "readings", db::Doc{}),
            [](json::Writer& w, const bson::Document& d) { records::write_reading(w, records::reading_from_bson(d)); },
            4096, limits);
        if (response.stream) co_await ApiHarness::read_rest(response);
        co_return response;
    };
    const auto response = api.run(answer());
    EXPECT_TRUE(response.body == want) << response.body.size() << " bytes of " << want.size();
    const auto warnings = spool_log.lines("WARN");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(spool_log.lines());
    EXPECT_TRUE(warnings[0].ends_with("; ответ на GET /api/readings?device_id=" + kDevice.to_string() +
                                      "&token=*** передаётся со скоростью клиента"))
        << warnings[0];
    EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
}

// The database goes away while a long answer is on its way to a client that has read its head
// and the start of its body. The server reads the database's part at the database's pace,
// whatever the client's, so the loss finds that part either already read (the client then
// gets the whole answer, byte for byte, and nothing is logged) or still being read (the client
// gets the bytes read before the loss and no end, and the loss is logged): never a shorter
// answer that passes for whole.
TEST(StreamedListsLostDatabase, StoppedMidAnswerLeavesTheBodyIncomplete) {
    db::testing::OwnTestServer mongo;
    ApiHarness api("streamed_lost", mongo.uri());
    const auto admin = api.admin_token();
    LoopbackServer server{api.router_ptr()};
    // About 30 MB: far more than the hold and the socket buffers together.
    const auto list = readings(3000, 100);
    store(api, "readings", list, records::reading_to_bson);
    const auto want = whole_array(list, records::write_reading);
    LogCapture server_log("zav_server::api::server");

    // Python's http.client with a small receive buffer: it reads the head and 1 MB, says so,
    // and reads the rest once told to.
    const auto script = std::filesystem::temp_directory_path() / ("zav_lost_db_" + std::to_string(::getpid()) + ".py");
    std::ofstream(script) << R"(
import http.client, socket, sys
class Small(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        self.sock.connect((self.host, self.port))
conn = Small("127.0.0.1", int(sys.argv[1]), timeout=120)
conn.request("GET", sys.argv[2], headers={"Authorization": "Bearer " + sys.argv[3]})
r = conn.getresponse()
start = r.read(1_000_000)
print(r.status, r.getheader("Transfer-Encoding"), len(start), flush=True)
sys.stdin.readline()
try:
    rest = r.read()
    print("whole", len(start) + len(rest), flush=True)
except http.client.IncompleteRead as e:
    print("incomplete", len(start) + len(e.partial), flush=True)
)";
    zav::shell::ChildProcess client({"/usr/bin/python3", script.string(), std::to_string(server.port()),
                                     "/api/readings?device_id=" + kDevice.to_string(), admin});
    const auto started = client.read_line(std::chrono::seconds(120));
    EXPECT_EQ(started, "200 chunked 1000000");
    mongo.stop();
    client.write_line("go");
    const auto ended = client.read_line(std::chrono::seconds(120));
    std::filesystem::remove(script);
    ASSERT_TRUE(ended.starts_with("incomplete ") || ended.starts_with("whole ")) << ended;
    const auto got = std::stoul(ended.substr(ended.find(' ') + 1));
    if (ended.starts_with("whole ")) {
        EXPECT_EQ(got, want.size());
        EXPECT_TRUE(server_log.lines("ERROR").empty()) << ::testing::PrintToString(server_log.lines());
        return;
    }
    EXPECT_GT(got, answer_hold_size);
    EXPECT_LT(got, want.size());
    EXPECT_EQ(server_log.lines("ERROR").size(), 1u) << ::testing::PrintToString(server_log.lines());
    EXPECT_TRUE(server_log.contains("Сбой передачи ответа GET /api/readings?device_id=" + kDevice.to_string()));
}

}  // namespace
}  // namespace zav::api
