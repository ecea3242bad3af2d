// The long lists (readings, exchange logs, the event log, and the devices, facilities, users,
// roles and rules) over a real socket: an answer past the hold goes out chunked while it is
// read, and curl and Python's http.client read exactly the bytes of the whole answer, the
// bytes the list written whole from every record in memory gave; a stored document that does
// not read, or a database that goes away, past the head leaves the client an incomplete body
// and a log line at error; the same failure within the hold is the route's own 500.

#include "api/array_answer.hpp"
#include "api/http_clients.hpp"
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
    // Stores the records, with a document that does not read after `unreadable_after` of them in
    // the answer's order when given; gives the answer of the records that read, written whole.
    std::function<std::string(ApiHarness&, std::optional<int> unreadable_after)> seed;
    int records;
    // The route's own answer to a failure within the hold.
    unsigned failure_status;
    bool failure_has_text;
    const char* failure_target;  // the log target of the route's own failure log line
    const char* failure_log;     // that line's start
    // The answer as the route made it before it was written while read: every record loaded
    // first, then the list written whole (none for the lists that were always streamed).
    std::function<std::string(ApiHarness&)> in_memory = nullptr;
};

// A seed of records sorted by the database: the records, the answer then, and the unreadable
// document (which sorts after `after` of them) stored last.
template <typename Seed, typename Unreadable>
std::function<std::string(ApiHarness&, std::optional<int>)> sorted_seed(Seed seed, Unreadable unreadable) {
    return [seed, unreadable](ApiHarness& api, std::optional<int> after) {
        auto want = seed(api);
        if (after) unreadable(api, *after);
        return want;
    };
}

