// Which failures a write under the retry policy tries again: only those of the way to the
// database (tried again while it is stopped or frozen: tcp_poller/write_retry_test.cpp). A
// refusal that every try would meet again, the server's or the driver's before it sends
// anything, ends the write at its first try.

#include "db/write_retry.hpp"

#include "db/test_database.hpp"
#include "log/log.hpp"
#include "log/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace zav::db {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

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

}  // namespace
}  // namespace zav::db
