// The spreadsheet import over the route against the test database: large files stored a batch
// at a time with the answer of a file that fits, one import at a time, the count of devices
// stored and the row refused when the database refuses a device part-way (in the answer and
// the audit entry), a device too large for the database refused at once, an import that
// outlasts the database deadline while the database keeps answering its batches, and one that
// outlasts a frozen or stopped database under the retry of the reading inserts, each device
// stored once, or says exactly what landed when it is given up.
// The spreadsheets are generated here.

#include "api/test_support.hpp"
#include "db/records.hpp"
#include "db/test_wire_proxy.hpp"
#include "log/log_capture.hpp"
#include "xls_import/store.hpp"
#include "xls_import/xls_import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zav::xls_import {
namespace {

using namespace std::chrono_literals;
using api::Method;
using api::Response;

std::string cell(std::string_view text) {
    return "<Cell><Data ss:Type=\"String\">" + std::string(text) + "</Data></Cell>";
}

// A sheet of `rows` devices "<model> #<prefix><i>", with an address, a port and a note on
// some of them, and (with `empty_rows`) an empty row now and then (a device "Unknown #?").
std::string generated_sheet(std::size_t rows, std::string_view prefix, std::string_view tail = {},
                            bool empty_rows = true) {
    std::string out = R"(<?xml version="1.0"?>)"
                      "\n"
                      R"(<Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet"><ss:Worksheet><Table>)";
    out += "<Row>" + cell("Наименование") + cell("№ прибора") + cell("Адрес") + cell("Порт") + cell("Примечание") +
           "</Row>\n";
    const char* models[] = {"ВКТ-7", "ТВ7", "КМ-5", "Магика"};
    for (std::size_t i = 0; i < rows; ++i) {
        if (empty_rows && i % 97 == 96) {
            out += "<Row></Row>\n";
            continue;
        }
        out += "<Row>" + cell(models[i % 4]) + cell(std::string(prefix) + std::to_string(i));
        if (i % 3 == 0) out += cell("ул. Мира " + std::to_string(i)) + cell(std::to_string(4000 + i % 100));
        if (i % 5 == 0) out += "<Cell ss:Index=\"5\"><Data>примечание " + std::to_string(i) + "</Data></Cell>";
        out += "</Row>\n";
    }
    return out + "</Table></ss:Worksheet></Workbook>" + std::string(tail);
}

std::string multipart_file(const std::string& file) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"devices.xml\"\r\n"
           "Content-Type: text/xml\r\n\r\n" +
           file + "\r\n--XyZ--\r\n";
}

// Stored devices without their ids and time stamps, sorted: what two imports of one file share.
std::vector<std::string> device_texts(const std::vector<records::Device>& devices) {
    std::vector<std::string> out;
    for (auto d : devices) {
        d.id = Uuid();
        d.created_at = DateTime();
        d.updated_at = DateTime();
        std::string text;
        records::device_to_json(d, text);
        out.push_back(std::move(text));
    }
    std::sort(out.begin(), out.end());
    return out;
}

