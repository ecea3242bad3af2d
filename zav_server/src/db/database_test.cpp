#include "db/database.hpp"

#include "log/log_capture.hpp"
#include "db/test_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <chrono>

namespace zav::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::run;
using testing::server_lacks_operation;
using testing::TestDatabase;

std::string field_text(const zav::bson::Document& doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return "<none>";
    return bson_iter_utf8(&it, nullptr);
}

TEST(RedactUri, MasksOnlyThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017"},
        {"mongodb://app:s3cr:et@db.local:27017/zav?authSource=admin",
         "mongodb://app:****@db.local:27017/zav?authSource=admin"},
        {"mongodb://app@db.local/", "mongodb://app@db.local/"},
        {"mongodb+srv://u:p%40ss@cluster.example/x", "mongodb+srv://u:****@cluster.example/x"},
        {"mongodb://h1:1,h2:2/?replicaSet=r", "mongodb://h1:1,h2:2/?replicaSet=r"},
        {"mongodb://h/?x=a@b", "mongodb://h/?x=a@b"},
        {"not a uri", "not a uri"},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(redact_uri(uri), expected) << uri;
}

// The pool's connections (maxPoolSize, else 100) and two monitoring connections a seed host.
TEST(PoolDescriptors, ThePoolsSizeAndTwoAHostOfTheSeedList) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"mongodb://127.0.0.1:27017", 102},
        {"mongodb://app:pw@db.local/zav?maxPoolSize=10", 12},
        {"mongodb://h1:1,h2:2,[::1]:3/?replicaSet=r&maxPoolSize=250", 256},
        {"mongodb+srv://cluster.example/x", 102},
        {"not a uri", 102},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(pool_descriptors(uri), expected) << uri;
}

TEST(Connect, MalformedUriGivesTheDriversErrorNotTheConnectionMessage) {
    // Not a MongoDB address; a seed list whose name does not resolve.
    for (const char* uri :
         {"http://user:topsecret@127.0.0.1", "mongodb+srv://user:topsecret@cluster.zav-test.invalid/"}) {
        zav::config::MongoConfig config{uri, "zav"};
        try {
            run(Database::connect(config));
            ADD_FAILURE() << "connected: " << uri;
        } catch (const DbError& e) {
            EXPECT_THAT(e.what(), Not(HasSubstr("Не удалось подключиться"))) << uri;
            EXPECT_THAT(e.what(), Not(HasSubstr("topsecret"))) << uri;
        } catch (const zav::Error& e) {
            ADD_FAILURE() << uri << ": not the driver's error: " << e.what();
        }
    }
}

TEST(Connect, NothingListeningFailsAfterTheFiveSecondSelectionWithTheMaskedUri) {
    // Port 9 on loopback: nothing listens there. The URI's own short timeouts are replaced.
    zav::config::MongoConfig config{
        "mongodb://admin:hunter2@127.0.0.1:9/?serverSelectionTimeoutMS=100&connectTimeoutMS=100", "zav"};
    const auto start = std::chrono::steady_clock::now();
    try {
        run(Database::connect(config));
        FAIL() << "connected";
    } catch (const zav::Error& e) {
        EXPECT_STREQ(e.what(),
                     "Не удалось подключиться к MongoDB по адресу "
                     "mongodb://admin:****@127.0.0.1:9/?serverSelectionTimeoutMS=100&connectTimeoutMS=100. "
                     "Убедитесь, что MongoDB запущена.");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

TEST(Connect, LogsTheDatabaseName) {
    zav::log::testing::LogCapture log("zav_server::db");
    TestDatabase t("connect");
    t.db();
    EXPECT_TRUE(log.contains("Подключено к MongoDB: " + t.config().database));
}

TEST(Collection, WritesReadsAndReportsDuplicatesAndUpserts) {
    TestDatabase t("coll");
    auto c = t.db().collection("things");
    t.run(c.create_index(IndexSpec{Doc{{"k", 1}}, "k_1", true}));
    for (int i = 0; i < 5; ++i) t.run(c.insert_one(to_bson(Doc{{"k", i}, {"name", "n" + std::to_string(i)}})));

    try {
        t.run(c.insert_one(to_bson(Doc{{"k", 3}})));
        FAIL() << "duplicate accepted";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_duplicate_key()) << e.what();
    }

    // find with filter, sort, skip and limit; small batches make the driver fetch more.
    FindOptions options;
    options.sort = Doc{{"k", -1}};
    options.skip = 1;
    options.limit = 3;
    options.batch_size = 1;
    const auto found = t.run(c.find(Doc{{"k", Doc{{"$in", Array{1, 2, 3, 4}}}}}, options));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(field_text(found[0], "name"), "n3");
    EXPECT_EQ(field_text(found[2], "name"), "n1");
    EXPECT_EQ(t.run(c.find(Doc{{"name", Doc{{"$regex", "^n[02]$"}}}})).size(), 2u);

    const auto inserted = t.run(c.update_one(Doc{{"k", 10}}, Doc{{"$set", Doc{{"name", "ten"}}}}, true));
    EXPECT_TRUE(inserted.upserted_id.has_value());
    const auto updated = t.run(c.update_one(Doc{{"k", 10}}, Doc{{"$set", Doc{{"name", "TEN"}}}}, true));
    EXPECT_FALSE(updated.upserted_id.has_value());
    EXPECT_EQ(updated.matched, 1);
    try {
        t.run(c.update_one(Doc{{"k", 1}, {"other", 1}}, Doc{{"$setOnInsert", Doc{{"k", 1}}}}, true));
        FAIL() << "duplicate upsert accepted";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_duplicate_key()) << e.what();
    }

    EXPECT_EQ(t.run(c.count({})), 6);
    EXPECT_EQ(t.run(c.delete_many(Doc{{"k", Doc{{"$gte", 3}}}})), 3);
    // An ordered insert-many stops at the first refused document.
    EXPECT_THROW(t.run(c.insert_many({to_bson(Doc{{"k", 20}}), to_bson(Doc{{"k", 0}}), to_bson(Doc{{"k", 21}})})),
                 DbError);
    EXPECT_EQ(t.run(c.count(Doc{{"k", 20}})), 1);
    EXPECT_EQ(t.run(c.count(Doc{{"k", 21}})), 0);
}

