/*
 * Runs the event handling against a real test database and checks what it stores, announces, sends
 * and logs. Most cases go in as JSON text, which is decoded and handled to the end, after which
 * the live channel is drained into short texts that can be compared in order. The fixture's
 * context refers to the fixture's own configuration, cache and writer, so a test can change these
 * between two messages. Other tests put a stopped server or an answering proxy in the database's
 * place to try the retries. The pure helpers for clocks, sockets, delays and log texts are checked
 * by tables or single calls.
 */
#include "device_link/listener.hpp"

#include "api/ws/messages.hpp"
#include "async/broadcast.hpp"
#include "db/records.hpp"
#include "db/prepare.hpp"
#include "db/test_database.hpp"
#include "db/test_wire_proxy.hpp"
#include "json/writer.hpp"
#include "log/log_capture.hpp"
#include "protocol/qt_codec/frame.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zav::murvo {
namespace {

using zav::db::testing::TestDatabase;
using zav::log::testing::LogCapture;

// What a live-channel receiver got, in order, as short texts.
struct RecordingLive {
    // The sender must be declared before the receiver, which subscribes to it at construction and
    // so misses nothing that a test sends.
    live::EventSender sender = async::make_broadcast<live::LiveEvent>(live::live_channel_capacity);
    live::EventReceiver receiver = sender.subscribe();
    std::vector<std::string> events;
    std::vector<records::Reading> readings;

    // Takes what is waiting and returns at once when the channel is empty. The lists are added to
    // and never cleared, so counts in a test run over all its messages so far.
    void drain() {
        while (auto got = receiver.try_recv()) {
            const auto* event = std::get_if<live::LiveEvent>(&*got);
            // Anything the channel gives that is not an event ends the drain, and the missing
            // texts then show in the comparison.
            if (!event) break;
            const auto& message = (*event)->value;
            if (const auto* m = std::get_if<live::NewReading>(&message)) {
                readings.push_back(m->reading);
                events.push_back(fmt::format("new_reading {} {}", m->reading.device_id, m->reading.timestamp));
            } else if (const auto* m = std::get_if<live::DeviceStatus>(&message)) {
                events.push_back(
                    fmt::format("device_status {} {}{}", m->device_id, m->online, m->last_error ? " error" : ""));
            } else if (const auto* m = std::get_if<live::Notification>(&message)) {
                events.push_back(fmt::format("notification {} {}",
                                             m->level == scheduler::LogLevel::info ? "info" : "other", m->message));
            } else {
                // Other kinds are kept by their type name, so an unexpected message breaks an
                // exact comparison instead of passing unseen.
                events.push_back(std::string(api::message_type_name(**event)));
            }
        }
    }
};

struct RecordingWriter final : MurvoWriter {
    std::vector<std::string> sent;
    bool fail = false;
    boost::asio::awaitable<void> send_text(std::string text) override {
        // Thrown before the text is recorded and raised at the caller's co_await, as a failed send
        // would be.
        if (fail) throw zav::Error("broken pipe");
        sent.push_back(std::move(text));
        co_return;
    }
};

// The fraction of 0.3 s tells the server's time apart from a device's, which has whole seconds
// only, and exercises the rounding of the deviation.
const DateTime server_now = *DateTime::from_civil(2024, 5, 1, 10, 0, 0, 300'000'000);

class MurvoEvents : public ::testing::Test {
protected:
    TestDatabase t{"murvo"};
    config::MurvoDriverConfig config;
    RecordingLive live;
    RecordingWriter writer;
    MurvoDeviceCache cache;
    DateTime now = server_now;
    // Must stay the last member: it is built from the ones above.
    MurvoContext context{config, t.db(), live.sender, cache, writer};

