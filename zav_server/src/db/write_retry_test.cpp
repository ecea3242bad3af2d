// Which failures a write under the retry policy tries again: those of the way to the
// database (tried again while it is stopped or frozen: tcp_poller/write_retry_test.cpp), and
// the server's answers that it is passing through a change (a failover, a shutdown, a write
// concern not met in time), given by a MongoDB-wire proxy in front of the test server. A
// refusal that every try would meet again, the server's or the driver's before it sends
// anything, ends the write at its first try.

#include "db/write_retry.hpp"

#include "db/test_database.hpp"
#include "db/test_wire_proxy.hpp"
#include "log/log.hpp"
#include "log/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace zav::db {
namespace {

using namespace std::chrono_literals;
using testing::PassingAnswer;
using testing::ProxyAnswer;
using testing::TestDatabase;
using testing::WireProxy;

TEST(WriteRetry, ARefusalIsNotTriedAgain) {
    TestDatabase t("write_refused");
    const auto collection = t.db().collection("documents");
    t.run(collection.insert_one(to_bson(Doc{{"_id", "taken"}})));
    struct Case {
        const char* what;
        std::function<awaitable<void>()> write;
        bool refused_before_sending;
    };
    const Case cases[] = {
        {"a document larger than the server takes (the driver refuses it)",
         [&] {
             return collection.insert_one(to_bson(Doc{{"n", std::string(17 << 20, 'x')}}));
         },
         true},
        {"a document the driver cannot encode (an empty key)",
         [&] {
             return collection.insert_one(to_bson(Doc{{"", 1}}));
         },
         true},
        {"the server's refusal (a duplicate key)",
         [&] {
             return collection.insert_one(to_bson(Doc{{"_id", "taken"}}));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            t.run(c.write());
            ADD_FAILURE() << "stored";
        } catch (const DbError& e) {
            EXPECT_EQ(e.refused_before_sending(), c.refused_before_sending) << e.what();
            EXPECT_EQ(e.answered_by_server(), !c.refused_before_sending) << e.what();
        }
        zav::log::testing::LogCapture log("zav_server::db");
        const auto result = t.run(retry_db_write({3, 10ms}, zav::log::target("zav_server::db"), "Запись", c.write));
        EXPECT_EQ(result.tries, 1);
        EXPECT_TRUE(result.failure.has_value());
        EXPECT_TRUE(log.lines("WARN").empty()) << log.lines("WARN")[0];
    }
}

// Each answer of the server, as a server sends it, reaches the code through the driver as it
// does in production: through the proxy, in reply to an insert, an upsert, an unordered
// insert-many and a find (a write concern's error only to the writes).
TEST(WriteRetry, APassingAnswerIsTriedAgainAndARefusalIsNot) {
    WireProxy proxy(testing::test_server_uri());
    TestDatabase t("write_passing", proxy.uri());
    const auto collection = t.db().collection("documents");
    t.run(collection.insert_one(to_bson(Doc{{"_id", "first"}})));
    struct Case {
        std::string name;
        std::string reply;
        bool passing;
        bool write_concern = false;  // an answer to a write only
    };
    std::vector<Case> cases;
    for (const auto& answer : testing::passing_answers()) {
        cases.push_back({answer.name, answer.reply, true, answer.reply.find("writeConcernError") != std::string::npos});
    }
    const auto command_error = [](int code, const char* name) {
        return fmt::format(R"({{"ok": 0.0, "errmsg": "{}", "code": {}, "codeName": "{}"}})", name, code, name);
    };
    const auto write_concern_error = [](int code, const char* name) {
        return fmt::format(
            R"({{"ok": 1.0, "n": 1, "writeConcernError": {{"code": {}, "codeName": "{}", "errmsg": "{}"}}}})", code,
            name, name);
    };
    const auto write_error = [](int code, const char* text) {
        return fmt::format(R"({{"ok": 1.0, "n": 0, "writeErrors": [{{"index": 0, "code": {}, "errmsg": "{}"}}]}})",
                           code, text);
    };
    for (const auto& [code, name] : std::vector<std::pair<int, const char*>>{{7, "HostNotFound"},
                                                                             {9001, "SocketException"},
                                                                             {11600, "InterruptedAtShutdown"},
                                                                             {13435, "NotPrimaryNoSecondaryOk"},
                                                                             {13436, "NotPrimaryOrSecondary"},
                                                                             {64, "WriteConcernFailed"}}) {
        cases.push_back({name, command_error(code, name), true});
    }
    cases.push_back({"InterruptedDueToReplStateChange_write_concern",
                     write_concern_error(11602, "InterruptedDueToReplStateChange"), true, true});
    cases.push_back({"labelled_other_code",
                     R"({"ok": 0.0, "errmsg": "transaction aborted", "code": 251, "codeName": "NoSuchTransaction",)"
                     R"( "errorLabels": ["RetryableWriteError"]})",
                     true});
    // What the server says of the request or of the data comes again on every try.
    cases.push_back({"BadValue", command_error(2, "BadValue"), false});
    cases.push_back({"Unauthorized", command_error(13, "Unauthorized"), false});
    cases.push_back({"UnknownReplWriteConcern", write_concern_error(79, "UnknownReplWriteConcern"), false, true});
    cases.push_back(
        {"duplicate_key", write_error(11000, "E11000 duplicate key error collection: documents"), false, true});
    cases.push_back({"validation", write_error(121, "Document failed validation"), false, true});

    const std::vector<std::pair<const char*, std::function<awaitable<void>()>>> writes = {
        {"insert",
         [&] {
             return collection.insert_one(to_bson(Doc{{"n", 1}}));
         }},
        {"upsert",
         [&]() -> awaitable<void> {
             auto task = collection.replace_one(Doc{{"_id", "upserted"}}, to_bson(Doc{{"n", 2}}), true);
             co_await std::move(task);
         }},
        {"repeatable insert-many",
         [&]() -> awaitable<void> {
             auto task = collection.insert_many_repeatable(std::vector{with_own_id(to_bson(Doc{{"n", 3}}))});
             co_await std::move(task);
         }},
        {"find",
         [&]() -> awaitable<void> {
             auto task = collection.find(Doc{});
             co_await std::move(task);
         }},
    };
    for (const auto& c : cases) {
        for (const auto& [what, write] : writes) {
            const bool is_find = std::string_view(what) == "find";
            if (is_find && c.write_concern) continue;
            SCOPED_TRACE(c.name + ", " + what);
            // Twice to a find: the driver itself reads again once after most of these answers.
            proxy.clear();
            const auto given = proxy.given();
            proxy.answer({c.reply, is_find ? 2 : 1, is_find ? "find" : "", "documents"});
            try {
                t.run(write());
                ADD_FAILURE() << "no error";
            } catch (const DbError& e) {
                EXPECT_EQ(worth_retrying(e), c.passing)
                    << e.what() << " (domain " << e.domain() << ", code " << e.code() << ")";
                EXPECT_EQ(e.passing(), c.passing) << e.what();
                EXPECT_TRUE(e.answered_by_server()) << e.what();
            }
            EXPECT_GT(proxy.given(), given) << "the proxy did not answer";
        }
    }
}

// A write applied and then answered as passing (the write concern's time-out comes after the
// write) is tried again and stored once: the next try finds what the first stored.
TEST(WriteRetry, AWriteAppliedBeforeAPassingAnswerIsStoredOnce) {
    WireProxy proxy(testing::test_server_uri());
    TestDatabase t("write_applied", proxy.uri());
    const auto collection = t.db().collection("documents");
    const auto& timed_out = testing::passing_answers().at(8);
    ASSERT_EQ(std::string(timed_out.name), "WriteConcernFailed");
    for (const int times : {1, 2}) {
        SCOPED_TRACE(times);
        t.run(collection.delete_many(Doc{}));
        const std::vector<zav::bson::Document> documents = {with_own_id(to_bson(Doc{{"n", 1}})),
                                                            with_own_id(to_bson(Doc{{"n", 2}}))};
        proxy.answer({timed_out.reply, times, "insert", "documents", true});
        zav::log::testing::LogCapture log("zav_server::db");
        const auto result = t.run(retry_db_write({3, 10ms}, zav::log::target("zav_server::db"), "Запись", [&] {
            return [](Collection collection, std::vector<zav::bson::Document> documents) -> awaitable<void> {
                auto task = collection.insert_many_repeatable(std::move(documents));
                co_await std::move(task);
            }(collection, documents);
        }));
        EXPECT_FALSE(result.failure) << *result.failure;
        EXPECT_EQ(result.tries, times + 1);
        EXPECT_EQ(t.run(collection.count(Doc{})), 2);
    }
}

}  // namespace
}  // namespace zav::db