// An insert sent again after a try that stored part of it (here two of its five documents):
// each document is stored once, and all count as stored. A refusal of a document the
// collection does not hold (its unique key taken by another document) is still thrown, and
// not the earlier try's document refused before it; the documents after it are stored.
TEST(Collection, ARepeatedInsertCountsWhatAnEarlierTryStored) {
    TestDatabase t("repeat");
    auto c = t.db().collection("things");
    std::vector<zav::bson::Document> documents;
    for (int i = 0; i < 5; ++i) documents.push_back(with_own_id(to_bson(Doc{{"k", i}})));
    bson_iter_t first;
    ASSERT_TRUE(bson_iter_init(&first, documents[0].get()) && bson_iter_next(&first));
    EXPECT_STREQ(bson_iter_key(&first), "_id");
    EXPECT_EQ(with_own_id(documents[0]), documents[0]) << "a document with an id keeps it";

    t.run(c.insert_many({documents[1], documents[3]}));
    EXPECT_EQ(t.run(c.insert_many_repeatable(documents)), 5);
    EXPECT_EQ(t.run(c.count({})), 5);
    EXPECT_EQ(t.run(c.insert_many_repeatable(documents)), 5) << "all stored before";
    EXPECT_EQ(t.run(c.count({})), 5);

    t.run(c.create_index(IndexSpec{Doc{{"k", 1}}, "k_1", true}));
    const std::vector<zav::bson::Document> more{with_own_id(to_bson(Doc{{"k", 10}})),
                                                with_own_id(to_bson(Doc{{"k", 3}})),
                                                with_own_id(to_bson(Doc{{"k", 11}}))};
    t.run(c.insert_many({more[0]}));
    try {
        t.run(c.insert_many_repeatable(more));
        FAIL() << "a taken key accepted";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_duplicate_key()) << e.what();
        EXPECT_TRUE(e.answered_by_server()) << e.what();
        EXPECT_THAT(e.message(), HasSubstr("k_1"));
    }
    EXPECT_EQ(t.run(c.count(Doc{{"k", Doc{{"$in", Array{10, 11}}}}})), 2);
    EXPECT_EQ(t.run(c.count({})), 7);
}

// A repeated insert that the server refuses as a whole, with no refusal of a single document
// in its reply (a server shutting down or no longer primary answers so), is a failure for the
// caller to try again, never a count of documents stored.
TEST(Collection, ARepeatedInsertRefusedWholeIsNotCounted) {
    TestDatabase t("repeat_whole");
    try {
        // 91: the server is shutting down.
        t.run(t.db().command(Doc{{"configureFailPoint", "failCommand"},
                                 {"mode", Doc{{"times", 1}}},
                                 {"data", Doc{{"failCommands", Array{"insert"}}, {"errorCode", 91}}}},
                             "admin"));
    } catch (const DbError& e) {
        if (!server_lacks_operation(e)) throw;
        GTEST_SKIP() << "the test MongoDB server lacks the failCommand fail point (configureFailPoint), which "
                        "makes a server refuse a whole insert: "
                     << e.what();
    }
    auto c = t.db().collection("things");
    const std::vector<zav::bson::Document> documents{with_own_id(to_bson(Doc{{"k", 1}})),
                                                     with_own_id(to_bson(Doc{{"k", 2}}))};
    try {
        t.run(c.insert_many_repeatable(documents));
        FAIL() << "an insert refused whole counted as stored";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 91u) << e.what();
    }
    EXPECT_EQ(t.run(c.count({})), 0);
    EXPECT_EQ(t.run(c.insert_many_repeatable(documents)), 2) << "the next try";
    EXPECT_EQ(t.run(c.count({})), 2);
}

}  // namespace
}  // namespace zav::db
