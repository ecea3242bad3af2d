// The device, facility, spreadsheet and settings steps against the test database, with the
// shared state built as start-up builds it.

#include "api/catalogue.hpp"
#include "api/loopback_server.hpp"
#include "api/multipart.hpp"
#include "api/route.hpp"
#include "api/router.hpp"
#include "api/settings.hpp"
#include "api/test_support.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/log_capture.hpp"
#include "records/event_log.hpp"
#include "server/app_state.hpp"
#include "testing/run_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

namespace zav::api {
namespace {

namespace fs = std::filesystem;
using db::testing::run;

// The stream is not checked, so a file that cannot be opened gives an empty string and shows up as
// a failed expectation in the test that asked for it.
std::string fixture(std::string_view name) {
    const std::string path = std::string(ZAV_SOURCE_DIR) + "/zav_server/src/xls_import/testdata/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparison of the
// configuration file needs.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every call draws a fresh id, so two calls with one name make two distinct devices; a test that
// needs the same device again has to keep the returned record. The two times are fixed and equal.
records::Device device(std::string name) {
    records::Device d;
    d.id = Uuid::new_v4();
    d.name = std::move(name);
    d.device_type = records::DeviceType::Vkt7;
    d.connection = records::ClientConnection{"10.0.0.5", 4001};
    d.created_at = DateTime::parse("2026-03-01T00:00:00Z");
    d.updated_at = d.created_at;
    return d;
}

// The JSON list of `records`, each as `write` writes it.
template <class Record>
std::string list_body(const std::vector<Record>& records, void (*write)(const Record&, std::string&)) {
    std::string out = "[";
    for (const auto& record : records) {
        // The opening bracket is already in `out`, so a size above 1 means that a record has been
        // written and a comma is due. No records give "[]".
        if (out.size() > 1) out += ',';
        write(record, out);
    }
    return out + "]";
}

// The database is declared first and so destroyed last, after the state and the pieces that were
// built from it. Keep that order when adding members.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side out of each other's
        // directory; the removal that follows clears what an interrupted run with the same id may
        // have left.
        dir_ = fs::temp_directory_path() / ("zav_cat_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        config::ServerConfig config;
        config.jwt_secret = "secret";
        pieces_ = server::make_state_pieces(config, t_.db(), server::ProcessBounds::make(system::descriptor_limit()));
        // The configuration path lies inside the test's own directory, so what the settings steps
        // save goes away in TearDown.
        state_ = server::make_app_state(pieces_, dir_ / "zavserver.json", t_.db());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // No sort is asked for, yet the tests pick entries by position, so they rely on the entries
    // coming back in the order they were written.
    std::vector<records::EventLog> entries() {
        std::vector<records::EventLog> out;
        for (const auto& d : run(t_.db().collection("event_logs").find({})))
            out.push_back(records::event_log_from_bson(d));
        return out;
    }
    // An entry without details gives an empty string, which differs from the text of any JSON
    // value.
    std::string details(const records::EventLog& e) {
        std::string out;
        if (e.details) json::Writer(out).value(*e.details);
        return out;
    }

    db::testing::TestDatabase t_{"catalogue"};
    fs::path dir_;
    server::StatePieces pieces_;
    std::shared_ptr<server::AppState> state_;
    Actor actor_{"u-1", "оператор"};
    Request request_;  // for the route adapter's answer to a failure
    ConfigFile file() const { return {state_->config_path}; }
};

TEST_F(Catalogue, DeviceUpdateAndDeleteOfUnknownIdsAndTheChangeSet) {
    auto& s = *state_;
    const auto d = device("xA.By");
    EXPECT_EQ(run(devices::create(s.db, actor_, d)).status, 201u);
    EXPECT_EQ(run(devices::create(s.db, actor_, d)).status, 201u);  // stored twice

    // One field differs from the stored record, so the change set expected below has exactly one
    // key.
    auto changed = d;
    changed.enabled = false;
    EXPECT_EQ(run(devices::update(s.db, actor_, d.id, changed)).status, 200u);
    // An id that is not stored is no error for update or remove: the update answers 200 with the
    // record it was sent, the removal 204. Neither leaves a device behind, as the 404 shows.
    const auto ghost = Uuid::new_v4();
    const auto put = run(devices::update(s.db, actor_, ghost, device("ghost")));
    EXPECT_EQ(put.status, 200u);
    EXPECT_NE(put.body.find("\"ghost\""), std::string::npos);
    EXPECT_EQ(run(devices::remove(s.db, actor_, ghost)).status, 204u);
    EXPECT_EQ(run(devices::get(s.db, ghost)).status, 404u);

    const auto log = entries();
    // Two creations, the real update, the update of the unknown id and its removal: steps that
    // found nothing to change are logged too.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[2].action, records::EventAction::Update);
    EXPECT_EQ(log[2].entity_id, d.id.to_string());
    EXPECT_EQ(details(log[2]), R"({"changes":{"enabled":{"old":true,"new":false}}})");
    // The name can come from the record that was sent, but with no stored record there is no old
    // value to compare, hence no details. The removal has neither, so its entry lacks even the
    // name.
    EXPECT_EQ(log[3].entity_name, "ghost");
    EXPECT_FALSE(log[3].details.has_value());
    EXPECT_EQ(log[4].action, records::EventAction::Delete);
    EXPECT_EQ(log[4].entity_name, std::nullopt);
    EXPECT_EQ(log[0].username, "оператор");

    // An unreadable stored device makes the list a bare 500.
    EXPECT_EQ(run(devices::list(s.db, *s.bounds.answer_places, request_, {})).status, 200u);
    // Inserted as a raw document with an id alone, past the code that writes whole records, so
    // that reading it back as a device fails.
    run(t_.db().devices_collection().insert_one(db::to_bson(db::Doc{{"id", db::Value::uuid(Uuid::new_v4())}})));
    // Through the route adapter, as the router calls it.
    const auto list_all = adapt(
        +[](const db::Database& db, AnswerPlaces& places, const Request& request) {
            return devices::list(db, places, request, {});
        },
        devices_failure);
    const auto broken = run(list_all(s, request_));
    EXPECT_EQ(broken.status, 500u);
    EXPECT_TRUE(broken.body.empty());
    // An offset above the signed range is a database failure, never a wrapped skip.
    const auto past_signed = adapt(
        +[](const db::Database& db, AnswerPlaces& places, const Request& request) {
            return devices::list(db, places, request, DeviceListQuery{{}, {}, {}, std::uint64_t{1} << 63});
        },
        devices_failure);
    EXPECT_EQ(run(past_signed(s, request_)).status, 500u);
}

TEST_F(Catalogue, DeviceSearchAndImport) {
    auto& s = *state_;
    EXPECT_EQ(run(devices::import(s.db, CheckedList{"[]"})).body, R"({"imported":0})");
    // The names are picked for the searches below. "a.b" must find "xA.By", so case is ignored,
    // but not "aXb", which it would match if the dot stood for any character.
    const auto list =
        list_body<records::Device>({device("xA.By"), device("aXb"), device("(x)")}, records::device_to_json);
    EXPECT_EQ(run(devices::import(s.db, CheckedList{list})).body, R"({"imported":3})");
    const auto found = run(devices::list(s.db, *s.bounds.answer_places, request_, DeviceListQuery{"a.b", {}, {}, {}}));
    EXPECT_NE(found.body.find("xA.By"), std::string::npos);
    EXPECT_EQ(found.body.find("aXb"), std::string::npos);
    // A lone "(" is an invalid regular expression; the 200 shows that the search text is taken
    // literally.
    EXPECT_EQ(run(devices::list(s.db, *s.bounds.answer_places, request_, DeviceListQuery{"(", {}, {}, {}})).status,
              200u);
    EXPECT_EQ(run(devices::list(s.db, *s.bounds.answer_places, request_, DeviceListQuery{{}, "gas", {}, {}})).body,
              "[]");
    EXPECT_TRUE(entries().empty());  // imports write no entry
}

// A list goes in batches, each one ordered insert: a refused document ends the import, and
// the batches before it and the documents before it in its batch stay stored, none after it.
TEST_F(Catalogue, ListImportStoresBatchByBatchAndStopsAtARefusal) {
    // The unique index is what makes the database refuse a document here: a name that is already
    // stored fails its insert.
    auto names = t_.db().collection("imported_names");
    run(names.create_index(db::IndexSpec{db::Doc{{"name", 1}}, "name_unique_for_the_test", true}));
    const DocumentReader document = +[](json::Reader& r) { return db::to_bson(db::Doc{{"name", r.read_string()}}); };
    const xls_import::BatchLimits two{2, 4 * 1024 * 1024};
    // With two documents to a batch the five names go as a,b then c,d then e; the result counts
    // documents, not batches.
    EXPECT_EQ(run(store_list(names, CheckedList{R"(["a","b","c","d","e"])"}, document, two)), 5u);
    // One byte is less than any document takes, so each name goes in a batch of its own instead of
    // being refused or waiting for ever.
    const xls_import::BatchLimits one_by_bytes{1000, 1};
    EXPECT_EQ(run(store_list(names, CheckedList{R"(["f","g"])"}, document, one_by_bytes)), 2u);
    EXPECT_EQ(run(store_list(names, CheckedList{"[]"}, document, two)), 0u);
    // The batches are h,i then j,a then k. "a" is there from the first import, so the second batch
    // fails after "j" is in, and "k" is not sent.
    EXPECT_THROW(run(store_list(names, CheckedList{R"(["h","i","j","a","k"])"}, document, two)), db::DbError);
    // Five names from the first import, two from the second and h, i, j from the failed one make
    // ten.
    EXPECT_EQ(run(names.count({})), 10);  // a to j
    EXPECT_EQ(run(names.count(db::Doc{{"name", "j"}})), 1);
    EXPECT_EQ(run(names.count(db::Doc{{"name", "k"}})), 0);
}

TEST_F(Catalogue, Facilities) {
    auto& s = *state_;
    records::Facility f;
    f.id = Uuid::new_v4();
    f.name = "Котельная";
    f.lat = 55.75;
    f.created_at = DateTime::parse("2026-03-01T00:00:00Z");
    f.updated_at = f.created_at;
    EXPECT_EQ(run(facilities::list(s.db, *s.bounds.answer_places, request_)).body, "[]");
    const auto created = run(facilities::create(s.db, actor_, f));
    EXPECT_EQ(created.status, 201u);
    // The comma in the searched text closes the number, so 55.75 followed by further digits would
    // not pass. The next check reads the value back from the database.
    EXPECT_NE(created.body.find("\"lat\":55.75,"), std::string::npos) << created.body;
    EXPECT_NE(run(facilities::get(s.db, f.id)).body.find("\"lat\":55.75,"), std::string::npos);
    // The unknown id is answered like a known one, and this call still adds an entry to the log
    // counted below.
    EXPECT_EQ(run(facilities::update(s.db, actor_, Uuid::new_v4(), f)).status, 200u);
    EXPECT_EQ(run(facilities::remove(s.db, actor_, f.id)).status, 204u);
    // A repeated removal answers the same 204 although nothing is left to remove; the difference
    // shows in the log alone.
    EXPECT_EQ(run(facilities::remove(s.db, actor_, f.id)).status, 204u);
    // The same facility twice, id included: the import counts both and refuses neither.
    const auto list = list_body<records::Facility>({f, f}, records::facility_to_json);
    EXPECT_EQ(run(facilities::import(s.db, CheckedList{list})).body, R"({"imported":2})");
    const auto log = entries();
    // One creation, one update and two removals; the import of two facilities adds no entry.
    ASSERT_EQ(log.size(), 4u);
    // The first removal still found the facility and logs its name. The second found none, so its
    // entry has no name, though the entity type is set.
    EXPECT_EQ(log[2].entity_name, "Котельная");
    EXPECT_EQ(log[3].entity_name, std::nullopt);
    EXPECT_EQ(log[3].entity_type, records::EntityType::Facility);
}

// Builds a form body with one part for each pair, in order. The text before the first delimiter
// has to be skipped by the parser, and every part carries the same path-like file name, on which
// no expected answer depends. The default boundary must stay the one that the spreadsheet test
// passes to the import.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts,
                      const std::string& boundary = "XyZ") {
    std::string body = "preamble\r\n";
    for (const auto& [name, data] : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"; filename=\"../../etc/passwd\"\r\nContent-Type: text/xml\r\n\r\n" + data + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

TEST_F(Catalogue, SpreadsheetImport) {
    auto& s = *state_;
    // Runs the import on a body given whole. `cut` marks the body as one that was stopped at the
    // size limit; the caller shortens the text itself. The request lives until `run` returns, so
    // the step may refer to it throughout.
    auto upload = [&](std::string body, bool cut = false) {
        auto r = testing::request_with_body(Method::post, std::move(body));
        r.body_too_large = cut;
        return run(devices::import_spreadsheet(s, actor_, r, "XyZ"));
    };
    const auto one = fixture("one_device.xml");
    // The part is found by its name and not by its place. The byte 0xFF in the last part is not
    // valid UTF-8, and the import succeeds all the same.
    const auto created = upload(multipart({{"upload", "x"}, {"file", one}, {"after", "\xFF"}}));
    EXPECT_EQ(created.status, 201u);
    EXPECT_EQ(created.body, R"({"imported":1,"skipped":0,"errors":[]})");
    const auto stored = run(db::find_all_devices(t_.db()));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "ВКТ-7 #12345");
    auto log = entries();
    // A spreadsheet import writes one entry for the whole file, under a fixed text in place of a
    // device id, unlike the JSON list import, which writes none.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].entity_id, "xls_import");
    EXPECT_EQ(log[0].entity_name, "Импорт XLS: 1 приборов");
    EXPECT_EQ(details(log[0]), R"({"imported":1,"skipped":0,"source":"Лискорд"})");

    const auto header_only = upload(multipart({{"file", fixture("header_only.xml")}}));
    // Nothing was created, so the status is 200 and not 201. This upload leaves no log entry
    // either, as the count at the end shows.
    EXPECT_EQ(header_only.status, 200u);
    EXPECT_EQ(header_only.body, R"({"imported":0,"skipped":0,"errors":[]})");
    // A part with the right content under another name does not count as the file.
    EXPECT_EQ(upload(multipart({{"upload", one}})).body, "Поле 'file' не найдено в multipart запросе");
    const auto bad = upload(multipart({{"file", fixture("hand_no_worksheet.xml")}}));
    EXPECT_EQ(bad.status, 422u);
    EXPECT_EQ(bad.body, "Worksheet не найден в файле");
    // XML that breaks off is answered with 422, like a well-formed file without a worksheet: the
    // form was readable, its content was not.
    EXPECT_EQ(upload(multipart({{"file", "<a>"}})).status, 422u);

    // Where a cut at the size limit falls picks the text.
    const auto body = multipart({{"upload", "x"}, {"file", one}, {"after", "y"}});
    const auto file_at = body.find(one);
    // The 26 bytes before the content are the Content-Type line and the blank line, so 40 bytes
    // back falls within the file name in the part's headers. The part has not begun to deliver
    // content, and the error is one of the form.
    const auto before = upload(body.substr(0, file_at - 40), true);
    EXPECT_EQ(before.status, 400u);
    EXPECT_TRUE(before.body.starts_with("Multipart ошибка: ")) << before.body;
    // A hundred bytes into the content the part is open, so the same cut is reported as a failure
    // to read the file.
    const auto inside = upload(body.substr(0, file_at + 100), true);
    EXPECT_EQ(inside.status, 400u);
    EXPECT_TRUE(inside.body.starts_with("Ошибка чтения файла: ")) << inside.body;
    // The delimiter after the content, "\r\n--XyZ\r\n", takes 9 bytes, so 20 bytes past the
    // content the file part is complete and the cut lies in the headers of the next one.
    EXPECT_EQ(upload(body.substr(0, file_at + one.size() + 20), true).status, 201u);  // later parts are never read
    EXPECT_TRUE(upload("garbage").body.starts_with("Multipart ошибка: "));
    // The two uploads answered with 201 wrote one entry each; the header-only file and the
    // failures wrote none.
    EXPECT_EQ(entries().size(), 2u);
}

// The media type and the parameter name are matched without regard to case, quotes are taken off
// with the spaces inside kept, and the boundary may stand among other parameters. Another
// multipart type, a missing boundary or an unclosed quote gives no value.
TEST(MultipartBoundary, ContentTypes) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;BOUNDARY=\"a b\""), "a b");
    EXPECT_EQ(multipart_boundary("multipart/form-data; charset=x; boundary=q; x=y"), "q");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=a"), std::nullopt);
    EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"abc"), std::nullopt);
}

