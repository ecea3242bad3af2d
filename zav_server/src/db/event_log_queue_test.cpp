// The event log's write queue: entries written each by itself while an account has had few in
// its window and the queue has room; the rest counted by kind into one entry, never dropped.

#include "db/event_log_queue.hpp"

#include "db/test_database.hpp"
#include "log/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

namespace zav::db {
namespace {

using testing::TestDatabase;
using zav::records::EntityType;
using zav::records::EventAction;
using zav::records::EventLog;

EventLog refusal(const std::string& user, const std::string& permission) {
    EventLog entry;
    entry.id = Uuid::new_v4();
    entry.user_id = user;
    entry.username = "name-" + user;
    entry.action = EventAction::AccessDenied;
    entry.entity_type = EntityType::Auth;
    entry.entity_id = permission;
    entry.entity_name = "Описание " + permission;
    entry.details = json::Value(json::Object{{"missing_permission", json::Value(permission)}, {"role_name", {}}});
    entry.timestamp = DateTime::now();
    return entry;
}

// How many refusals an entry stands for: its "refusals", or one.
std::int64_t refusals_of(const EventLog& entry) {
    const auto* count = entry.details ? entry.details->find("refusals") : nullptr;
    return count ? count->as_int64() : 1;
}

boost::asio::awaitable<void> journal(const Database& db, std::vector<EventLog> entries) {
    for (auto& entry : entries) co_await journal_event_log(db, std::move(entry), "zav_server::db", "");
}

// Both accounts in one run, which ends once their counts are flushed (one window).
TEST(EventLogQueue, AnAccountsEntriesPastItsShareOfTheWindowAreCountedIntoOneOfTheirKind) {
    TestDatabase t("event_log_window");
    std::vector<EventLog> entries;
    const auto started = DateTime::now();
    for (unsigned i = 0; i <= event_log_limits::alone; ++i) entries.push_back(refusal("few", "devices:read"));
    for (int i = 0; i < 1000; ++i) entries.push_back(refusal("flood", i % 3 == 0 ? "users:manage" : "devices:read"));
    const auto first_counted_users = entries[event_log_limits::alone + 1 + 12].timestamp;
    t.run(journal(t.db().with_event_log(make_event_log_queue()), entries));

    std::map<std::string, std::vector<EventLog>> by_user;
    for (auto& entry : t.stored("event_logs", zav::records::event_log_from_bson))
        by_user[entry.user_id].push_back(std::move(entry));
    // The eleventh of the few is counted too, and a count of one is journaled as the entry itself.
    ASSERT_EQ(by_user["few"].size(), event_log_limits::alone + 1);
    for (const auto& entry : by_user["few"]) {
        EXPECT_EQ(entry.details, entries[0].details);
        EXPECT_EQ(entry.entity_name, "Описание devices:read");
    }

    const auto& flood = by_user["flood"];
    ASSERT_EQ(flood.size(), event_log_limits::alone + 2);
    std::int64_t total = 0;
    std::map<std::string, const EventLog*> counted;
    for (const auto& entry : flood) {
        total += refusals_of(entry);
        if (refusals_of(entry) > 1) counted[entry.entity_id] = &entry;
    }
    EXPECT_EQ(total, 1000);
    ASSERT_EQ(counted.size(), 2u);
    const auto& users = *counted["users:manage"];
    // The first ten of the flood (four of them users:manage) went alone: 330 of 334 counted.
    EXPECT_EQ(users.details, json::Value(json::Object{{"missing_permission", "users:manage"},
                                                      {"role_name", {}},
                                                      {"refusals", 330},
                                                      {"since", first_counted_users.to_rfc3339()}}));
    EXPECT_EQ(users.username, "name-flood");
    EXPECT_EQ(users.action, EventAction::AccessDenied);
    EXPECT_EQ(users.entity_name, "Описание users:manage");
    EXPECT_GE(users.timestamp, started);
    EXPECT_EQ(refusals_of(*counted["devices:read"]), 660);
}

TEST(EventLogQueue, EntriesPastTheQueuesBoundAreCountedNotDropped) {
    TestDatabase t("event_log_full");
    // Each account within its share: all of them would go alone, but the queue takes 256 (and its
    // writers a few) before the run lets any write end.
    constexpr int accounts = 40;
    std::vector<EventLog> entries;
    for (int a = 0; a < accounts; ++a) {
        for (unsigned i = 0; i < event_log_limits::alone; ++i) entries.push_back(refusal(std::to_string(a), "x"));
    }
    t.run(journal(t.db().with_event_log(make_event_log_queue()), entries));
    const auto all = t.stored("event_logs", zav::records::event_log_from_bson);
    std::int64_t total = 0;
    for (const auto& entry : all) total += refusals_of(entry);
    EXPECT_EQ(total, static_cast<std::int64_t>(entries.size()));
    EXPECT_LT(all.size(), entries.size());
    EXPECT_GE(all.size(), EventLogSettings{}.queue_capacity);
}

// The refusals an account's entries stand for, by user id; "" for those counted over accounts.
std::map<std::string, std::int64_t> refusals_by_user(const std::vector<EventLog>& entries) {
    std::map<std::string, std::int64_t> by_user;
    for (const auto& entry : entries) by_user[entry.user_id] += refusals_of(entry);
    return by_user;
}

TEST(EventLogQueue, EntriesPastEveryTableAreCountedByClassInAnEntryOfTheirCount) {
    TestDatabase t("event_log_bounds");
    log::testing::LogCapture capture("zav_server::db");
    // More accounts at once than the queue and every table hold, each refused once for one of
    // three permissions: past the queue each is counted by kind, past the kinds by its class (its
    // account still named), past the accounts by class over accounts.
    constexpr std::size_t past = 60;
    const char* permissions[] = {"devices:read", "users:manage", "roles:read"};
    std::vector<EventLog> entries;
    for (std::size_t a = 0; a < event_log_limits::accounts + past; ++a)
        entries.push_back(refusal(std::to_string(a), permissions[a % 3]));
    t.run(journal(t.db().with_event_log(make_event_log_queue()), entries));

    const auto all = t.stored("event_logs", zav::records::event_log_from_bson);
    std::int64_t total = 0;
    for (const auto& entry : all) total += refusals_of(entry);
    EXPECT_EQ(total, static_cast<std::int64_t>(entries.size()));
    // Every account in the table is journaled by name, each refusal once.
    auto by_user = refusals_by_user(all);
    for (std::size_t a = 0; a < event_log_limits::accounts; ++a) EXPECT_EQ(by_user[std::to_string(a)], 1) << a;
    // Those past it: one entry of each permission over accounts, naming none, and a warning
    // numbering them.
    EXPECT_EQ(by_user[""], static_cast<std::int64_t>(past));
    std::map<std::string, const EventLog*> pooled;
    for (const auto& entry : all) {
        if (entry.user_id.empty()) pooled[entry.entity_id] = &entry;
    }
    ASSERT_EQ(pooled.size(), 3u);
    const auto& users = *pooled["users:manage"];
    EXPECT_EQ(users.username, "");
    EXPECT_EQ(users.action, EventAction::AccessDenied);
    EXPECT_EQ(users.entity_name, "Описание users:manage");
    ASSERT_TRUE(users.details && users.details->is_object());
    EXPECT_EQ(*users.details->find("missing_permission"), json::Value("users:manage"));
    EXPECT_EQ(*users.details->find("refusals"), json::Value(std::int64_t{past / 3}));
    const auto warnings = capture.lines("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    const std::string_view head = "Журнал событий: ";
    ASSERT_TRUE(warnings[0].starts_with(head)) << warnings[0];
    EXPECT_EQ(std::stoul(warnings[0].substr(head.size())), past);
}

EventLog failed_login(const std::string& name, const std::string& agent) {
    EventLog entry;
    entry.id = Uuid::new_v4();
    entry.username = entry.entity_id = name;
    entry.action = EventAction::LoginFailed;
    entry.entity_type = EntityType::Auth;
    entry.details = json::Value(json::Object{{"reason", "bad_password"}, {"user_agent", json::Value(agent)}});
    entry.timestamp = DateTime::now();
    return entry;
}

TEST(EventLogQueue, AnAccountsFailedLoginsAreJournaledByItsNameWhenTheKindsAreSpent) {
    TestDatabase t("event_log_guesses");
    // A flood of more kinds than the table holds (200 accounts, 8 permissions each), then an
    // account's password guessed 40 times, each guess with a client of its own.
    std::vector<EventLog> entries;
    for (int a = 0; a < 200; ++a) {
        for (int p = 0; p < 8; ++p) entries.push_back(refusal("flood" + std::to_string(a), "p" + std::to_string(p)));
    }
    constexpr int guesses = 40;
    for (int g = 0; g < guesses; ++g) entries.push_back(failed_login("admin", "agent " + std::to_string(g)));
    t.run(journal(t.db().with_event_log(make_event_log_queue()), entries));

    const auto all = t.stored("event_logs", zav::records::event_log_from_bson);
    std::int64_t total = 0, guessed = 0;
    for (const auto& entry : all) {
        total += refusals_of(entry);
        if (entry.action != EventAction::LoginFailed) continue;
        // Each names the account, by itself or with its count.
        EXPECT_EQ(entry.username, "admin");
        EXPECT_EQ(entry.entity_id, "admin");
        EXPECT_EQ(*entry.details->find("reason"), json::Value("bad_password"));
        guessed += refusals_of(entry);
    }
    EXPECT_EQ(guessed, guesses);
    EXPECT_EQ(total, static_cast<std::int64_t>(entries.size()));
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// An audit entry that waits for room in a full queue gets the first place freed, though refusals
// keep coming as places free; the refusals that find no place are counted into entries of their
// own, each of them once.
TEST(EventLogQueue, AWaitedEntryIsWrittenBeforeTheRefusalsThatCameAfterIt) {
    TestDatabase t("event_log_order");
    const auto db = t.db().with_event_log(make_event_log_queue(EventLogSettings{.queue_capacity = 2, .writers = 1}));
    std::vector<Uuid> journaled;
    auto audit = refusal("operator", "x");
    audit.action = EventAction::Create;
    int flood_sent = 0;
    std::optional<int> written_at;  // the refusals of the flood sent when the audit entry was written
    t.run([](Database db, EventLog audit, std::vector<Uuid>& journaled, int& flood_sent,
             std::optional<int>& written_at) -> boost::asio::awaitable<void> {
        // The queue full: two entries waiting, or one written and two waiting.
        for (int i = 0; i < 3; ++i) {
            auto entry = refusal("before" + std::to_string(i), "x");
            journaled.push_back(entry.id);
            co_await journal_event_log(db, std::move(entry), "zav_server::db", "");
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor,
            [](Database db, EventLog audit, const int& flood_sent,
               std::optional<int>& written_at) -> boost::asio::awaitable<void> {
                EXPECT_EQ(co_await write_event_log(db, std::move(audit)), std::nullopt);
                written_at = flood_sent;
            }(db, audit, flood_sent, written_at),
            boost::asio::detached);
        // A refusal of a new account every millisecond, each of which would go alone, for up to
        // 2 s: a hundred times what the three writes before the audit entry take.
        for (; flood_sent < 2000 && !written_at; ++flood_sent) {
            auto entry = refusal("flood" + std::to_string(flood_sent), "x");
            journaled.push_back(entry.id);
            co_await journal_event_log(db, std::move(entry), "zav_server::db", "");
            co_await sleep_for(std::chrono::milliseconds(1));
        }
    }(db, audit, journaled, flood_sent, written_at));
    ASSERT_TRUE(written_at.has_value()) << "the audit entry waited behind all " << flood_sent << " refusals";

    // Every refusal stored once (each account's count of one is the entry itself), and the audit entry.
    journaled.push_back(audit.id);
    std::vector<Uuid> ids;
    for (const auto& entry : t.stored("event_logs", zav::records::event_log_from_bson)) {
        EXPECT_EQ(refusals_of(entry), 1);
        ids.push_back(entry.id);
    }
    std::sort(ids.begin(), ids.end());
    std::sort(journaled.begin(), journaled.end());
    EXPECT_EQ(ids, journaled);
}

// Plays a script in one step of a run on a queue of four places and one writer: 'r' journals a
// refusal of an account of its own (queued by itself while the queue has room, else counted), 'a'
// starts a waited-for entry (an audit entry of a change), which queues once the script has
// played. The entries are named by their step ("r2": the second refusal) in their entity id.
boost::asio::awaitable<void> play_entries(Database db, std::string script, std::vector<std::string>& names) {
    const auto executor = co_await boost::asio::this_coro::executor;
    int refusals = 0, audits = 0;
    for (char step : script) {
        if (step == 'r') {
            const auto name = "r" + std::to_string(++refusals);
            names.push_back(name);
            co_await journal_event_log(db, refusal(name, name), "zav_server::db", "");
            continue;
        }
        const auto name = "a" + std::to_string(++audits);
        names.push_back(name);
        auto audit = refusal("operator", name);
        audit.action = EventAction::Create;
        boost::asio::co_spawn(
            executor,
            [](Database db, EventLog audit) -> boost::asio::awaitable<void> {
                EXPECT_EQ(co_await write_event_log(db, std::move(audit)), std::nullopt);
            }(db, std::move(audit)),
            boost::asio::detached);
    }
}

// Whatever refusals' entries are queued, a waited-for entry is written before them: after the
// write under way (the writer took the first entry queued before the waited-for ones queued), the
// waited-for entries in the order they came, then the refusals' in theirs, then those counted
// past the queue's four places (at the window's flush). Every entry is stored once.
TEST(EventLogQueue, AWaitedEntryIsWrittenBeforeEveryRefusalsEntryQueued) {
    const struct {
        const char* what;
        std::string script;
        std::vector<std::string> stored;
    } cases[] = {
        {"the queue full of refusals, then an audit entry", "rrrra", {"r1", "a1", "r2", "r3", "r4"}},
        {"audit entries first", "aarr", {"a1", "a2", "r1", "r2"}},
        {"interleaved", "rarara", {"r1", "a1", "a2", "a3", "r2", "r3"}},
        {"more audit entries than the queue's places", "raaaaaa", {"r1", "a1", "a2", "a3", "a4", "a5", "a6"}},
        {"refusals past the queue counted and written at the flush",
         "rrrrrra",
         {"r1", "a1", "r2", "r3", "r4", "r5", "r6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase t("event_log_precedence");
        const auto db =
            t.db().with_event_log(make_event_log_queue(EventLogSettings{.queue_capacity = 4, .writers = 1}));
        std::vector<std::string> names;
        t.run(play_entries(db, c.script, names));
        std::vector<std::string> stored;
        for (const auto& entry : t.stored("event_logs", zav::records::event_log_from_bson)) {
            EXPECT_EQ(refusals_of(entry), 1);
            stored.push_back(entry.entity_id);
        }
        EXPECT_EQ(stored, c.stored);
        std::sort(stored.begin(), stored.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(stored, names) << "each entry stored once";
    }
}

TEST(EventLogQueue, AWaitedWriteGivesItsFailure) {
    TestDatabase t("event_log_wait");
    const auto db = t.db().with_event_log(make_event_log_queue());
    auto entry = refusal("u", "x");
    EXPECT_EQ(t.run(write_event_log(db, entry)), std::nullopt);
    EXPECT_EQ(t.stored("event_logs", zav::records::event_log_from_bson), std::vector<EventLog>{entry});
    // A document cannot hold an unsigned integer past the signed ones.
    entry.details = json::Value(json::Object{{"n", json::Value(std::uint64_t{1} << 63)}});
    const auto failure = t.run(write_event_log(db, entry));
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("unsigned"), std::string::npos) << *failure;
    EXPECT_EQ(t.stored("event_logs", zav::records::event_log_from_bson).size(), 1u);
}

}  // namespace
}  // namespace zav::db