    // Each decoded event is run to its end before the next, then the channel is drained, so a test
    // can check right after the call. A failed decode ends only this helper, not the test that
    // called it.
    void handle(std::string_view text) {
        auto events = protocol::decode_text_message(text);
        ASSERT_TRUE(events);
        for (auto& event : *events) zav::db::testing::run(handle_murvo_event(std::move(event), context, now));
        live.drain();
    }
    // Read from the database and not from the cache, so the tests see what was truly stored.
    std::vector<records::Device> devices() {
        auto documents = t.run(t.db().devices_collection().find({}));
        std::vector<records::Device> out;
        for (const auto& d : documents) out.push_back(records::device_from_bson(d));
        return out;
    }
    std::vector<records::Reading> readings() {
        auto documents = t.run(t.db().collection("readings").find({}));
        std::vector<records::Reading> out;
        for (const auto& d : documents) out.push_back(records::reading_from_bson(d));
        return out;
    }
};

// The arguments are pasted into the JSON unescaped, so a test can pass an escape sequence or a
// whole list of members. The odd member "x" of the socket is there to show that a clock command
// gives unknown members back.
std::string new_data(std::string_view device, std::string_view datetime, std::string_view values = R"("t1":55.2)") {
    return fmt::format(R"({{"new_data":{{"socket":{{"ip":"10.1.2.3","port":4001,"x":[1]}},)"
                       R"("lastdata":{{"device":"{}","datetime":"{}",{}}}}}}})",
                       device, datetime, values);
}

TEST_F(MurvoEvents, NewDataCreatesTheDeviceAndStoresTheReading) {
    LogCapture logs(log_target);
    // Of the six values, three are numbers: 55.2, the text "0.45" and 7. The text with a comma,
    // the null and the word are left out, and so are the device and clock texts themselves.
    handle(new_data("AUT-1", "2024-05-01 10:00:00", R"("t1":55.2,"p1":"0.45","q":"12,5","n":null,"s":"abc","c":7)"));

    const auto stored = devices();
    ASSERT_EQ(stored.size(), 1u);
    const auto& d = stored[0];
    EXPECT_EQ(d.name, "AUT-1");
    EXPECT_EQ(d.device_type.model(), records::DeviceType::MurvoAutomatic);
    EXPECT_EQ(d.resource_type, records::ResourceType::Automation);
    EXPECT_EQ(d.connection, records::ConnectionMode(records::ClientConnection{"10.1.2.3", 4001}));
    EXPECT_EQ(d.modbus_address, 0);
    EXPECT_EQ(d.serial_number, "AUT-1");
    EXPECT_FALSE(d.location);
    EXPECT_TRUE(d.enabled);
    // BSON dates keep milliseconds, so the expected time is cut to the same precision.
    EXPECT_EQ(d.created_at, server_now.trunc_millis());
    EXPECT_EQ(d.updated_at, d.created_at);
    EXPECT_EQ(json::to_json(json::Value(d.metadata)),
              R"({"source":"murvo_automatic_auto","socket_ip":"10.1.2.3","socket_port":4001})");
    EXPECT_EQ(cache.at("AUT-1"), d.id);

    const auto saved = readings();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].device_id, d.id);
    // The device's own time and not the server's, which is 0.3 s later; no correction is switched
    // on here.
    EXPECT_EQ(saved[0].timestamp, *DateTime::from_civil(2024, 5, 1, 10, 0, 0));
    EXPECT_EQ(saved[0].data_type, records::PollDataType::Current);
    EXPECT_TRUE(saved[0].status.is_ok());
    const std::vector<records::RegisterValue> values = {{"t1", 55.2, "", {}, {}},
                                                        {"p1", 0.45, "", {}, {}},
                                                        {"c", 7.0, "", {}, {}}};
    EXPECT_EQ(saved[0].values, values);

    // The order matters: the device is announced before the first reading that names it, and the
    // online status comes last.
    EXPECT_EQ(live.events, (std::vector<std::string>{
                               fmt::format("notification info Новое устройство Murvo Murvo: AUT-1"),
                               fmt::format("new_reading {} 2024-05-01T10:00:00Z", d.id),
                               fmt::format("device_status {} true", d.id),
                           }));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                fmt::format("INFO Murvo listener: создано устройство \"AUT-1\" ({})", d.id),
                                fmt::format("DEBUG Murvo: сохранено показание AUT-1 (3 значений)"),
                            }));
    EXPECT_TRUE(writer.sent.empty());

    // The same device again: found in the cache, the same reading key replaced.
    handle(new_data("AUT-1", "2024-05-01 10:00:00", R"("t1":60)"));
    EXPECT_EQ(devices().size(), 1u);
    const auto replaced = readings();
    // The second message has the same device and time, hence the same reading key, so it replaces
    // the first and leaves a single reading.
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].values.at(0).value, 60.0);
    // Three events from the first message and two from the second, which creates no device and so
    // sends no notification.
    EXPECT_EQ(live.events.size(), 5u);
}