// Each named model's line counts the stored devices of that model, enabled or not; a Custom type
// counts nowhere, whatever its text.
TEST_F(Catalogue, DriverCountsByType) {
    auto& s = *state_;
    const auto of_type = [](records::DeviceType type, bool enabled) {
        auto d = device("d");
        d.device_type = std::move(type);
        d.enabled = enabled;
        return d;
    };
    using T = records::DeviceType;
    // Seven devices: three Tv7 with one of them disabled, one disabled Km5, one Karat307, and two
    // custom ones whose texts equal the names of real models.
    run(db::insert_devices(t_.db(), {of_type(T::Tv7, true), of_type(T::Tv7, false), of_type(T::Tv7, true),
                                     of_type(T::Km5, false), of_type(T::Karat307, true),
                                     of_type(T::custom("tv7"), true), of_type(T::custom("km5"), false)}));
    const std::map<std::string, std::int64_t> expected{{"tv7", 3}, {"km5", 1}, {"karat307", 1}};
    std::map<std::string, std::int64_t> counts;
    const auto rows = json::parse_value(run(settings::list_drivers(s.db, *s.driver_enabled)).body);
    // Models without devices must still have their row, which the map below cannot show because it
    // leaves zero counts out.
    ASSERT_EQ(rows.as_array().size(), records::DeviceType::kNamedCount);
    for (const auto& row : rows.as_array()) {
        const auto count = row.find("device_count")->as_int64();
        if (count != 0) counts[row.find("device_type")->as_string()] = count;
    }
    EXPECT_EQ(counts, expected);
}

