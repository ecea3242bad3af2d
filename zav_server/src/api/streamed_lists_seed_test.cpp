/*
 * Builds, for each list route, the stored records, the exact answer expected for them and a way to
 * slip one unreadable document into a chosen place. Routes whose answer the database sorts use
 * sorted_seed, where the place comes from a key lying between two neighbours; routes in natural
 * order use natural_seed, where it comes from the order of insertion; the corrections have a seed
 * of their own that does both. A seed returns the answer of the readable records alone, so the
 * unreadable document must never reach the expected text. The records follow from their index,
 * apart from random ids, and mix present and absent optional values.
 */
#include "api/streamed_lists_seed.hpp"

#include "api/error.hpp"
#include "api/users.hpp"
#include "db/accounts.hpp"
#include "db/readings.hpp"
#include "db/records.hpp"
#include "db/schedules.hpp"
#include "records/protocol_log.hpp"
#include "records/reading_override.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace zav::api::testing {

namespace {

// A seed of records sorted by the database: the records, the answer then, and the unreadable
// document (which sorts after `after` of them) stored last.
template <typename Seed, typename Unreadable>
std::function<std::string(ApiHarness&, std::optional<int>)> sorted_seed(Seed seed, Unreadable unreadable) {
    // The answer is made before the unreadable document goes in. The order matters for the roles
    // and the users, whose seeds read the records back from the database to build the answer and
    // would meet that document otherwise. The captures are copies, as the returned function
    // outlives this call.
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
    // Captures by value because the function is kept in the route table after the arguments are
    // gone. `make` runs once per seeding, and the same list is both stored and written as the
    // answer, so random ids agree on the two sides.
    return [=](ApiHarness& api, std::optional<int> after) {
        const auto list = make();
        using Record = typename decltype(list)::value_type;
        // Without `after` the cut is 0 and everything goes into `rest`. With 4,000 records, an
        // `after` of 0 puts the unreadable document first, 10 puts it eleventh, and 4,000 or more
        // puts it last.
        const auto cut = static_cast<std::size_t>(std::min<int>(after.value_or(0), static_cast<int>(list.size())));
        const std::vector<Record> first(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<Record> rest(list.begin() + static_cast<std::ptrdiff_t>(cut), list.end());
        // The three inserts must run in this order, since the order of storing is what places the
        // unreadable document. An empty part is skipped rather than sent as an empty batch.
        if (!first.empty()) store(api, collection, first, to_bson);
        if (after) api.run(api.db().collection(collection).insert_one(db::to_bson(unreadable)));
        if (!rest.empty()) store(api, collection, rest, to_bson);
        return whole_array(list, write);
    };
}

// The fraction of a second makes the creation times carry milliseconds, so a writer that drops
// them would show in the answer.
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
        // Every third device, starting with the first, has no serial number, so both forms of the
        // optional field occur in the list. The ports repeat through 4000 to 4099.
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
        // The values are given by position and must follow the member order of records::Facility.
        // The optional number is absent for even `i` and differs for odd ones: 55.7501 at 1,
        // 55.7503 at 3. The flag is false for every fifth facility.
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
        // These ids are random and belong to no seeded device; the list only needs their bulk.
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
        // The ids make up nearly the whole size: 150 rules of 1,000 give 150,000 ids, and at 36
        // characters with quotes and a comma each takes 39 bytes, about 5.85 MB. Few records, each
        // of them large, is the shape this list adds.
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
    // Reads whatever the database holds, so it must run while every stored account still reads.
    // The roles are loaded once and looked up by id for each account.
    const auto users = api.run(db::find_all_users(api.db()));
    const auto roles = db::roles_by_id(api.run(db::find_all_roles(api.db())));
    std::string out = R"({"users":[)";
    for (const auto& user : users) {
        // The comma goes before every element but the first, told by its address; this needs the
        // loop variable to be a reference into `users`, not a copy.
        if (&user != &users.front()) out += ',';
        std::optional<std::string> role_name;
        // An account whose role is not stored keeps its role id and gets no role name; the seeded
        // users have such accounts.
        if (user.role_id && roles.contains(*user.role_id)) role_name = roles.at(*user.role_id);
        out += to_json(UserResponse{user.id, user.username, user.display_name, user.created_at, user.updated_at,
                                    user.role_id, role_name});
    }
    // In the format string the first pair of braces takes the count and the doubled brace after it
    // prints one, so three users end the text with "total":3 and a single closing brace.
    return out + fmt::format(R"(],"total":{}}})", users.size());
}

// A correction of the device as the server stores it, at kStart and `i` minutes, with a long text
// and comment; every fourth without them (null).
db::Doc correction(int i) {
    // Gives null for 0, 4, 8 and so on, and the long text otherwise. Both the override text and
    // the comment use it, so they are null in the same corrections.
    const auto text = [i](std::size_t length) -> db::Value {
        if (i % 4 == 0) return db::Null{};
        return long_text(i, length);
    };
    // For `i` of 4 the time is 00:04 on the first day, the original value 1000.5, the override
    // 1001.5, and both texts are null. Steps of 0.125 are exact in binary, so the numbers come
    // back from storage unchanged.
    return db::Doc{{"id", db::Value::uuid(Uuid::new_v4())},
                   {"device_id", db::Value::uuid(kDevice)},
                   {"timestamp", db::second_text(kStart + std::chrono::minutes(i))},
                   {"data_type", "hourly"},
                   {"param_name", "Q"},
                   {"original_value", 1000.0 + i * 0.125},
                   {"original_text", db::Null{}},
                   {"override_value", 1001.0 + i * 0.125},
                   {"override_text", text(1000)},
                   {"comment", text(100)},
                   {"user_id", db::Value::uuid(Uuid::new_v4())},
                   {"user_name", "оператор"},
                   {"created_at", db::second_text(kCreated)},
                   {"updated_at", db::second_text(kCreated + std::chrono::seconds(i))}};
}

// The corrections' list as the route wrote it from every correction loaded at once, in the
// database's order.
std::string corrections_in_memory(ApiHarness& api) {
    // The same device and the same inclusive bounds as in the route's target in corrections_route;
    // change them together, or the two answers cover different records. The bounds are written by
    // db::second_text like the stored timestamps, so text is compared with text of the same form.
    db::Doc filter{{"device_id", db::Value::uuid(kDevice)},
                   {"timestamp", db::Doc{{"$gte", db::second_text(kStart)},
                                         {"$lte", db::second_text(kStart + std::chrono::hours(24 * 365))}}}};
    std::vector<records::ReadingOverride> list;
    // The callback fills the local list by reference, which holds because api.run finishes the
    // read before the list is used.
    api.run(api.db().collection("reading_overrides").for_each(std::move(filter), [&list](const bson::Document& d) {
        list.push_back(records::reading_override_from_bson(d));
    }));
    return array_response_json("overrides", list, records::write_reading_override);
}

ListRoute corrections_route() {
    // 5,000 corrections of a 1,000-byte text: about 6 MB, stored in the order of their key (by
    // time), which is the order the database gives whether it reads them through that index or in
    // the order stored; the unreadable document between two of them in both.
    return {"corrections",
            "/api/readings/overrides?device_id=" + kDevice.to_string() + "&from=" + db::second_text(kStart) +
                "&to=" + db::second_text(kStart + std::chrono::hours(24 * 365)),
            [](ApiHarness& api, std::optional<int> before) {
                // The expected records are read back from the very documents to be stored, so
                // anything the stored form drops, such as parts of a second, is missing from the
                // expected answer too.
                std::vector<bson::Document> documents;
                std::vector<records::ReadingOverride> list;
                for (int i = 0; i < 5000; ++i) {
                    documents.push_back(db::to_bson(correction(i)));
                    list.push_back(records::reading_override_from_bson(documents.back()));
                }
                const auto stored = api.db().collection("reading_overrides");
                // No `before` gives a cut of 0, so all 5,000 go into the last insert. A larger
                // number than 5,000 is held to 5,000, which leaves that insert out.
                const auto cut = static_cast<std::ptrdiff_t>(std::min(before.value_or(0), 5000));
                // Moves the documents out, so a range may be taken only once. The two calls below
                // take [0, cut) and [cut, 5000), which do not overlap; `list` was filled earlier
                // and is not touched.
                const auto part = [&documents](std::ptrdiff_t from, std::ptrdiff_t to) {
                    return std::vector<bson::Document>(std::make_move_iterator(documents.begin() + from),
                                                       std::make_move_iterator(documents.begin() + to));
                };
                if (cut > 0) api.run(stored.insert_many(part(0, cut)));
                // The place must hold both by time and by order of storing. With `before` of 3,
                // minutes 0, 1 and 2 are already stored, this one is at 00:02:30, and minute 3 is
                // inserted after it.
                if (before) {
                    // Between two stored minutes; no id.
                    const auto time = kStart + std::chrono::minutes(*before) - std::chrono::seconds(30);
                    api.run(stored.insert_one(db::to_bson(
                        db::Doc{{"device_id", db::Value::uuid(kDevice)}, {"timestamp", db::second_text(time)}})));
                }
                if (cut < 5000) api.run(stored.insert_many(part(cut, 5000)));
                return array_response_json("overrides", list, records::write_reading_override);
            },
            5000,
            500,
            false,
            "zav_server::api::reading_overrides",
            "list_reading_overrides: ",
            corrections_in_memory};
}

// Builds the table without touching a database: the seeds and the in-memory readers are only
// stored here and run later with a harness. The number after each seed is the count of readable
// records in the answer and has to match what the seed stores.
std::vector<ListRoute> make_list_routes() {
    const auto device = kDevice.to_string();
    std::vector<ListRoute> routes;
    // 2,000 readings of 40 values: about 5 MB, oldest first.
    routes.push_back({"readings", "/api/readings?device_id=" + device,
                      sorted_seed(
                          [](ApiHarness& api) {
                              // The readings are made oldest first, which is the answer's order,
                              // so the list can be written as it stands.
                              const auto list = readings(2000, 40);
                              store(api, "readings", list, records::reading_to_bson);
                              return whole_array(list, records::write_reading);
                          },
                          [](ApiHarness& api, int before) {
                              // Between two stored hours; a data type stored as a number does not read.
                              const auto time = kStart + std::chrono::hours(before) - std::chrono::minutes(30);
                              // With `before` of 3 the time is 02:30, after the readings of hours
                              // 0, 1 and 2. With 0 it is half an hour before the first reading,
                              // and with 2,000 half an hour after the last.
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
                              // Counts down so that the list is already newest first, as the route
                              // answers it, and needs no sorting before it is written.
                              for (int i = 399; i >= 0; --i) {
                                  records::ProtocolLog log;
                                  log.device_id = kDevice;
                                  log.session_id = Uuid::new_v4();
                                  log.timestamp = kStart + std::chrono::minutes(i);
                                  for (std::uint32_t k = 0; k < 50; ++k) {
                                      // The repeated letter fills 179 characters, the length of 60
                                      // two-digit bytes with a space between each. Over 400 logs
                                      // of 50 exchanges there are 20,000 such texts, which give
                                      // the answer most of its size.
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
                              // With `before` of 3 the time is 396 minutes and 30 seconds from
                              // kStart: older than the newest three, at 399, 398 and 397, and
                              // newer than the one at 396.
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
                              // Also counts down to give newest first. The entries are one second
                              // apart, so no two share a time and their order is never a tie.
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
                              // With `before` of 3 the time is 19,996.5 seconds from kStart,
                              // between the entries at 19,997 and 19,996. Half a second is enough
                              // to part neighbours that are one second apart.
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
                          // Reads the devices in the order the database gives them, the order the
                          // streamed answer is expected to have as well.
                          return whole_array(api.run(db::find_all_devices(api.db())), records::write_device);
                      }});
    // `facilities` is handed over as a function, not called, so its 5,000 records are made only
    // when this route is seeded. The unreadable document has an id and nothing else.
    routes.push_back({"facilities", "/api/facilities",
                      natural_seed("facilities", facilities, records::facility_to_bson, records::write_facility,
                                   db::Doc{{"id", db::Value::uuid(Uuid::new_v4())}}),
                      5000, 500, false, "zav_server::api::catalogue",
                      "Ошибка обработки объектов: ", [](ApiHarness& api) {
                          return whole_array(api.run(db::find_all_facilities(api.db())), records::write_facility);
                      }});
    // As with the facilities, `rules` is passed uncalled. The in-memory answer goes through
    // scheduler::poll_schedules_to_json, while the seed's answer is written rule by rule; the two
    // are meant to agree.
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
                              // The numbers are padded to five digits so that order by name is
                              // order by number; unpadded, r10 would sort before r2. Every fourth
                              // role has no description.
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
                              // Read back instead of written from `list`, because the answer also
                              // holds the system role, which this seed did not store. That role
                              // makes the count 701 and not 700.
                              return auth::roles_to_json(api.run(db::find_all_roles(api.db())));
                          },
                          [](ApiHarness& api, int after) {
                              // Past the system role: after `after - 1` of the seeded ones; no id.
                              const auto name = after <= 1 ? std::string("r") : fmt::format("r{:05}a", after - 2);
                              // With `after` of 3 the name is r00001a: behind the system role,
                              // r00000 and r00001, and before r00002. Both 0 and 1 give the bare
                              // "r", which sorts ahead of r00000 but still behind the system role,
                              // so this document is never the first in the answer.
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
                 // The role named admin has to be in the database before this seed runs, since its
                 // id is used below for a third of the accounts.
                 const auto admin = api.run(db::find_role_by_name(api.db(), "admin"));
                 std::vector<auth::User> list;
                 for (int i = 0; i < 12'000; ++i) {
                     std::optional<std::string> role;
                     // By the remainder of three: 0 has no role, 1 the stored one, 2 an id that no
                     // role has. The answer must cope with all three, the last with an id but no
                     // name.
                     if (i % 3 == 1) role = admin->id;
                     if (i % 3 == 2) role = "нет такой роли";
                     list.push_back({Uuid::new_v4().to_string(), fmt::format("u{:05}", i), "hash",
                                     i % 2 ? std::optional<std::string>(long_text(i, 400)) : std::nullopt, kCreated,
                                     kCreated + std::chrono::seconds(i), role});
                 }
                 store(api, "users", list, auth::user_to_bson);
                 // The expected answer comes from the database, and so carries role names looked
                 // up as users_in_memory does it.
                 return users_in_memory(api);
             },
             [](ApiHarness& api, int after) {
                 // With `after` of 3 the name is u00002a, behind u00000 to u00002 and before
                 // u00003. With 0 it is the bare "u", a prefix of every seeded name and so ahead
                 // of them all.
                 const auto name = after == 0 ? std::string("u") : fmt::format("u{:05}a", after - 1);
                 api.run(api.db().collection("users").insert_one(db::to_bson(db::Doc{{"username", name}})));
             }),
         12'000, 500, false, "zav_server::api::users", "admin/users: ", users_in_memory});
    routes.push_back(corrections_route());
    return routes;
}

}  // namespace

std::vector<records::Reading> readings(int count, int values) {
    std::vector<records::Reading> out;
    for (int i = 0; i < count; ++i) {
        // Readings are exactly one hour apart, and the seed of the readings route relies on that
        // gap to fit a document half an hour before any of them.
        records::Reading r{kDevice, kStart + std::chrono::hours(i), records::PollDataType::Hourly, {}, {}};
        for (int k = 0; k < values; ++k) {
            // For reading 2 and value 3 the number is 1003.25 and the optional integer is 5. Odd
            // values have that integer and even ones do not; every seventh value from the first
            // has a quoted text, six of them in a reading of 40.
            r.values.push_back({fmt::format("V{}", k), 1000.0 + i * 0.125 + k, "м³",
                                k % 2 ? std::optional<std::uint32_t>(i + k) : std::nullopt,
                                k % 7 ? std::nullopt : std::optional<std::string>("текст \"с\" кавычками")});
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string long_text(int n, std::size_t length) {
    // The start alone is returned if it is already long enough. Otherwise whole pieces of 17 bytes
    // are added, so no Cyrillic letter is cut in half and the result runs over by at most 16
    // bytes: for `n` of 5 and a length of 1,000, 44 bytes and 57 pieces make 1,013.
    auto text = fmt::format("№{} «{}» ", n, "текст \"с\" кавычками");
    while (text.size() < length) text += "абвгд\\ efgh\t";
    return text;
}

const std::vector<ListRoute>& list_routes() {
    // Initialised on the first call and kept to the end of the process, so references to a route
    // stay valid. The random ids in the unreadable documents are drawn at that moment and stay the
    // same for each later seeding.
    static const auto routes = make_list_routes();
    return routes;
}

}  // namespace zav::api::testing