TEST_F(MurvoEvents, ClockCorrectionAtTheThreshold) {
    config.time_correction_enabled = true;
    config.time_correction_threshold_secs = 300;
    // The fraction of 0.9 s puts both messages on either side of the threshold only after rounding
    // towards zero.
    now = *DateTime::from_civil(2024, 5, 1, 10, 5, 0, 900'000'000);
    LogCapture logs(log_target);
    // 300 s behind (300.9 with the fraction): nothing sent, the device's time kept.
    handle(new_data("A", "2024-05-01 10:00:00"));
    EXPECT_TRUE(writer.sent.empty());
    ASSERT_EQ(live.readings.size(), 1u);
    EXPECT_EQ(live.readings.back().timestamp, *DateTime::from_civil(2024, 5, 1, 10, 0, 0));
    // 301 s ahead: the command, and the server's time.
    handle(new_data("A", "2024-05-01 10:10:02"));  // 301.1 s ahead
    ASSERT_EQ(writer.sent.size(), 1u);
    // The command carries the server's time in whole seconds with a two-digit year, and the socket
    // as it was received.
    EXPECT_EQ(
        writer.sent[0],
        R"({"write_device":{"socket":{"ip":"10.1.2.3","port":4001,"x":[1]},"message":"timedate set 24-05-01 10:05:00","after":6000}})");
    EXPECT_EQ(live.readings.back().timestamp, now);
    EXPECT_TRUE(logs.contains("Murvo: коррекция времени устройства (отклонение 301с)"));
    // A send that fails is dropped; the reading is still stored with the server's time.
    writer.fail = true;
    handle(new_data("A", "2023-05-01 10:00:00"));
    EXPECT_EQ(live.readings.back().timestamp, now);
    // Three messages but two readings: the second and third are both stamped with the same server
    // time, so the third replaces the second.
    EXPECT_EQ(readings().size(), 2u);
}

TEST_F(MurvoEvents, DeviationWithoutCorrection) {
    // Correction off: a year off still stamps the device's time.
    handle(new_data("A", "2023-05-01 10:00:00"));
    EXPECT_EQ(live.readings.back().timestamp, *DateTime::from_civil(2023, 5, 1, 10, 0, 0));
    // Correction on with threshold 0: 0.7 s ahead is a deviation of 0.
    config.time_correction_enabled = true;
    config.time_correction_threshold_secs = 0;
    handle(new_data("A", "2024-05-01 10:00:01"));
    EXPECT_TRUE(writer.sent.empty());
    // A negative threshold corrects every clock.
    config.time_correction_threshold_secs = -1;
    // The clock is 0.3 s behind, a deviation of 0, which is still greater than -1.
    handle(new_data("A", "2024-05-01 10:00:00"));
    EXPECT_EQ(writer.sent.size(), 1u);
}

TEST(MurvoClock, DeviationIsWholeSecondsWithoutSign) {
    const auto at = [](unsigned s, std::uint32_t ns = 0) { return *DateTime::from_civil(2024, 5, 1, 10, 0, s, ns); };
    // Whole seconds give -1 and the fraction brings it to 0, since the true difference is 0.7 s.
    EXPECT_EQ(murvo_clock_deviation(at(1), at(0, 300'000'000)), 0);
    EXPECT_EQ(murvo_clock_deviation(at(0), at(1, 300'000'000)), 1);
    // The true difference is 1.000000001 s: -2 from the whole seconds, then one step towards zero.
    // The next line is the same with the clocks exchanged.
    EXPECT_EQ(murvo_clock_deviation(at(2), at(0, 999'999'999)), 1);
    EXPECT_EQ(murvo_clock_deviation(at(0, 999'999'999), at(2)), 1);
    // Far apart: no saturation.
    EXPECT_EQ(murvo_clock_deviation(*DateTime::from_civil(1700, 1, 1), *DateTime::from_civil(2300, 1, 1)),
              DateTime::seconds_between(*DateTime::from_civil(1700, 1, 1), *DateTime::from_civil(2300, 1, 1)));
}