TEST_F(Catalogue, DriverList) {
    auto& s = *state_;
    run(db::insert_devices(t_.db(), {device("a"), device("b")}));
    auto custom = device("c");
    // The text equals a named model's, so a count made by text alone would give three in the vkt7
    // row instead of two.
    custom.device_type = records::DeviceType::custom("vkt7");
    run(db::insert_device(t_.db(), custom));
    const auto listed = run(settings::list_drivers(s.db, *s.driver_enabled));
    const auto rows = json::parse_value(listed.body);
    ASSERT_EQ(rows.as_array().size(), 16u);
    // The order of the rows is part of the answer. With vkt7 at index 8 and km5 at index 10, the
    // tests that pick a row by number depend on it.
    const char* order[] = {"karat307",      "sks3",          "vzlet_tsrv03x", "vzlet_tsrv024",
                           "vzlet_tsrv026", "vzlet_tsrv042", "vzlet_tsrv043", "aswega",
                           "vkt7",          "ergomera125",   "km5",           "magika",
                           "spt941",        "tv7",           "uvr_t_m2",      "murvo_automatic"};
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(rows.as_array()[i].find("device_type")->as_string(), order[i]);
        // No switch has been set in this test, so a driver without an entry counts as enabled.
        EXPECT_TRUE(rows.as_array()[i].find("enabled")->as_bool());
    }
    EXPECT_EQ(rows.as_array()[8].find("device_count")->as_int64(), 2);  // the custom "vkt7" counts nowhere
    const auto first = rows.as_array()[0].as_object();
    // Members are checked by position too: the second is the display name and the third a list.
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[1].first, "display_name");
    EXPECT_TRUE(first[2].second.is_array());
}