// A seed of records in the database's natural order (the order they are stored in): the first
// `after`, the unreadable document, then the rest. The records are made (`make`) as the seed
// runs, not as the routes are listed: every test process lists them all.
template <typename Make, typename ToBson, typename Write>
std::function<std::string(ApiHarness&, std::optional<int>)> natural_seed(const char* collection, Make make,
                                                                         ToBson to_bson, Write write,
                                                                         db::Doc unreadable) {
    return [=](ApiHarness& api, std::optional<int> after) {
        const auto list = make();
        using Record = typename decltype(list)::value_type;
        const auto cut = static_cast<std::size_t>(std::min<int>(after.value_or(0), static_cast<int>(list.size())));
        const std::vector<Record> first(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<Record> rest(list.begin() + static_cast<std::ptrdiff_t>(cut), list.end());
        if (!first.empty()) store(api, collection, first, to_bson);
        if (after) api.run(api.db().collection(collection).insert_one(db::to_bson(unreadable)));
        if (!rest.empty()) store(api, collection, rest, to_bson);
        return whole_array(list, write);
    };
}

std::string long_text(int n, std::size_t length) {
    auto text = fmt::format("№{} «{}» ", n, "текст \"с\" кавычками");
    while (text.size() < length) text += "абвгд\\ efgh\t";
    return text;
}

const DateTime kCreated = DateTime::parse("2026-03-01T08:30:00.125Z");

// 4,000 devices with 1 KB of metadata each: about 6 MB.
std::vector<records::Device> devices(int count) {
    std::vector<records::Device> out;
    for (int i = 0; i < count; ++i) {
        records::Device d;
        d.id = Uuid::new_v4();
        d.name = fmt::format("Счётчик №{}", i);
        d.device_type = records::DeviceType::Vkt7;
        d.connection = records::ClientConnection{"10.0.0.5", static_cast<std::uint16_t>(4000 + i % 100)};
        d.serial_number = i % 3 ? std::optional<std::string>(fmt::format("SN{:06}", i)) : std::nullopt;
        d.created_at = kCreated + std::chrono::seconds(i);
        d.updated_at = d.created_at;
        d.metadata = json::Object{{"consumer", long_text(i, 1000)}, {"n", std::int64_t{i}}};
        out.push_back(std::move(d));
    }
    return out;
}

// 5,000 facilities of ten linked devices and a long address: about 6 MB.
std::vector<records::Facility> facilities() {
    std::vector<records::Facility> out;
    for (int i = 0; i < 5000; ++i) {
        records::Facility f{Uuid::new_v4(),
                            fmt::format("Котельная №{}", i),
                            "Город",
                            long_text(i, 300),
                            i % 2 ? std::optional<double>(55.75 + i * 1e-4) : std::nullopt,
                            37.625,
                            {},
                            i % 5 != 0,
                            kCreated,
                            kCreated + std::chrono::milliseconds(i)};
        for (int k = 0; k < 10; ++k) f.linked_device_ids.push_back(Uuid::new_v4());
        out.push_back(std::move(f));
    }
    return out;
}

// 150 rules of 1,000 devices each: about 6 MB, in the database's order.
std::vector<scheduler::PollSchedule> rules() {
    std::vector<scheduler::PollSchedule> out;
    for (int i = 0; i < 150; ++i) {
        scheduler::PollSchedule rule;
        rule.id = Uuid::new_v4();
        rule.name = fmt::format("Правило №{}", i);
        for (int k = 0; k < 1000; ++k) rule.device_ids.push_back(Uuid::new_v4());
        rule.interval_secs = 3600;
        rule.batch_size = i % 2 ? std::optional<std::uint32_t>(50) : std::nullopt;
        rule.enabled = i % 3 == 0;
        rule.created_at = kCreated;
        rule.updated_at = kCreated + std::chrono::seconds(i);
        out.push_back(std::move(rule));
    }
    return out;
}

// The accounts' list as the route wrote it from every account and role loaded at once.
std::string users_in_memory(ApiHarness& api) {
    const auto users = api.run(db::find_all_users(api.db()));
    const auto roles = db::roles_by_id(api.run(db::find_all_roles(api.db())));
    std::string out = R"({"users":[)";
    for (const auto& user : users) {
        if (&user != &users.front()) out += ',';
        std::optional<std::string> role_name;
        if (user.role_id && roles.contains(*user.role_id)) role_name = roles.at(*user.role_id);
        out += to_json(UserResponse{user.id, user.username, user.display_name, user.created_at, user.updated_at,
                                    user.role_id, role_name});
    }
    return out + fmt::format(R"(],"total":{}}})", users.size());
}

std::vector<ListRoute> make_list_routes() {
    const auto device = kDevice.to_string();
    std::vector<ListRoute> routes;
    // 2,000 readings of 40 values: about 5 MB, oldest first.
    routes.push_back({"readings", "/api/readings?device_id=" + device,
                      sorted_seed(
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
                          }),
                      2000, 500, false, "zav_server::api::server", nullptr});
    // 400 exchange logs of 50 exchanges: about 6 MB, newest first.
    routes.push_back({"protocol logs", "/api/devices/" + device + "/protocol-logs?limit=0",
                      sorted_seed(
                          [](ApiHarness& api) {
                              std::vector<records::ProtocolLog> list;
                              for (int i = 399; i >= 0; --i) {
                                  records::ProtocolLog log;
                                  log.device_id = kDevice;
                                  log.session_id = Uuid::new_v4();
                                  log.timestamp = kStart + std::chrono::minutes(i);
                                  for (std::uint32_t k = 0; k < 50; ++k) {
                                      log.exchanges.push_back({k, "01 03 00 00 00 0A C5 CD",
                                                               std::string(3 * 60 - 1, 'F'), 12 + k,
                                                               "Чтение регистров 0x0000, 10", std::nullopt});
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
                          }),
                      400, 500, true, "zav_server::api::server", nullptr});
    // 20,000 event-log entries: about 5 MB, newest first.
    routes.push_back({"event log", "/api/event-logs?limit=0",
                      sorted_seed(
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
                              const auto time =
                                  kStart + std::chrono::seconds(20'000 - before) - std::chrono::milliseconds(500);
                              api.run(api.db()
                                          .collection("event_logs")
                                          .insert_one(db::to_bson(db::Doc{{"timestamp", time.to_rfc3339()}})));
                          }),
                      20'000, 500, false, "zav_server::api::event_logs", "Ошибка запроса журнала: "});
    // 4,000 devices of 1 KB metadata: about 6 MB, in the database's order.
    routes.push_back({"devices", "/api/devices",
                      natural_seed(
                          "devices", [] { return devices(4000); }, records::device_to_bson, records::write_device,
                          db::Doc{{"id", db::Value::uuid(Uuid::new_v4())}}),
                      4000, 500, false, "zav_server::api::catalogue",
                      "Ошибка обработки приборов: ", [](ApiHarness& api) {
                          return whole_array(api.run(db::find_all_devices(api.db())), records::write_device);
                      }});
    routes.push_back({"facilities", "/api/facilities",
                      natural_seed("facilities", facilities, records::facility_to_bson, records::write_facility,
                                   db::Doc{{"id", db::Value::uuid(Uuid::new_v4())}}),
                      5000, 500, false, "zav_server::api::catalogue",
                      "Ошибка обработки объектов: ", [](ApiHarness& api) {
                          return whole_array(api.run(db::find_all_facilities(api.db())), records::write_facility);
                      }});
    routes.push_back({"schedules", "/api/schedules",
                      natural_seed("schedules", rules, scheduler::poll_schedule_to_bson, scheduler::write_poll_schedule,
                                   db::Doc{{"id", db::Value::uuid(Uuid::new_v4())}}),
                      150, 500, false, "zav_server::api::schedules",
                      "Ошибка обработки правил опроса: ", [](ApiHarness& api) {
                          return scheduler::poll_schedules_to_json(api.run(db::find_all_schedules(api.db())));
                      }});
    // 700 roles of an 8 KB description: about 6 MB, by name after the stored system role.
    routes.push_back({"roles", "/api/roles",
                      sorted_seed(
                          [](ApiHarness& api) {
                              std::vector<auth::Role> list;
                              for (int i = 0; i < 700; ++i) {
                                  list.push_back({Uuid::new_v4().to_string(),
                                                  fmt::format("r{:05}", i),
                                                  i % 4 ? std::optional<std::string>(long_text(i, 8000)) : std::nullopt,
                                                  {auth::Permission::devices_read, auth::Permission::readings_read},
                                                  false,
                                                  kCreated,
                                                  kCreated + std::chrono::seconds(i)});
                              }
                              store(api, "roles", list, auth::role_to_bson);
                              return auth::roles_to_json(api.run(db::find_all_roles(api.db())));
                          },
                          [](ApiHarness& api, int after) {
                              // Past the system role: after `after - 1` of the seeded ones; no id.
                              const auto name = after <= 1 ? std::string("r") : fmt::format("r{:05}a", after - 2);
                              api.run(api.db().collection("roles").insert_one(db::to_bson(db::Doc{{"name", name}})));
                          }),
                      701, 500, false, "zav_server::api::roles", "list_roles: ", [](ApiHarness& api) {
                          return auth::roles_to_json(api.run(db::find_all_roles(api.db())));
                      }});
    // 12,000 accounts of a 400-byte display name: about 6 MB, by name; a third hold a role
    // that is stored, a third one that is not.
    routes.push_back(
        {"users", "/api/users",
         sorted_seed(
             [](ApiHarness& api) {
                 const auto admin = api.run(db::find_role_by_name(api.db(), "admin"));
                 std::vector<auth::User> list;
                 for (int i = 0; i < 12'000; ++i) {
                     std::optional<std::string> role;
                     if (i % 3 == 1) role = admin->id;
                     if (i % 3 == 2) role = "нет такой роли";
                     list.push_back({Uuid::new_v4().to_string(), fmt::format("u{:05}", i), "hash",
                                     i % 2 ? std::optional<std::string>(long_text(i, 400)) : std::nullopt, kCreated,
                                     kCreated + std::chrono::seconds(i), role});
                 }
                 store(api, "users", list, auth::user_to_bson);
                 return users_in_memory(api);
             },
             [](ApiHarness& api, int after) {
                 const auto name = after == 0 ? std::string("u") : fmt::format("u{:05}a", after - 1);
                 api.run(api.db().collection("users").insert_one(db::to_bson(db::Doc{{"username", name}})));
             }),
         12'000, 500, false, "zav_server::api::users", "admin/users: ", users_in_memory});
    return routes;
}

// Made once a process: the test's registration names them all, and each test takes its own.
const std::vector<ListRoute>& list_routes() {
    static const auto routes = make_list_routes();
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

// A list in a frame of its own ({"users":[...],"total":N}) gives the same bytes whether it is
// held whole or spooled past its head, at every hold across its length: the whole answer
// within one turn of eight parts, past it, and past the whole; an empty list too.
TEST(StreamedListsFrame, TheFramedListIsTheSameBytesAcrossTheHold) {
    ApiHarness api("streamed_frame");
    std::vector<bson::Document> documents;
    std::string want = R"({"users":[)";
    for (int i = 0; i < 3000; ++i) {
        const auto text = long_text(i, 500);
        documents.push_back(db::to_bson(db::Doc{{"n", std::int64_t{i}}, {"text", text}}));
        if (i) want += ',';
        json::Writer w(want);
        w.begin_object().key("n").int64(i).key("text").string(text).end_object();
    }
    want += R"(],"total":3000})";
    const auto request = ApiHarness::make_request(Method::get, "/api/users", {}, {}, {});
    const auto answer = [&](const char* collection, std::size_t hold) {
        // The body, and whether it went past its head while it was read.
        return api.run([&]() -> boost::asio::awaitable<std::pair<std::string, bool>> {
            ArrayFrame frame{R"({"users":[)", [](std::uint64_t n) { return fmt::format(R"(],"total":{}}})", n); }};
            // Made before it is awaited, as the routes do (no temporary lives across the await).
            auto task = json_array_answer(
                *api.state().bounds.answer_places, request, db::DocumentCursor(api.db(), collection, db::Doc{}),
                [](json::Writer& w, const bson::Document& d) {
                    bson_iter_t n;
                    bson_iter_t text;
                    ASSERT_TRUE(bson_iter_init_find(&n, d.get(), "n") && bson_iter_init_find(&text, d.get(), "text"));
                    std::uint32_t length = 0;
                    const char* bytes = bson_iter_utf8(&text, &length);
                    w.begin_object().key("n").int64(bson_iter_int64(&n));
                    w.key("text").string(std::string_view(bytes, length)).end_object();
                },
                std::move(frame), hold);
            auto response = co_await std::move(task);
            const bool streamed = static_cast<bool>(response.stream);
            if (streamed) co_await ApiHarness::read_rest(response);
            co_return std::pair(std::move(response.body), streamed);
        }());
    };
    EXPECT_EQ(answer("empty", 0).first, R"({"users":[],"total":0})");
    api.run(api.db().collection("framed").insert_many(std::move(documents)));
    ASSERT_GT(want.size(), 16 * 64 * 1024);  // more than two turns of eight parts
    for (const std::size_t hold : {std::size_t{0}, std::size_t{1}, std::size_t{8 * 64 * 1024 - 1}, want.size() - 1,
                                   want.size(), answer_hold_size}) {
        const auto [body, streamed] = answer("framed", hold);
        EXPECT_TRUE(body == want) << "hold " << hold << ": " << body.size() << " bytes of " << want.size();
        EXPECT_EQ(streamed, hold < want.size() - 64 * 1024) << "hold " << hold;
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