TEST(MurvoClock, DeviceClockForms) {
    struct Case {
        std::string text;
        std::optional<DateTime> time;
    };
    // The refused forms each meet another check. "2024-5-1 10:00:00" has 17 characters, so it gets
    // "20" in front and fails at the first separator; the "T" fails at the blank, the ".5" at the
    // length, the plus sign and the inner space at the digits, and the rest at the ranges.
    const Case cases[] = {
        {"24-05-01 10:00:00", DateTime::from_civil(2024, 5, 1, 10, 0, 0)},
        {"2024-05-01 10:00:00", DateTime::from_civil(2024, 5, 1, 10, 0, 0)},
        {"2024-02-29 23:59:59", DateTime::from_civil(2024, 2, 29, 23, 59, 59)},
        {"2024-5-1 10:00:00", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01 10:00:00.5", std::nullopt},
        {"2023-02-29 10:00:00", std::nullopt},
        {"2024-05-01 10:00:60", std::nullopt},
        {"2024-05-01 24:00:00", std::nullopt},
        {"2024-13-01 10:00:00", std::nullopt},
        {"+024-05-01 10:00:00", std::nullopt},
        {"2024-05-01 10:00: 0", std::nullopt},
        {"", std::nullopt},
        {"x", std::nullopt},
    };
    // The text is added to the message because all cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(parse_murvo_clock(c.text), c.time) << c.text;
}

TEST_F(MurvoEvents, UnreadableClockStampsTheServerTime) {
    config.time_correction_enabled = true;
    LogCapture logs(log_target);
    // Correction is on, yet no command may go out: without a readable clock there is no deviation
    // to measure.
    handle(new_data("A", "2024-5-1 10:00:00"));
    EXPECT_EQ(logs.lines("WARN"),
              std::vector<std::string>{"Murvo: не удалось распарсить datetime: \"2024-5-1 10:00:00\""});
    EXPECT_EQ(live.readings.at(0).timestamp, server_now);
    EXPECT_TRUE(writer.sent.empty());
    // A control character from the peer is shown escaped.
    handle(new_data("A", R"(bad\nclock)"));
    EXPECT_EQ(logs.lines("WARN").back(), "Murvo: не удалось распарсить datetime: \"bad\\nclock\"");
}

TEST_F(MurvoEvents, EntriesThatStoreNothing) {
    // Only device and clock: the device is created, nothing stored or announced beyond it.
    handle(new_data("A", "2024-05-01 10:00:00", R"("x":"word")"));
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_TRUE(readings().empty());
    EXPECT_EQ(live.events.size(), 1u);  // the notification
    // An empty device or an empty clock: passed over.
    handle(new_data("", "2024-05-01 10:00:00"));
    // Device B has a name but an empty clock, so it is not created; the count of devices below
    // stays at the one from the first message.
    handle(new_data("B", ""));
    handle(R"({"new_data":{"socket":{},"lastdata":null}})");
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_TRUE(readings().empty());
}

TEST_F(MurvoEvents, ConnectionsAndDisconnections) {
    LogCapture logs(log_target);
    // The device is unknown, so its disconnection is logged but neither creates it nor announces a
    // status.
    handle(R"({"new_disconnection":{"socket":{},"lastdata":{"device":"X"}}})");
    EXPECT_TRUE(live.events.empty());
    // A connection takes even an empty device text, unlike a data entry. The numeric "ip" becomes
    // "unknown", the port past 65535 becomes 0, and the value "t" is not stored, as a connection
    // saves no reading.
    handle(R"({"new_connection":{"socket":{"ip":7,"port":70000},"lastdata":{"device":"","t":1}}})");
    auto stored = devices();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "");
    EXPECT_EQ(stored[0].connection, records::ConnectionMode(records::ClientConnection{"unknown", 0}));
    EXPECT_TRUE(readings().empty());
    // The entry comes as an array of socket and last data instead of an object, and must be read
    // the same way.
    handle(R"({"new_disconnection":[{},{"device":""}]})");
    // No last data: the log names the device "unknown", and no device or status follows.
    handle(R"({"new_connection":{"socket":{}}})");
    EXPECT_EQ(live.events, (std::vector<std::string>{
                               "notification info Новое устройство Murvo Murvo: ",
                               fmt::format("device_status {} true", stored[0].id),
                               fmt::format("device_status {} false", stored[0].id),
                           }));
    EXPECT_EQ(logs.lines("INFO"), (std::vector<std::string>{
                                      "Murvo listener: отключено устройство X",
                                      "Murvo listener: подключено устройство ",
                                      fmt::format("Murvo listener: создано устройство \"\" ({})", stored[0].id),
                                      "Murvo listener: отключено устройство ",
                                      "Murvo listener: подключено устройство unknown",
                                  }));
}

TEST_F(MurvoEvents, DeviceListEntriesInOrder) {
    LogCapture logs(log_target);
    // Three entries are counted, but the middle one has no last data and is passed over. The third
    // uses the array form and gives its value as a text.
    handle(R"({"device_list":[)"
           R"({"socket":{},"lastdata":{"device":"D1","datetime":"24-05-01 10:00:00","v":1}},)"
           R"({"socket":{}},)"
           R"([{},{"device":"D3","datetime":"24-05-01 10:00:00","v":"3"}]]})");
    EXPECT_EQ(logs.lines("INFO").front(), "Murvo listener: получен список устройств (3)");
    const auto saved = readings();
    ASSERT_EQ(saved.size(), 2u);
    ASSERT_EQ(live.readings.size(), 2u);
    EXPECT_EQ(live.readings[0].device_id, cache.at("D1"));
    EXPECT_EQ(live.readings[1].device_id, cache.at("D3"));
    // A device list with one entry that does not read is dropped whole.
    handle(
        R"({"device_list":[{"socket":{},"lastdata":{"device":"D4","datetime":"24-05-01 10:00:00","v":1}},{"x":1}]})");
    // D4 was readable by itself, yet it is not created, because the list reaches the handler as an
    // unknown message with only its type name.
    EXPECT_EQ(devices().size(), 2u);
    EXPECT_TRUE(logs.contains("Murvo listener: неизвестное сообщение: device_list"));
}