TEST_F(Catalogue, DriverSwitchInMemoryAndInTheFile) {
    auto& s = *state_;
    log::testing::LogCapture capture("zav_server::api::settings");
    EXPECT_EQ(run(settings::set_driver_enabled(file(), *s.driver_enabled, "km5", false)).status, 200u);
    // The name is taken as it is written: "KM5" is accepted although no row bears it, and becomes
    // an entry of its own beside "km5".
    EXPECT_EQ(run(settings::set_driver_enabled(file(), *s.driver_enabled, "KM5", false)).status, 200u);
    auto rows = json::parse_value(run(settings::list_drivers(s.db, *s.driver_enabled)).body);
    // Row 10 is km5, as the order in the DriverList test shows.
    EXPECT_FALSE(rows.as_array()[10].find("enabled")->as_bool());
    EXPECT_EQ(config::ServerConfig::load_from(s.config_path).driver_enabled,
              (config::DriverSwitches{{"KM5", false}, {"km5", false}}));
    // Switching a driver on removes its entry from the file instead of storing true, while "KM5"
    // stays, being another key.
    EXPECT_EQ(run(settings::set_driver_enabled(file(), *s.driver_enabled, "km5", true)).status, 200u);
    EXPECT_EQ(config::ServerConfig::load_from(s.config_path).driver_enabled, (config::DriverSwitches{{"KM5", false}}));
    rows = json::parse_value(run(settings::list_drivers(s.db, *s.driver_enabled)).body);
    EXPECT_TRUE(rows.as_array()[10].find("enabled")->as_bool());
    // The first captured line belongs to the first call, so the later switches do not affect it.
    EXPECT_EQ(capture.lines("INFO").front(), "Драйвер km5 enabled=false");
}

