// The long lists (readings, exchange logs, the event log) over a real socket: an answer past
// the hold goes out chunked while it is read, and curl and Python's http.client read exactly
// the bytes of the whole array; a stored document that does not read, or a database that
// goes away, past the head leaves the client an incomplete body and a log line at error; the
// same failure within the hold is the route's own 500.

#include "api/array_answer.hpp"
#include "api/http_clients.hpp"
#include "api/test_support.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"
#include "log/log_capture.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"
#include "testing/child_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;
using testing::LoopbackServer;
using zav::log::testing::LogCapture;

const Uuid kDevice = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const DateTime kStart = DateTime::parse("2024-01-01T00:00:00Z");

// Readings of `values` values each, hour by hour from kStart.
std::vector<records::Reading> readings(int count, int values) {
    std::vector<records::Reading> out;
    for (int i = 0; i < count; ++i) {
        records::Reading r{kDevice, kStart + std::chrono::hours(i), records::PollDataType::Hourly, {}, {}};
        for (int k = 0; k < values; ++k) {
            r.values.push_back({fmt::format("V{}", k), 1000.0 + i * 0.125 + k, "м³",
                                k % 2 ? std::optional<std::uint32_t>(i + k) : std::nullopt,
                                k % 7 ? std::nullopt : std::optional<std::string>("текст \"с\" кавычками")});
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The whole array as one writer writes it.
template <typename Record, typename Write>
std::string whole_array(const std::vector<Record>& list, Write write) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& r : list) write(w, r);
    w.end_array();
    return out;
}

template <typename Record, typename ToBson>
void store(ApiHarness& api, const char* collection, const std::vector<Record>& list, ToBson to_bson) {
    std::vector<bson::Document> documents;
    for (const auto& r : list) documents.push_back(to_bson(r));
    api.run(api.db().collection(collection).insert_many(std::move(documents)));
}

// One list route with its stored records: what it answers whole, and how a stored document
// that does not read is placed first, somewhere within the hold, or last in its order.
struct ListRoute {
    std::string name;
    std::string target;
    std::function<std::string(ApiHarness&)> seed;  // stores the records; the whole answer
    // Stores a document that does not read, after `before` records of the answer's order.
    std::function<void(ApiHarness&, int before)> seed_unreadable;
    int records;
    // The route's own answer to a failure within the hold.
    unsigned failure_status;
    bool failure_has_text;
    const char* failure_log;  // the log target and line start of the route's own failure log, if any
};

std::vector<ListRoute> list_routes() {
    const auto device = kDevice.to_string();
    std::vector<ListRoute> routes;
    // 2,000 readings of 40 values: about 5 MB, oldest first.
    routes.push_back({"readings", "/api/readings?device_id=" + device,
                      [](ApiHarness& api) {
                          const auto list = readings(2000, 40);
                          store(api, "readings", list, records::reading_to_bson);
                          return whole_array(list, records::write_reading);
                      },
                      [](ApiHarness& api, int before) {
                          // Between two stored hours; a data type stored as a number does not read.
                          const auto time = kStart + std::chrono::hours(before) - std::chrono::minutes(30);
                          api.run(api.db()
                                      .collection("readings")
                                      .insert_one(db::to_bson(db::Doc{{"device_id", db::Value::uuid(kDevice)},
                                                                      {"timestamp", time.to_rfc3339()},
                                                                      {"data_type", std::int32_t{7}},
                                                                      {"values", db::Array{}},
                                                                      {"status", "ok"}})));
                      },
                      2000, 500, false, nullptr});
    // 400 exchange logs of 50 exchanges: about 6 MB, newest first.
    routes.push_back({"protocol logs", "/api/devices/" + device + "/protocol-logs?limit=0",
                      [](ApiHarness& api) {
                          std::vector<records::ProtocolLog> list;
                          for (int i = 399; i >= 0; --i) {
                              records::ProtocolLog log;
                              log.device_id = kDevice;
                              log.session_id = Uuid::new_v4();
                              log.timestamp = kStart + std::chrono::minutes(i);
                              for (std::uint32_t k = 0; k < 50; ++k) {
                                  log.exchanges.push_back({k, "01 03 00 00 00 0A C5 CD", std::string(3 * 60 - 1, 'F'),
                                                           12 + k, "Чтение регистров 0x0000, 10", std::nullopt});
                              }
                              log.log_lines.push_back({50, "Опрос завершён"});
                              list.push_back(std::move(log));
                          }
                          store(api, "protocol_logs", list, records::protocol_log_to_bson);
                          return whole_array(list, records::write_protocol_log);
                      },
                      [](ApiHarness& api, int before) {
                          // Newest first: just older than the `before` newest; no session id.
                          const auto time = kStart + std::chrono::minutes(400 - before) - std::chrono::seconds(30);
                          api.run(api.db()
                                      .collection("protocol_logs")
                                      .insert_one(db::to_bson(db::Doc{{"device_id", db::Value::uuid(kDevice)},
                                                                      {"timestamp", time.to_rfc3339()}})));
                      },
                      400, 500, true, nullptr});
    // 20,000 event-log entries: about 5 MB, newest first.
    routes.push_back(
        {"event log", "/api/event-logs?limit=0",
         [](ApiHarness& api) {
             std::vector<records::EventLog> list;
             for (int i = 19'999; i >= 0; --i) {
                 list.push_back({Uuid::new_v4(), "u-1", "оператор", records::EventAction::Update,
                                 records::EntityType::Device, kDevice.to_string(), "Счётчик №1",
                                 json::Value(json::Object{{"field", "name"}, {"n", std::int64_t{i}}}),
                                 kStart + std::chrono::seconds(i)});
             }
             store(api, "event_logs", list, records::event_log_to_bson);
             return whole_array(list, records::write_event_log);
         },
         [](ApiHarness& api, int before) {
             // Newest first: just older than the `before` newest; no id.
             const auto time = kStart + std::chrono::seconds(20'000 - before) - std::chrono::milliseconds(500);
             api.run(
                 api.db().collection("event_logs").insert_one(db::to_bson(db::Doc{{"timestamp", time.to_rfc3339()}})));
         },
         20'000, 500, false, "Ошибка запроса журнала: "});
    return routes;
}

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
    const auto want = route.seed(api);
    ASSERT_GT(want.size(), answer_hold_size);

    const auto by_curl = testing::read_with_curl(server.url(route.target), admin);
    EXPECT_EQ(by_curl.status, 0) << by_curl.outcome;
    EXPECT_NE(by_curl.head.find("Transfer-Encoding: chunked"), std::string::npos) << by_curl.head;
    EXPECT_TRUE(by_curl.body == want) << "curl read " << by_curl.body.size() << " bytes of " << want.size();

    const auto by_python = testing::read_with_python(server.port(), route.target, admin);
    EXPECT_EQ(by_python.outcome, "whole " + std::to_string(want.size())) << by_python.head;
    EXPECT_TRUE(by_python.body == want) << "python read " << by_python.body.size() << " bytes of " << want.size();

    // In-process, as the other endpoint tests read it.
    EXPECT_TRUE(api.call(Method::get, route.target, admin).body == want);

    // A short answer still goes out whole with its length.
    const auto target = route.target.find("limit=0") != std::string::npos
                            ? route.target.substr(0, route.target.find("limit=0")) + "limit=3"
                            : route.target + "&limit=3";
    const auto short_answer = testing::read_with_curl(server.url(target), admin);
    EXPECT_EQ(short_answer.status, 0) << short_answer.outcome;
    EXPECT_NE(short_answer.head.find("Content-Length: " + std::to_string(short_answer.body.size())), std::string::npos)
        << short_answer.head;
    EXPECT_EQ(short_answer.head.find("Transfer-Encoding"), std::string::npos) << short_answer.head;
}

TEST_P(StreamedLists, UnreadableDocumentWithinTheHoldIsTheRoutes500) {
    const auto want = route.seed(api);
    // Past half the hold, so that several parts were made before it.
    const int before = static_cast<int>(static_cast<double>(route.records) * (answer_hold_size / 2) / want.size()) + 1;
    route.seed_unreadable(api, before);
    LogCapture failures(route.failure_log ? "zav_server::api::event_logs" : "zav_server::api::server");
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
    const auto want = route.seed(api);
    route.seed_unreadable(api, route.records);  // last in the answer's order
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

INSTANTIATE_TEST_SUITE_P(Routes, StreamedLists, ::testing::Values(0, 1, 2), route_name);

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
            request, db::DocumentCursor(api.db(), "readings", db::Doc{}),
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