TEST_F(MurvoEvents, StoredDeviceMissingFromTheCacheIsFoundNotDoubled) {
    // Two stored devices of the key (the later wins) and one of another type.
    records::Device first = new_murvo_device("K", {}, server_now);
    records::Device second = new_murvo_device("K", {}, server_now);
    records::Device other = new_murvo_device("K", {}, server_now);
    // The look-up filters by type as well, so this one must not be chosen although it was inserted
    // last.
    other.device_type = records::DeviceType::Karat307;
    for (const auto& d : {first, second, other}) t.run(zav::db::insert_device(t.db(), d));
    handle(new_data("K", "2024-05-01 10:00:00"));
    // Still the three inserted ones: the look-up before the insert found a match.
    EXPECT_EQ(devices().size(), 3u);
    EXPECT_EQ(cache.at("K"), second.id);
    EXPECT_EQ(live.readings.at(0).device_id, second.id);
    EXPECT_EQ(live.events.size(), 2u);  // no notification: nothing was created
}

TEST_F(MurvoEvents, FailedInsertIsTriedAgain) {
    // A unique serial number index and a device of another type holding the key.
    t.run(
        t.db().devices_collection().create_index({db::Doc{{"serial_number", std::int32_t{1}}}, "serial_unique", true}));
    records::Device blocker = new_murvo_device("K", {}, server_now);
    blocker.device_type = records::DeviceType::Karat307;
    t.run(zav::db::insert_device(t.db(), blocker));
    LogCapture logs(log_target);
    handle(new_data("K", "2024-05-01 10:00:00"));
    // A single warning, the final one: a duplicate key is not retried, so there is no line about a
    // failed try before it.
    ASSERT_EQ(logs.lines("WARN").size(), 1u);
    EXPECT_EQ(logs.lines("WARN")[0].rfind("Murvo listener: ошибка создания устройства \"K\": ", 0), 0u);
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(readings().empty());
    EXPECT_TRUE(live.events.empty());
    // With the blocking device gone the same message succeeds, which shows that the failure was
    // not remembered anywhere.
    t.run(t.db().devices_collection().delete_many({}));
    handle(new_data("K", "2024-05-01 10:00:00"));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(readings().size(), 1u);
}