TEST_F(Catalogue, PollAndLinkSettingsSaveToTheStartFile) {
    auto& s = *state_;
    log::testing::LogCapture capture("zav_server::api::settings");
    config::PollConfig poll;
    poll.read_retries = 9;
    const auto answered = run(settings::update_poll_config(file(), *s.poll_config, poll));
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(answered.body, config::to_json(poll));
    EXPECT_EQ(run(settings::get_poll_config(*s.poll_config)).body, config::to_json(poll));
    // Read back from disk, so this checks what was saved and not the copy in memory that the line
    // above answers from.
    EXPECT_EQ(config::ServerConfig::load_from(s.config_path).poll, poll);
    EXPECT_EQ(capture.lines("INFO").front(), "Настройки опроса обновлены: " + config::debug_text(poll));
    config::MurvoDriverConfig link;
    link.enabled = true;
    EXPECT_EQ(run(settings::update_murvo_config(file(), *s.murvo_config, link)).status, 200u);
    EXPECT_EQ(run(settings::get_murvo_config(*s.murvo_config)).body, config::to_json(link));
    // This local hides the fixture's file() for the rest of the test, so further calls to it must
    // come before this line.
    const auto file = config::ServerConfig::load_from(s.config_path);
    EXPECT_EQ(file.murvo_driver, link);
    // Saving the link settings must keep the poll settings saved before them: both live in one
    // file, and each save changes its own part.
    EXPECT_EQ(file.poll, poll);
}

