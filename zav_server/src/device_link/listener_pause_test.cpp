// The listener while the database pauses, against the scripted device server of tools/murvo_peer
// (python3-websockets) and a test database that is frozen or stopped meanwhile.

#include "device_link/listener_test_support.hpp"

namespace zav::murvo {
namespace {

using namespace test_support;

// The database pauses while the device server sends one entry a second (or forty): frozen (SIGSTOP:
// connections stay open, nothing answers) or stopped and started again (its data kept in a
// file). The link keeps reading its connection meanwhile (each ping of the device server is
// answered on the one connection), and once the database answers every entry's reading is
// stored, once. Three entries of device A are stored first; then the database pauses and the
// device server goes on, alternating between A and a device B not seen before, beginning with
// the first device of the case: B's look-up and creation, or A's save, meet the pause.
struct PauseCase {
    const char* name;
    bool freeze;  // else stopped and started again
    std::chrono::seconds length;
    bool new_device_first;
    std::size_t queued_frames = MurvoLinkLimits{}.queued_frames;
    int pong_within = 10;  // seconds the device server waits for each pong
    int per_second = 1;    // entries a second; the device server pings after each second's last
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

const PauseCase pause_cases[] = {
    {"freeze_15s_new_device", true, std::chrono::seconds(15), true},
    {"freeze_25s_known_device", true, std::chrono::seconds(25), false},
    {"stop_20s_new_device", false, std::chrono::seconds(20), true},
    // A queue of two frames fills during the pause: the link stops reading until there is room
    // again (the device server's pings wait), and loses nothing.
    {"freeze_14s_full_queue", true, std::chrono::seconds(14), false, 2, 60},
    // Forty entries a second fill a queue of eight frames at once; after the pause the handling
    // works off the frames held back in the connection, each of which meets the full queue:
    // one stop of the reading all the same, said once when it begins and once when it ends.
    {"freeze_14s_forty_a_second", true, std::chrono::seconds(14), false, 8, 60, 40},
};

class MurvoDatabasePause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(MurvoDatabasePause, EveryEntryStoredOnceAndTheConnectionKept) {
    const auto& c = GetParam();
    using Storage = db::testing::OwnTestServer::Storage;
    db::testing::OwnTestServer server(c.freeze ? Storage::memory : Storage::file);
    TestDatabase t("murvo_pause", server.uri());
    t.run(db::ensure_readings_index(t.db()));
    const ScratchDir dir("murvo_");
    const auto go_ahead = dir.path() / "paused";

    // Entry i: the device's clock 10:00:00 + i s, and the value n = i.
    struct Entry {
        std::string key;
        int n;
    };
    std::vector<Entry> entries = {{"A", 0}, {"A", 1}, {"A", 2}};
    const int later = (static_cast<int>(c.length.count()) + 8) * c.per_second;
    for (int i = 0; i < later; ++i) {
        const bool b = (i % 2 == 0) == c.new_device_first;
        entries.push_back({b ? "B" : "A", 3 + i});
    }
    std::string steps = R"({"expect_text":1})";
    // The entries after which the device server pings: each second's last, and the last.
    const auto pinged = [&](const Entry& e) { return (e.n + 1) % c.per_second == 0 || e.n == entries.back().n; };
    for (const auto& e : entries) {
        if (e.n == 3) steps += fmt::format(R"(,{{"wait_file":"{}"}})", go_ahead.string());
        const auto text = fmt::format(R"({{"new_data":{{"socket":{{"ip":"10.0.0.1"}},"lastdata":)"
                                      R"({{"device":"{}","datetime":"24-05-01 10:{:02}:{:02}","n":{}}}}}}})",
                                      e.key, e.n / 60, e.n % 60, e.n);
        json::Value quoted(text);
        steps += fmt::format(R"(,{{"send_text":{}}})", json::to_json(quoted));
        if (pinged(e)) steps += fmt::format(R"(,{{"ping":"{:04x}","within":{}}})", e.n, c.pong_within);
        steps += fmt::format(R"(,{{"sleep":{}}})", 1.0 / c.per_second);
    }
    steps += R"(,{"read_until_closed":true})";
    Peer peer(R"({"connections":[[)" + steps + "]]}", dir.path());