// A database away for longer than the retries last: the look-up and creation of a device,
// and the save of a known device's reading, are each given up after the last try with the
// warning of a failed creation or save, and nothing is announced.
TEST(MurvoEventsDatabaseAway, GivenUpAfterTheRetries) {
    // A server of its own, because it is stopped in the middle of the test and the shared one must
    // go on for the others.
    db::testing::OwnTestServer server;
    TestDatabase t("murvo_away", server.uri());
    config::MurvoDriverConfig config;
    RecordingLive live;
    RecordingWriter writer;
    const Uuid known = Uuid::new_v4();
    // K is cached, so its message goes straight to the save of the reading; N is not, so its
    // message already fails at the look-up.
    MurvoDeviceCache cache{{"K", known}};
    MurvoContext context{config, t.db(), live.sender, cache, writer};
    // Two tries with a short pause keep the test quick and give one line for the failed first try
    // and one for giving up.
    context.write_retry = {2, std::chrono::milliseconds(10)};
    server.stop();
    LogCapture logs(log_target);
    for (const auto& key : {"K", "N"}) {
        auto events = protocol::decode_text_message(new_data(key, "2024-05-01 10:00:00"));
        ASSERT_TRUE(events);
        for (auto& event : *events) zav::db::testing::run(handle_murvo_event(std::move(event), context, server_now));
    }
    live.drain();
    EXPECT_TRUE(live.events.empty());
    // N must not have been added, since no device was stored for it.
    EXPECT_EQ(cache, (MurvoDeviceCache{{"K", known}}));
    const auto warnings = logs.lines("WARN");
    // Only the beginnings are compared, as the lines end with the driver's own error text. K's two
    // lines come before N's because the messages are run one after the other.
    const std::vector<std::string> starts = {
        "Murvo: сохранение показания K: попытка 1 из 2 не удалась, повтор через 10 мс: ",
        "Murvo: ошибка сохранения показания K: ",
        "Murvo listener: создание устройства \"N\": попытка 1 из 2 не удалась, повтор через 10 мс: ",
        "Murvo listener: ошибка создания устройства \"N\": ",
    };
    ASSERT_EQ(warnings.size(), starts.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE(warnings[i].starts_with(starts[i])) << warnings[i];
}

// The database answers as a replica set does during a failover or an election, or a server
// while it shuts down (a MongoDB-wire proxy in front of the test server gives the answers),
// once and twice in a row to the save of a reading, twice to the look-up of a new device or
// to its insert. Each is tried again under the retry; every device and every reading is stored
// once, and announced. Where the answer is a write concern's error, the write is also applied
// before it is answered, and the next try finds what it stored.
TEST(MurvoEventsPassingAnswers, EachDeviceAndReadingIsStoredOnce) {
    db::testing::WireProxy proxy(db::testing::test_server_uri());
    TestDatabase t("murvo_passing", proxy.uri());
    // Done before the first answer is set on the proxy, so the preparation itself meets none.
    t.run(db::ensure_readings_index(t.db()));
    config::MurvoDriverConfig config;
    RecordingLive live;
    RecordingWriter writer;
    MurvoDeviceCache cache;
    MurvoContext context{config, t.db(), live.sender, cache, writer};
    // One place where the made-up answers strike: the command and collection select the request,
    // and the last text is how each warning about it must begin.
    struct Target {
        const char* what;
        const char* command;  // empty: any write
        const char* collection;
        const char* retried;  // the retried write's warning
    };
    const Target targets[] = {
        {"the reading's save", "", "readings", "Murvo: сохранение показания "},
        {"the device's insert", "insert", "devices", "Murvo listener: создание устройства "},
        {"the device's look-up", "find", "devices", "Murvo listener: создание устройства "},
    };
    std::vector<std::string> keys;
    for (const auto& answer : db::testing::passing_answers()) {
        const bool write_concern = answer.reply.find("writeConcernError") != std::string::npos;
        for (const auto& target : targets) {
            // A look-up writes nothing, so a write concern's error makes no sense as its answer.
            if (write_concern && std::string_view(target.command) == "find") continue;
            for (const bool applied : {false, true}) {
                // Only a write concern's error can come with the write already done; the other
                // answers are given in place of it.
                if (applied && !write_concern) continue;
                for (const int times : {1, 2}) {
                    const bool lookup = std::string_view(target.command) == "find";
                    if (times == 1 && std::string_view(target.collection) == "devices") continue;  // twice holds once
                    // Made from the count before the key is added: P0, P1 and so on. Every case
                    // thus has a new device, and the totals at the end can be compared with the
                    // number of keys.
                    const auto key = fmt::format("P{}", keys.size());
                    SCOPED_TRACE(
                        fmt::format("{}: {} {} time(s){}", key, answer.name, times, applied ? ", applied" : ""));
                    keys.push_back(key);
                    // A case may leave an answer unused, which must not strike the next one.
                    proxy.clear();
                    const auto given = proxy.given();
                    // The driver itself reads again once after most of these answers to a find.
                    const int answers = lookup ? 2 * times : times;
                    proxy.answer({answer.reply, answers, target.command, target.collection, applied});
                    // The look-up of the try after an applied insert finds the device it stored.
                    const int tried_again =
                        applied && !lookup && std::string_view(target.collection) == "devices" ? 1 : times;
                    LogCapture logs(log_target);
                    auto events = protocol::decode_text_message(new_data(key, "2024-05-01 10:00:00"));
                    ASSERT_TRUE(events);
                    for (auto& event : *events) t.run(handle_murvo_event(std::move(event), context, server_now));
                    EXPECT_EQ(proxy.given(), given + (lookup ? answers : tried_again))
                        << target.what << " was not given the answers";
                    // The range is needed for the look-up: the driver's own second read can
                    // swallow an answer without a line, so two failed tries may stand for up to
                    // four answers. For the writes outside the applied insert both bounds are
                    // equal.
                    const auto warnings = logs.lines("WARN");
                    EXPECT_GE(warnings.size(), static_cast<std::size_t>(tried_again));
                    EXPECT_LE(warnings.size(), static_cast<std::size_t>(answers)) << ::testing::PrintToString(warnings);
                    for (const auto& w : warnings) EXPECT_TRUE(w.starts_with(target.retried)) << w;
                    EXPECT_TRUE(cache.contains(key));
                }
            }
        }
    }
    // Drained once for all cases, so the channel has to hold the events of every key: a
    // notification, a reading and a status each.
    live.drain();
    std::map<std::string, Uuid> devices;
    for (const auto& doc : t.run(t.db().devices_collection().find({}))) {
        const auto device = records::device_from_bson(doc);
        // The map refuses a serial number it already holds, which is how a doubled device shows.
        EXPECT_TRUE(devices.emplace(*device.serial_number, device.id).second) << "stored twice: " << device.name;
    }
    EXPECT_EQ(devices.size(), keys.size());
    std::map<Uuid, int> readings;
    for (const auto& doc : t.run(t.db().collection("readings").find({})))
        ++readings[records::reading_from_bson(doc).device_id];
    EXPECT_EQ(readings.size(), keys.size());
    // Found through the cached id, so this also proves that the cache holds the stored device and
    // not one from a lost try.
    for (const auto& key : keys) EXPECT_EQ(readings[cache.at(key)], 1) << key;
    // As many as there are keys: a save that took several tries is still announced once.
    EXPECT_EQ(live.readings.size(), keys.size());
}

TEST_F(MurvoEvents, CacheLoad) {
    // Two devices share the serial number S, and the later one's id must end up in the cache.
    records::Device a = new_murvo_device("S", {}, server_now);
    records::Device b = new_murvo_device("S", {}, server_now);
    records::Device none = new_murvo_device("N", {}, server_now);
    // Without a serial number there is no key to cache it by, while the empty one of the next
    // device is a key like any other.
    none.serial_number.reset();
    records::Device empty = new_murvo_device("", {}, server_now);
    for (const auto& d : {a, b, none, empty}) t.run(zav::db::insert_device(t.db(), d));
    LogCapture logs(log_target);
    auto loaded = t.run(load_murvo_device_cache(t.db()));
    EXPECT_EQ(loaded, (MurvoDeviceCache{{"S", b.id}, {"", empty.id}}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO Murvo listener: загружено 2 устройств в кэш"});
    // One stored device that does not read: the whole load fails.
    t.run(t.db().devices_collection().insert_one(
        zav::db::to_bson(db::Doc{{"device_type", "murvo_automatic"}, {"serial_number", "Z"}})));
    LogCapture failing(log_target);
    loaded = t.run(load_murvo_device_cache(t.db()));
    EXPECT_TRUE(loaded.empty());
    ASSERT_EQ(failing.lines().size(), 2u);
    EXPECT_EQ(failing.lines()[0].rfind("WARN Murvo listener: ошибка загрузки кэша устройств: ", 0), 0u);
    // The closing line is written after a failure as well, with a count of 0.
    EXPECT_EQ(failing.lines()[1], "INFO Murvo listener: загружено 0 устройств в кэш");
}

// A key of more than 256 characters is no device's: its entries are skipped, with one line in
// an interval however many come (the others counted in a line at its end), and nothing is
// stored or announced for them; a key of 256 characters is a device's.
TEST_F(MurvoEvents, KeysPastTheLimitAreNotMadeDevices) {
    std::string longest;
    for (int i = 0; i < 256; ++i) longest += "я";  // 256 characters, 512 bytes
    const std::string past = longest + "я";
    LogCapture logs(log_target);
    // Three data entries here, then one connection and one list entry: five refusals over every
    // path that could create a device, so one line now and 4 counted.
    for (int i = 0; i < 3; ++i) handle(new_data(past, "2024-05-01 10:00:00"));
    handle(R"({"new_connection":{"socket":{},"lastdata":{"device":")" + past + R"("}}})");
    handle(R"({"device_list":[{"socket":{},"lastdata":{"device":")" + past +
           R"(","datetime":"2024-05-01 10:00:00","v":1}}]})");
    EXPECT_TRUE(devices().empty());
    EXPECT_TRUE(readings().empty());
    EXPECT_TRUE(live.events.empty());
    EXPECT_TRUE(cache.empty());
    auto warnings = logs.lines("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, since the key is cut to 300 bytes, which is 150 of these
    // letters.
    EXPECT_TRUE(warnings[0].starts_with("Murvo listener: запись пропущена: ключ устройства \"яя")) << warnings[0];
    EXPECT_NE(warnings[0].find("\" длиной 257 символов длиннее 256"), std::string::npos) << warnings[0];
    // The latest possible time ends the interval at once, so the test need not wait for the real
    // 10 s.
    cache.refused_lines().flush(log::LineLimiter::Clock::time_point::max());
    warnings = logs.lines("WARN");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(
        warnings[1].starts_with("Murvo listener: ещё 4 записей пропущено за 10 с: ключ устройства длиннее 256 "
                                "символов (первый: \"яя"))
        << warnings[1];

    // One character fewer and the key is taken, though it is 512 bytes long: the limit is on
    // characters and includes 256 itself.
    handle(new_data(longest, "2024-05-01 10:00:00"));
    const auto stored = devices();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, longest);
    EXPECT_EQ(cache.at(longest), stored[0].id);
    EXPECT_EQ(readings().size(), 1u);
}