TEST_F(Catalogue, AnUnreadableFileIsLeftByteForByte) {
    auto& s = *state_;
    const std::string broken = "{ \"poll\": oops";
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before any step reads it.
    std::ofstream(s.config_path) << broken;
    config::PollConfig poll;
    poll.read_retries = 1;
    const auto answered = run(settings::update_poll_config(file(), *s.poll_config, poll));
    EXPECT_EQ(answered.status, 500u);
    // The failure answers differ: the poll step sends an empty body, the link step below a text.
    // Both are checked as they stand.
    EXPECT_TRUE(answered.body.empty());
    EXPECT_EQ(run(settings::get_poll_config(*s.poll_config)).body, config::to_json(poll));  // in force in memory
    const auto link = run(settings::update_murvo_config(file(), *s.murvo_config, config::MurvoDriverConfig{}));
    EXPECT_EQ(link.status, 500u);
    EXPECT_FALSE(link.body.empty());
    EXPECT_EQ(run(settings::set_driver_enabled(file(), *s.driver_enabled, "km5", false)).status, 500u);
    // Three saves were tried and all failed; the text on disk must be exactly what was there
    // before them.
    EXPECT_EQ(read_file(s.config_path), broken);
}

// Sixteen saves, two for each of eight drivers, compete for one file. A save that wrote back an
// outdated copy would drop a switch that another had just stored.
TEST_F(Catalogue, ConcurrentChangesAllReachTheFile) {
    auto& s = *state_;
    boost::asio::io_context io;
    const std::vector<std::string> types{"karat307", "sks3", "aswega", "vkt7", "km5", "tv7", "magika", "spt941"};
    for (const auto& type : types) {
        // Spawning only queues the work; it starts when the threads call run(). Results and
        // exceptions are dropped here, so a failed save shows in the checks of the file.
        boost::asio::co_spawn(io, settings::set_driver_enabled(file(), *s.driver_enabled, type, false),
                              [](std::exception_ptr, Response) {});
        config::PollConfig poll;
        // The length of the name varies the value, for example 8 for "karat307" and 3 for "km5",
        // so that the poll settings of different calls can be told apart.
        poll.read_retries = static_cast<std::uint32_t>(type.size());
        boost::asio::co_spawn(io, settings::update_poll_config(file(), *s.poll_config, poll),
                              [](std::exception_ptr, Response) {});
    }
    std::vector<std::thread> threads;
    // The threads start after everything is queued, because run() returns once no work is left.
    // All are joined before the file is read.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
    const auto file = config::ServerConfig::load_from(s.config_path);
    EXPECT_EQ(file.driver_enabled.size(), types.size());
    // Which poll change comes last is not fixed, so no number is expected; the file and the memory
    // must agree on the same one.
    EXPECT_EQ(config::to_json(file.poll), run(settings::get_poll_config(*s.poll_config)).body);
}