Response upload(api::testing::ApiHarness& api, const std::string& token, const std::string& file) {
    return api.call(Method::post, "/api/devices/import-xls", token, multipart_file(file),
                    {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
}

std::int64_t stored_count(api::testing::ApiHarness& api) { return api.run(api.db().devices_collection().count({})); }

std::string details_text(const records::EventLog& entry) {
    std::string out;
    json::Writer w(out);
    if (entry.details) w.value(*entry.details);
    return out;
}

class SpreadsheetStore : public ::testing::Test {
protected:
    Response upload(const std::string& file) { return xls_import::upload(api_, admin_, file); }
    std::vector<records::Device> stored() { return api_.run(db::find_all_devices(api_.db())); }
    std::int64_t stored_count() { return xls_import::stored_count(api_); }

    api::testing::ApiHarness api_{"xlsstore"};
    std::string admin_ = api_.admin_token();
};

// Several batches (the last one partly filled): the answer, the devices and the audit entry
// are those of the conversion of the whole file; a fault at the end stores nothing.
TEST_F(SpreadsheetStore, ALargeFileIsStoredAsTheWholeConversionGivesIt) {
    const auto file = generated_sheet(2'345, "n");
    const auto reply = upload(file);
    EXPECT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.body, R"({"imported":2345,"skipped":0,"errors":[]})");
    EXPECT_EQ(device_texts(stored()), device_texts(import_xls(file).devices));
    const auto log = api_.event_logs();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].entity_name, "Импорт XLS: 2345 приборов");
    EXPECT_EQ(details_text(log[0]), R"({"imported":2345,"skipped":0,"source":"Лискорд"})");

    const auto broken = upload(generated_sheet(2'345, "b", "<"));
    EXPECT_EQ(broken.status, 422u);
    EXPECT_TRUE(broken.body.starts_with("Ошибка парсинга XML: ")) << broken.body;
    EXPECT_EQ(stored_count(), 2345) << "a file refused at its end stores nothing";
    EXPECT_EQ(api_.event_logs().size(), 1u);
}

// Two imports sent at once both land, one after the other: every device of one was made
// before any device of the other. One that cannot get its turn within the patience is
// refused with 503 and a time to retry, and stores nothing.
TEST_F(SpreadsheetStore, ImportsRunOneAtATime) {
    const auto first = generated_sheet(3'000, "a");
    const auto second = generated_sheet(3'000, "b");
    Response replies[2];
    {
        std::jthread a([&] { replies[0] = upload(first); });
        std::jthread b([&] { replies[1] = upload(second); });
    }
    EXPECT_EQ(replies[0].status, 201u) << replies[0].body;
    EXPECT_EQ(replies[1].status, 201u) << replies[1].body;
    DateTime first_of[2] = {DateTime::parse("9999-01-01T00:00:00Z"), DateTime::parse("9999-01-01T00:00:00Z")};
    DateTime last_of[2] = {DateTime::parse("1970-01-01T00:00:00Z"), DateTime::parse("1970-01-01T00:00:00Z")};
    std::size_t count[2] = {0, 0};
    for (const auto& d : stored()) {
        const auto& number = d.serial_number ? *d.serial_number : std::string("?");
        if (number == "?") continue;  // the empty rows of both
        const int which = number.front() == 'a' ? 0 : 1;
        ++count[which];
        first_of[which] = std::min(first_of[which], d.created_at);
        last_of[which] = std::max(last_of[which], d.created_at);
    }
    EXPECT_EQ(count[0], count[1]);
    EXPECT_GT(count[0], 2900u);
    EXPECT_TRUE(last_of[0] <= first_of[1] || last_of[1] <= first_of[0])
        << "the two imports ran at once: " << first_of[0].to_rfc3339() << ".." << last_of[0].to_rfc3339() << " and "
        << first_of[1].to_rfc3339() << ".." << last_of[1].to_rfc3339();

    const auto patience = import_turn_patience();
    set_import_turn_patience(200ms);
    struct Restore {
        std::chrono::milliseconds patience;
        ~Restore() { set_import_turn_patience(patience); }
    } restore{patience};
    auto turn = api_.run(take_import_turn());
    ASSERT_TRUE(turn.has_value());
    const auto busy = upload(generated_sheet(10, "c"));
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, "Импорт приборов уже выполняется, повторите запрос позже");
    EXPECT_EQ(busy.header("Retry-After"), std::optional<std::string_view>("1"));
    turn.reset();
    EXPECT_EQ(stored_count(), 6000);
    EXPECT_EQ(upload(generated_sheet(10, "c")).status, 201u) << "the turn is free again";
}

// The database refuses a device in the middle of the second batch (a unique index on the
// name, set up here): the devices before it stay, and the answer, the audit entry and the
// log say how many they are.
TEST_F(SpreadsheetStore, AFailurePartWayTellsHowManyWereStored) {
    api_.run(api_.db().devices_collection().create_index(
        db::IndexSpec{db::Doc{{"name", 1}}, "name_unique_for_the_test", true}));
    auto file = generated_sheet(2'500, "u", {}, false);
    // Data row 1,701 repeats the name of data row 2 ("u1"): 1,700 devices come before it.
    const auto repeated = "<Row>" + cell("ТВ7") + cell("u1") + "</Row>";
    std::size_t at = file.find("<Row>", 0);
    for (int i = 0; i <= 1700; ++i) at = file.find("<Row>", at + 1);
    const auto end = file.find("</Row>", at) + 6;
    file.replace(at, end - at, repeated);

    zav::log::testing::LogCapture captured("zav_server::xls_import");
    const auto reply = upload(file);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_TRUE(reply.body.starts_with("Прибор не сохранён (строка 1702): ")) << reply.body;
    EXPECT_TRUE(reply.body.ends_with("\nИмпорт прерван: сохранено приборов 1700 из 2500")) << reply.body;
    EXPECT_EQ(stored_count(), 1700);
    const auto log = api_.event_logs();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].entity_name, "Импорт XLS: 1700 приборов");
    const auto details = details_text(log[0]);
    EXPECT_TRUE(details.starts_with(R"({"imported":1700,"skipped":0,"source":"Лискорд","rows":2500,"error":")"))
        << details;
    ASSERT_EQ(captured.lines("ERROR").size(), 1u);
    EXPECT_TRUE(captured.lines("ERROR")[0].starts_with("Импорт XLS прерван: сохранено приборов 1700 из 2500: "));
}

// A device whose document is larger than a database document may be (two notes of 9 MiB go
// into its metadata: 18.9 MB) is refused by the driver before it
// sends anything, and every try would be refused alike: the import ends at once, without a
// second try, with the devices of the rows before it stored and the refused row named in
// the answer, the audit entry and the log. With nothing stored there is no audit entry.
TEST_F(SpreadsheetStore, ADeviceTooLargeForTheDatabaseEndsTheImportAtOnceNamingItsRow) {
    for (const std::size_t large_at : {std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(large_at);
        api_.run(api_.db().devices_collection().delete_many({}));
        api_.run(api_.db().collection("event_logs").delete_many({}));
        std::string file = R"(<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)"
                           R"(<ss:Worksheet><Table><Row>)" +
                           cell("Наименование") + cell("№ прибора") + cell("Примечание") + cell("Тех. примечание") +
                           "</Row>";
        for (std::size_t i = 0; i < 3; ++i) {
            file += "<Row>" + cell("ТВ7") + cell("a" + std::to_string(i));
            if (i == large_at) file += cell(std::string(9 << 20, '7')) + cell(std::string(9 << 20, '8'));
            file += "</Row>";
        }
        file += "</Table></ss:Worksheet></Workbook>";
        const auto row = std::to_string(large_at + 2);  // the heading is row 1

        zav::log::testing::LogCapture captured("zav_server::xls_import");
        const auto reply = upload(file);
        EXPECT_EQ(reply.status, 500u);
        EXPECT_TRUE(reply.body.starts_with("Прибор не сохранён (строка " + row + "): ")) << reply.body.substr(0, 300);
        EXPECT_TRUE(reply.body.ends_with(fmt::format("\nИмпорт прерван: сохранено приборов {} из 3", large_at)))
            << reply.body.substr(0, 300);
        EXPECT_TRUE(captured.lines("WARN").empty()) << captured.lines("WARN")[0].substr(0, 300);
        const auto devices = stored();
        ASSERT_EQ(devices.size(), large_at);
        if (large_at == 1) {
            EXPECT_EQ(devices[0].name, "ТВ7 #a0");
        }
        const auto log = api_.event_logs();
        ASSERT_EQ(log.size(), large_at);
        if (large_at == 1) {
            EXPECT_EQ(log[0].entity_name, "Импорт XLS: 1 приборов");
            EXPECT_TRUE(details_text(log[0]).starts_with(
                R"({"imported":1,"skipped":0,"source":"Лискорд","rows":3,"error":"Прибор не сохранён (строка 3): )"))
                << details_text(log[0]);
        }
        ASSERT_EQ(captured.lines("ERROR").size(), 1u);
        EXPECT_TRUE(captured.lines("ERROR")[0].starts_with(
            fmt::format("Импорт XLS прерван: сохранено приборов {} из 3: Прибор не сохранён (строка {}): ", large_at,
                        row)))
            << captured.lines("ERROR")[0];
    }
}

// The database answers as a replica set does during a failover or an election, or a server
// while it shuts down (a MongoDB-wire proxy in front of the test server gives the answers),
// once and twice in a row: the devices' insert of an import of three rows, and its audit
// entry. Each is tried again under the retry, and the import lands whole, each device once;
// where the answer is a write concern's error, the write is also applied before it is
// answered, and the next try's duplicates of its own earlier one count as stored.
TEST(SpreadsheetStorePassing, AnImportOutlastsPassingAnswersAndStoresEachDeviceOnce) {
    db::testing::WireProxy proxy(db::testing::test_server_uri());
    api::testing::ApiHarness api("xlspass", proxy.uri());
    const auto admin = api.admin_token();
    int n = 0;
    for (const auto& answer : db::testing::passing_answers()) {
        const bool write_concern = answer.reply.find("writeConcernError") != std::string::npos;
        for (const bool applied : {false, true}) {
            if (applied && !write_concern) continue;
            for (const int times : {1, 2}) {
                SCOPED_TRACE(fmt::format("{} {} time(s){}", answer.name, times, applied ? ", applied" : ""));
                api.run(api.db().devices_collection().delete_many({}));
                api.run(api.db().collection("event_logs").delete_many({}));
                const auto file = generated_sheet(3, "p" + std::to_string(n++) + "_", {}, false);
                proxy.clear();
                const auto given = proxy.given();
                proxy.answer({answer.reply, times, "insert", "devices", applied});
                proxy.answer({answer.reply, times, "insert", "event_logs", applied});
                zav::log::testing::LogCapture captured("zav_server::xls_import");
                const auto reply = upload(api, admin, file);
                EXPECT_EQ(reply.status, 201u) << reply.body;
                EXPECT_EQ(reply.body, R"({"imported":3,"skipped":0,"errors":[]})");
                EXPECT_EQ(proxy.given(), given + 2 * times) << "the answers were not all given";
                const auto devices = api.run(db::find_all_devices(api.db()));
                EXPECT_EQ(devices.size(), 3u);
                EXPECT_EQ(device_texts(devices), device_texts(import_xls(file).devices));
                const auto log = api.event_logs();
                ASSERT_EQ(log.size(), 1u);
                EXPECT_EQ(log[0].entity_name, "Импорт XLS: 3 приборов");
                EXPECT_EQ(details_text(log[0]), R"({"imported":3,"skipped":0,"source":"Лискорд"})");
                EXPECT_EQ(captured.lines("WARN").size(), static_cast<std::size_t>(2 * times));
                EXPECT_TRUE(captured.lines("ERROR").empty()) << captured.lines("ERROR")[0];
            }
        }
    }
}

// A device too large for the database makes the driver refuse the whole batch, and the
// devices are stored one at a time: those answers too are tried again, a write concern's
// error after the write applied among them, and the count of what was stored stays exact.
TEST(SpreadsheetStorePassing, TheOneAtATimeStoreOutlastsPassingAnswersAndCountsExactly) {
    db::testing::WireProxy proxy(db::testing::test_server_uri());
    api::testing::ApiHarness api("xlspass1", proxy.uri());
    const auto admin = api.admin_token();
    for (const auto& answer : db::testing::passing_answers()) {
        const std::string_view name = answer.name;
        if (name != "ShutdownInProgress" && name != "WriteConcernFailed") continue;
        for (const bool applied : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", name, applied ? ", applied" : ""));
            api.run(api.db().devices_collection().delete_many({}));
            api.run(api.db().collection("event_logs").delete_many({}));
            std::string file =
                R"(<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)"
                R"(<ss:Worksheet><Table><Row>)" +
                cell("Наименование") + cell("№ прибора") + cell("Примечание") + cell("Тех. примечание") + "</Row>";
            for (const auto* number : {"a0", "a1", "a2"}) {
                file += "<Row>" + cell("ТВ7") + cell(number);
                if (number == std::string_view("a2"))
                    file += cell(std::string(9 << 20, '7')) + cell(std::string(9 << 20, '8'));
                file += "</Row>";
            }
            file += "</Table></ss:Worksheet></Workbook>";
            proxy.clear();
            const auto given = proxy.given();
            proxy.answer({answer.reply, 2, "insert", "devices", applied});
            const auto reply = upload(api, admin, file);
            EXPECT_EQ(reply.status, 500u);
            EXPECT_TRUE(reply.body.starts_with("Прибор не сохранён (строка 4): ")) << reply.body.substr(0, 300);
            EXPECT_TRUE(reply.body.ends_with("\nИмпорт прерван: сохранено приборов 2 из 3"))
                << reply.body.substr(0, 300);
            EXPECT_EQ(proxy.given(), given + 2);
            const auto devices = api.run(db::find_all_devices(api.db()));
            ASSERT_EQ(devices.size(), 2u);
            EXPECT_NE(devices[0].name, devices[1].name);
            const auto log = api.event_logs();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].entity_name, "Импорт XLS: 2 приборов");
        }
    }
}

// Over a test server of the test's own, which it freezes and stops (kept in a file where
// what was stored before a stop must outlive it).
class SpreadsheetStoreOwnServer : public ::testing::Test {
protected:
    using Storage = db::testing::OwnTestServer::Storage;
    explicit SpreadsheetStoreOwnServer(Storage storage = Storage::memory)
        : server_(storage), api_("xlsown", server_.uri()) {}

    // Starts the upload of `file` on a thread of its own; waits until `rows` devices are stored.
    void start_import(const std::string& file, std::int64_t rows) {
        importing_ = std::jthread([this, &file] {
            reply_ = upload(api_, admin_, file);
            done_ = true;
        });
        while (!done_ && stored_count(api_) < rows) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(done_) << "the import ended before the test could hold the database: " << reply_.status;
    }
    Response finish_import() {
        importing_.join();
        return reply_;
    }
    // Waits until the import's log has a failed try of `what` (a WARN line starting with it):
    // the database has not answered it. At most a few minutes, so that a fault fails the test.
    void await_failed_try(const zav::log::testing::LogCapture& log, std::string_view what) {
        const auto give_up = std::chrono::steady_clock::now() + 5min;
        const auto seen = [&] {
            for (const auto& line : log.lines("WARN")) {
                if (line.starts_with(what)) return true;
            }
            return false;
        };
        while (!seen() && !done_ && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(seen()) << "no failed try of " << what << "; the import ended: " << done_;
    }
    // Imports 20,000 devices; after the first batch the database is paused by `pause`, and
    // resumed by `resume` once a batch has failed a try. The import lands whole: the devices
    // stored are those the file gives, each once, and the answer and the audit entry say so.
    void expect_import_outlasts(const std::function<void()>& pause, const std::function<void()>& resume) {
        const std::size_t rows = 20'000;
        const auto file = generated_sheet(rows, "p");
        zav::log::testing::LogCapture log("zav_server::xls_import");
        start_import(file, 1000);
        pause();
        await_failed_try(log, "Импорт XLS: сохранение приборов: попытка 1 из 7 не удалась");
        resume();
        const auto reply = finish_import();
        EXPECT_EQ(reply.status, 201u) << reply.body;
        EXPECT_EQ(reply.body, R"({"imported":20000,"skipped":0,"errors":[]})");
        EXPECT_TRUE(log.lines("ERROR").empty()) << log.lines("ERROR")[0];
        const auto devices = api_.run(db::find_all_devices(api_.db()));
        EXPECT_EQ(devices.size(), rows);
        std::vector<std::string> ids;
        for (const auto& d : devices) ids.push_back(d.id.to_string());
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a device stored twice";
        EXPECT_EQ(device_texts(devices), device_texts(import_xls(file).devices));
        const auto entries = api_.event_logs();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].entity_name, "Импорт XLS: 20000 приборов");
        EXPECT_EQ(details_text(entries[0]), R"({"imported":20000,"skipped":0,"source":"Лискорд"})");
    }

    db::testing::OwnTestServer server_;
    api::testing::ApiHarness api_;
    std::string admin_ = api_.admin_token();
    std::jthread importing_;
    Response reply_;
    std::atomic<bool> done_{false};
};

class SpreadsheetStoreKeptServer : public SpreadsheetStoreOwnServer {
protected:
    SpreadsheetStoreKeptServer() : SpreadsheetStoreOwnServer(Storage::file) {}
};

// A number in a reply "…\nИмпорт прерван: сохранено приборов <prefix>N из <rows>"; -1 when the
// reply does not end so.
std::int64_t stored_in_reply(const std::string& body, std::string_view prefix, std::size_t rows) {
    const std::string head = "\nИмпорт прерван: сохранено приборов " + std::string(prefix);
    const std::string tail = " из " + std::to_string(rows);
    const auto at = body.find(head);
    if (at == std::string::npos || !body.ends_with(tail)) return -1;
    const auto number = body.substr(at + head.size(), body.size() - tail.size() - at - head.size());
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoll(number);
}

// The database freezes after the first batch for longer than the operation deadline: the
// batch it did not answer is sent again once it answers, the devices the unanswered try
// stored count as stored, and the import lands whole, each device once.
TEST_F(SpreadsheetStoreOwnServer, AnImportOutlastsAFreezeLongerThanTheDeadline) {
    expect_import_outlasts([&] { server_.freeze(); }, [&] { server_.thaw(); });
}

// The audit entry goes under the same retry: written while the database is frozen for
// longer than the deadline, it is stored once the database answers, once only.
TEST_F(SpreadsheetStoreOwnServer, TheAuditEntryOutlastsAFreezeAndIsStoredOnce) {
    records::EventLog entry;
    entry.id = Uuid::new_v4();
    entry.user_id = "u1";
    entry.username = "admin";
    entry.entity_id = "xls_import";
    entry.entity_name = "Импорт XLS: 3 приборов";
    entry.timestamp = DateTime::parse("2026-03-07T10:00:00Z");
    zav::log::testing::LogCapture log("zav_server::xls_import");
    api_.event_logs();  // connected before the freeze
    server_.freeze();
    std::optional<std::string> failure = "not run";
    importing_ = std::jthread([&] {
        failure = api_.run(store_import_entry(api_.db(), entry));
        done_ = true;
    });
    await_failed_try(log, "Импорт XLS: запись журнала событий: попытка 1 из 7 не удалась");
    server_.thaw();
    importing_.join();
    EXPECT_EQ(failure, std::nullopt);
    const auto entries = api_.event_logs();
    ASSERT_EQ(entries.size(), 1u) << "the entry stored more than once, or not at all";
    EXPECT_TRUE(entries[0] == entry);
}

// The database stops after the first batch and starts again (with what it held) while the
// import still tries: the import lands whole.
TEST_F(SpreadsheetStoreKeptServer, AnImportOutlastsAStopWithinTheRetryPolicy) {
    expect_import_outlasts([&] { server_.stop(); }, [&] { server_.restart(); });
}

// The database stays away for longer than the (shortened) policy: the batch is given up, and
// once the database answers again, the count of what landed is exact, in the answer and in
// the audit entry, and matches what is stored.
TEST_F(SpreadsheetStoreKeptServer, AnImportGivenUpSaysExactlyWhatLandedOnceTheDatabaseAnswers) {
    api_.state().import_write_retry = {3, 50ms};
    const auto file = generated_sheet(20'000, "x");
    zav::log::testing::LogCapture log("zav_server::xls_import");
    start_import(file, 1000);
    server_.stop();
    await_failed_try(log, "Импорт XLS: подсчёт сохранённых приборов: попытка 1 из 3 не удалась");
    server_.restart();
    const auto reply = finish_import();
    EXPECT_EQ(reply.status, 500u);
    const auto stored = stored_in_reply(reply.body, "", 20'000);
    ASSERT_GE(stored, 1000) << reply.body;
    EXPECT_EQ(stored, stored_count(api_)) << reply.body;
    const auto entries = api_.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entity_name, fmt::format("Импорт XLS: {} приборов", stored));
    const auto details = details_text(entries[0]);
    EXPECT_TRUE(details.starts_with(
        fmt::format(R"({{"imported":{},"skipped":0,"source":"Лискорд","rows":20000,"error":")", stored)))
        << details;
    const auto errors = log.lines("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(fmt::format("Импорт XLS прерван: сохранено приборов {} из 20000: ", stored)))
        << errors[0];
}

// The database never answers again within the policy (here one try): the answer can only say
// how many devices the database acknowledged, as a lower bound, and nothing hangs.
TEST_F(SpreadsheetStoreOwnServer, ADatabaseThatNeverAnswersAgainLeavesALowerBound) {
    api_.state().import_write_retry = {1, 50ms};
    const auto file = generated_sheet(60'000, "s");
    start_import(file, 2000);
    const auto seen = stored_count(api_);
    server_.freeze();  // the import waits here, then finds the database gone
    server_.stop();
    const auto reply = finish_import();
    EXPECT_EQ(reply.status, 500u);
    const auto acknowledged = stored_in_reply(reply.body, "не менее ", 60'000);
    ASSERT_GE(acknowledged, 0) << reply.body;
    EXPECT_GE(acknowledged, seen);
    EXPECT_LT(acknowledged, 60000);
    EXPECT_EQ(acknowledged % 1000, 0) << "whole batches";
    server_.restart();
}

// The import outlasts the database deadline: twice the database answers nothing for 6 s (less
// than the deadline) and then answers again. Every batch the database answers starts the
// deadline anew, so the import lands whole and is answered 201.
TEST_F(SpreadsheetStoreOwnServer, AnImportLongerThanTheDeadlineLandsWhileTheDatabaseAnswersItsBatches) {
    const auto file = generated_sheet(30'000, "p");
    const auto started = std::chrono::steady_clock::now();
    start_import(file, 1000);
    for (int pause = 0; pause < 2; ++pause) {
        server_.freeze();
        std::this_thread::sleep_for(6s);
        server_.thaw();
        // Until the database has answered at least one more batch.
        const auto before = stored_count(api_);
        while (!done_ && stored_count(api_) < before + 1000) std::this_thread::sleep_for(10ms);
    }
    const auto reply = finish_import();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_GT(took, db::limits::operation_deadline) << "the import was shorter than the deadline: nothing was shown";
    EXPECT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.body, R"({"imported":30000,"skipped":0,"errors":[]})");
    EXPECT_EQ(stored_count(api_), 30000);
}

}  // namespace
}  // namespace zav::xls_import