// Past its bound (of entries, or of bytes) the cache takes no more keys, which is said once:
// their devices are then looked up in the database at each entry, and never doubled.
TEST_F(MurvoEvents, PastItsBoundTheCacheLeavesTheLookUpToTheDatabase) {
    // Exactly the cost of two keys of one letter, so the byte bound is reached after A and B just
    // as the bound of two entries is.
    const std::size_t two_keys = 2 * (1 + MurvoDeviceCache::entry_overhead);
    // Each round has one tight bound and one far out of reach, so both ways to be full are tried.
    for (const auto limits : {MurvoDeviceCache::Limits{2, 1 << 20}, MurvoDeviceCache::Limits{100, two_keys}}) {
        t.run(t.db().devices_collection().delete_many({}));
        t.run(t.db().collection("readings").delete_many({}));
        MurvoDeviceCache bounded(limits);
        MurvoContext bounded_context{config, t.db(), live.sender, bounded, writer};
        LogCapture logs(log_target);
        // Each entry gets its own second, since equal times would replace a device's earlier
        // reading and spoil the count of six.
        int second = 0;
        // C comes right after its creation and again after D, so an uncached device is looked up
        // several times and must be found each time.
        for (const auto* key : {"A", "B", "C", "C", "D", "C"}) {
            auto events = protocol::decode_text_message(new_data(key, fmt::format("2024-05-01 10:00:{:02}", ++second)));
            ASSERT_TRUE(events);
            for (auto& event : *events)
                zav::db::testing::run(handle_murvo_event(std::move(event), bounded_context, now));
        }
        EXPECT_EQ(bounded.size(), 2u);
        EXPECT_TRUE(bounded.contains("A") && bounded.contains("B"));
        std::map<std::string, int> by_key;
        for (const auto& d : devices()) ++by_key[*d.serial_number];
        EXPECT_EQ(by_key, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}}));
        EXPECT_EQ(readings().size(), 6u);
        const auto warnings = logs.lines("WARN");
        // Four entries find the cache full, but only the first of them may say so.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("Murvo listener: кэш устройств полон (2 устройств, ")) << warnings[0];
    }
}