// The upload served over HTTP with the route's 16 MiB limit (the request guard stands in
// front of it in the route table; here the step is mounted alone), driven by curl.
class UploadOverHttp : public Catalogue {
protected:
    // The base goes first, because the router is made from the state it builds.
    void SetUp() override {
        Catalogue::SetUp();
        router_ = std::make_shared<Router>(*state_);
        router_->post("/api/devices/import-xls",
                      [](server::AppState& s, Request& r) -> boost::asio::awaitable<Response> {
                          // Handled before the import, which needs a boundary: a request without
                          // one gets a 400 here. The value stays in this coroutine's frame until
                          // the awaited import has ended.
                          auto boundary = multipart_boundary(r.header("Content-Type").value_or(""));
                          if (!boundary) co_return Response::text(400, "not multipart");
                          auto task = devices::import_spreadsheet(s, Actor{"u", "тест"}, r, *boundary);
                          co_return co_await std::move(task);
                      },
                      {.body_limit = import_body_limit, .oversize_to_handler = true});
        server_.emplace(router_);
    }
    void TearDown() override {
        // The server stops before the base removes the directory, so no request is being served
        // while the files go.
        server_.reset();
        Catalogue::TearDown();
    }

    // curl's status line and body for a multipart POST of these -F fields.
    std::string curl(const std::string& fields, const std::string& extra = "") {
        // The -w option adds a line break and the status after the body, which is why the expected
        // texts end in "\n201" or "\n400". The fields go into a shell command as they are, so
        // callers quote them.
        return zav::shell::run_command("curl -sS -o - -w '\\n%{http_code}' " + extra + " " + fields + " " +
                                       server_->url("/api/devices/import-xls"))
            .output;
    }
    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // The stream closes at the end of the statement, so curl finds the complete file.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    std::shared_ptr<Router> router_;
    std::optional<testing::LoopbackServer> server_;
};

TEST_F(UploadOverHttp, CurlUploadsAndWhereTheLimitFalls) {
    const auto one = write("one.xml", fixture("one_device.xml"));
    EXPECT_EQ(curl("-F 'upload=@" + one + "' -F 'file=@" + one + ";filename=../x'"),
              "{\"imported\":1,\"skipped\":0,\"errors\":[]}\n201");
    EXPECT_EQ(curl("-F 'upload=@" + one + "'"), "Поле 'file' не найдено в multipart запросе\n400");

    // The file part alone is just under the limit: read (with Expect: 100-continue).
    const std::string head = fixture("header_only.xml");
    // Spaces after the closing tag leave the XML valid and bring the file to exactly `total`
    // bytes. `total` must not be below the size of `head`, since the subtraction is unsigned.
    const auto padded = [&](std::size_t total) { return head + std::string(total - head.size(), ' '); };
    // The 400 bytes left over are for the delimiters and part headers, which count towards the
    // limit of the whole body.
    const auto fits = write("fits.xml", padded(import_body_limit - 400));
    EXPECT_EQ(curl("-F 'file=@" + fits + "'", "-H 'Expect: 100-continue'"),
              "{\"imported\":0,\"skipped\":0,\"errors\":[]}\n200");
    // The limit falls inside the file part.
    const auto big = write("big.xml", padded(import_body_limit + 10));
    const auto inside = curl("-F 'file=@" + big + "'");
    EXPECT_TRUE(inside.starts_with("Ошибка чтения файла: ") && inside.ends_with("\n400")) << inside;
    // The limit falls in a part before the file part.
    const auto before = curl("-F 'upload=@" + big + "' -F 'file=@" + one + "'");
    EXPECT_TRUE(before.starts_with("Multipart ошибка: ") && before.ends_with("\n400")) << before;
    // The file part ends before the limit: later parts are never read.
    const auto after = curl("-F 'file=@" + one + "' -F 'rest=@" + big + "'");
    EXPECT_EQ(after, "{\"imported\":1,\"skipped\":0,\"errors\":[]}\n201");
    // The first upload and the last stored one device each; the header-only file and the failed
    // uploads added none.
    EXPECT_EQ(run(db::find_all_devices(t_.db())).size(), 2u);
}

}  // namespace
}  // namespace zav::api