    LogCapture logs(log_target);
    const auto saved_lines = [&] {
        const auto lines = logs.messages();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("Murvo: сохранено показание"); });
    };
    // The pause, once A's first three entries are stored; then the device server's go-ahead.
    std::atomic<bool> paused{false};
    std::exception_ptr pause_failure;
    std::thread pauser([&] {
        try {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (saved_lines() < 3 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (saved_lines() < 3) return;
            c.freeze ? server.freeze() : server.stop();
            paused = true;
            std::ofstream{go_ahead};
            std::this_thread::sleep_for(c.length);
            c.freeze ? server.thaw() : server.restart();
        } catch (...) {
            pause_failure = std::current_exception();
        }
    });
    MurvoLinkLimits limits;
    limits.queued_frames = c.queued_frames;
    // Until every entry is stored and the last ping answered (the ping may follow the last
    // save, on a busy machine).
    const auto last_pong = fmt::format("0 pong {:04x}", entries.back().n);
    run_listener(
        t, link_to(peer.port()), logs,
        [&](const std::vector<std::string>&) {
            if (saved_lines() < std::ssize(entries)) return false;
            const auto record = peer.record();
            return std::find(record.begin(), record.end(), last_pong) != record.end();
        },
        std::make_shared<NullLive>(), limits, {}, std::chrono::seconds(180));
    pauser.join();
    if (pause_failure) std::rethrow_exception(pause_failure);
    ASSERT_TRUE(paused) << "A's first entries were not stored";

    // A write met the pause and was tried again; none was given up.
    EXPECT_TRUE(logs.contains("не удалась, повтор через 500 мс"));
    for (const auto& line : logs.lines("WARN")) {
        EXPECT_FALSE(line.starts_with("Murvo: ошибка сохранения показания") ||
                     line.starts_with("Murvo listener: ошибка создания устройства") ||
                     line.starts_with("Murvo listener: ошибка соединения"))
            << line;
    }
    EXPECT_EQ(saved_lines(), std::ssize(entries));

    std::map<std::string, Uuid> ids;
    for (const auto& doc : t.run(t.db().devices_collection().find({}))) {
        const auto device = records::device_from_bson(doc);
        EXPECT_TRUE(ids.emplace(*device.serial_number, device.id).second) << "device doubled: " << device.name;
    }
    ASSERT_EQ(ids.size(), 2u);
    std::vector<std::string> expected, stored;
    for (const auto& e : entries) {
        expected.push_back(
            fmt::format("{} {} n={}", ids.at(e.key), *DateTime::from_civil(2024, 5, 1, 10, e.n / 60, e.n % 60), e.n));
    }
    for (const auto& doc : t.run(t.db().collection("readings").find({}))) {
        const auto r = records::reading_from_bson(doc);
        stored.push_back(
            fmt::format("{} {} {}={}", r.device_id, r.timestamp, r.values.at(0).name, r.values.at(0).value));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);

    // One connection, every ping answered, the link ended only by the test.
    std::vector<std::string> pongs, wanted_pongs;
    for (const auto& e : entries) {
        if (pinged(e)) wanted_pongs.push_back(fmt::format("0 pong {:04x}", e.n));
    }
    for (const auto& line : peer.record()) {
        EXPECT_TRUE(line.starts_with("0 ")) << line;
        if (line.find(" pong ") != line.npos || line.find("no_pong") != line.npos) pongs.push_back(line);
    }
    EXPECT_EQ(pongs, wanted_pongs);
    for (const auto& line : logs.lines("INFO")) EXPECT_EQ(line.find("переподключение"), line.npos) << line;
    if (c.queued_frames < 16) {
        // Each stop of the reading is said once as it begins and once as it ends, whatever
        // number of frames meets the full queue: the pause's, and on a busy machine others
        // where the handling fell a queue behind without it. A stop ends only once the handling
        // has taken the queue down to half: at least that many readings less the one being
        // saved as it is said are saved between its two lines (said per frame, one at most).
        std::vector<std::string> said;
        std::vector<std::ptrdiff_t> saved_while_stopped;
        for (const auto& line : logs.messages()) {
            if (line.starts_with("Murvo listener: очередь событий полна")) {
                said.push_back("stopped");
                saved_while_stopped.push_back(0);
            }
            if (line.starts_with("Murvo listener: чтение соединения возобновлено")) said.push_back("going on");
            if (line.starts_with("Murvo: сохранено показание") && said.size() % 2 == 1) ++saved_while_stopped.back();
        }
        ASSERT_GE(said.size(), 2u);
        for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i], i % 2 == 0 ? "stopped" : "going on") << i;
        const auto half = static_cast<std::ptrdiff_t>(c.queued_frames / 2);
        for (std::size_t i = 0; i < saved_while_stopped.size(); ++i) {
            EXPECT_GE(saved_while_stopped[i], half - 1)
                << "the reading's stop " << i << " of " << saved_while_stopped.size() << " said per frame";
        }
    }
    if (HasFailure()) {
        std::string shown;
        for (const auto& line : logs.lines()) shown += "\n  " + line;
        for (const auto& line : peer.record()) shown += "\n  peer: " + line;
        ADD_FAILURE() << "the link's log and the device server's record:" << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, MurvoDatabasePause, ::testing::ValuesIn(pause_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav::murvo