TEST(MurvoSocket, HostAndPort) {
    struct Case {
        std::string socket;
        std::string host;
        std::uint16_t port;
    };
    // A port counts only as a whole number from 0 to 65535. 5000.0 is a fractional type although
    // its value is whole, and the largest one does not fit a signed 64-bit number; both give 0.
    const Case cases[] = {
        {R"({"ip":"h","port":4001})", "h", 4001},
        {R"({"ip":"h","port":65535})", "h", 65535},
        {R"({"ip":"h","port":70000})", "h", 0},
        {R"({"ip":"h","port":"5000"})", "h", 0},
        {R"({"ip":"h","port":5000.0})", "h", 0},
        {R"({"ip":"h","port":-1})", "h", 0},
        {R"({"ip":"h","port":18446744073709551615})", "h", 0},
        {R"({"ip":12})", "unknown", 0},
        {R"({})", "unknown", 0},
    };
    for (const auto& c : cases) {
        const auto socket = protocol::read_murvo_socket_info(json::parse_value(c.socket));
        EXPECT_EQ(murvo_socket_host(socket), c.host) << c.socket;
        EXPECT_EQ(murvo_socket_port(socket), c.port) << c.socket;
    }
}

TEST(MurvoDelay, DoublesUpToSixty) {
    // 29 and 30 stand on both sides of the bound, and the largest value would overflow if it were
    // doubled first.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 2},   {10, 20}, {20, 40},  {29, 58},        {30, 60},
                                                             {40, 60}, {60, 60}, {100, 60}, {UINT64_MAX, 60}};
    for (const auto& [delay, next] : cases) EXPECT_EQ(next_murvo_delay(delay), next) << delay;
}

TEST(MurvoLogText, EscapedAndCut) {
    // Control characters come out as escapes, while the Cyrillic letter between them stays as it
    // is.
    EXPECT_EQ(murvo_log_text("a\x01б\r"), "a\\u{1}б\\r");
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "я";
    const auto shown = murvo_log_text(long_text);
    // 2000 bytes are cut to 300, and the ellipsis adds 3.
    EXPECT_LT(shown.size(), 320u);
    EXPECT_TRUE(shown.ends_with("…"));
}

}  // namespace
}  // namespace zav::murvo
